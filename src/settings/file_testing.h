// Test seams of the settings file: tests run as root, which ignores permission bits,
// so failures of reading, moving, copying and writing are injected here.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "settings/record.h"
#include "util/result.h"

namespace vantle::settings_testing {

struct FileOps {
    std::function<Result<std::string>(const std::filesystem::path&)> read;
    std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)>
        rename;
    std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)> copy;
    // Replaces the file whole (unique temporary file, fsync, rename).
    std::function<Status(const std::filesystem::path&, std::string_view bytes)> write;
    // Wall time for the broken copy's stamp.
    std::function<std::time_t()> now;
};

// Operations left empty keep the real ones.
void set_file_ops(FileOps ops);
// Real operations again, and no reset note.
void reset_for_tests();
// The load's checks and reading of the file's bytes, without the file.
Result<Settings> parse_file_bytes(std::string_view bytes);

}  // namespace vantle::settings_testing
