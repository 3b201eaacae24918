// War Thunder: the game serves its HUD messages, the kill feed among them, over plain
// HTTP on 127.0.0.1 (as the game does, without any login). While War Thunder is the
// running title, its switch is on and the user entered their in-game name, the
// "autoclip-wt" thread asks once a second for the new kill-feed lines and turns the
// user's kills, streaks, deaths and crashes into auto-clip events.
//
// Threads: the engine thread calls poll, stop and status; the watcher runs on its own.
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

namespace vantle::autoclip {

inline constexpr std::size_t kWtReplyLimit = 2097152;

// `VANTLE_AUTOCLIP_WT_PORT`, else 8111; read at every poll.
std::uint16_t wt_port();

// The last word of the text, cut before its first '@', Unicode lower-cased.
std::string wt_name_key(std::string_view text);
// Whether a kill-feed fragment ("Name (Vehicle)") names the player of that key.
bool wt_names_player(std::string_view fragment, std::string_view player_key);

// One GET of the HUD messages on 127.0.0.1 at `wt_port()`.
Result<HttpResponse> wt_get(std::string_view path);

struct WtStatus {
    std::mutex mu;
    std::optional<std::uint64_t> last_data_ms;
    bool connected = false;
    bool local_seen = false;
};

struct WtWatcher {
    std::string player_key;
    bool have_last = false;
    std::uint64_t last_id = 0;
    std::uint32_t quiet_polls = 0;
    std::uint32_t streak = 0;
    std::uint64_t last_kill_ms = 0;
    bool local_seen = false;
};

using WtFetch = std::function<Result<HttpResponse>(std::string_view path)>;

// One poll: asks, updates the watcher and the status, appends the events to send.
void wt_poll_once(WtWatcher& w, WtStatus& status, const WtFetch& fetch, std::uint64_t now_ms,
                  std::vector<AutoEvent>& out);

class WtSource final : public AutoSource {
public:
    explicit WtSource(WtFetch fetch = {});
    ~WtSource() override;
    void poll(const AutoContext& ctx) override;
    void stop() override;
    void status(std::uint64_t now_ms, std::vector<SourceStatus>& out, std::size_t& used) override;

private:
    struct Running {
        std::string name;
        std::shared_ptr<std::atomic<bool>> stop;
        std::uint32_t pid = 0;
        std::shared_ptr<WtStatus> status;
    };
    WtFetch fetch_;
    bool needs_name_ = false;
    std::optional<Running> running_;
};

}  // namespace vantle::autoclip
