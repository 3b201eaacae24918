// Stand-ins for the subsystems the daemon runs without.
#pragma once

#include "core/event_sink.h"
#include "core/services.h"

namespace vantle::not_built {

// None of the structs here adds data members, so a call leaves nothing behind for a later one.
// Each must override all pure virtual methods of its interface, or make_shared in
// Services::not_built stops compiling.
struct Capture : CaptureService {
    json::Json index_installed_apps() override;
    Status start_game_capture(const StateHandle&, const SinkHandle&, bool) override;
    void stop_game_capture(const StateHandle&, const SinkHandle&) override;
    void mark_encoder_failed(std::string_view) override;
};
struct Buffer : BufferService {
    void scan_unfinished_sessions(const StateHandle&, const SinkHandle&) override;
};
struct Audio : AudioService {
    // The cue number is not checked: values outside the interface's 0 to 3 are ignored just the
    // same.
    void play_cue(int) override;
};
struct Input : InputService {
    // The null that start-up passes for the previous settings is harmless, as the pointer is never
    // read.
    void register_hotkeys(const SinkHandle&, const StateHandle&, const SettingsBefore*) override;
    void voice_start(const SinkHandle&, const StateHandle&) override;
    std::optional<std::filesystem::path> voice_dir() override;
    bool voice_install_complete(const std::filesystem::path&) override;
    void voice_spawn_listener() override;
    void voice_listener_stop() override;
};
struct Library : LibraryService {
    // With an empty list, a loop that commits each pending delete runs no rounds.
    std::vector<std::string> pending_delete_ids() override;
    void commit_pending_delete(const std::string&) override;
};
struct Detection : DetectionService {
    std::optional<DetectedGame> detect_game(const json::Json&, const Settings&) override;
    std::optional<DetectedGame> foreground_verdict(const Settings&) override;
    void game_context_watch(std::string, std::uint64_t, std::uint32_t, GameContextKind) override;
};
struct Autoclip : AutoclipService {
    void autoclip_set_enabled(const SinkHandle&, const StateHandle&) override;
};
// Leaves streamer_request_marker to the base class, so a marker request is answered with the error
// "Streamer mode is off."
struct Streaming : StreamingService {
    void start_streamer_engine(const SinkHandle&, const StateHandle&, bool) override;
    void start_local_api(const SinkHandle&, const StateHandle&) override;
    void start_obs_client(const SinkHandle&, const StateHandle&) override;
};
struct GameFixes : GameFixService {
    std::optional<std::filesystem::path> game_fixes_cache_path() override;
    Status load_cached_catalog(std::string_view) override;
    // Emits the event for real, so it needs a live sink, unlike the other methods that take one.
    void emit_game_started(const SinkHandle&, const DetectedGame&) override;
};
struct Health : HealthService {
    void capture_health_save() override;
    void release_health_save() override;
};

}  // namespace vantle::not_built
