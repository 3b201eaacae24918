/*
 * Command handlers that turn a JSON request into calls to the microphone and chime code, and the
 * outcome into a JSON reply. Handlers that need settings copy them under the state lock and
 * release it before the slow part starts, so a test, a routing check or a conversion doesn't hold
 * up other users of the state. register_commands() ties each handler to its name and level. The
 * longest path is the import, which goes from checks on the source through a temporary file to a
 * final rename.
 */
#include "audio/commands.h"

#include <sys/stat.h>

#include <array>
#include <system_error>

#include "audio/chime.h"
#include "audio/input_devices.h"
#include "audio/mic_meter.h"
#include "audio/mic_test.h"
#include "core/args.h"
#include "core/child_job.h"
#include "platform/platform.h"
#include "settings/readers.h"
#include "settings/record.h"

namespace vantle::audio {

using json::Json;
namespace fs = std::filesystem;

namespace {

// ---- The microphone page ----------------------------------------------------------

Result<Json> mic_test_record_body(const Json&, const StateHandle& state) {
    MicTestSettings settings;
    {
        auto st = lock_or_recover(*state);
        settings = mic_test_settings(st->settings);
    }
    return mic_test_record(*platform::current_platform(), settings);
}

CommandWork start_mic_echo(const Json&, CommandContext& ctx) {
    std::optional<std::string> device;
    {
        auto st = lock_or_recover(*ctx.state);
        device = st->settings.microphone_device;
    }
    // The returned work owns its copy of the device name, so it needs neither the context nor the
    // state when it runs.
    return [device = std::move(device)](CommandReply& reply) {
        const auto p = platform::current_platform();
        const auto processes = p->processes ? p->processes : platform::system_process_table();
        reply.ok(check_audio_routing(*p, *processes, device));
    };
}

Result<Json> cmd_list_input_devices(const Json&, CommandContext&) {
    return handle_list_input_devices(*platform::current_platform());
}

Result<Json> cmd_start_mic_meter(const Json& request, CommandContext& ctx) {
    std::optional<std::string> device = arg_opt_text(request, "device");
    // An empty name counts as no name, the same as a request without `device`.
    if (device && device->empty()) device.reset();
    VANTLE_TRY(handle_start_mic_meter(platform::current_platform(), std::move(device), ctx.sink));
    return Json{{"started", true}};
}

Result<Json> cmd_stop_mic_meter(const Json&, CommandContext&) {
    handle_stop_mic_meter();
    return Json{{"stopped", true}};
}

}  // namespace

// ---- Chimes -----------------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, kCueCount> kCueNames = {"auto_clip", "disk_full", "game_start", "game_stop"};
// Imports are limited here; the player reads whatever `chime.wav` holds.
constexpr std::uint64_t kImportMaxBytes = 64ull * 1024 * 1024;
// A WAV header and a handful of samples: less than this is no sound at all.
constexpr std::uintmax_t kImportMinBytes = 525;

Json played() { return Json{{"played", true}}; }

}  // namespace

std::uint8_t parse_cue_name(std::string_view name) {
    // The index is the SoundCue value, so kCueNames must keep the enum's order: "game_stop" gives
    // 3.
    for (std::size_t i = 0; i < kCueNames.size(); ++i)
        if (kCueNames[i] == name) return static_cast<std::uint8_t>(i);
    return 255;
}

Result<Json> cmd_preview_chime(const Json& request, CommandContext&) {
    // A missing or unknown preset is no error here, unlike an unknown cue in cmd_preview_cue().
    auto preset = json::from_value(arg_value(request, "preset"), &parse_chime_preset);
    play_chime_preset(preset.ok() ? *preset : ChimePreset::Default);
    return played();
}

Result<Json> cmd_preview_cue(const Json& request, CommandContext&) {
    const std::string name = arg_text(request, "cue");
    const std::uint8_t cue = parse_cue_name(name);
    // 255 is no SoundCue, so it has to be caught before the cast.
    if (cue == 255) return Err("unknown sound: " + name);
    play_cue(static_cast<SoundCue>(cue));
    return played();
}

