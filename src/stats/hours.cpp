/*
 * Adds up play time per day and per game, stores the totals in a JSON file and reports the daily
 * ones to the web service. Ticks gather milliseconds in an in-memory tracker, and
 * hours_credit_elapsed moves whole seconds from there into the file, so the summary and the report
 * both flush first. The file is not cached: each change loads it, alters it and saves it under the
 * hours lock. The seconds last reported are stored next to the totals, which lets hours_task find
 * the days that differ and see whether there is something to withdraw.
 */
#include "stats/hours.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/clock.h"
#include "core/folders.h"
#include "core/state.h"
#include "json/reader.h"
#include "settings/record.h"
#include "util/atomic_file.h"
#include "web/service_client.h"

namespace vantle::stats {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kTickCountsUpToMs = 5000;
constexpr std::uint64_t kCreditEveryMs = 60'000;
constexpr std::size_t kReportDaysAtMost = 400;
constexpr std::size_t kTopGames = 5;
// Far beyond any real hours file (a day and a game each take a few dozen bytes).
constexpr std::size_t kHoursFileMax = 64 * 1024 * 1024;

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March here, so January and February belong to the year before and the
    // leap day comes last.
    y -= m <= 2;
    // An era is 400 years or 146,097 days. Subtracting 399 first makes the division round down for
    // negative years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // With March as month 0, (153 * month + 2) / 5 gives the days before a month: 31 for April, 61
    // for May.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719,468 is the count from 0000-03-01 to 1970-01-01. For 1970-01-01 itself, era 4 gives
    // 584,388 and the day of the era is 135,080, which add up to 719,468, so the result is 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::string civil_text(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. On the last day of an era, 146,096 becomes
    // 145,999, which gives year 399 and not 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
    char buf[32];
    // The zero padding gives dates with four-digit years one width, so comparing them as text, as
    // the maps and the week's range do, follows the calendar.
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
    return buf;
}

// ---- The play clock and the file's lock ------------------------------------------

struct HoursTracker {
    bool initialised = false;
    std::optional<std::string> current_game;
    std::optional<platform::Clock::MonoTime> last_tick;
    // Kept apart from the counter below: this one holds the milliseconds not yet in the file, the
    // other decides when the next credit is due.
    std::uint64_t gathered_ms = 0;
    std::uint64_t since_credit_ms = 0;
};

std::mutex& tracker_mu() {
    static std::mutex mu;
    return mu;
}
HoursTracker& tracker() {
    static HoursTracker t;
    return t;
}
std::mutex& hours_mu() {
    static std::mutex mu;
    return mu;
}

// Moves the whole gathered seconds into the file, on the stats day of this moment.
// Called with the tracker lock held.
void hours_credit_elapsed(HoursTracker& t) {
    t.since_credit_ms = 0;
    // Less than a second stays gathered for a later credit. With 61,400 ms, 61 seconds go to the
    // file and 400 ms remain.
    if (t.gathered_ms < 1000 || !t.current_game) return;
    const std::uint64_t seconds = t.gathered_ms / 1000;
    t.gathered_ms %= 1000;
    std::lock_guard lk(hours_mu());
    HoursFile file = hours_load();
    file.days[stats_day()] += seconds;
    file.games[*t.current_game] += seconds;
    hours_save(file);
}

std::optional<std::map<std::string, std::uint64_t>> seconds_map(const json::Json& v) {
    if (!v.is_object()) return std::nullopt;
    std::map<std::string, std::uint64_t> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
        // One negative, fractional or non-numeric value rejects the whole map, so a damaged file
        // is not half read.
        if (!it.value().is_number_unsigned()) return std::nullopt;
        out.emplace(it.key(), it.value().get<std::uint64_t>());
    }
    return out;
}

json::OrderedJson map_json(const std::map<std::string, std::uint64_t>& m) {
    json::OrderedJson o = json::OrderedJson::object();
    for (const auto& [k, v] : m) o[k] = v;
    return o;
}

}  // namespace

// ---- The stats day ----------------------------------------------------------------

std::string stats_day_at(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&tt, &local);
    // The four hours come off the local time of day, not off elapsed time, so the day
    // still turns at 04:00 on the nights the clocks change.
    std::int64_t day = days_from_civil(local.tm_year + 1900LL, static_cast<unsigned>(local.tm_mon + 1),
                                       static_cast<unsigned>(local.tm_mday));
    // Stepping back on the day number takes care of month and year ends: 03:59 on 2024-03-01
    // belongs to 2024-02-29, 04:00 to 2024-03-01.
    if (local.tm_hour < 4) --day;
    return civil_text(day);
}

std::string stats_day() { return stats_day_at(now_wall()); }

