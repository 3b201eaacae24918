// What the daemon core asks of the other subsystems, one interface per subsystem.
//
// Start-up, shutdown, the event sink and the command dispatchers call the subsystems
// only through these. A subsystem without a real implementation is represented by its
// stand-in (core/service_stand_ins.cpp), which does nothing and reports nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"
#include "core/detected_game.h"
#include "json/reader.h"
#include "util/result.h"

namespace vantle {

class EventSink;
using SinkHandle = std::shared_ptr<EventSink>;
struct SettingsBefore;

// Capture sources.
class CaptureService {
public:
    virtual ~CaptureService() = default;
    // Installed application bundles, for game detection (empty when unknown).
    virtual json::Json index_installed_apps() = 0;
    // Starts capture of the detected game or chosen target.
    virtual Status start_game_capture(const StateHandle& state, const SinkHandle& sink,
                                      bool restart) = 0;
    // Stops any running capture.
    virtual void stop_game_capture(const StateHandle& state, const SinkHandle& sink) = 0;
    // Adds an encoder to the list passed over until the daemon restarts.
    virtual void mark_encoder_failed(std::string_view name) = 0;
};

// Encoding and replay buffer.
class BufferService {
public:
    virtual ~BufferService() = default;
    // Finds unfinished recording sessions and emits `unfinished-session`.
    virtual void scan_unfinished_sessions(const StateHandle& state, const SinkHandle& sink) = 0;
};

// Audio.
class AudioService {
public:
    virtual ~AudioService() = default;
    // 0 automatic clip, 1 disk full, 2 game start, 3 game stop; plays on its own thread.
    virtual void play_cue(int cue) = 0;
};

// Hotkeys, gamepad, voice and input overlay.
class InputService {
public:
    virtual ~InputService() = default;
    // `previous`: the shortcut settings before the save that calls it (null at start-up).
    virtual void register_hotkeys(const SinkHandle& sink, const StateHandle& state,
                                  const SettingsBefore* previous) = 0;
    virtual void voice_start(const SinkHandle& sink, const StateHandle& state) = 0;
    virtual std::optional<std::filesystem::path> voice_dir() = 0;
    virtual bool voice_install_complete(const std::filesystem::path& dir) = 0;
    virtual void voice_spawn_listener() = 0;
    virtual void voice_listener_stop() = 0;
};

// Clip library.
class LibraryService {
public:
    virtual ~LibraryService() = default;
    // Ids of the pending (still undoable) deletes, in list order.
    virtual std::vector<std::string> pending_delete_ids() = 0;
    virtual void commit_pending_delete(const std::string& id) = 0;
};

// Game detection.
enum class GameContextKind { Roblox = 0, Minecraft = 1, FiveM = 2 };
class DetectionService {
public:
    virtual ~DetectionService() = default;
    // Takes a fresh process snapshot and decides whether a game runs.
    virtual std::optional<DetectedGame> detect_game(const json::Json& installed_apps,
                                                    const Settings& settings) = 0;
    // The frontmost application, when it counts as a game.
    virtual std::optional<DetectedGame> foreground_verdict(const Settings& settings) = 0;
    // Watches a running game for its context name until the generation changes.
    virtual void game_context_watch(std::string name, std::uint64_t generation,
                                    std::uint32_t pid, GameContextKind kind) = 0;
};

// Automatic clipping.
class AutoclipService {
public:
    virtual ~AutoclipService() = default;
    virtual void autoclip_set_enabled(const SinkHandle& sink, const StateHandle& state) = 0;
};

// Streaming and local integrations.
class StreamingService {
public:
    virtual ~StreamingService() = default;
    // `retry_failed_chat`: a chat reader whose connection failed starts over.
    virtual void start_streamer_engine(const SinkHandle& sink, const StateHandle& state, bool retry_failed_chat) = 0;
    virtual void start_local_api(const SinkHandle& sink, const StateHandle& state) = 0;
    virtual void start_obs_client(const SinkHandle& sink, const StateHandle& state) = 0;
    // A marker from a trigger (3: the marker key); the error is the user's sentence.
    virtual Status streamer_request_marker(std::uint8_t /*source*/) { return Err("Streamer mode is off."); }
};

// Game fixes, icons and art.
class GameFixService {
public:
    virtual ~GameFixService() = default;
    // `game-fixes.json` in the configuration folder, when there is one.
    virtual std::optional<std::filesystem::path> game_fixes_cache_path() = 0;
    // Parses and installs the cached catalog; an error leaves the catalog empty.
    virtual Status load_cached_catalog(std::string_view bytes) = 0;
    // Emits `game-started` with the game's JSON form.
    virtual void emit_game_started(const SinkHandle& sink, const DetectedGame& game) = 0;
};

// Updates and health reporting: the capture-health and release-health tables are kept
// in health/tables, fed by the event taps health/ registers; this is how they reach
// their files (each save is called with its table's lock held).
class HealthService {
public:
    virtual ~HealthService() = default;
    virtual void capture_health_save() = 0;
    virtual void release_health_save() = 0;
};

struct Services {
    std::shared_ptr<CaptureService> capture;
    std::shared_ptr<BufferService> buffer;
    std::shared_ptr<AudioService> audio;
    std::shared_ptr<InputService> input;
    std::shared_ptr<LibraryService> library;
    std::shared_ptr<DetectionService> detection;
    std::shared_ptr<AutoclipService> autoclip;
    std::shared_ptr<StreamingService> streaming;
    std::shared_ptr<GameFixService> game_fixes;
    std::shared_ptr<HealthService> health;

    // Every subsystem as this build has it.
    static Services build();
    // Every subsystem "not built" (for tests that only need the core).
    static Services not_built();
};

// The process-wide set, installed once by start-up (tests may install their own).
const Services& services();
void install_services(Services s);

}  // namespace vantle
