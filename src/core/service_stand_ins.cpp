// The stand-ins for subsystems the daemon runs without: they start nothing, find
// nothing and report nothing.
#include "core/service_stand_ins.h"

namespace vantle::not_built {

// Answers an empty object, which the interface defines as "unknown", so the caller still gets a
// value of the usual JSON kind.
json::Json Capture::index_installed_apps() { return json::Json::object(); }
// Refuses with an error instead of a quiet Ok, so a caller that checks the status can't take
// capture for running. State and sink are left untouched.
Status Capture::start_game_capture(const StateHandle&, const SinkHandle&, bool) {
    return Err("Capture is not available in this build.");
}
void Capture::stop_game_capture(const StateHandle&, const SinkHandle&) {}
// The failed-encoder list is the encoder chain's own: start-up marks encoders on it
// directly, without a capture.
void Capture::mark_encoder_failed(std::string_view) {}

void Buffer::scan_unfinished_sessions(const StateHandle&, const SinkHandle&) {}

void Audio::play_cue(int) {}

void Input::register_hotkeys(const SinkHandle&, const StateHandle&, const SettingsBefore*) {}
void Input::voice_start(const SinkHandle&, const StateHandle&) {}
// No folder here and false from voice_install_complete for every path: the two answers agree that
// voice isn't installed.
std::optional<std::filesystem::path> Input::voice_dir() { return std::nullopt; }
bool Input::voice_install_complete(const std::filesystem::path&) { return false; }
void Input::voice_spawn_listener() {}
void Input::voice_listener_stop() {}

std::vector<std::string> Library::pending_delete_ids() { return {}; }
void Library::commit_pending_delete(const std::string&) {}

// An empty optional means that no game runs; the app index and the settings are not consulted.
std::optional<DetectedGame> Detection::detect_game(const json::Json&, const Settings&) {
    return std::nullopt;
}
std::optional<DetectedGame> Detection::foreground_verdict(const Settings&) { return std::nullopt; }
void Detection::game_context_watch(std::string, std::uint64_t, std::uint32_t, GameContextKind) {}

void Autoclip::autoclip_set_enabled(const SinkHandle&, const StateHandle&) {}

void Streaming::start_streamer_engine(const SinkHandle&, const StateHandle&, bool) {}
void Streaming::start_local_api(const SinkHandle&, const StateHandle&) {}
void Streaming::start_obs_client(const SinkHandle&, const StateHandle&) {}

std::optional<std::filesystem::path> GameFixes::game_fixes_cache_path() { return std::nullopt; }
// Fails whatever the bytes hold. By the interface's rule an error leaves the catalog empty, which
// fits the missing cache path above.
Status GameFixes::load_cached_catalog(std::string_view) { return Err("game fixes are not built"); }
// Unlike its neighbours this one has an effect: it sends the game's JSON form through the sink, so
// listeners still learn of a start. The sink is dereferenced unchecked and must not be null; the
// result of emit is dropped.
void GameFixes::emit_game_started(const SinkHandle& sink, const DetectedGame& game) {
    (void)sink->emit("game-started", detected_game_json(game));
}

void Health::capture_health_save() {}
void Health::release_health_save() {}

}  // namespace vantle::not_built

namespace vantle {

// Gives every field of Services an object, so the core can call through any of them without
// testing for null. A field added to Services needs its line here too, or its pointer stays null.
// Each call makes new objects, so two sets share nothing.
Services Services::not_built() {
    Services s;
    s.capture = std::make_shared<not_built::Capture>();
    s.buffer = std::make_shared<not_built::Buffer>();
    s.audio = std::make_shared<not_built::Audio>();
    s.input = std::make_shared<not_built::Input>();
    s.library = std::make_shared<not_built::Library>();
    s.detection = std::make_shared<not_built::Detection>();
    s.autoclip = std::make_shared<not_built::Autoclip>();
    s.streaming = std::make_shared<not_built::Streaming>();
    s.game_fixes = std::make_shared<not_built::GameFixes>();
    s.health = std::make_shared<not_built::Health>();
    return s;
}

}  // namespace vantle
