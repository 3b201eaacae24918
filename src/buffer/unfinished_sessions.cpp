/*
 * Turns leftover spill folders into a list of recordings and renders that list as JSON. Each
 * folder is reduced to a summary read from its journal, and a cache shared under a mutex spares a
 * second read while the journal file looks unchanged. Grouping joins those summaries with the
 * process id and counter parsed from the folder names, picks one video folder per process id and
 * session, and attaches the others to it. The search runs this grouping for each output folder in
 * turn, and the JSON step then measures the files on disk afresh.
 */
#include "buffer/unfinished_sessions.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>
#include <utility>

#include "core/clock.h"
#include "buffer/journal_reader.h"
#include "buffer/spill.h"
#include "library/clip_paths.h"

namespace vantle {

namespace fs = std::filesystem;
using json::Json;
using SysTime = std::chrono::system_clock::time_point;

namespace {

// Seconds and nanoseconds are added before the cast, so only the part finer than one clock tick is
// cut off.
SysTime time_of(const struct timespec& ts) {
    return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                 std::chrono::nanoseconds(ts.tv_nsec)));
}

// The length and modification time the journal had when it was summarised; the summary is reused
// only while all three numbers still match.
struct CacheEntry {
    std::uint64_t length = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    SpillFolderSummary summary;
};

// The mutex guards the map, whose keys are folder paths exactly as the caller spelled them.
struct SummaryCache {
    std::mutex mu;
    std::map<fs::path, CacheEntry> entries;
};
SummaryCache& summary_cache() {
    static SummaryCache* c = new SummaryCache;  // lives until the process ends
    return *c;
}

// The summary starts as unusable and its kind is set only after the checks for that kind pass, so
// each early return rejects the folder, except for a newer format, which is reported with its
// time.
SpillFolderSummary summarise(const fs::path& folder, const fs::path& journal, SysTime modified) {
    SpillFolderSummary s;
    const JournalReadResult r = journal_read(journal);
    if (!r.ok()) {
        if (r.error.newer_format) {
            s.kind = SpillFolderSummary::Kind::NewerFormat;
            s.modified = modified;
        }
        return s;
    }
    const JournalContents& c = *r.contents;
    if (c.header.stream == "video") {
        if (!c.video) return s;
        const auto range = journal_playable_range(folder, c.video->frames);
        if (!range) return s;
        s.kind = SpillFolderSummary::Kind::Video;
        s.session = c.header.session;
        s.game = c.header.game;
        s.exe = c.header.exe;
        s.started_at = c.header.started_at;
        s.duration_ms = journal_frames_duration_ms(c.video->frames, range->first, range->second);
        s.modified = modified;
    } else if (c.header.stream == "audio") {
        if (!c.audio || !c.header.track) return s;
        const std::string& t = *c.header.track;
        // Any other track name leaves the folder unusable, so grouping never attaches it as sound.
        if (t != "mic" && t != "desktop" && t != "game") return s;
        s.kind = SpillFolderSummary::Kind::Audio;
        s.session = c.header.session;
        s.track = t;
    }
    return s;
}

// Accepts digits only and tests for overflow before multiplying. With max 4294967295 and v
// 429496729, a next digit 5 passes, since (max - 5) / 10 is 429496729, while 6 lowers that limit
// to 429496728 and is refused. The max must be at least 9, or max - d would wrap.
std::optional<std::uint64_t> parse_decimal(std::string_view digits, std::uint64_t max) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(ch - '0');
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Sum of the sizes of the regular files directly inside a folder.
std::uint64_t files_size(const fs::path& folder) {
    // A folder that cannot be opened counts as 0; an error partway ends the walk and keeps the sum
    // so far.
    std::uint64_t total = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // Looked at with lstat, so a symbolic link is not followed and adds nothing.
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            total += static_cast<std::uint64_t>(st.st_size);
    }
    return total;
}

}  // namespace

// The file is measured before it is read. If the journal grows in between, the entry is stored
// under the older length and time, so the next call misses and reads again.
SpillFolderSummary spill_folder_summary(const fs::path& folder) {
    const fs::path journal = folder / kJournalFileName;
    struct stat st {};
    if (::stat(journal.c_str(), &st) != 0) return {};
    const auto length = static_cast<std::uint64_t>(st.st_size);
    const auto sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    const auto nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    auto& cache = summary_cache();
    {
        std::lock_guard lk(cache.mu);
        auto it = cache.entries.find(folder);
        if (it != cache.entries.end() && it->second.length == length && it->second.mtime_sec == sec &&
            it->second.mtime_nsec == nsec)
            return it->second.summary;
    }
    // Read without the lock: journals of hours take a while.
    SpillFolderSummary s = summarise(folder, journal, time_of(st.st_mtim));
    // Two threads that missed together may both have read the journal; the later one simply
    // replaces the entry.
    std::lock_guard lk(cache.mu);
    cache.entries[folder] = CacheEntry{length, sec, nsec, s};
    return s;
}

void forget_spill_folder_summary(const fs::path& folder) {
    auto& cache = summary_cache();
    std::lock_guard lk(cache.mu);
    cache.entries.erase(folder);
}

