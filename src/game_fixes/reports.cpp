/*
 * Collects the user's corrections and posts them in batches, remembering those the service
 * accepted in one process-wide set. `report_clip_renames` builds rename reports from the tags in
 * the clip files and passes them to `send_game_fix_reports`, which filters out known ones, posts
 * the rest and marks each batch after its success. The set's mutex is held for the filtering and
 * the marking but not during a request.
 */
#include "game_fixes/reports.h"

#include <mutex>
#include <set>

#include "game_fixes/names.h"
#include "json/writer.h"
#include "library/clip_paths.h"
#include "library/unicode_lower.h"
#include "mp4/probes.h"
#include "web/http_client.h"
#include "web/test_hook.h"

namespace vantle::game_fixes {

namespace {

struct SentSet {
    std::mutex mu;
    std::set<GameFixReport> reports;
};

// The set is never destroyed, so a thread still sending while the process exits can use its mutex.
SentSet& sent() {
    static SentSet* s = new SentSet();  // lives until the process ends
    return *s;
}

// The caller holds `s.mu`. The set is emptied rather than trimmed: with 4090 reports held, a batch
// of 20 would make 4110, above 4096, so only the 20 remain. Reports forgotten this way can be sent
// again.
void mark_sent_locked(SentSet& s, std::span<const GameFixReport> batch) {
    if (s.reports.size() + batch.size() > kSentSetMax) s.reports.clear();
    s.reports.insert(batch.begin(), batch.end());
}

}  // namespace

bool post_game_fixes(std::span<const GameFixReport> reports) {
    auto client = web::build_http_client();
    if (!client) return false;
    json::OrderedJson fixes = json::OrderedJson::array();
    for (const auto& r : reports) {
        json::OrderedJson row;
        row["kind"] = r.kind;
        row["subject"] = r.subject;
        row["value"] = r.value;
        fixes.push_back(std::move(row));
    }
    json::OrderedJson body;
    body["fixes"] = std::move(fixes);
    web::HttpRequest req;
    req.method = "POST";
    req.url = web::service_origin() + "/api/game-fixes";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = json::dump(body);
    req.read_error_body = false;
    req.max_body = 64 * 1024;
    auto res = client->send(req);
    return res.ok() && res.response().success();
}

void send_game_fix_reports(const std::vector<GameFixReport>& reports) {
    std::vector<GameFixReport> fresh;
    {
        auto& s = sent();
        std::lock_guard lk(s.mu);
        // `kept` drops duplicates within the input, while `fresh` preserves its order.
        std::set<GameFixReport> kept;
        for (const auto& r : reports)
            if (!s.reports.count(r) && kept.insert(r).second) fresh.push_back(r);
    }
    // 45 fresh reports go out as 20, 20 and 5.
    for (std::size_t at = 0; at < fresh.size(); at += kReportsPerRequest) {
        const std::span<const GameFixReport> batch(fresh.data() + at,
                                                   std::min(kReportsPerRequest, fresh.size() - at));
        // Batches accepted earlier stay marked. This one and the later ones do not, so a later
        // call with the same reports sends them.
        if (!post_game_fixes(batch)) return;
        auto& s = sent();
        std::lock_guard lk(s.mu);
        mark_sent_locked(s, batch);
    }
}

void report_clip_renames(const Settings& settings, const std::vector<std::string>& clip_paths,
                         const std::string& new_name) {
    std::vector<GameFixReport> reports;
    const std::size_t n = std::min(clip_paths.size(), kRenameClipsLooked);
    // A clip that does not resolve, has no stored tag or has an unusable name is skipped without
    // stopping the others. A change of letter case alone is not reported.
    for (std::size_t i = 0; i < n; ++i) {
        auto path = resolve_selected_clip(settings, clip_paths[i]);
        if (!path.ok()) continue;
        auto stored = mp4::read_mp4_game_tag(*path);
        if (!stored) continue;
        auto from = clean_game_name(*stored), to = clean_game_name(new_name);
        if (!from || !to || unicode_lower(*from) == unicode_lower(*to)) continue;
        reports.push_back({"rename", std::move(*from), std::move(*to)});
    }
    if (!reports.empty()) send_game_fix_reports(reports);
}

namespace reports_testing {
std::size_t sent_count() {
    std::lock_guard lk(sent().mu);
    return sent().reports.size();
}
void clear_sent() {
    std::lock_guard lk(sent().mu);
    sent().reports.clear();
}
// Marks without sending, through the same size rule as real batches.
void mark_sent(const std::vector<GameFixReport>& reports) {
    auto& s = sent();
    std::lock_guard lk(s.mu);
    mark_sent_locked(s, reports);
}
}  // namespace reports_testing

}  // namespace vantle::game_fixes
