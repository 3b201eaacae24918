// League of Legends: while League is the running title with its switch on, the
// "autoclip-lol" thread asks the game's read-only local HTTPS API once a second for the
// active player and the match's event list, and turns the new events that concern the
// player into auto-clip events.
//
// The API serves a certificate of the game's own root, which is not to be had here; the
// client reaches only 127.0.0.1, sends no secret and only reads, so it accepts any chain
// for the name 127.0.0.1 and refuses every other name (`loopback_only_check`). TLS 1.2
// at least; a server that closes without a close_notify still ends the reply.
//
// Threads: the engine thread calls poll, stop and status; the poller runs on its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "autoclip/source.h"
#include "autoclip/sources/http_response.h"
#include "util/threads.h"

namespace vantle::autoclip {

inline constexpr std::size_t kLolResponseLimit = 4194304;

// `VANTLE_AUTOCLIP_LOL_PORT`, else 2999; read afresh for every request.
std::uint16_t lol_port();

// The certificate rule: any chain under the name 127.0.0.1, nothing under another name.
Status loopback_only_check(std::string_view server_name);

// One GET over TLS to 127.0.0.1:port; `server_name` is the name the certificate is
// checked under (always "127.0.0.1" outside tests).
Result<HttpResponse> lol_get_at(std::uint16_t port, std::string_view path, std::string_view server_name);
// One GET to the game on `lol_port()`.
Result<HttpResponse> lol_get(std::string_view path);

// An event's name against the player's: equal ignoring ASCII case, or equal before a
// '#' tag.
bool names_match(std::string_view event_name, std::string_view player);

// The highlights of the elements of `events` newer than `last_event_id`.
void lol_derive_events(const json::Json& events, std::int64_t last_event_id, std::string_view player,
                       std::uint64_t at_ms, std::vector<AutoEvent>& out);

struct LolStatus {
    std::mutex mu;
    bool polling = true;
    bool connected = false;
    std::optional<std::string> player;
    std::optional<std::string> error;
};

// What the poller keeps between polls.
struct LolPoller {
    std::optional<std::string> player_name;
    std::int64_t last_event_id = -1;
    bool baseline_taken = false;
    std::size_t dumped_count = 0;
    bool last_poll_failed = false;
};

using LolFetch = std::function<Result<HttpResponse>(std::string_view path)>;

// One poll: asks, updates the status and the poller, and appends the events to send.
void lol_poll_once(LolPoller& p, LolStatus& status, const LolFetch& fetch, std::uint64_t now_ms,
                   std::vector<AutoEvent>& out);

class LolSource final : public AutoSource {
public:
    // Empty fetch: the game on `lol_port()`.
    explicit LolSource(LolFetch fetch = {});
    ~LolSource() override;
    void poll(const AutoContext& ctx) override;
    void stop() override;
    void status(std::uint64_t now_ms, std::vector<SourceStatus>& out, std::size_t& used) override;

private:
    struct Running {
        std::shared_ptr<std::atomic<bool>> stop;
        std::shared_ptr<LolStatus> status;
        Thread thread;
    };
    LolFetch fetch_;
    std::optional<Running> running_;
};

}  // namespace vantle::autoclip
