#pragma once

#include <cstdint>
#include <span>

#include "platform/error.h"

namespace platform::random {

/// Fills `out` from the operating system's cryptographically secure random source, never from
/// a weaker fallback. A source that is not ready yet is waited for; where the system can make
/// the first read of the process block, a one-line warning goes once to standard error (no log
/// prefix) after 60 seconds of it. Fails with "<system call>: <message>", also for a source that
/// keeps answering with no bytes (as EIO). The source is read in blocks: every byte is wiped
/// from the block as it is handed out, and what is left of the last block when the process
/// exits; a failed read leaves nothing in it. Threads may call it at once, and no two calls get
/// the same byte, nor do a parent and its forked child.
Result<> Fill(std::span<std::uint8_t> out);

}  // namespace platform::random
