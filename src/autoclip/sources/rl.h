// Rocket League: once the Stats API is on, the game writes its match events as JSON on
// a plain TCP stream on 127.0.0.1 (unauthenticated, as the game serves it). While Rocket
// League is the running title with its switch on, the "autoclip-rl" thread stays
// connected, works out the local player from the camera target, follows the players'
// statistics and the game's notifications, and sends the local player's goals, saves,
// assists, demolitions and wins to the engine.
//
// Threads: the engine thread calls poll, stop and status; the client runs on its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "autoclip/source.h"
#include "util/threads.h"

namespace vantle::autoclip {

// `VANTLE_AUTOCLIP_RL_PORT`, else the Stats API ini's `Port` in the folder, else 49123.
std::uint16_t rl_port(const std::optional<std::filesystem::path>& config_dir);

struct RlStats {
    std::uint64_t goals = 0, assists = 0, saves = 0, demos = 0;
};

struct RlMatchState {
    std::optional<std::string> player_name;
    bool team_known = false;
    std::uint64_t team = 0;
    std::deque<std::uint64_t> pending_goals;
    std::uint64_t announced_goals = 0;
    std::optional<std::string> match_id;
    std::unordered_map<std::string, RlStats> stats;
    std::uint64_t goal_count = 0;
    bool in_replay = false;
    bool overtime = false;

    void reset();  // a new match: everything but the player's name
};

// One message of the stream: appends the records to send, in order.
void rl_handle_message(RlMatchState& m, const json::Json& message, std::uint64_t now_ms, std::vector<AutoEvent>& out);

struct RlStatus {
    std::mutex mu;
    bool connected = false;
    std::optional<std::uint64_t> last_data_ms;
    std::optional<std::string> player;
    std::optional<std::string> error;
};

class RlSource final : public AutoSource {
public:
    RlSource();
    ~RlSource() override;
    void poll(const AutoContext& ctx) override;
    void stop() override;
    void status(std::uint64_t now_ms, std::vector<SourceStatus>& out, std::size_t& used) override;

private:
    struct Running {
        std::shared_ptr<std::atomic<bool>> stop;
        std::shared_ptr<RlStatus> status;
        Thread thread;
        std::uint16_t port = 0;
    };
    std::optional<Running> running_;
};

}  // namespace vantle::autoclip
