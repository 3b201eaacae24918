// Capture health: per game (keyed by its cleaned executable name), the play sessions,
// the seconds it was the active game, and how often capture stalled, went black, froze
// or failed. The rows (health/tables.h) are written to `capture-health.json` in the
// configuration folder and sent by the health report, which subtracts what the service
// accepted.
//
// Everything here does nothing while sharing is off (`capture_health_switch`), and
// every failure is silent. Time comes from one injected monotonic clock, shared by the
// event tap and the thread `vantle-capture-health`.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "health/tables.h"
#include "platform/clock.h"

namespace vantle {

struct CustomGame;

// The clock of sessions and of the thread (start-up installs the machine's; without
// one the daemon's clock is read).
void set_capture_health_clock(std::shared_ptr<const platform::Clock> clock);
platform::Clock::MonoTime capture_health_now();

// A `game-started` event: ends a running session, then opens one for an accepted
// executable and name (a row is created for a new key while fewer than 200 exist).
void capture_health_game_started(const std::optional<std::string>& executable,
                                 const std::optional<std::string>& name);
// A `game-stopped` event: ends the running session.
void capture_health_game_stopped();

enum class CaptureHealthNote { error, black, stall, frozen };
// One more of a kind for the running session's row (written with the next save).
void capture_health_note(CaptureHealthNote kind);

// Credits the running session's whole seconds up to `now`, carrying the fraction;
// writes the file when `save` is asked.
void capture_health_tick(platform::Clock::MonoTime now, bool save);
// At shutdown: a tick with save.
void capture_health_flush();

// Switches recording on (loading the file when it was off) or off (forgetting the rows
// and the running session, deleting the file); the custom games' executables are never
// tracked.
void capture_health_switch(bool on, const std::vector<CustomGame>& custom_games);

// `capture-health.json` in the configuration folder; none without one.
std::optional<std::filesystem::path> capture_health_path();
// Writes the rows to the file. The caller holds the table's lock.
void capture_health_save();
std::string capture_health_text(const std::map<std::string, CaptureHealthRow>& rows);
std::map<std::string, CaptureHealthRow> read_capture_health(std::string_view text);

// The thread's body: every 300 s a tick with save, and the health report when it is
// due (first 300 s after the start). `go_on` is asked before each sleep (tests end the
// loop with it; the daemon's never ends).
void capture_health_thread(const platform::Clock& clock, const std::function<bool()>& go_on);
// Starts the thread `vantle-capture-health` on the installed clock; a start failure is
// written to standard error and the daemon goes on.
void start_capture_health_thread();

}  // namespace vantle
