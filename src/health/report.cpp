/*
 * Applies the health setting and sends the collected counters as periodic reports. A cycle copies
 * the capture rows, waiting steps and release rows one after another, each under its own lock, and
 * holds none of these locks while it posts. After a successful post it locks each table again and
 * takes off the copied amounts. The cycle does not schedule itself: it returns the wait before the
 * next one.
 */
#include "health/report.h"

#include <algorithm>
#include <mutex>

#include "core/event_mirrors.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/services.h"
#include "game_fixes/lookups.h"
#include "health/capture_health.h"
#include "health/release_health.h"
#include "json/writer.h"
#include "settings/record.h"
#include "stats/first_steps.h"
#include "util/saturating.h"
#include "web/http_client.h"
#include "web/test_hook.h"

namespace vantle {

namespace {

constexpr std::chrono::seconds kReportAfterSuccess{21'600};
constexpr std::chrono::seconds kReportAfterFailure{3'600};
constexpr std::size_t kReportMaxRows = 50;

// Stops at 0 instead of wrapping: 5 - 3 gives 2, 2 - 5 gives 0. The live value can be below the
// sent one when sharing was switched off and on during the send.
std::uint32_t report_sub_u32(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

// Takes what the service accepted off the release table.
void subtract_release(const ReleaseRowsSent& sent) {
    auto& t = release_health_table();
    std::lock_guard<std::mutex> lk(t.mu);
    // Sharing was switched off while the report was out. Going on to the save would bring back the
    // file that the switch deleted.
    if (!t.loaded) return;
    for (const auto& [version, s] : sent) {
        auto it = t.versions.find(version);
        // The row may have been trimmed away during the send.
        if (it == t.versions.end()) continue;
        auto& row = it->second;
        for (const auto& f : kReleaseCounters) row.*f.member = report_sub_u32(row.*f.member, s.*f.member);
        for (const auto& [label, n] : s.encoders)
            if (auto e = row.encoders.find(label); e != row.encoders.end()) e->second = report_sub_u32(e->second, n);
        // `all_zero` wants an empty encoder map, so a label left at 0 would keep its row alive and
        // have it sent again in every report.
        std::erase_if(row.encoders, [](const auto& e) { return e.second == 0; });
        // The erase is the last use of `row` and `it`; the loop itself walks `sent`, so it is not
        // disturbed.
        if (row.all_zero() && version != PROGRAM_VERSION) t.versions.erase(it);
    }
    services().health->release_health_save();
}

// Takes what the service accepted off the capture rows; a row brought to nothing goes,
// unless its game is the one running.
void subtract_capture(const CaptureRowsSent& sent) {
    auto& t = capture_health_table();
    std::lock_guard<std::mutex> lk(t.mu);
    for (const auto& [key, s] : sent) {
        auto it = t.rows.find(key);
        if (it == t.rows.end()) continue;
        auto& row = it->second;
        // Worked out before the subtraction changes the row. If 100 seconds and 2 sessions were
        // sent and the row now holds 130 seconds and 2 sessions, `whole` is false and the row
        // stays with 30 seconds.
        const bool whole = s.seconds >= row.seconds && s.sessions >= row.sessions &&
                           s.stalls >= row.stalls && s.black >= row.black &&
                           s.frozen >= row.frozen && s.errors >= row.errors;
        row.seconds = sat_sub(row.seconds, s.seconds);
        row.sessions = report_sub_u32(row.sessions, s.sessions);
        row.stalls = report_sub_u32(row.stalls, s.stalls);
        row.black = report_sub_u32(row.black, s.black);
        row.frozen = report_sub_u32(row.frozen, s.frozen);
        row.errors = report_sub_u32(row.errors, s.errors);
        // `capture_health_end_session` credits time only to a row it can find, so erasing the
        // running game's row would lose the rest of that session.
        if (whole && !(t.session && t.session->first == key)) t.rows.erase(it);
    }
    services().health->capture_health_save();
}

}  // namespace

void apply_health_setting(const Settings& settings) {
    const bool on = settings.share_capture_health;
    event_mirrors().share_health.store(on);
    if (!on) {
        auto& slot = first_steps_slot();
        std::lock_guard<std::mutex> lk(slot.mu);
        // Steps waiting from before the switch-off are dropped and the empty list is saved, so
        // they cannot go out in a later report. The slot's lock ends with this block, before the
        // switches below run.
        if (slot.record && !slot.record->waiting.empty()) {
            slot.record->waiting.clear();
            first_steps_save(*slot.record);
        }
    }
    release_health_switch(on);
    capture_health_switch(on, settings.custom_games);
}

std::string health_report_body(const CaptureRowsSent& rows, const std::vector<std::string>& steps,
                               const ReleaseRowsSent& release) {
    // `Json` keeps every object's members in byte order.
    json::Json body = json::Json::object();
    // `release` and `steps` are left out when empty, while `rows` is always written, as an empty
    // array if need be.
    if (!release.empty()) {
        json::Json list = json::Json::array();
        for (const auto& [version, c] : release) {
            json::Json row = json::Json::object();
            row["version"] = version;
            for (const auto& f : kReleaseCounters) row[f.name] = c.*f.member;
            json::Json enc = json::Json::object();
            for (const auto& [label, n] : c.encoders) enc[label] = n;
            row["encoders"] = std::move(enc);
            list.push_back(std::move(row));
        }
        body["release"] = std::move(list);
    }
    json::Json list = json::Json::array();
    for (const auto& [key, r] : rows) {
        list.push_back(json::Json{{"exe", key},       {"name", r.name},     {"sessions", r.sessions},
                                  {"seconds", r.seconds}, {"stalls", r.stalls}, {"black", r.black},
                                  {"frozen", r.frozen}, {"errors", r.errors}});
    }
    body["rows"] = std::move(list);
    if (!steps.empty()) body["steps"] = steps;
    return json::dump(body);
}

bool post_health_report(const std::string& origin, const std::string& body) {
    auto client = web::build_http_client();
    if (!client) return false;
    web::HttpRequest req;
    req.method = "POST";
    req.url = origin + "/api/capture-health";
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = body;
    // The caller learns only success or failure, so the text of an error reply is not needed.
    req.read_error_body = false;
    auto res = client->send(req);
    return res.ok() && res.response().success();
}

bool send_health_report(const CaptureRowsSent& rows, const std::vector<std::string>& steps,
                        const ReleaseRowsSent& release) {
    const std::string body = health_report_body(rows, steps, release);
    auto rt = build_thread_runtime();
    if (!rt.ok()) return false;
    // The body is captured by reference; `block_on` hands back the result of the post, so `body`
    // is still alive while it is used.
    return rt->block_on([&] { return post_health_report(web::service_origin(), body); });
}

std::chrono::seconds health_report_cycle() {
    // This check skips the entire cycle, release counters and steps included, and answers with the
    // long wait because nothing failed.
    if (!event_mirrors().capture_health.load() || !game_fixes::game_fix_lookup("capture_health"))
        return kReportAfterSuccess;

    CaptureRowsSent rows;
    {
        auto& t = capture_health_table();
        // The running session's time is credited first, so it goes out with its row.
        capture_health_tick(capture_health_now(), false);
        std::lock_guard<std::mutex> lk(t.mu);
        for (const auto& [key, row] : t.rows) {
            // The limit counts the rows taken, not the rows looked at. With 60 non-zero rows the
            // first 50 in key order go now; the other 10 stay in the table for a later report.
            if (rows.size() == kReportMaxRows) break;
            if (!row.all_zero()) rows.emplace_back(key, row);
        }
    }
    std::vector<std::string> steps;
    if (event_mirrors().share_health.load()) {
        auto& slot = first_steps_slot();
        std::lock_guard<std::mutex> lk(slot.mu);
        if (slot.record) steps = slot.record->waiting;
    }
    ReleaseRowsSent release;
    if (event_mirrors().release_health.load()) {
        auto& t = release_health_table();
        std::lock_guard<std::mutex> lk(t.mu);
        if (t.loaded)
            for (const auto& [version, c] : t.versions)
                if (!c.all_zero()) release.emplace_back(version, c);
    }
    // Having nothing to send counts as success, so no empty report is posted.
    if (rows.empty() && steps.empty() && release.empty()) return kReportAfterSuccess;

    // Nothing has been taken off yet, so the same amounts, with whatever is added by then, can go
    // in the next try.
    if (!send_health_report(rows, steps, release)) return kReportAfterFailure;

    if (!steps.empty()) {
        auto& slot = first_steps_slot();
        std::lock_guard<std::mutex> lk(slot.mu);
        if (slot.record) {
            // Removes the sent steps by value instead of clearing the list: if "a" was sent and
            // the list is now "a", "b", then "b" stays.
            std::erase_if(slot.record->waiting, [&](const std::string& s) {
                return std::find(steps.begin(), steps.end(), s) != steps.end();
            });
            first_steps_save(*slot.record);
        }
    }
    if (!release.empty()) subtract_release(release);
    subtract_capture(rows);
    return kReportAfterSuccess;
}

}  // namespace vantle
