// State files: written to a unique temporary file in the same folder, flushed,
// renamed over the target and the folder flushed, so a reader never sees half a file
// and two writers never share a temporary name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "util/fd_io.h"
#include "util/result.h"

namespace vantle {

// Creates missing parent folders (0700). `mode` applies to a newly created file.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         mode_t mode = 0644);
// The same for a file that holds a secret: the file is 0600 afterwards whatever mode
// an earlier one had.
Status write_secret_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Writes a file that must not exist yet (never through a link, never over a file
// someone else put there): O_CREAT|O_EXCL|O_NOFOLLOW, `mode` before the umask. Errors:
// the system's text.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0666);

// Reads a whole regular file of at most `max_bytes` bytes. Errors: the system's text,
// or "file is too large" past the limit.
Result<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes);

// Creates a folder and its missing parents with mode 0700.
Status create_private_dirs(const std::filesystem::path& dir);

}  // namespace vantle
