#pragma once

namespace platform::windows {

/// Removes every file that a StagedFiles object has staged and not yet put in place, for the
/// console control handler that ends the process: it waits for a replacement under way to
/// finish, and holds off any further staging for the rest of the process.
void RemoveStagedFiles() noexcept;

}  // namespace platform::windows
