// Free disk space on the volume that holds a path.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantle {

// Bytes an unprivileged user may still write on the volume holding `path`. A path that
// does not exist yet is measured at its nearest existing ancestor. None for the empty
// text, when no existing ancestor is found, or when the volume cannot be asked.
std::optional<std::uint64_t> free_disk_bytes(std::string_view path);

}  // namespace vantle
