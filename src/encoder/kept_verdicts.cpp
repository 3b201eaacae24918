#include "encoder/kept_verdicts.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "core/log.h"
#include "util/atomic_file.h"

namespace vantle {

namespace {

struct KeptFile {
    std::mutex mu;  // held across the file's reading and writing: only encoder choices come here
    std::optional<std::filesystem::path> path;
};

KeptFile& kept_file() {
    static KeptFile* file = new KeptFile();  // lives for the whole process, also during exit
    return *file;
}

std::int64_t ns_of(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

// The file's programs; empty when there is none or it is not one of ours (said once a run).
std::vector<KeptProgram> read_kept(const std::filesystem::path& path) {
    auto text = read_small_file(path, kKeptFileMax);
    if (!text.ok()) return {};
    if (auto programs = parse_kept_verdicts(*text)) return std::move(*programs);
    static bool said = false;
    if (!said) {
        said = true;
        write_log_line("encoder: the kept encoder verdicts (" + path.string() +
                       ") are not readable; the encoder program is probed anew");
    }
    return {};
}

// Changes the program's entry (made anew when the program is not the file it was) and
// writes the file again.
template <class Change>
void change_kept(const std::filesystem::path& program, Change&& change) {
    KeptFile& f = kept_file();
    std::lock_guard lock(f.mu);
    if (!f.path) return;
    const auto identity = program_identity(program);
    if (!identity) return;
    std::vector<KeptProgram> programs = read_kept(*f.path);
    auto at = std::find_if(programs.begin(), programs.end(),
                           [&](const KeptProgram& p) { return p.identity.path == identity->path; });
    KeptProgram entry;
    if (at != programs.end()) {
        if (at->identity == *identity) entry = std::move(*at);
        programs.erase(at);
    }
    entry.identity = *identity;
    if (!change(entry)) return;
    // The newest last; the oldest go when there are too many.
    programs.push_back(std::move(entry));
    while (programs.size() > kKeptProgramsMax) programs.erase(programs.begin());
    if (auto st = write_file_atomic(*f.path, kept_verdicts_text(programs), 0600); !st.ok())
        write_log_line("encoder: could not keep the encoder verdicts (" + f.path->string() + "): " + st.error());
}

}  // namespace

std::optional<ProgramIdentity> program_identity(const std::filesystem::path& program) {
    struct stat st {};
    if (program.empty() || ::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    ProgramIdentity id;
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(program, ec);
    id.path = (ec ? program : absolute).lexically_normal().string();
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.modified_ns = ns_of(st.st_mtim);
    id.changed_ns = ns_of(st.st_ctim);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.device = static_cast<std::uint64_t>(st.st_dev);
    return id;
}

void set_kept_verdicts_file(std::optional<std::filesystem::path> file) {
    KeptFile& f = kept_file();
    std::lock_guard lock(f.mu);
    f.path = std::move(file);
}

std::optional<KeptProgram> kept_for_program(const std::filesystem::path& program) {
    KeptFile& f = kept_file();
    std::lock_guard lock(f.mu);
    if (!f.path) return std::nullopt;
    const auto identity = program_identity(program);
    if (!identity) return std::nullopt;
    for (auto& p : read_kept(*f.path))
        if (p.identity == *identity) return std::move(p);
    return std::nullopt;
}

void keep_listing(const std::filesystem::path& program, const std::set<std::string>& encoders) {
    if (encoders.empty() || encoders.size() > kKeptNamesMax ||
        !std::all_of(encoders.begin(), encoders.end(), [](const std::string& n) { return kept_name_ok(n); }))
        return;  // not a list this file can hold: read again in the next run
    change_kept(program, [&](KeptProgram& p) {
        if (p.encoders == encoders) return false;
        p.encoders = encoders;
        return true;
    });
}

void keep_pass(const std::filesystem::path& program, std::string_view codec) {
    change_kept(program, [&](KeptProgram& p) { return p.passed.emplace(codec).second; });
}

void take_back_pass(const std::filesystem::path& program, std::string_view codec) {
    change_kept(program, [&](KeptProgram& p) { return p.passed.erase(std::string(codec)) > 0; });
}

}  // namespace vantle
