// Discord rich presence: while the Discord desktop client runs on this machine, the
// user's Discord profile shows what the recorder does (the game, a save in progress,
// how long it has recorded, the game's art, link buttons). One loop on its own thread
// talks to Discord over its local IPC socket every 5 seconds, only when something
// changed; it never reports to the UI, only to standard error with "[discord]".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"
#include "json/reader.h"
#include "util/result.h"

namespace vantle::web {
struct AuthShared;
}

namespace vantle::discord {

// The recorder's Discord application (public) and Discord's API host.
inline constexpr const char* kDiscordApplicationId = "1298452017305829476";
inline constexpr const char* kDiscordApiHost = "discord.com";

// The IPC socket's limits: a peer that stays silent or announces a huge reply is given
// up on, and the loop connects again at a later tick.
inline constexpr std::chrono::seconds kIpcTimeout{5};
inline constexpr std::uint32_t kIpcMaxPayload = 64 * 1024;

// What one tick shows, copied out of the daemon state.
struct PresenceSnapshot {
    std::string status;  // "capturing", "saving" or anything else (idle)
    std::optional<std::string> game;
    bool screen_recording = false;
    bool enabled = true;
    std::string template_recording;
    std::string template_saving;
    std::string template_idle;
    CustomPresence custom;  // the signed-in account's, as the state keeps them
    std::optional<std::string> profile_url;
    std::optional<std::string> art_key;  // worked out after the lock is released
    friend bool operator==(const PresenceSnapshot&, const PresenceSnapshot&) = default;
};

// Copies the snapshot (all but `art_key`) under the state lock, and inside it the
// sign-in lock for the profile link and the signed-in account. The custom texts are the
// ones the state keeps for that account; `custom_unread` (when given) is set to that
// account's id when the state does not hold its texts yet, else to none.
PresenceSnapshot take_presence_snapshot(SharedState& state, web::AuthShared* auth,
                                        std::optional<std::uint64_t>* custom_unread = nullptr);

// The details line of the activity.
std::string presence_details(const PresenceSnapshot& s);
// The activity object; `recording_start` in Unix seconds.
json::Json presence_activity(const PresenceSnapshot& s, std::optional<std::uint64_t> recording_start);

// The art asset for a game: its slug, the slug without edition suffixes, their aliases,
// the first one the application offers.
std::optional<std::string> game_art_key(std::string_view game, const std::set<std::string>& assets);
// The slug candidates of a name, in order (without aliases).
std::vector<std::string> game_art_candidates(std::string_view game);

// The names of the application's art assets, from Discord's public API.
Result<std::set<std::string>> fetch_discord_art_assets(std::string_view application_id);

// Writes one IPC frame: opcode and length (32-bit little-endian), then the JSON.
Status write_ipc_frame(int fd, const json::Json& value, std::uint32_t opcode);

// The folders searched for `discord-ipc-N`, from XDG_RUNTIME_DIR, TMPDIR, TMP and TEMP.
std::vector<std::filesystem::path> ipc_search_bases();
// Finds Discord's socket under the bases (only a socket this user owns counts), connects,
// checks that the peer runs as this user, and exchanges the handshake. The connected
// socket, or the error text.
Result<int> discord_ipc_connect(const std::vector<std::filesystem::path>& bases,
                                std::string_view application_id = kDiscordApplicationId);

// How long after the start of a read of an account's custom presence the loop reads the
// same account's again, once that read has ended (it failed, or its texts did not reach
// the state).
inline constexpr std::chrono::seconds kCustomReadRetry{60};

// The loop's state across ticks. `connect` and `fetch_assets` are Discord's by default.
// `read_custom` reads the signed-in account's saved presence texts from the service and
// keeps them in the daemon state; it gives whether it kept them (a save during the read
// keeps newer ones). Without it they are never read. A read can wait for the service far
// longer than a tick, so it runs beside the loop: `spawn` starts it (on the daemon's
// runtime by default).
class PresenceLoop {
public:
    using Connect = std::function<Result<int>()>;
    using FetchAssets = std::function<Result<std::set<std::string>>()>;
    using ReadCustom = std::function<Result<bool>()>;
    using Spawn = std::function<void(std::function<void()>)>;
    PresenceLoop(Connect connect = {}, FetchAssets fetch_assets = {}, ReadCustom read_custom = {},
                 Spawn spawn = {});
    ~PresenceLoop();
    PresenceLoop(const PresenceLoop&) = delete;
    PresenceLoop& operator=(const PresenceLoop&) = delete;

    // One tick after the sleep, given the snapshot without its art key. With
    // `custom_unread` (the signed-in account whose texts the state lacks), a connected
    // loop starts reading that account's saved texts and goes on without them: a later
    // snapshot carries them once the read has kept them in the state.
    void tick(PresenceSnapshot snapshot, std::optional<std::uint64_t> custom_unread = std::nullopt);
    bool connected() const { return fd_ >= 0; }

private:
    void disconnect();
    // Starts a read of the account's texts unless one of that account still runs or
    // began less than `kCustomReadRetry` ago.
    void start_custom_read(std::uint64_t account);

    Connect connect_;
    FetchAssets fetch_assets_;
    int fd_ = -1;
    std::optional<PresenceSnapshot> last_;
    bool outage_said_ = false;
    std::optional<std::uint64_t> recording_start_;
    std::optional<std::set<std::string>> assets_;
    std::chrono::steady_clock::time_point assets_at_{};
    std::optional<std::chrono::steady_clock::time_point> last_attempt_;
    ReadCustom read_custom_;
    Spawn spawn_;
    // The last read of custom texts: its account, when it began, and whether it runs.
    struct CustomRead {
        std::uint64_t account = 0;
        std::chrono::steady_clock::time_point began;
        std::shared_ptr<std::atomic<bool>> running;
    };
    std::optional<CustomRead> custom_read_;
};

// The body of the presence thread: a tick every 5 seconds, for ever.
[[noreturn]] void run_discord_presence(StateHandle state, std::shared_ptr<web::AuthShared> auth,
                                       PresenceLoop::ReadCustom read_custom);

// Says so on standard error and starts the unnamed, detached presence thread.
Status start_discord_presence(const StateHandle& state, const std::shared_ptr<web::AuthShared>& auth,
                              PresenceLoop::ReadCustom read_custom = {});

}  // namespace vantle::discord
