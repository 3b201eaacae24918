/*
 * Keeps the set of days with a saved clip and works out the streak, its free days and the days to
 * report. The set comes from the file or, when that gives none, from the time stamps of the clips
 * on disk; recording, summarising and reporting all take it through that same path under the
 * streak lock. The sums and the requests then work on a copy with no lock held. Days already
 * offered to the service are remembered in memory only, so a new process offers the recent ones
 * again.
 */
#include "stats/streak.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include "core/clock.h"
#include "core/folders.h"
#include "core/state.h"
#include "json/reader.h"
#include "library/clip_paths.h"
#include "settings/record.h"
#include "stats/hours.h"
#include "util/atomic_file.h"
#include "util/text.h"
#include "web/service_client.h"

namespace vantle::stats {

namespace fs = std::filesystem;

namespace {

constexpr int kScanDeepest = 2;  // the clip folder, its subfolders and theirs
constexpr std::size_t kStreakFileMax = 16 * 1024 * 1024;
constexpr std::uint32_t kFreeDaysAtMost = 2;
// Counted in days with a clip, not calendar days: bridged days do not help to earn the next free
// day.
constexpr std::uint32_t kDaysPerFreeDay = 7;

std::mutex& streak_mu() {
    static std::mutex mu;
    return mu;
}

struct SentClipDays {
    std::mutex mu;
    std::set<std::string> days;
};
SentClipDays& sent_days() {
    static SentClipDays s;
    return s;
}

// A name that is not valid UTF-8 is not skipped, so such a folder is still searched.
bool skipped_folder(std::string_view name) {
    if (!text::is_valid_utf8(name)) return false;
    return name.starts_with('$') || name.starts_with('.') ||
           text::iequals_ascii(name, "System Volume Information");
}

bool counted_clip_name(std::string_view name) {
    const auto ext = name_extension(name);
    if (!ext || !text::iequals_ascii(*ext, "mp4")) return false;
    if (is_camera_name(name)) return false;
    const std::string_view stem = name_stem(name);
    // A stem that changes when the trim suffix is taken off belongs to a trimmed copy, which would
    // otherwise add the day of the trimming.
    return strip_trim_suffix(stem) == stem;
}

// The earlier of birth and modification time; none when neither can be read.
std::optional<std::chrono::system_clock::time_point> clip_stamp(int dir_fd, const char* name) {
    struct statx sx {};
    if (::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME | STATX_TYPE, &sx) != 0)
        return std::nullopt;
    // The mask tells which fields the file system filled in. The type is tested only when it was
    // given, and the same holds for the times below.
    if ((sx.stx_mask & STATX_TYPE) && !S_ISREG(sx.stx_mode)) return std::nullopt;
    const auto at = [](const statx_timestamp& ts) {
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
    };
    std::optional<std::chrono::system_clock::time_point> t;
    if (sx.stx_mask & STATX_MTIME) t = at(sx.stx_mtime);
    // Birth time is not available everywhere, so either time may stand alone. Taking the earlier
    // one keeps a clip on its first day: a file copied on the 10th that kept its modification time
    // of the 3rd counts for the 3rd.
    if (sx.stx_mask & STATX_BTIME) t = t ? std::min(*t, at(sx.stx_btime)) : at(sx.stx_btime);
    return t;
}

// Takes over `fd`: `closedir` releases it, or the plain `close` when no stream could be made. Each
// level keeps its folder open while it goes through the subfolders.
void scan_dir_fd(int fd, int depth, std::vector<std::chrono::system_clock::time_point>& out) {
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = e->d_type;
        // Some file systems do not report the type while listing. Whatever is neither folder nor
        // regular file is marked as a link here, which makes both branches below pass it over.
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        if (type == DT_DIR) {
            if (depth >= kScanDeepest || skipped_folder(name)) continue;
            // Opened relative to the folder being read, and with O_NOFOLLOW, so an entry replaced
            // by a link since the type check fails to open.
            const int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) scan_dir_fd(sub, depth + 1, out);
        } else if (type == DT_REG && counted_clip_name(name)) {
            if (auto t = clip_stamp(::dirfd(d), e->d_name)) out.push_back(*t);
        }
    }
    ::closedir(d);
}

// The set on file, or the set rebuilt from the clip files (saved when it holds a
// day). Called with the streak lock held.
ClipDays streak_days_or_scan(const fs::path& clip_folder) {
    // A file with an empty list counts as loaded and starts no scan; only a missing or unreadable
    // record does.
    if (auto days = streak_load()) return std::move(*days);
    std::vector<std::chrono::system_clock::time_point> stamps;
    clip_days_scan(clip_folder, 0, stamps);
    ClipDays days;
    for (const auto& t : stamps) days.insert(stats_day_at(t));
    streak_prune(days);
    // An empty result is not written, so the next call scans again instead of finding an empty
    // record.
    if (!days.empty()) streak_save(days);
    return days;
}

