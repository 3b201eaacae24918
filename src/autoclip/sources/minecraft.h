// Minecraft (Java edition) writes chat lines, death messages and advancements into
// `logs/latest.log`. While Minecraft is the running title with its switch on, the
// "autoclip-mc" thread reads the lines appended to that log once a second and turns the
// local player's kills, deaths, challenges and advancements into auto-clip events.
//
// Threads: the engine thread calls poll, stop and status; the watcher runs on its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "autoclip/source.h"

namespace vantle::autoclip {

// The name a "Setting user: " line announces, or none.
std::optional<std::string> parse_setting_user(std::string_view line);

// The events of the lines (split at line feeds); a "Setting user: " line replaces the
// player.
void minecraft_lines(std::string_view text, std::optional<std::string>& player, std::uint64_t now_ms,
                     std::vector<AutoEvent>& out);

struct McStatus {
    std::mutex mu;
    std::optional<std::uint64_t> last_data_ms;
    bool log_exists = false;
    bool player_known = false;
};

class McSource final : public AutoSource {
public:
    McSource();
    ~McSource() override;
    void poll(const AutoContext& ctx) override;
    void stop() override;
    void status(std::uint64_t now_ms, std::vector<SourceStatus>& out, std::size_t& used) override;

private:
    struct Running {
        std::shared_ptr<std::atomic<bool>> stop;
        std::uint32_t pid = 0;
        std::shared_ptr<McStatus> status;
    };
    std::optional<Running> running_;
};

}  // namespace vantle::autoclip