std::optional<std::int64_t> day_number(std::string_view day) {
    // The shape is strict, with ten characters and both dashes in place, so "2024-2-5" is refused.
    if (day.size() != 10 || day[4] != '-' || day[7] != '-') return std::nullopt;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (day[i] < '0' || day[i] > '9') return std::nullopt;
    const auto num = [&](std::size_t at, std::size_t n) {
        unsigned v = 0;
        for (std::size_t i = at; i < at + n; ++i) v = v * 10 + static_cast<unsigned>(day[i] - '0');
        return v;
    };
    const unsigned y = num(0, 4), m = num(5, 2), d = num(8, 2);
    if (m < 1 || m > 12 || d < 1) return std::nullopt;
    static constexpr unsigned kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // 2024-02-29 passes and 2023-02-29 does not; of the century years, 2000 is a leap year and
    // 1900 is not.
    if (d > kMonthDays[m - 1] + (m == 2 && leap ? 1 : 0)) return std::nullopt;
    return days_from_civil(y, m, d);
}

std::optional<std::string> day_shift(std::string_view day, int days) {
    const auto n = day_number(day);
    if (!n) return std::nullopt;
    return civil_text(*n + days);
}

std::string day_text(std::int64_t day) { return civil_text(day); }

// ---- The file ---------------------------------------------------------------------

std::string hours_encode(const HoursFile& file) {
    json::OrderedJson o = json::OrderedJson::object();
    o["days"] = map_json(file.days);
    o["games"] = map_json(file.games);
    o["sent"] = map_json(file.sent);
    o["site_public"] = file.site_public;
    return json::dump(o);
}

std::optional<HoursFile> hours_decode(std::string_view text) {
    auto parsed = json::parse_json(text);
    if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
    const json::Json& v = *parsed;
    HoursFile out;
    using Field = std::pair<const char*, std::map<std::string, std::uint64_t>*>;
    for (const auto& [key, slot] : {Field{"days", &out.days}, Field{"games", &out.games}, Field{"sent", &out.sent}}) {
        auto it = v.find(key);
        if (it == v.end()) continue;
        auto m = seconds_map(*it);
        // One bad field fails the whole decode, and hours_load then sets the file aside and starts
        // from an empty one.
        if (!m) return std::nullopt;
        *slot = std::move(*m);
    }
    if (auto it = v.find("site_public"); it != v.end()) {
        if (!it->is_boolean()) return std::nullopt;
        out.site_public = it->get<bool>();
    }
    return out;
}

std::optional<fs::path> hours_path() {
    auto dir = config_dir_path();
    if (!dir.ok()) return std::nullopt;
    return *dir / "hours.json";
}

HoursFile hours_load() {
    const auto path = hours_path();
    if (!path) return {};
    std::error_code ec;
    // The link itself is checked, not its target, so a dangling link is not taken for a missing
    // file.
    if (!fs::exists(fs::symlink_status(*path, ec))) return {};
    auto bytes = read_small_file(*path, kHoursFileMax);
    if (bytes.ok())
        if (auto file = hours_decode(*bytes)) return std::move(*file);
    (void)keep_broken_file(*path, "hours");
    return {};
}

void hours_save(const HoursFile& file) {
    const auto path = hours_path();
    if (!path) return;
    (void)write_file_atomic(*path, hours_encode(file), 0600);
}

// ---- The play clock ---------------------------------------------------------------

void hours_tick(const std::optional<std::string>& game, platform::Clock::MonoTime now) {
    std::lock_guard lk(tracker_mu());
    HoursTracker& t = tracker();
    if (!t.initialised) {
        t = HoursTracker{};
        t.initialised = true;
    }
    std::uint64_t elapsed = 0;
    const bool had_tick = t.last_tick.has_value();
    // A first tick, or one that is not later than the last, leaves elapsed at 0; the unsigned
    // value cannot wrap.
    if (had_tick && now > *t.last_tick)
        elapsed = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - *t.last_tick).count());
    // Updated even when the gap is too long to count, so the next gap is measured from this tick.
    t.last_tick = now;
    // A longer gap (the machine slept, the loop stalled) counts nothing at all.
    const std::uint64_t counted = had_tick && elapsed <= kTickCountsUpToMs ? elapsed : 0;
    // The time leading up to a tick without a game is not added; only what earlier ticks gathered
    // is credited.
    if (!game) {
        hours_credit_elapsed(t);
        return;
    }
    if (t.current_game != game) {
        hours_credit_elapsed(t);  // what was gathered belongs to the game before
        t.current_game = game;
    }
    // Added after the switch above, so the interval that ends at a change of game goes to the new
    // game.
    t.gathered_ms += counted;
    t.since_credit_ms += counted;
    // With counted ticks 2 s apart, the 30th brings the counter to 60,000 ms and credits 60
    // seconds.
    if (t.since_credit_ms >= kCreditEveryMs) hours_credit_elapsed(t);
}

