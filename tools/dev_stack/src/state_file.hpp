#pragma once

// The file the development stack keeps its coordinator's state in between
// runs. It holds tokens: it is the user's alone (0600 from the moment it
// exists), replaced whole on each save, and never logged.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lumaphore/base/result.hpp"

namespace lumaphore::dev_stack {

// The largest state file read; a larger one is not read at all.
inline constexpr std::size_t kMaxStateFileBytes = std::size_t{4} << 20;

// The file's text; none when there is no file. The error says why the file
// cannot be used (not a regular file, empty, too large, unreadable).
Result<std::optional<std::string>, std::string> read_state_file(const std::string& path);

// Replaces the file with `text`: written to a new file of mode 0600 in the
// same folder, flushed to disk, then renamed over `path`. On an error the
// file is unchanged and nothing is left behind.
Result<void, std::string> write_state_file(const std::string& path, std::string_view text);

// Moves a file that cannot be used out of the way, to `path` + ".corrupt"
// (replacing an earlier one), and gives that name.
Result<std::string, std::string> set_state_file_aside(const std::string& path);

}  // namespace lumaphore::dev_stack
