#include "encoder/program_encoders.h"

#include <signal.h>

#include <chrono>
#include <map>
#include <mutex>

#include "core/child_job.h"
#include "core/log.h"
#include "encoder/kept_verdicts.h"
#include "encoder/probe_step.h"
#include "util/text.h"

namespace vantle {

namespace {

constexpr std::size_t kListingMaxBytes = 1 << 20;

struct ProgramListing {
    std::optional<std::set<std::string>> names;  // none: unreadable, or not read to the end
    // The reading ran out of time or was ended from outside: asked again later.
    bool unfinished = false;
    std::set<std::string, std::less<>> said;  // missing encoders already reported
};

struct ListingCache {
    std::mutex mu;
    std::map<std::string, ProgramListing, std::less<>> programs;
};

ListingCache& listing_cache() {
    static ListingCache cache;
    return cache;
}

struct Reading {
    enum class Kind { Read, Unreadable, Unfinished };
    Kind kind = Kind::Unreadable;
    std::string out;
};

// The program's standard output within the time limit. Unreadable when it cannot be
// started, writes too much or ends with a failure; unfinished when it takes longer or
// is ended by a signal (a dropped step's, or the system's).
Reading run_listing(const std::filesystem::path& program, const ListingAsk& ask) {
    ChildCommand cmd{program};
    cmd.args({"-hide_banner", "-encoders"});
    clean_child_env(cmd);
    cmd.set_stdin(ChildStdio::null()).set_stdout(ChildStdio::piped()).set_stderr(ChildStdio::null());
    auto child = cmd.spawn();
    if (!child.ok()) return {};
    if (ask.step) ask.step->hold_child(child->pid());
    struct LetGo {
        DroppableStep* step;
        ~LetGo() {
            if (step) step->let_go_child();
        }
    } let_go{ask.step};
    Reading reading;
    std::string err;
    const auto deadline = std::chrono::steady_clock::now() + ask.limit;
    const auto drained = drain_child_output(*child, reading.out, err, DrainLimits{deadline, kListingMaxBytes});
    const bool too_much = drained.ok() && !*drained && reading.out.size() + err.size() > kListingMaxBytes;
    std::optional<ChildExit> status;
    if (drained.ok() && *drained) {
        if (auto ended = child->wait_until(deadline); ended.ok()) status = *ended;
    }
    if (!status) {
        (void)child->kill(SIGKILL);
        (void)child->wait();
        reading.kind = too_much || !drained.ok() ? Reading::Kind::Unreadable : Reading::Kind::Unfinished;
        return reading;
    }
    if (status->signal != 0) {
        reading.kind = Reading::Kind::Unfinished;
        return reading;
    }
    reading.kind = status->success() ? Reading::Kind::Read : Reading::Kind::Unreadable;
    return reading;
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

bool listing_lacks(const ProgramListing& listing, std::string_view codec) {
    return listing.names && !listing.names->count(std::string(codec));
}

// What the kept list says of `codec`, read first when none is kept (or the last reading
// was unfinished and is to be made again). `say`: the first time a missing encoder is
// told is taken.
ProgramEncoderCheck ask_listing(const std::filesystem::path& program, std::string_view codec, const ListingAsk& ask,
                                bool say) {
    ListingCache& cache = listing_cache();
    const std::string key = program.string();
    std::unique_lock lock(cache.mu);
    auto at = cache.programs.find(key);
    if (at == cache.programs.end()) {
        // Read without the lock: a second selection that asks meanwhile reads too, and
        // the first answer kept wins (a finished one over an unfinished one). What a
        // dropped step read is not kept: the selection that dropped it reads anew.
        lock.unlock();
        ProgramListing fresh;
        // The list an earlier run read of this very program file needs no start.
        const auto kept = kept_for_program(program);
        bool from_kept = false;
        if (kept && kept->encoders) {
            fresh.names = kept->encoders;
            from_kept = true;
        } else {
            const Reading reading = run_listing(program, ask);
            if (reading.kind == Reading::Kind::Read) fresh.names = parse_encoder_listing(reading.out);
            fresh.unfinished = reading.kind == Reading::Kind::Unfinished;
        }
        lock.lock();
        std::optional<std::set<std::string>> to_file;
        auto keep = [&] {
            if (fresh.names && !from_kept) to_file = fresh.names;
            if (auto held = cache.programs.find(key); held == cache.programs.end())
                cache.programs.emplace(key, std::move(fresh));
            else if (held->second.unfinished && !fresh.unfinished)
                held->second = std::move(fresh);
        };
        if (ask.step)
            (void)ask.step->keep_unless_dropped(keep);
        else
            keep();
        if (from_kept || to_file) {
            // The file is written without the lock (another question may read meanwhile).
            lock.unlock();
            if (from_kept)
                write_log_line("encoder: the list of encoders of " + program.string() + " as an earlier run read it");
            if (to_file) keep_listing(program, *to_file);
            lock.lock();
        }
        at = cache.programs.find(key);
        if (at == cache.programs.end()) return {false, false, true};
    }
    ProgramListing& listing = at->second;
    if (!listing_lacks(listing, codec)) return {false, false, listing.unfinished};
    const bool first = say && listing.said.emplace(codec).second;
    return {true, first, false};
}

}  // namespace

ProgramEncoderCheck check_program_encoder(const std::filesystem::path& program, std::string_view codec,
                                          const ListingAsk& ask) {
    return ask_listing(program, codec, ask, true);
}

ProgramEncoderCheck program_encoder_listed(const std::filesystem::path& program, std::string_view codec,
                                           const ListingAsk& ask) {
    return ask_listing(program, codec, ask, false);
}

void read_unfinished_listing_again(const std::filesystem::path& program) {
    ListingCache& cache = listing_cache();
    std::lock_guard lock(cache.mu);
    if (auto at = cache.programs.find(program.string()); at != cache.programs.end() && at->second.unfinished)
        cache.programs.erase(at);
}

namespace program_encoders_testing {
void forget() {
    std::lock_guard lock(listing_cache().mu);
    listing_cache().programs.clear();
}
}  // namespace program_encoders_testing

}  // namespace vantle
