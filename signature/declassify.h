#pragma once

// The one place where a value computed from key material is declared public.
//
// The code that encodes a private key never branches on its bytes and never uses them as an
// index. Where it must act on something that the key file shows anyway (the length of each DER
// INTEGER, whether it starts with a zero byte), it passes that value through Declassify first,
// so that every such exception has this name and no other.
//
// In the tool Declassify does nothing. The constant-time test builds the encoder a second time
// with PAIRFORGE_DECLASSIFY_FOR_MEMCHECK defined: there the test marks the key's bytes as
// undefined for Valgrind's memcheck, which then reports every branch and every address that
// depends on them, and Declassify marks its value defined again. The tool never depends on
// Valgrind.

#include <cstdint>
#include <span>
#include <type_traits>

#if defined(PAIRFORGE_DECLASSIFY_FOR_MEMCHECK)
#include <valgrind/memcheck.h>
#endif

namespace signature {

// The two builds give the functions different names, so that no program can link one build's
// callers to the other's.
#if defined(PAIRFORGE_DECLASSIFY_FOR_MEMCHECK)
inline namespace declassify_memcheck {
#else
inline namespace declassify_none {
#endif

/// `value`, from now on public.
template <class T>
requires std::is_trivially_copyable_v<T>
[[nodiscard]] inline T Declassify(T value) {
#if defined(PAIRFORGE_DECLASSIFY_FOR_MEMCHECK)
  VALGRIND_MAKE_MEM_DEFINED(&value, sizeof value);
#endif
  return value;
}

/// Bytes that leave the process as they are, such as a key file's text right before it is
/// written.
inline void Declassify(std::span<const std::uint8_t> bytes) {
#if defined(PAIRFORGE_DECLASSIFY_FOR_MEMCHECK)
  VALGRIND_MAKE_MEM_DEFINED(bytes.data(), bytes.size());
#else
  (void)bytes;
#endif
}

}  // namespace declassify_memcheck / declassify_none
}  // namespace signature
