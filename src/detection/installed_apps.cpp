#include "detection/installed_apps.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/log.h"
#include "detection/bundles.h"
#include "detection/process_facts.h"
#include "platform/desktop_entries.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "util/text.h"
#include "util/threads.h"

namespace vantle::detection {

namespace fs = std::filesystem;

namespace {

constexpr auto kRescanAfter = std::chrono::seconds(60);
// How long callers wait for the first scan, from its start (tests shorten it).
constexpr auto kFirstScanWait = std::chrono::milliseconds(5000);
std::atomic<std::chrono::milliseconds::rep> g_first_scan_wait_ms{kFirstScanWait.count()};
// What one scan may read of the desktop entries and their programs, and for how long.
constexpr platform::EntryScanBounds kEntryScanBounds{32u << 20, std::chrono::seconds(5)};
// A scan that has not ended this long after its start is held by a file system that does
// not answer (its bound is checked only between files): it is given up on, and until it
// comes back the next scans leave alone the mount it is held on, or only the path it was
// at when that mount is the one of the folders the scans walk (a home folder's own).
constexpr auto kScanHeldAfter = std::chrono::seconds(20);
// How many scans given up on may still be held before no other starts (each holds a
// thread).
constexpr std::size_t kMaxHeldScans = 4;

struct AppsSlot {
    std::mutex mu;
    std::condition_variable changed;
    std::optional<platform::Clock::MonoTime> scanned_at;  // when the last scan ended
    std::vector<InstalledGameApp> apps;
    bool scanning = false;
    // Until when callers wait for the first scan (set when it starts).
    std::optional<std::chrono::steady_clock::time_point> first_wait_ends;
    bool held = false;
    // The number of the last scan past that hold (a scan still waiting there is not held
    // by a file system).
    std::uint64_t reading = 0;
    // Where the entries' last finished scan stopped; each scan works on a copy.
    platform::GameProgramScanner entries;
    // The scan that runs (or ran last): its number, start and position.
    std::uint64_t generation = 0;
    platform::Clock::MonoTime started{};
    std::shared_ptr<platform::ScanPosition> position;
    // The folders it walks (a call held on their mount leaves only its own path).
    std::vector<fs::path> scan_folders;
    // The scans given up on that have not come back, by number, and the part of the file
    // system each is held in (none when it had not told where it was).
    std::map<std::uint64_t, std::optional<fs::path>> held_scans;
    bool held_scans_logged = false;
};

AppsSlot& apps_slot() {
    // Never destroyed: a scan may still run while the process ends.
    static auto* slot = new AppsSlot;
    return *slot;
}

std::atomic<std::size_t> g_scans{0};

// What an interpreter runs is kept in the set after this (no name holds a "/", no
// program's path starts with two).
constexpr std::string_view kRunsKey = "//runs ";

bool has_app_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && text::iequals_ascii(name.substr(dot + 1), "app");
}

// Tells the guard the scan is at `path` before it touches it; false when the path is to
// be left alone.
bool apps_scan_may_touch(const platform::ScanGuard& guard, const fs::path& path) {
    if (std::any_of(guard.avoid.begin(), guard.avoid.end(),
                    [&](const fs::path& avoided) { return platform::path_lies_under(path, avoided); }))
        return false;
    if (guard.position != nullptr) guard.position->at(path);
    return true;
}

InstalledGameApp app_of(const platform::GameProgram& program) {
    return {lowercase_lossy(program.name), path_text(program.path), program.script, program.display_name,
            program.folder, text::lossy_utf8(program.runs)};
}

std::vector<InstalledGameApp> scan_installed_apps(const InstalledAppSources& sources, const platform::Clock& clock,
                                                  platform::GameProgramScanner& entries,
                                                  const platform::ScanGuard& guard) {
    g_scans.fetch_add(1);
    std::vector<fs::path> bundles;
    for (const auto& folder : sources.app_folders)
        if (apps_scan_may_touch(guard, folder)) collect_app_bundles(folder, true, bundles);
    std::vector<InstalledGameApp> apps;
    for (const auto& bundle : bundles) {
        // A bundle may be a link onto another mount.
        if (!apps_scan_may_touch(guard, bundle)) continue;
        if (category_verdict(info_plist_string(bundle, "LSApplicationCategoryType")) != CategoryVerdict::Game)
            continue;
        auto exe = info_plist_string(bundle, "CFBundleExecutable");
        if (!exe) continue;
        apps.push_back({text::ascii_lower(*exe), path_text(bundle / "Contents" / "MacOS" / *exe)});
    }
    const auto started = clock.now();
    const auto scan = entries.scan(sources.entry_folders, sources.search_path, clock, kEntryScanBounds, guard);
    if (scan.left_over > 0) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count();
        write_log_line(fmt::format("installed apps: read {} of {} desktop entries ({} bytes in {} ms); the other {} "
                                   "wait for the next scan",
                                   scan.entries - scan.left_over, scan.entries, scan.bytes, ms, scan.left_over));
    }
    for (const auto& program : scan.programs) apps.push_back(app_of(program));
    return apps;
}

