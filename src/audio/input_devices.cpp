#include "audio/input_devices.h"

#include <array>
#include <set>
#include <vector>

#include "audio/mic_input.h"
#include "audio/mic_opener.h"
#include "library/unicode_lower.h"
#include "util/text.h"

namespace vantle::audio {

namespace {

using json::Json;

// Lower-case parts of the names routing software gives its virtual microphones. On a
// Linux desktop the sound server's own virtual sources play that part: a virtual source
// (module-virtual-source names it "Virtual Source <name> on <master>"), a null sink's
// monitor remapped into a microphone (module-remap-source: "Remapped Monitor of ..."),
// the desktop's virtual cable, and Easy Effects' processed microphone.
constexpr std::array<std::string_view, 10> kVirtualMicMarks = {
    "sonar",          "cable output",         "vb-audio",            "voicemeeter",      "wave link",
    "steam streaming", "virtual source",      "remapped monitor of", "easy effects source", "pulseeffects(mic)"};

struct RoutingProgram {
    std::string_view label;
    std::vector<std::string_view> process_names;  // lower case
};

// The Windows names are kept: they never match here, and the table stays one list.
const std::vector<RoutingProgram>& routing_programs() {
    static const std::vector<RoutingProgram> table = {
        {"SteelSeries Sonar", {"steelseriessonar.exe"}},
        {"OBS", {"obs64.exe", "obs32.exe", "obs"}},
        {"Voicemeeter",
         {"voicemeeter.exe", "voicemeeter_x64.exe", "voicemeeterpro.exe", "voicemeeterpro_x64.exe", "voicemeeter8.exe",
          "voicemeeter8x64.exe"}},
        {"Elgato Wave Link", {"wavelink.exe"}},
    };
    return table;
}

std::optional<std::string> default_input_name(const platform::Platform& p) {
    const auto device = default_input_device(p);
    if (!device || !p.audio_devices) return std::nullopt;
    auto name = p.audio_devices->device_name(*device);
    if (!name.ok()) return std::nullopt;
    return *name;
}

}  // namespace

Result<Json> handle_list_input_devices(const platform::Platform& p) {
    // Listing is no reason to ask the user for the microphone.
    if (!av_authorization_status(p)) return Json::array();
    Json out = Json::array();
    if (!p.audio_devices) return out;
    platform::AudioDeviceLayer& layer = *p.audio_devices;
    auto list = layer.devices();
    if (!list.ok()) return Err("enumerate input devices: " + list.error());
    for (platform::AudioObjectID dev : *list) {
        if (!is_input_device(layer, dev)) continue;
        auto name = layer.device_name(dev);
        if (!name.ok()) continue;
        out.push_back(Json{{"id", *name}, {"name", *name}});
    }
    return out;
}

bool is_virtual_mic_name(std::string_view name) {
    const std::string lower = unicode_lower(name);
    for (std::string_view mark : kVirtualMicMarks)
        if (lower.find(mark) != std::string::npos) return true;
    return false;
}

Json check_audio_routing(const platform::Platform& p, const platform::ProcessTable& processes,
                         const std::optional<std::string>& microphone_device) {
    std::optional<std::string> mic;
    if (microphone_device && !microphone_device->empty()) mic = microphone_device;
    else mic = default_input_name(p);

    Json virtual_mic(nullptr);
    if (mic && is_virtual_mic_name(*mic)) virtual_mic = *mic;

    std::set<std::string, std::less<>> running;
    for (const auto& proc : processes.snapshot()) running.insert(text::ascii_lower(proc.name));
    Json programs = Json::array();
    for (const auto& program : routing_programs()) {
        bool found = false;
        for (std::string_view name : program.process_names) found = found || running.count(name) > 0;
        if (found) programs.push_back(std::string(program.label));
    }
    return Json{{"listening", Json::array()}, {"programs", programs}, {"virtual_mic", virtual_mic}};
}

}  // namespace vantle::audio
