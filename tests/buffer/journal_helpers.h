// What the journal and spill tests share: a machine with a manual clock and a clip drive
// whose free space the test sets, file reads, and a file size limit.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "buffer/journal.h"
#include "e2e/harness.h"
#include "platform/clock.h"

namespace vantle::testing {

inline constexpr std::uint64_t MiB = std::uint64_t(1) << 20;

// A manual clock and a clip drive with plenty of room unless the test sets `free`.
struct SpillMachine {
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<std::optional<std::uint64_t>> free =
        std::make_shared<std::optional<std::uint64_t>>(std::uint64_t(1) << 40);
    SpillEnv env() const {
        auto f = free;
        return SpillEnv{clock, [f](const std::filesystem::path&) { return *f; }};
    }
};

// The whole file, empty when it is missing, read in one piece (a character at a time,
// the spill tests' segments of many MiB cost seconds under the sanitizers).
inline std::string read_all(const std::filesystem::path& p) { return read_file(p); }

// The file's size, 0 when it is missing.
inline std::uint64_t size_of(const std::filesystem::path& p) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(p, ec);
    return ec ? 0 : n;
}

// Writes past this size fail (EFBIG) while it lives; for every thread of the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lim = old_;
        lim.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    sighandler_t old_handler_;
};

}  // namespace vantle::testing
