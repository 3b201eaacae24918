// Steam achievements: for a game started from a Steam library that has no source of its
// own, the "autoclip-steam" thread watches Steam's stats folder every 2 seconds and
// sends one event per achievement unlocked during play, labelled from the game's schema
// file when it has the name. What was unlocked before the first scan is never sent.
//
// Threads: the engine thread calls poll, stop and status; the watcher runs on its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "autoclip/source.h"

namespace vantle::autoclip {

// The app id of the game at that executable path: the app manifest of its Steam
// library whose "installdir" is the game's folder under steamapps/common.
std::optional<std::string> steam_app_id_for_exe(const std::string& exe_path);

struct SteamFound {
    std::mutex mu;
    bool found = false;
};

struct SteamWatcher {
    std::filesystem::path stats_dir;
    std::string app_id;
    AutoEventSink sink;
    std::map<std::string, std::tuple<std::int64_t, std::int64_t, std::uint64_t>> stamps;
    std::set<std::pair<std::string, std::string>> seen;
    std::optional<std::map<std::pair<std::string, std::string>, std::string>> schema;
    bool first_scan = true;
    std::shared_ptr<SteamFound> found = std::make_shared<SteamFound>();
};

// One scan of the stats folder; `now_s` is the wall clock in seconds.
void steam_achievement_scan(SteamWatcher& w, std::int64_t now_s);

class SteamSource final : public AutoSource {
public:
    SteamSource();
    ~SteamSource() override;
    void poll(const AutoContext& ctx) override;
    void stop() override;
    void status(std::uint64_t now_ms, std::vector<SourceStatus>& out, std::size_t& used) override;

private:
    struct Running {
        std::shared_ptr<std::atomic<bool>> stop;
        std::uint32_t pid = 0;
        std::shared_ptr<SteamFound> found;
    };
    std::optional<Running> running_;
    bool tried_ = false;
};

}  // namespace vantle::autoclip
