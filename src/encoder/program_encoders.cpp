#include "encoder/program_encoders.h"

#include <signal.h>

#include <chrono>
#include <map>
#include <mutex>

#include "core/child_job.h"
#include "util/text.h"

namespace vantle {

namespace {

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
    std::string out, err;
    const auto deadline = std::chrono::steady_clock::now() + kListingLimit;
    const auto drained = drain_child_output(*child, out, err, DrainLimits{deadline, kListingMaxBytes});
    std::optional<ChildExit> status;
    if (drained.ok() && *drained) {
        if (auto ended = child->wait_until(deadline); ended.ok()) status = *ended;
    }
    if (!status) {
        (void)child->kill(SIGKILL);
        (void)child->wait();
        return std::nullopt;
    }
    if (!status->success()) return std::nullopt;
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

namespace {

// The program's kept list, read first when there is none; the cache's lock is held on
// return.
ProgramListing& kept_listing(const std::filesystem::path& program, std::unique_lock<std::mutex>& lock) {
    ListingCache& cache = listing_cache();
    const std::string key = program.string();
    if (cache.programs.find(key) == cache.programs.end()) {
        // Read without the lock: a second selection that asks meanwhile reads too, and
        // the first answer kept wins.
        lock.unlock();
        ProgramListing fresh;
        if (auto out = run_listing(program)) fresh.names = parse_encoder_listing(*out);
        lock.lock();
        cache.programs.emplace(key, std::move(fresh));
    }
    return cache.programs.find(key)->second;
}

bool listing_lacks(const ProgramListing& listing, std::string_view codec) {
    return listing.names && !listing.names->count(std::string(codec));
}

}  // namespace

ProgramEncoderCheck check_program_encoder(const std::filesystem::path& program, std::string_view codec) {
    std::unique_lock lock(listing_cache().mu);
    ProgramListing& listing = kept_listing(program, lock);
    if (!listing_lacks(listing, codec)) return {};
    const bool first = listing.said.emplace(codec).second;
    return {true, first};
}

bool program_lacks_encoder(const std::filesystem::path& program, std::string_view codec) {
    std::unique_lock lock(listing_cache().mu);
    return listing_lacks(kept_listing(program, lock), codec);
}

namespace program_encoders_testing {
void forget() {
    std::lock_guard lock(listing_cache().mu);
    listing_cache().programs.clear();
}
}  // namespace program_encoders_testing

}  // namespace vantle
