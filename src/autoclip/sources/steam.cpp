/*
 * Finds new achievements by comparing Steam's per-game stats files with what earlier scans saw.
 * SteamSource::poll works out the app id and the stats folder, then moves a SteamWatcher into a
 * detached thread that calls steam_achievement_scan until its stop flag is set. The watcher
 * belongs to that thread alone; only the stop flag and the SteamFound behind its mutex are shared
 * with the source. The first scan that can open the folder sets the baseline, and later ones send
 * events.
 */
#include "autoclip/sources/steam.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "autoclip/sources/binary_kv.h"
#include "detection/steam_libraries.h"
#include "util/atomic_file.h"
#include "util/text.h"
#include "util/threads.h"

namespace vantle::autoclip {

namespace fs = std::filesystem;

namespace {

Result<KvEntries> read_kv_file(const fs::path& path) {
    // One byte past the limit tells a file that is too large from one that fits.
    auto bytes = read_small_file(path, kBinaryKvMaxBytes + 1);
    if (!bytes.ok()) return std::move(bytes).take_error();
    return parse_binary_kv(*bytes);
}

// Walks first top entry, "stats", stat, "bits", bit, "display", "name", and skips any branch that
// lacks a level. The keys are the same stat and bit pairs that the scan collects, so an unlock can
// be looked up directly.
std::map<std::pair<std::string, std::string>, std::string> schema_names(const KvEntries& top) {
    std::map<std::pair<std::string, std::string>, std::string> out;
    if (top.empty() || top.front().second.type != KvNode::Type::Object) return out;
    const KvNode* stats = top.front().second.find("stats");
    if (!stats || stats->type != KvNode::Type::Object) return out;
    for (const auto& [stat_key, stat] : *stats->children) {
        const KvNode* bits = stat.find("bits");
        if (!bits || bits->type != KvNode::Type::Object) continue;
        for (const auto& [bit_key, bit] : *bits->children) {
            const KvNode* display = bit.find("display");
            const KvNode* name = display ? display->find("name") : nullptr;
            if (!name) continue;
            std::string text;
            // The name is either plain text or an object with one entry per language, of which the
            // English one is taken.
            if (name->type == KvNode::Type::String) text = name->text;
            else if (const KvNode* en = name->find("english"); en && en->type == KvNode::Type::String) text = en->text;
            if (!text.empty()) out[{stat_key, bit_key}] = text;
        }
    }
    return out;
}

void steam_watch_loop(std::shared_ptr<std::atomic<bool>> stop, SteamWatcher w) {
    while (!stop->load()) {
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
        steam_achievement_scan(w, s);
        // 40 naps of 50 ms make the 2 seconds, so a stop is noticed within about 50 ms instead of
        // after the full wait.
        for (int i = 0; i < 40 && !stop->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::optional<fs::path> stats_folder() {
    // The variable wins without a check; otherwise the first library that has the folder is used.
    if (const char* env = std::getenv("VANTLE_AUTOCLIP_STEAM_STATS_DIR")) return fs::path(env);
    for (const auto& lib : steam_library_folders()) {
        std::error_code ec;
        if (fs::is_directory(lib / "appcache" / "stats", ec)) return lib / "appcache" / "stats";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> steam_app_id_for_exe(const std::string& exe) {
    // The search runs on a lowered copy with backslashes only, and the position found is then used
    // on the original path to keep its spelling. C:\Steam\steamapps\common\Foo\bin\foo.exe gives
    // the folder "Foo" and the manifests in C:\Steam\steamapps.
    std::string key = text::ascii_lower(exe);
    for (char& c : key)
        if (c == '/') c = '\\';
    constexpr std::string_view kCommon = "\\steamapps\\common\\";
    const auto at = key.find(kCommon);
    if (at == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(exe).substr(at + kCommon.size());
    const std::string folder(rest.substr(0, rest.find_first_of("/\\")));
    if (folder.empty()) return std::nullopt;
    const fs::path steamapps = fs::path(exe.substr(0, at)) / "steamapps";
    std::error_code ec;
    for (fs::directory_iterator it(steamapps, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = text::ascii_lower(it->path().filename().string());
        if (!name.starts_with("appmanifest_") || text::ascii_lower(it->path().extension().string()) != ".acf") continue;
        auto text = read_small_file(it->path(), 1 << 20);
        if (!text.ok()) continue;
        // The folder name must match exactly, case included. A match without an "appid" lets the
        // search go on.
        if (vdf_quoted_value(*text, "installdir") == std::optional<std::string>(folder))
            if (auto id = vdf_quoted_value(*text, "appid")) return id;
    }
    return std::nullopt;
}

void steam_achievement_scan(SteamWatcher& w, std::int64_t now_s) {
    std::error_code ec;
    fs::directory_iterator it(w.stats_dir, ec);
    // Leaves first_scan set, so the baseline is taken once the folder can be opened.
    if (ec) return;
    // The leading underscore keeps app 80 from matching a file that ends in "_480.bin".
    const std::string suffix = "_" + w.app_id + ".bin";
    bool found = false;
    struct Unlock {
        std::string stat, bit;
        std::int64_t time;
    };
    std::vector<Unlock> unlocks;
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= 13 || !name.starts_with("UserGameStats_") || !name.ends_with(suffix)) continue;
        // Says that a stats file for the game exists, even when it is unchanged or cannot be read
        // this time.
        found = true;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0) continue;
        // Time and size are taken before the file is read, so a write that lands during the read
        // shows up as a new stamp on the next scan. An unchanged file is not parsed again.
        const auto stamp = std::make_tuple(static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                           static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                                           static_cast<std::uint64_t>(st.st_size));
        const std::string path = it->path().string();
        if (auto s = w.stamps.find(path); s != w.stamps.end() && s->second == stamp) continue;
        auto kv = read_kv_file(it->path());
        if (!kv.ok()) continue;  // tried again on the next scan
        w.stamps[path] = stamp;
        const KvNode* cache = nullptr;
        for (const auto& [k, v] : *kv)
            if (k == "cache" && v.type == KvNode::Type::Object) {
                cache = &v;
                break;
            }
        if (!cache) continue;
        for (const auto& [stat_key, stat] : *cache->children) {
            const KvNode* times = stat.find("AchievementTimes");
            if (!times || times->type != KvNode::Type::Object) continue;
            for (const auto& [bit_key, t] : *times->children) {
                if (t.type != KvNode::Type::Int) continue;
                // Noted before the checks below, so what the first scan finds, or what has a time
                // out of range, is not reported by a later one.
                if (!w.seen.insert({stat_key, bit_key}).second) continue;
                // From 5 minutes back to 1 minute ahead: at 1000000 an unlock time from 999700 to
                // 1000060 is accepted.
                if (!w.first_scan && t.number >= now_s - 300 && t.number <= now_s + 60)
                    unlocks.push_back(Unlock{stat_key, bit_key, t.number});
            }
        }
    }
    // The schema is read at the first unlock and only once. A failed read stores an empty map,
    // which gives the plain label and keeps the lookup below valid.
    if (!unlocks.empty() && !w.schema) {
        auto kv = read_kv_file(w.stats_dir / ("UserGameStatsSchema_" + w.app_id + ".bin"));
        w.schema = kv.ok() ? schema_names(*kv) : std::map<std::pair<std::string, std::string>, std::string>{};
    }
    const auto now_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(now_s, 0)) * 1000;
    for (const auto& u : unlocks) {
        AutoEvent ev;
        auto label = w.schema->find({u.stat, u.bit});
        ev.label = label != w.schema->end() ? label->second : "Achievement";
        // A negative time becomes 0 before the unsigned conversion, and one ahead of the clock
        // becomes now: an unlock stamped 30 seconds from now is sent with the current time.
        ev.at_ms = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(u.time, 0)) * 1000, now_ms);
        ev.priority = 10;
        ev.kind = SteamAchievement;
        w.sink.send_event(std::move(ev));
    }
    // Cleared after the whole pass, so every file read in the first scan belongs to the baseline.
    w.first_scan = false;
    std::lock_guard<std::mutex> lk(w.found->mu);
    w.found->found = found;
}

SteamSource::SteamSource() = default;
SteamSource::~SteamSource() { stop(); }

void SteamSource::poll(const AutoContext& ctx) {
    if (ctx.running() != Steam || !ctx.title_on(Steam)) {
        stop();
        return;
    }
    const RunningGame& game = **ctx.game;
    // The same process is already being watched.
    if (running_ && running_->pid == game.pid) return;
    if (running_) {
        running_->stop->store(true);
        running_.reset();
    }
    // A failed lookup is not repeated on every poll, as it walks folders and reads manifests;
    // stop() allows it again.
    if (tried_) return;
    auto fail = [&] { tried_ = true; };
    if (!game.exe_path) return fail();
    auto app_id = steam_app_id_for_exe(*game.exe_path);
    if (!app_id) return fail();
    auto dir = stats_folder();
    if (!dir) return fail();
    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    SteamWatcher w;
    w.stats_dir = *dir;
    w.app_id = *app_id;
    w.sink = ctx.sink;
    // Taken before `w` is moved into the thread, so that status() can still reach it.
    auto found = w.found;
    auto t = spawn_named_thread("autoclip-steam", [stop_flag, w = std::move(w)]() mutable {
        steam_watch_loop(stop_flag, std::move(w));
    });
    // tried_ stays false here, so the next poll tries to start the thread again.
    if (!t.ok()) return;
    t->detach();
    running_ = Running{stop_flag, game.pid, found};
}

void SteamSource::stop() {
    // Only sets the flag and does not wait. The detached thread owns its watcher and shares the
    // flag, so it can finish a scan after the source is gone.
    if (running_) running_->stop->store(true);
    running_.reset();
    tried_ = false;
}

void SteamSource::status(std::uint64_t, std::vector<SourceStatus>& out, std::size_t& used) {
    SourceStatus& s = next_status_entry(out, used, Steam);
    bool found = false;
    if (running_) {
        std::lock_guard<std::mutex> lk(running_->found->mu);
        // One flag feeds the three members below: a stats file for this game was there at the last
        // scan.
        found = running_->found->found;
    }
    s.member("polling") = StatusMember::flag("polling", running_.has_value());
    s.member("connected") = StatusMember::flag("connected", found);
    s.member("receiving") = StatusMember::flag("receiving", found);
    s.member("local_seen") = StatusMember::flag("local_seen", found);
}

}  // namespace vantle::autoclip
