// The game-state listener: the source for Counter-Strike 2 and Dota 2. While one of
// them is the running title with its switch on (and the token is long enough), a small
// HTTP listener on 127.0.0.1 takes the games' posts, checks them (loopback peer, Host,
// no Origin, POST, JSON, the token) and hands each accepted payload to the event rules.
//
// Threads: the engine thread calls poll, stop and status; the "autoclip-gsi" thread
// accepts, answers and runs the rules.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "autoclip/source.h"
#include "autoclip/sources/gsi_rules.h"
#include "platform/clock.h"
#include "util/loopback_http.h"
#include "util/threads.h"

namespace vantle::autoclip {

inline constexpr std::size_t kGsiBodyLimit = 262144;
inline constexpr std::uint64_t kGsiReceivingMs = 45000;

// Answers one accepted connection: reads, checks and (when accepted) answers 200 and
// runs the rules. `port` is the listener's own (the Host check). Closes nothing.
void gsi_serve_connection(int fd, std::uint16_t port, const std::string& token, GsiShared& state,
                          const AutoEventSink& sink);

class GsiSource final : public AutoSource {
public:
    explicit GsiSource(std::shared_ptr<platform::Clock> clock);
    ~GsiSource() override;

    void poll(const AutoContext& ctx) override;
    void stop() override;
    void status(std::uint64_t now_ms, std::vector<SourceStatus>& out, std::size_t& used) override;

private:
    struct Running {
        Thread thread;
        std::shared_ptr<std::atomic<bool>> stop;
        std::shared_ptr<std::atomic<bool>> listening;
        std::uint16_t port = 0;
        std::string token;
    };

    void start(const AutoContext& ctx);
    void reset_state();

    std::shared_ptr<platform::Clock> clock_;
    std::optional<std::string> last_error_;
    std::optional<Running> running_;
    bool game_seen_ = false;
    std::uint32_t game_id_ = 0;
    std::optional<platform::Clock::MonoTime> retry_at_;
    std::shared_ptr<GsiShared> state_ = std::make_shared<GsiShared>();
};

}  // namespace vantle::autoclip