void hours_flush() {
    std::lock_guard lk(tracker_mu());
    if (tracker().initialised) hours_credit_elapsed(tracker());
}

namespace hours_testing {
void reset_tracker() {
    std::lock_guard lk(tracker_mu());
    tracker() = HoursTracker{};
}
}  // namespace hours_testing

// ---- The commands -----------------------------------------------------------------

HoursSummary hours_summarise(const HoursFile& file, const std::string& today) {
    HoursSummary s;
    // Today and the six days before it: for 2024-03-03 the week starts on 2024-02-26. If today is
    // not a valid date, the range shrinks to that one text.
    const std::string from = day_shift(today, -6).value_or(today);
    for (const auto& [day, secs] : file.days) {
        s.total_seconds += secs;
        if (day >= from && day <= today) s.week_seconds += secs;
    }
    if (auto it = file.days.find(today); it != file.days.end()) s.today_seconds = it->second;
    for (const auto& [name, secs] : file.games) s.top_games.push_back({name, secs});
    // The map hands the games over in name order and the sort is stable, so games with equal
    // seconds stay in name order.
    std::stable_sort(s.top_games.begin(), s.top_games.end(),
                     [](const GameSeconds& a, const GameSeconds& b) { return a.seconds > b.seconds; });
    if (s.top_games.size() > kTopGames) s.top_games.resize(kTopGames);
    return s;
}

HoursSummary hours_summary() {
    // Must come before the hours lock is taken, because the credit inside takes that same
    // non-recursive lock.
    hours_flush();
    HoursFile file;
    {
        std::lock_guard lk(hours_mu());
        file = hours_load();
    }
    return hours_summarise(file, stats_day());
}

json::Json hours_summary_json(const HoursSummary& summary) {
    json::Json games = json::Json::array();
    for (const auto& g : summary.top_games) games.push_back({{"name", g.name}, {"seconds", g.seconds}});
    return {{"today_seconds", summary.today_seconds},
            {"top_games", std::move(games)},
            {"total_seconds", summary.total_seconds},
            {"week_seconds", summary.week_seconds}};
}

Result<json::Json> hours_task(const StateHandle& state, web::AuthShared& auth, EventSink& events) {
    bool on_profile = false;
    {
        // Only the setting is copied out, so the state lock is released before the file and
        // network work.
        auto st = lock_or_recover(*state);
        on_profile = st->settings.hours_on_profile;
    }
    hours_flush();
    std::vector<std::pair<std::string, std::uint64_t>> rows;
    bool report = false, withdraw = false;
    {
        std::lock_guard lk(hours_mu());
        const HoursFile file = hours_load();
        if (on_profile) {
            for (const auto& [day, secs] : file.days) {
                // The map runs from the oldest day on. Days beyond the limit still differ from
                // what was sent, so a later call picks them up.
                if (rows.size() == kReportDaysAtMost) break;
                auto sent = file.sent.find(day);
                // A day is reported with its full total, not the difference: 3,600 sent and 4,200
                // now sends 4,200.
                if (sent == file.sent.end() || sent->second != secs) rows.emplace_back(day, secs);
            }
            // With no changed days a report still goes out while site_public is false, so that the
            // service learns of the switch.
            report = !rows.empty() || !file.site_public;
        } else {
            withdraw = file.site_public || !file.sent.empty();
        }
    }
    if (!report && !withdraw) return json::Json{{"sent", false}};

    json::Json body;
    if (report) {
        json::Json days = json::Json::array();
        for (const auto& [day, secs] : rows) days.push_back({{"day", day}, {"seconds", secs}});
        body = {{"days", std::move(days)}, {"public", true}};
    } else {
        body = {{"public", false}};
    }
    // A failed request returns here with the file's sent values untouched, so the next call tries
    // the same days again.
    VANTLE_TRY(web::api_request_value(auth, events, web::ApiMethod::Post, "/api/me/hours", body));

    std::lock_guard lk(hours_mu());
    // Read again: credits made while the request ran stay.
    HoursFile file = hours_load();
    if (report) {
        // Stores the seconds that went out, not the present total. If a day grew from 3,600 to
        // 3,660 during the request, it still differs and goes out next time.
        for (const auto& [day, secs] : rows) file.sent[day] = secs;
        file.site_public = true;
    } else {
        // Forgetting what was sent makes all days count as changed if the user turns the setting
        // on again.
        file.sent.clear();
        file.site_public = false;
    }
    hours_save(file);
    return json::Json{{"sent", true}};
}

}  // namespace vantle::stats
