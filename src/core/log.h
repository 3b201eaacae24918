// The program log: standard error, an in-memory ring of the last 150 lines and the
// log file `vantle.log` (rotated into `vantle.prev.log` at start and past 8 MiB).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantle {

inline constexpr const char* PROGRAM_VERSION = "0.7.51";
inline constexpr std::size_t LOG_RING_LINES = 150;
inline constexpr std::uint64_t LOG_ROTATE_ABOVE = 8'388'607;  // 8 MiB minus one byte

// Writes "[HH:MM:SS.mmm] {text}" to stderr, the ring and the log file (if open).
// Never fails; safe from any thread.
void write_log_line(std::string_view text);

// Opens `<folder>/vantle.log` (previous one renamed to vantle.prev.log) and writes its
// header line; runs at most once per process.
void open_program_log(const std::filesystem::path& log_folder);

// The current and the previous log file; none until `open_program_log` set them.
struct ProgramLogPaths {
    std::filesystem::path current;
    std::filesystem::path previous;
};
std::optional<ProgramLogPaths> program_log_paths();

// A copy of the ring, oldest first.
std::vector<std::string> log_ring_snapshot();

// Installs, once, a terminate handler that logs "PANIC on thread {name}: {what}" for the
// exception that ends the process ("unknown panic" when there is none) and then hands
// over to the handler that was installed before it (by default: print and abort).
void install_panic_hook();

namespace log_testing {
// Lets tests drive the log without a process restart.
void reset_for_tests();
std::uint64_t written_count();
void set_written_count(std::uint64_t n);
}  // namespace log_testing

}  // namespace vantle