// Starts a scan on a thread of its own (the slot locked, no scan running). It works on a
// copy of where the last scan stopped, and its list counts only while it is the scan in
// hand: one given up on that comes back only lets its part of the file system be read
// again.
void start_scan(AppsSlot& slot, const InstalledAppSources& sources, std::shared_ptr<const platform::Clock> clock) {
    const std::uint64_t generation = slot.generation + 1;
    auto position = std::make_shared<platform::ScanPosition>();
    platform::ScanGuard guard{position.get(), {}};
    for (const auto& [number, part] : slot.held_scans)
        if (part) guard.avoid.push_back(*part);
    auto started = spawn_named_thread("vantle-installed-apps", [sources, clock, generation, position, guard] {
        auto& slot = apps_slot();
        std::vector<InstalledGameApp> apps;
        platform::GameProgramScanner entries;
        auto finish = [&](bool ok) {
            std::lock_guard lk(slot.mu);
            if (slot.generation == generation && slot.scanning) {
                if (ok) {
                    slot.apps = std::move(apps);
                    slot.entries = std::move(entries);
                    slot.scanned_at = clock->now();
                }
                slot.scanning = false;
            } else if (slot.held_scans.erase(generation) > 0) {
                write_log_line("installed apps: a scan given up on came back; its part of the file system is read again");
            }
            slot.changed.notify_all();
        };
        try {
            {
                std::unique_lock lk(slot.mu);
                slot.changed.wait(lk, [&] { return !slot.held; });
                slot.reading = generation;
                entries = slot.entries;
            }
            apps = scan_installed_apps(sources, *clock, entries, guard);
        } catch (...) {
            // The next caller starts another scan.
            finish(false);
            throw;
        }
        finish(true);
    });
    if (!started.ok()) {
        write_log_line("installed apps: no scan (" + started.error() + ")");
        return;
    }
    started->detach();
    slot.generation = generation;
    slot.position = std::move(position);
    slot.scan_folders = sources.app_folders;
    slot.scan_folders.insert(slot.scan_folders.end(), sources.entry_folders.begin(), sources.entry_folders.end());
    slot.started = clock->now();
    slot.scanning = true;
    if (!slot.scanned_at && !slot.first_wait_ends)
        slot.first_wait_ends =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(g_first_scan_wait_ms.load());
}

// Gives up on the scan in hand (the slot locked), which a file system holds.
void give_up_scan(AppsSlot& slot, platform::Clock::MonoTime now) {
    std::optional<fs::path> part;
    const auto where = slot.position ? slot.position->where() : std::nullopt;
    if (where) part = platform::held_path_root(*where, slot.scan_folders);
    slot.held_scans[slot.generation] = part;
    // What it read before it was held is in the list until a scan ends.
    if (slot.position)
        for (const auto& program : slot.position->found_so_far())
            if (auto app = app_of(program); std::find(slot.apps.begin(), slot.apps.end(), app) == slot.apps.end())
                slot.apps.push_back(std::move(app));
    slot.scanning = false;
    slot.changed.notify_all();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - slot.started).count();
    write_log_line(fmt::format("installed apps: a scan is held {} s at {}; the next scans go on without {}", secs,
                               where ? path_text(*where) : std::string("its start"),
                               part ? path_text(*part) : std::string("it")));
}

}  // namespace