// Copies the path out, so the disk work that follows does not hold the state lock.
fs::path clip_folder_of(const StateHandle& state) {
    auto st = lock_or_recover(*state);
    return clip_folder_or_default(st->settings);
}

void mark_clip_day_sent(const std::string& day) {
    auto& s = sent_days();
    std::lock_guard lk(s.mu);
    s.days.insert(day);
}

// Posts the days one by one; a day the service refused (4xx) is not offered again in
// this run, any other failure stops the posting with its text.
Result<json::Json> post_clip_days(const std::vector<std::string>& days, web::AuthShared& auth, EventSink& events) {
    std::uint64_t sent = 0, counted = 0;
    for (const auto& day : days) {
        auto r = web::api_request_value(auth, events, web::ApiMethod::Post, "/api/me/clip-days",
                                        json::Json{{"day", day}});
        if (!r.ok()) {
            // The status is known only from the error's text, so this test depends on the wording
            // of the web client's errors.
            if (r.error().find(" failed (4") == std::string::npos) return std::move(r).take_error();
            // A refused day is remembered but not counted: with three days and the second refused,
            // `sent` is 2.
            mark_clip_day_sent(day);
            continue;
        }
        mark_clip_day_sent(day);
        ++sent;
        if (r->is_object()) {
            auto it = r->find("counted");
            if (it != r->end() && it->is_boolean() && it->get<bool>()) ++counted;
        }
    }
    return json::Json{{"counted", counted}, {"sent", sent}};
}

}  // namespace

std::string streak_encode(const ClipDays& days) {
    json::OrderedJson o = json::OrderedJson::object();
    o["days"] = json::OrderedJson::array();
    for (const auto& d : days) o["days"].push_back(d);
    return json::dump(o);
}

// One entry that is not a text rejects the whole record. Repeated texts merge in the set, and
// whether a text is a date is left to `streak_summarise`.
std::optional<ClipDays> streak_decode(std::string_view text) {
    auto parsed = json::parse_json(text);
    if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
    auto it = parsed->find("days");
    if (it == parsed->end() || !it->is_array()) return std::nullopt;
    ClipDays days;
    for (const auto& v : *it) {
        if (!v.is_string()) return std::nullopt;
        days.insert(v.get<std::string>());
    }
    return days;
}

std::optional<fs::path> streak_path() {
    auto dir = config_dir_path();
    if (!dir.ok()) return std::nullopt;
    return *dir / "streak.json";
}

std::optional<ClipDays> streak_load() {
    const auto path = streak_path();
    if (!path) return std::nullopt;
    std::error_code ec;
    // The status of the path itself is read, so a link whose target is gone counts as present and
    // is set aside, not taken for a missing file.
    if (!fs::exists(fs::symlink_status(*path, ec))) return std::nullopt;
    auto bytes = read_small_file(*path, kStreakFileMax);
    if (bytes.ok())
        if (auto days = streak_decode(*bytes)) return days;
    (void)keep_broken_file(*path, "streak");
    return std::nullopt;
}

void streak_save(const ClipDays& days) {
    const auto path = streak_path();
    if (!path) return;
    (void)write_file_atomic(*path, streak_encode(days), 0600);
}

// The days are year, month and day texts, so the set's order is the order of time and `begin()` is
// the oldest.
void streak_prune(ClipDays& days) {
    while (days.size() > kStreakMaxDays) days.erase(days.begin());
}

void clip_days_scan(const fs::path& folder, int depth, std::vector<std::chrono::system_clock::time_point>& out) {
    // Links are followed for the starting folder alone, so the clip folder itself may be a link.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    scan_dir_fd(fd, depth, out);
}

void record_clip_day(const fs::path& clip_folder) {
    // Held over load, insert and save, so two clips saved at once cannot overwrite each other's
    // day.
    std::lock_guard lk(streak_mu());
    ClipDays days = streak_days_or_scan(clip_folder);
    // A second clip on the same day inserts nothing, and the file is not written again.
    if (days.insert(stats_day()).second) {
        streak_prune(days);
        streak_save(days);
    }
}

