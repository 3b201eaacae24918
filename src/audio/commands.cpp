#include "audio/commands.h"

#include "audio/input_devices.h"
#include "audio/mic_meter.h"
#include "audio/mic_test.h"
#include "core/args.h"
#include "platform/platform.h"
#include "settings/record.h"

namespace vantle::audio {

namespace {

using json::Json;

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
    if (device && device->empty()) device.reset();
    VANTLE_TRY(handle_start_mic_meter(platform::current_platform(), std::move(device), ctx.sink));
    return Json{{"started", true}};
}

Result<Json> cmd_stop_mic_meter(const Json&, CommandContext&) {
    handle_stop_mic_meter();
    return Json{{"stopped", true}};
}

}  // namespace

void register_commands(CommandTable& table) {
    // ---- The microphone page ----
    table.add_level1("mic_echo", &start_mic_echo);
    table.add_level1("mic_test_record", state_worker(&mic_test_record_body));
    table.add_level2("list_input_devices", &cmd_list_input_devices);
    table.add_level2("start_mic_meter", &cmd_start_mic_meter);
    table.add_level2("stop_mic_meter", &cmd_stop_mic_meter);
}

}  // namespace vantle::audio
