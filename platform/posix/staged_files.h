#pragma once

namespace platform::posix {

/// Removes every file that a StagedFiles object has staged and not yet put in place. Uses
/// async-signal-safe calls only, for the interrupt handler that ends the process.
void RemoveStagedFiles() noexcept;

}  // namespace platform::posix