std::uint32_t streak_hours_left(std::chrono::system_clock::time_point now) {
    const auto today = day_number(stats_day_at(now));
    if (!today) return 0;
    const std::string next = day_text(*today + 1);
    std::tm end{};
    end.tm_year = std::stoi(next.substr(0, 4)) - 1900;
    end.tm_mon = std::stoi(next.substr(5, 2)) - 1;
    end.tm_mday = std::stoi(next.substr(8, 2));
    end.tm_hour = 4;
    // Lets the library decide whether summer time applies at that moment, so a day with a clock
    // change comes out an hour longer or shorter.
    end.tm_isdst = -1;
    const std::time_t end_t = std::mktime(&end);
    const auto left = std::chrono::system_clock::from_time_t(end_t) - now;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left).count();
    if (secs <= 0) return 0;
    const std::int64_t minutes = secs / 60;
    // Rounds up to hours after the seconds were dropped: at 01:30 there are 150 minutes left, and
    // (150 + 59) / 60 gives 3. Under one full minute gives 0.
    return static_cast<std::uint32_t>((minutes + 59) / 60);
}

StreakSummary streak_summarise(const ClipDays& days, std::chrono::system_clock::time_point now) {
    StreakSummary s;
    s.day = stats_day_at(now);
    s.hours_left = streak_hours_left(now);
    const std::int64_t today = day_number(s.day).value_or(0);
    std::vector<std::int64_t> dates;
    for (const auto& text : days) {
        auto n = day_number(text);
        // Days after today, as a clock set back can leave behind, and texts that are no date are
        // ignored.
        if (n && *n <= today) dates.push_back(*n);
    }
    std::sort(dates.begin(), dates.end());
    dates.erase(std::unique(dates.begin(), dates.end()), dates.end());
    if (dates.empty()) return s;

    // Walks the days from the oldest. Clips on days 1 to 7 give a run of 7 and one banked free
    // day; a clip on day 9 spends it on day 8, and the run becomes 8, since bridged days add
    // nothing.
    std::uint32_t run = 0, best = 0, bank = 0, progress = 0;
    for (std::size_t i = 0; i < dates.size(); ++i) {
        if (i == 0) {
            run = 1;
        } else {
            const std::int64_t gap = dates[i] - dates[i - 1] - 1;
            if (gap == 0) {
                ++run;
            } else if (gap <= bank) {
                bank -= static_cast<std::uint32_t>(gap);  // bridged, not counted
                ++run;
            } else {
                // A gap larger than the bank ends the run. The free days are not spent on part of
                // it; they are lost, with the progress towards the next.
                run = 1;
                bank = 0;
                progress = 0;
            }
        }
        if (++progress == kDaysPerFreeDay) {
            progress = 0;
            bank = std::min(bank + 1, kFreeDaysAtMost);
        }
        best = std::max(best, run);
    }
    const std::int64_t gap0 = today - dates.back();
    // Today is not missed yet, so only the days between the last clip and today count. With the
    // last clip three days ago, two are missed; a bank of 2 keeps the streak alive with
    // `free_days` 0 and `free_used` 2.
    const std::int64_t missed = std::max<std::int64_t>(gap0 - 1, 0);
    const bool alive = missed <= bank;
    if (alive) {
        s.current = run;
        s.free_days = bank - static_cast<std::uint32_t>(missed);
        s.free_used = static_cast<std::uint32_t>(missed);
    }
    s.best = best;
    s.today = gap0 == 0;
    // Nothing is left to bridge today, so the streak breaks unless a clip is saved before the day
    // ends.
    s.last_chance = alive && gap0 > 0 && s.free_days == 0;
    return s;
}

StreakSummary streak_compute(const fs::path& clip_folder) {
    const auto now = now_wall();
    ClipDays days;
    {
        std::lock_guard lk(streak_mu());
        days = streak_days_or_scan(clip_folder);
    }
    return streak_summarise(days, now);
}

json::Json streak_summary_json(const StreakSummary& s) {
    return {{"best", s.best},           {"current", s.current},     {"day", s.day},
            {"free_days", s.free_days}, {"free_used", s.free_used}, {"hours_left", s.hours_left},
            {"last_chance", s.last_chance}, {"today", s.today}};
}

Result<json::Json> streak_task(const StateHandle& state, web::AuthShared& auth, EventSink& events) {
    const fs::path folder = clip_folder_of(state);
    const std::string today = stats_day();
    ClipDays days;
    {
        std::lock_guard lk(streak_mu());
        days = streak_days_or_scan(folder);
    }
    std::vector<std::string> to_post;
    {
        auto& s = sent_days();
        std::lock_guard lk(s.mu);
        // Counts down so that the oldest day comes first: on the 10th it looks at the 8th, the 9th
        // and the 10th.
        for (int n : {2, 1, 0}) {
            auto day = day_shift(today, -n);
            if (day && days.count(*day) && !s.days.count(*day)) to_post.push_back(*day);
        }
    }
    return post_clip_days(to_post, auth, events);
}

namespace streak_testing {
void reset_sent_days() {
    auto& s = sent_days();
    std::lock_guard lk(s.mu);
    s.days.clear();
}
}  // namespace streak_testing

}  // namespace vantle::stats
