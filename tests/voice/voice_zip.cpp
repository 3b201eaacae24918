/*
 * Builds a ZIP archive in a temporary file and returns its bytes. The entries are added in the
 * order given, and libzip writes them out only when the archive is closed. The file is therefore
 * read back after the close, and unlinked once its bytes are in memory.
 */
#include "voice/voice_zip.h"

#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vantle::testing {

std::string voice_zip(const std::vector<VoiceZipEntry>& entries) {
    char tmpl[] = "/tmp/vantle-voicezip-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp");
    ::close(fd);
    int err = 0;
    // mkstemp has already created the file, so libzip is told to drop its content and start a new
    // archive.
    zip_t* z = zip_open(tmpl, ZIP_TRUNCATE, &err);
    if (z == nullptr) throw std::runtime_error("zip_open");
    for (const auto& e : entries) {
        zip_int64_t index = 0;
        if (e.name.ends_with("/")) {
            index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // The archive reads the buffer when it is closed; libzip frees it then.
            void* copy = std::malloc(e.body.size() + 1);
            // An empty body still gets a one-byte buffer, but libzip is given the true length, 0.
            std::memcpy(copy, e.body.data(), e.body.size());
            zip_source_t* src = zip_source_buffer(z, copy, e.body.size(), 1);
            index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_GUESS);
        }
        if (index < 0) throw std::runtime_error("zip add " + e.name);
        // The Unix mode sits in the upper 16 bits: 0120777 is a symbolic link with all
        // permissions, its body being the link's target.
        if (e.symlink)
            zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(0120777) << 16);
    }
    if (zip_close(z) != 0) throw std::runtime_error("zip_close");
    std::string bytes = voice_file_bytes(tmpl);
    ::unlink(tmpl);
    return bytes;
}

std::string voice_file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace vantle::testing
