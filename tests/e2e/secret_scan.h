#pragma once

#include <cstddef>

namespace secret_scan {

/// Remembers a block the random source handed out, for the search at exit (secret_scan.cpp).
/// Does nothing unless the run asked for a scan.
void RememberDraw(const void* data, std::size_t size);

}  // namespace secret_scan
