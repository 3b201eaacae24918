// What the daemon learnt of an encoder program in earlier runs: the program's list of
// encoders and the encoders whose trial brought a picture out. Starting the program is
// what a first recording waits for on a busy machine (one start took seconds there), so
// a run whose program is the same file as before starts its first recording with one
// program start: the one that records.
//
// The file lives in the daemon's cache folder and is read as outside input: a damaged,
// foreign or unknown file is ignored (the programs are probed anew) and written over
// with what this run learns. A program counts as the same only when its path, size,
// modification and change times, inode and device are all the same; anything else is a
// new program (an update, a rebuilt copy) and is probed as on a fresh install. Only
// passes are kept, never a refusal: a refusal may come from a starved machine, and kept
// it would keep the encoder away from every later run. A pass that a recording child
// then does not bear out is taken back, here as in the run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vantle {

// What tells one program file from another.
struct ProgramIdentity {
    std::string path;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    std::uint64_t inode = 0;
    std::uint64_t device = 0;
    bool operator==(const ProgramIdentity&) const = default;
};

// The program's identity as it is now (the file a link leads to); none when it cannot
// be read or is no regular file.
std::optional<ProgramIdentity> program_identity(const std::filesystem::path& program);

struct KeptProgram {
    ProgramIdentity identity;
    // Its list of encoders, read to the end (none: not read yet).
    std::optional<std::set<std::string>> encoders;
    // Encoders whose trial passed.
    std::set<std::string> passed;
};

// The most programs a file keeps (the oldest go first) and the limits of what it may
// hold; a file beyond them is not this daemon's.
inline constexpr std::size_t kKeptProgramsMax = 8;
inline constexpr std::size_t kKeptNamesMax = 2048;
inline constexpr std::size_t kKeptNameMax = 64;
inline constexpr std::size_t kKeptPathMax = 4096;
inline constexpr std::size_t kKeptFileMax = 1 << 20;

// Whether an encoder's name can be kept (the letters encoder programs spell them with).
bool kept_name_ok(std::string_view name);

// Reads the file's text: its programs, or none when the text is anything but a file this
// daemon writes (damaged, foreign, another version, beyond the limits).
std::optional<std::vector<KeptProgram>> parse_kept_verdicts(std::string_view text);
// The file's text for these programs.
std::string kept_verdicts_text(const std::vector<KeptProgram>& programs);

// The file the verdicts are kept in; none (the default) keeps nothing. The daemon sets
// its cache folder's at start-up.
void set_kept_verdicts_file(std::optional<std::filesystem::path> file);

// What was kept of `program` when it is the same file as then; none otherwise.
std::optional<KeptProgram> kept_for_program(const std::filesystem::path& program);
// Keeps the program's list of encoders (a program that changed starts its entry anew).
void keep_listing(const std::filesystem::path& program, const std::set<std::string>& encoders);
// Keeps a pass, or takes one back.
void keep_pass(const std::filesystem::path& program, std::string_view codec);
void take_back_pass(const std::filesystem::path& program, std::string_view codec);

}  // namespace vantle