std::vector<fs::path> app_folders() {
    std::vector<fs::path> folders{"/Applications", "/System/Applications"};
    if (auto home = platform::home_dir()) folders.push_back(*home / "Applications");
    return folders;
}

InstalledAppSources installed_app_sources() {
    const char* path = std::getenv("PATH");
    return InstalledAppSources{app_folders(), platform::desktop_entry_folders(), path ? path : ""};
}

std::vector<InstalledGameApp> installed_apps_cached() {
    const auto p = platform::current_platform();
    std::shared_ptr<const platform::Clock> clock = p && p->clock ? p->clock : platform::system_clock();
    return installed_apps_cached(installed_app_sources(), std::move(clock));
}

std::vector<InstalledGameApp> installed_apps_cached(const std::vector<fs::path>& folders,
                                                    std::shared_ptr<const platform::Clock> clock) {
    return installed_apps_cached(InstalledAppSources{folders, {}, {}}, std::move(clock));
}

std::vector<InstalledGameApp> installed_apps_cached(const InstalledAppSources& sources,
                                                    std::shared_ptr<const platform::Clock> clock) {
    auto& slot = apps_slot();
    std::unique_lock lk(slot.mu);
    const auto now = clock->now();
    if (slot.scanning && slot.reading == slot.generation && now >= slot.started && now - slot.started >= kScanHeldAfter)
        give_up_scan(slot, now);
    const bool stale = !slot.scanned_at || now < *slot.scanned_at || now - *slot.scanned_at >= kRescanAfter;
    if (stale && !slot.scanning) {
        if (slot.held_scans.size() < kMaxHeldScans) {
            start_scan(slot, sources, std::move(clock));
        } else if (!slot.held_scans_logged) {
            slot.held_scans_logged = true;
            write_log_line("installed apps: no more scans while earlier ones are held by the file system");
        }
    }
    if (!slot.scanned_at && slot.first_wait_ends)
        slot.changed.wait_until(lk, *slot.first_wait_ends, [&] { return slot.scanned_at.has_value(); });
    return slot.apps;
}

void collect_app_bundles(const fs::path& folder, bool descend, std::vector<fs::path>& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const fs::path& entry = it->path();
        if (has_app_extension(entry.filename().native())) {
            out.push_back(entry);
            continue;
        }
        std::error_code type_ec;
        if (descend && it->symlink_status(type_ec).type() == fs::file_type::directory)
            collect_app_bundles(entry, false, out);
    }
}

json::Json installed_apps_json(const std::vector<InstalledGameApp>& apps) {
    json::Json out = json::Json::array();
    for (const auto& app : apps) {
        json::Json item{{"executable", app.executable}, {"path", app.path}};
        if (app.script) item["script"] = true;
        if (app.folder) item["folder"] = true;
        if (!app.runs.empty()) item["runs"] = app.runs;
        if (!app.display_name.empty()) item["display_name"] = app.display_name;
        out.push_back(std::move(item));
    }
    return out;
}

InstalledExeSet installed_exe_set(const json::Json& index) {
    InstalledExeSet out;
    if (!index.is_array()) return out;
    for (const auto& item : index) {
        if (!item.is_object()) continue;
        if (const auto runs = item.find("runs"); runs != item.end()) {
            // An interpreter's game is known by what it runs alone: its name is every
            // other program's the interpreter runs.
            if (runs->is_string() && !runs->get<std::string>().empty())
                out.insert(std::string(kRunsKey) + runs->get<std::string>());
            continue;
        }
        const auto folder = item.find("folder");
        if (folder != item.end() && folder->is_boolean() && folder->get<bool>()) {
            // A folder is known by its path, a "/" after it.
            auto path = item.find("path");
            if (path == item.end() || !path->is_string()) continue;
            std::string p = lowercase_lossy(path->get<std::string>());
            while (!p.empty() && p.back() == '/') p.pop_back();
            if (!p.empty() && p.front() == '/') out.insert(p + "/");
            continue;
        }
        const auto script = item.find("script");
        if (script != item.end() && script->is_boolean() && script->get<bool>()) {
            // A script is known by its path alone.
            auto path = item.find("path");
            if (path != item.end() && path->is_string() && !path->get<std::string>().empty())
                out.insert(lowercase_lossy(path->get<std::string>()));
            continue;
        }
        auto it = item.find("executable");
        if (it != item.end() && it->is_string()) out.insert(it->get<std::string>());
    }
    return out;
}

