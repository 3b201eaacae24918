// ZIP archives for the voice tests, written with libzip.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vantle::testing {

struct VoiceZipEntry {
    std::string name;  // ending in "/" for a folder
    std::string body;
    bool symlink = false;
};

// The archive's bytes.
std::string voice_zip(const std::vector<VoiceZipEntry>& entries);
// A file's bytes.
std::string voice_file_bytes(const std::filesystem::path& path);

}  // namespace vantle::testing