Result<Json> cmd_clear_chime(const Json&, CommandContext&) {
    if (auto path = custom_chime_path()) {
        std::error_code ec;
        fs::remove(*path, ec);  // a missing file or a failed delete changes nothing for the UI
    }
    return Json();
}

Result<fs::path> handle_import_chime(const std::string& source, const std::string& encoder_program) {
    struct stat st{};
    if (::stat(source.c_str(), &st) != 0) return Err("That file no longer exists.");
    // stat() follows symbolic links, so a link to a regular file is accepted; folders, pipes and
    // devices are refused.
    if (!S_ISREG(st.st_mode)) return Err("That path is not a file.");
    if (static_cast<std::uint64_t>(st.st_size) > kImportMaxBytes) return Err("That file is too large (64 MB max).");
    auto chime = custom_chime_path();
    if (!chime) return Err("No config directory.");
    std::error_code ec;
    fs::create_directories(chime->parent_path(), ec);
    if (ec) return Err(ec.message());
    fs::path temporary = *chime;
    // `chime.wav` becomes `chime.new.wav` in the same folder, which lets the rename below replace
    // the old sound in a single step, with no half-written file under the final name.
    temporary.replace_extension("new.wav");

    // The path comes from the UI: as `file:` plus the absolute path, with only the file
    // protocol allowed, a name is never read as a protocol and a playlist inside the
    // file cannot make the program open anything else.
    ChildCommand cmd{fs::path(encoder_program)};
    // -y overwrites a temporary file left by an earlier run, -nostdin keeps the program from
    // reading input, and -vn skips pictures such as cover art.
    cmd.args({"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-protocol_whitelist", "file", "-i",
              "file:" + fs::absolute(fs::path(source)).lexically_normal().string(), "-vn", "-t", "3", "-ac", "1",
              "-ar", "48000", "-c:a", "pcm_s16le", temporary.string()});
    clean_child_env(cmd);
    auto ran = cmd.output();
    if (!ran.ok()) return Err("Couldn't start the converter: " + ran.error());

    // On failure file_size() returns the largest value of its type, which would pass the minimum
    // size; hence the test of ec below.
    const std::uintmax_t size = fs::file_size(temporary, ec);
    if (ran->status.success() && !ec && size >= kImportMinBytes) {
        fs::rename(temporary, *chime, ec);
        if (ec) return Err("Couldn't save the sound: " + ec.message());
        return *chime;
    }
    // The outcome in ec is ignored: a leftover that can't be deleted doesn't change the answer to
    // the user.
    fs::remove(temporary, ec);
    return Err("Vantle couldn't read any sound from that file.");
}

Result<Json> cmd_import_chime(const Json& request, CommandContext& ctx) {
    const std::string source = arg_text(request, "localPath");
    std::string encoder;
    {
        auto st = lock_or_recover(*ctx.state);
        encoder = st->encoder_program;
    }
    VANTLE_ASSIGN_OR_RETURN(fs::path stored, handle_import_chime(source, encoder));
    return Json(stored.string());
}

// ---- Registration -----------------------------------------------------------------

void register_commands(CommandTable& table) {
    // The microphone page
    table.add_level1("mic_echo", &start_mic_echo);
    // This body takes the state handle and returns its result directly, so state_worker() adapts
    // it; start_mic_echo() already returns its own work.
    table.add_level1("mic_test_record", state_worker(&mic_test_record_body));
    table.add_level2("list_input_devices", &cmd_list_input_devices);
    table.add_level2("start_mic_meter", &cmd_start_mic_meter);
    table.add_level2("stop_mic_meter", &cmd_stop_mic_meter);
    // Chimes
    table.add_level2("preview_chime", cmd_preview_chime);
    table.add_level2("preview_cue", cmd_preview_cue);
    table.add_level2("clear_chime", cmd_clear_chime);
    table.add_level2("import_chime", cmd_import_chime);
}

}  // namespace vantle::audio