// Splits at the first dash: "+12-3" gives pid 12 and counter 3, while "-3", "12-" and "12-3-4" are
// refused because a part is empty or holds something other than digits.
std::optional<SpillFolderName> parse_spill_folder_name(std::string_view name) {
    const auto dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view pid = name.substr(0, dash);
    if (!pid.empty() && pid.front() == '+') pid.remove_prefix(1);
    const auto p = parse_decimal(pid, std::numeric_limits<std::uint32_t>::max());
    const auto c = parse_decimal(name.substr(dash + 1), std::numeric_limits<std::uint64_t>::max());
    if (!p || !c) return std::nullopt;
    return SpillFolderName{static_cast<std::uint32_t>(*p), *c};
}

std::vector<UnfinishedSession> group_unfinished_sessions(const std::vector<fs::path>& orphans, SysTime now) {
    struct Folder {
        fs::path path;
        std::optional<SpillFolderName> name;
        SpillFolderSummary summary;
    };
    // Filled completely before pointers into it are taken below; adding folders later could move
    // the elements and leave those pointers dangling.
    std::vector<Folder> folders;
    folders.reserve(orphans.size());
    for (const auto& o : orphans)
        folders.push_back(Folder{o, parse_spill_folder_name(o.filename().string()), spill_folder_summary(o)});

    // The newest qualifying video folder of each (owner, session).
    std::map<std::pair<std::uint32_t, std::string>, const Folder*> chosen;
    for (const auto& f : folders) {
        if (f.summary.kind != SpillFolderSummary::Kind::Video || !f.name) continue;
        if (f.summary.duration_ms < kMinUnfinishedSessionMs) continue;
        // A modification time ahead of now counts as recent; an age of exactly the limit is
        // already too old.
        if (f.summary.modified <= now && now - f.summary.modified >= kUnfinishedSessionMaxAge) continue;
        // A new key starts as a null pointer and the next line fills it at once, so no null stays
        // in the map. On equal counters the folder seen first is kept.
        const Folder*& slot = chosen[{f.name->pid, f.summary.session}];
        if (!slot || slot->name->counter < f.name->counter) slot = &f;
    }

    std::vector<UnfinishedSession> out;
    for (const auto& [key, main] : chosen) {
        UnfinishedSession s;
        s.folder = main->path;
        s.owner_pid = key.first;
        s.session = key.second;
        s.game = main->summary.game;
        s.started_at = main->summary.started_at;
        s.duration_ms = main->summary.duration_ms;
        std::vector<const Folder*> audio, older;
        for (const auto& f : folders) {
            // Video folders that failed the length or age test are still gathered here, whatever
            // their counter: if 7 holds 10 s and 5 holds 40 s, 5 is the main folder and 7 lands
            // among the older ones.
            if (&f == main || !f.name || f.name->pid != key.first || f.summary.session != key.second) continue;
            if (f.summary.kind == SpillFolderSummary::Kind::Audio)
                audio.push_back(&f);
            else if (f.summary.kind == SpillFolderSummary::Kind::Video)
                older.push_back(&f);
        }
        // The path breaks ties, since "+12-3" and "12-3" parse to the same counter.
        auto by_counter = [](const Folder* a, const Folder* b) {
            return std::tie(a->name->counter, a->path) < std::tie(b->name->counter, b->path);
        };
        std::sort(audio.begin(), audio.end(), by_counter);
        std::sort(older.begin(), older.end(), by_counter);
        for (const Folder* f : audio) s.audio_folders.push_back(f->path);
        for (const Folder* f : older) s.older_video_folders.push_back(f->path);
        out.push_back(std::move(s));
    }
    std::sort(out.begin(), out.end(), [](const UnfinishedSession& a, const UnfinishedSession& b) {
        if (a.started_at != b.started_at) return a.started_at > b.started_at;
        return a.folder < b.folder;
    });
    return out;
}

// Results are sorted within each output folder but not across them. A missing buffer folder is
// skipped without throwing.
std::vector<UnfinishedSession> find_unfinished_sessions_in(const std::vector<fs::path>& output_folders, SysTime now) {
    std::vector<UnfinishedSession> out;
    for (const auto& folder : output_folders) {
        const fs::path buffer = folder / kBufferFolderName;
        std::error_code ec;
        if (!fs::is_directory(buffer, ec)) continue;
        auto found = group_unfinished_sessions(orphan_spill_folders(buffer), now);
        std::move(found.begin(), found.end(), std::back_inserter(out));
    }
    return out;
}

std::vector<UnfinishedSession> find_unfinished_sessions(const Settings& settings) {
    return find_unfinished_sessions_in(output_folders(settings), now_wall());
}

// The byte count covers the main video folder and the sound folders, not the older video folders.
// Seconds are rounded down: 45999 ms gives 45.
Json unfinished_session_json(const UnfinishedSession& s) {
    std::uint64_t bytes = files_size(s.folder);
    for (const auto& f : s.audio_folders) bytes += files_size(f);
    return Json{{"id", s.id()},
                {"game", s.game},
                {"started_at", s.started_at},
                {"seconds", s.duration_ms / 1000},
                {"bytes", bytes},
                {"folder", s.folder.string()}};
}

// Starts from an explicit array so that no sessions gives an empty list rather than null.
Json unfinished_sessions_json(const std::vector<UnfinishedSession>& sessions) {
    Json list = Json::array();
    for (const auto& s : sessions) list.push_back(unfinished_session_json(s));
    return list;
}

}  // namespace vantle
