#include "encoder/program_encoders.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>

#include "core/child_job.h"
#include "util/text.h"

namespace vantle {

namespace {

using Steady = std::chrono::steady_clock;

constexpr auto kListingLimit = std::chrono::seconds(5);
constexpr std::size_t kListingMaxBytes = 1 << 20;

struct ProgramListing {
    std::optional<std::set<std::string>> names;  // none: unreadable
    std::set<std::string, std::less<>> said;     // missing encoders already reported
};

struct ListingCache {
    std::mutex mu;
    std::map<std::string, ProgramListing, std::less<>> programs;
};

ListingCache& listing_cache() {
    static ListingCache cache;
    return cache;
}

// The program's standard output within the time limit; none when it cannot be started,
// takes longer, writes too much or ends with a failure.
std::optional<std::string> run_listing(const std::filesystem::path& program) {
    ChildCommand cmd{program};
    cmd.args({"-hide_banner", "-encoders"});
    clean_child_env(cmd);
    cmd.set_stdin(ChildStdio::null()).set_stdout(ChildStdio::piped()).set_stderr(ChildStdio::null());
    auto child = cmd.spawn();
    if (!child.ok()) return std::nullopt;
    std::string out;
    const auto deadline = Steady::now() + kListingLimit;
    bool whole = false;
    char buf[16384];
    while (out.size() <= kListingMaxBytes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
        if (left <= 0) break;
        pollfd p{child->stdout_pipe().get(), POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const ssize_t got = ::read(p.fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            whole = got == 0;
            break;
        }
        out.append(buf, static_cast<std::size_t>(got));
    }
    child->stdout_pipe().reset();
    if (!whole) (void)child->kill(SIGKILL);
    auto status = child->wait();
    if (!whole || !status.ok() || !status->success()) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::set<std::string>> parse_encoder_listing(std::string_view listing) {
    std::set<std::string> names;
    bool below_rule = false;
    while (!listing.empty()) {
        const std::size_t nl = listing.find('\n');
        const std::string_view line = text::trim(listing.substr(0, nl));
        listing = nl == std::string_view::npos ? std::string_view{} : listing.substr(nl + 1);
        if (!below_rule) {
            below_rule = !line.empty() && line.find_first_not_of('-') == std::string_view::npos;
            continue;
        }
        const std::size_t flags_end = line.find_first_of(" \t");
        if (flags_end == std::string_view::npos) continue;
        const std::string_view rest = text::trim_start(line.substr(flags_end));
        const std::string_view name = rest.substr(0, rest.find_first_of(" \t"));
        if (!name.empty()) names.emplace(name);
    }
    if (names.empty()) return std::nullopt;
    return names;
}

ProgramEncoderCheck check_program_encoder(const std::filesystem::path& program, std::string_view codec) {
    ListingCache& cache = listing_cache();
    const std::string key = program.string();
    {
        std::unique_lock lock(cache.mu);
        if (cache.programs.find(key) == cache.programs.end()) {
            // Read without the lock: a second selection that asks meanwhile reads too,
            // and the first answer kept wins.
            lock.unlock();
            ProgramListing fresh;
            if (auto out = run_listing(program)) fresh.names = parse_encoder_listing(*out);
            lock.lock();
            cache.programs.emplace(key, std::move(fresh));
        }
        ProgramListing& listing = cache.programs.find(key)->second;
        if (!listing.names || listing.names->count(std::string(codec))) return {};
        const bool first = listing.said.emplace(codec).second;
        return {true, first};
    }
}

namespace program_encoders_testing {
void forget() {
    std::lock_guard lock(listing_cache().mu);
    listing_cache().programs.clear();
}
}  // namespace program_encoders_testing

}  // namespace vantle
