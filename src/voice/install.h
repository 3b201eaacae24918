// The speech engine and its model, downloaded on first use into the voice folder
// through the verified download, unpacked with strict rules and marked complete, and
// the `voice-command` event that tells the UI how the install (and the listener) goes.
//
// Voice folder: `<configuration folder>/voice`, holding `engine-0.3.42/libvosk.so`,
// `model-small-en-us-0.15/...`, a `.complete` marker in each (the engine's holds the
// library's SHA-256, checked before every load), and between steps `engine.zip.tmp`,
// `model.zip.tmp` (".part" while downloading) and the staging folder `unpacking`.
//
// Threads: `voice_install_run` is the body of the one "voice-install" thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/event_sink.h"
#include "core/state.h"
#include "util/result.h"

namespace vantle::voice {

inline constexpr std::string_view kEngineFolder = "engine-0.3.42";
inline constexpr std::string_view kModelFolder = "model-small-en-us-0.15";

// An install thread exists (set by its starter, cleared by the thread).
std::atomic<bool>& voice_install_running();
// The last install failed: no new one starts by itself.
std::atomic<bool>& voice_install_failed();

// Set once, by the first start that finds voice commands on; never replaced.
struct VoiceContext {
    SinkHandle sink;
    StateHandle state;
};
void voice_set_context(const SinkHandle& sink, const StateHandle& state);
std::optional<VoiceContext> voice_context();
// Emits `voice-command` {"message", "state"} through the context's sink; nothing
// without a context.
void voice_emit_state(std::string_view state, std::optional<std::string> message = std::nullopt);

std::optional<std::filesystem::path> voice_dir();
// Both markers are regular files.
bool voice_install_complete(const std::filesystem::path& dir);

enum class VoiceArchiveRule { Engine, Model };
// Unpacks `archive` through the staging folder of `voice_folder` into `target`, which
// is replaced only when everything was written.
Status voice_unpack(const std::filesystem::path& voice_folder, const std::filesystem::path& archive,
                    const std::filesystem::path& target, VoiceArchiveRule rule);

// Downloads and unpacks what is missing; the first error.
Status voice_install(const std::filesystem::path& dir);
// The thread's body: `voice_install`, then the log line, the event, the flags and, on
// success with a game running, the listener.
void voice_install_run(const std::filesystem::path& dir);

// Forgets the context and the flags (tests).
void reset_voice_for_tests();

}  // namespace vantle::voice