InstalledMatch installed_set_match(const InstalledExeSet& installed, std::string_view comparable_name,
                                   const std::optional<fs::path>& exe, std::string_view runs) {
    if (!runs.empty() && installed.find(std::string(kRunsKey) + text::lossy_utf8(runs)) != installed.end())
        return InstalledMatch::Program;
    if (comparable_name.find('/') == std::string_view::npos && installed.find(comparable_name) != installed.end())
        return InstalledMatch::Program;
    if (!exe) return InstalledMatch::None;
    const std::string path = lowercase_lossy(exe->native());
    if (installed.find(path) != installed.end()) return InstalledMatch::Program;
    // The folders it lies in, each with its "/".
    for (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1))
        if (installed.find(std::string_view(path).substr(0, slash + 1)) != installed.end())
            return InstalledMatch::Folder;
    return InstalledMatch::None;
}

bool installed_set_holds(const InstalledExeSet& installed, std::string_view comparable_name,
                         const std::optional<fs::path>& exe, std::string_view runs) {
    return installed_set_match(installed, comparable_name, exe, runs) != InstalledMatch::None;
}

std::optional<std::string> installed_app_display_name(const fs::path& exe, std::string_view runs) {
    const std::string path = path_text(exe);
    const auto apps = installed_apps_cached();
    if (!runs.empty()) {
        const std::string wanted = text::lossy_utf8(runs);
        for (const auto& app : apps)
            if (!app.display_name.empty() && app.runs == wanted) return app.display_name;
        return std::nullopt;
    }
    for (const auto& app : apps)
        if (!app.display_name.empty() && !app.folder && app.runs.empty() && app.path == path) return app.display_name;
    const InstalledGameApp* holder = nullptr;
    for (const auto& app : apps) {
        if (!app.folder || app.display_name.empty() || app.path.empty()) continue;
        const std::string folder = app.path.back() == '/' ? app.path : app.path + "/";
        if (path.starts_with(folder) && (holder == nullptr || app.path.size() > holder->path.size())) holder = &app;
    }
    if (holder != nullptr) return holder->display_name;
    return std::nullopt;
}

namespace installed_apps_testing {
void clear_cache() {
    auto& slot = apps_slot();
    std::unique_lock lk(slot.mu);
    slot.changed.wait(lk, [&] { return !slot.scanning; });
    slot.scanned_at.reset();
    slot.apps.clear();
    slot.first_wait_ends.reset();
    slot.entries = platform::GameProgramScanner();
}
std::size_t scan_count() { return g_scans.load(); }
std::size_t held_scans() {
    auto& slot = apps_slot();
    std::lock_guard lk(slot.mu);
    return slot.held_scans.size();
}
std::optional<fs::path> scan_position() {
    auto& slot = apps_slot();
    std::lock_guard lk(slot.mu);
    if (!slot.scanning || !slot.position) return std::nullopt;
    return slot.position->where();
}
void hold_scans(bool held) {
    auto& slot = apps_slot();
    std::lock_guard lk(slot.mu);
    slot.held = held;
    slot.changed.notify_all();
}
void set_first_scan_wait(std::chrono::milliseconds wait) {
    g_first_scan_wait_ms.store(wait.count() < 0 ? kFirstScanWait.count() : wait.count());
}
void wait_idle() {
    auto& slot = apps_slot();
    std::unique_lock lk(slot.mu);
    slot.changed.wait(lk, [&] { return !slot.scanning; });
}
}  // namespace installed_apps_testing

}  // namespace vantle::detection
