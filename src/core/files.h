// Small file-system wrappers that keep OS calls (modes, renames) in one
// place, so the rest of the code stays portable.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mq::files {

// Writes `data` to `path`, creating or truncating it, readable and writable
// by the owner only (0600 on POSIX; the default ACL elsewhere).
Status write_private(const std::filesystem::path& path, std::string_view data);

// Creates `path` empty, owner-only (0600 on POSIX), unless it exists; an
// existing file is left as it is.
Status create_private(const std::filesystem::path& path);

// Renames `from` over `to`, replacing an existing file.
Status rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes through `path` + ".tmp" (owner-only) and renames it over `path`.
// Nothing after a failed step runs; the error is returned.
Status write_private_atomic(const std::filesystem::path& path, std::string_view data);

// Reads a whole file. Error kind NotFound when it does not exist.
Result<std::string> read_all(const std::filesystem::path& path);

// Permission bits of a file (POSIX mode & 0777; 0 where unknown).
unsigned mode_of(const std::filesystem::path& path);

}  // namespace mq::files
