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

// Creates a file that must not exist yet and opens it for writing (never through a
// link, never over a file someone else put there): O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC,
// `mode` before the umask. The descriptor, or -1 with errno set.
int open_new_file(const std::filesystem::path& path, mode_t mode = 0666);
// Writes a file that must not exist yet, created as `open_new_file` does. Errors: the
// system's text.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0666);

// Reads a whole regular file of at most `max_bytes` bytes. Errors: the system's text,
// "not a regular file", or "file is too large" past the limit. A pipe or a device at the
// path is refused without waiting for a writer (and never becomes the controlling
// terminal): files named by others may be anything.
Result<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes);
// The first `max_bytes` bytes of a regular file (all of it when it is shorter), opened
// and refused as `read_small_file` does. Errors: the system's text, "not a regular file".
Result<std::string> read_file_head(const std::filesystem::path& path, std::size_t max_bytes);

// Creates a folder and its missing parents with mode 0700.
Status create_private_dirs(const std::filesystem::path& dir);

}  // namespace vantle
