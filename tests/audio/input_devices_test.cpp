// The input device list and the routing check, on the simulated machine with a process
// table the test controls.
#include "audio/input_devices.h"

#include <gtest/gtest.h>

#include "capture/sim_fixture.h"
#include "platform/sim/audio.h"

namespace vantle::audio {
namespace {

using json::Json;
using platform::sim::MicSpec;
using vantle::testing::SimMachine;

MicSpec listed_mic(std::string name, bool input = true) {
    MicSpec s;
    s.name = std::move(name);
    s.input = input;
    return s;
}

std::size_t calls_of(const platform::sim::SimAudio& audio, const std::string& call) {
    std::size_t n = 0;
    for (const auto& c : audio.call_log()) n += c["call"] == call;
    return n;
}

TEST(InputDevices, ListsTheMicrophonesInTheLayersOrder) {
    SimMachine m{true, false};
    auto audio = m.world->audio();
    audio->add_microphone(listed_mic("USB Mic"));
    audio->add_microphone(listed_mic("HDMI Out", false));
    audio->add_microphone(listed_mic("Headset"));
    audio->add_microphone(listed_mic("USB Mic"));  // the same name twice is listed twice
    auto list = handle_list_input_devices(*m.platform);
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(*list, Json::parse(R"([{"id":"USB Mic","name":"USB Mic"},{"id":"Headset","name":"Headset"},
                                      {"id":"USB Mic","name":"USB Mic"}])"));

    audio->set_fault("devices", platform::kAudioHardwareUnspecifiedError);
    EXPECT_EQ(handle_list_input_devices(*m.platform).error(),
              "enumerate input devices: devices failed with status 2003329396");
    audio->set_fault("devices", 0);
    // A device whose name cannot be read is left out.
    audio->set_fault("device_name", platform::kAudioHardwareUnspecifiedError);
    EXPECT_EQ(*handle_list_input_devices(*m.platform), Json::array());
}

TEST(InputDevices, WithoutMicrophoneAccessTheListIsEmptyAndNobodyIsAsked) {
    for (std::uint64_t status : {platform::kAuthorizationNotDetermined, platform::kAuthorizationDenied,
                                 platform::kAuthorizationRestricted}) {
        SimMachine m{true, false};
        auto audio = m.world->audio();
        audio->add_microphone(listed_mic("USB Mic"));
        audio->set_permission(status);
        auto list = handle_list_input_devices(*m.platform);
        ASSERT_TRUE(list.ok());
        EXPECT_EQ(*list, Json::array()) << status;
        EXPECT_EQ(calls_of(*audio, "request_access"), 0u);
        EXPECT_EQ(calls_of(*audio, "devices"), 0u);
    }
}

TEST(RoutingCheck, VirtualMicrophoneNamesIgnoreLetterCase) {
    struct Case {
        const char* name;
        bool is_virtual;
    };
    for (const Case& c : {Case{"VB-AUDIO Cable", true}, Case{"CABLE Output (VB-Audio Virtual Cable)", true},
                          Case{"Voicemeeter Out B1", true}, Case{"Elgato Wave Link MicrophoneFX", true},
                          Case{"SteelSeries Sonar - Microphone", true}, Case{"Steam Streaming Microphone", true},
                          Case{"MacBook Pro Microphone", false}, Case{"Cable", false}, Case{"Wave-Link", false},
                          Case{"", false}})
        EXPECT_EQ(is_virtual_mic_name(c.name), c.is_virtual) << c.name;
}

// The sound server's virtual sources on a Linux desktop, by the names their modules and
// programs give them: a virtual source, a null sink's monitor remapped into a microphone
// (the desktop's virtual cable), and Easy Effects' processed microphone.
TEST(RoutingCheck, TheDesktopsVirtualSourcesAreRoutingMicrophones) {
    struct Case {
        const char* name;
        bool is_virtual;
    };
    for (const Case& c : {Case{"Virtual Source vsource on Built-in Audio Analog Stereo", true},
                          Case{"Remapped Monitor of Null Output", true}, Case{"Easy Effects Source", true},
                          Case{"PulseEffects(mic)", true}, Case{"Built-in Audio Analog Stereo", false},
                          Case{"Remapped Built-in Audio Analog Stereo", false},
                          Case{"HD Pro Webcam C920 Analog Stereo", false}})
        EXPECT_EQ(is_virtual_mic_name(c.name), c.is_virtual) << c.name;
}

TEST(RoutingCheck, NamesTheRoutingMicrophoneAndTheRunningRoutingPrograms) {
    SimMachine m{true, false};
    auto audio = m.world->audio();
    audio->add_microphone(listed_mic("CABLE Output"));  // the default input
    audio->add_microphone(listed_mic("USB Mic"));

    // No routing program runs: the default microphone is examined when none is set.
    for (const std::optional<std::string>& set : {std::optional<std::string>(), std::optional<std::string>("")})
        EXPECT_EQ(check_audio_routing(*m.platform, *m.procs, set),
                  Json::parse(R"({"listening":[],"programs":[],"virtual_mic":"CABLE Output"})"));
    EXPECT_EQ(check_audio_routing(*m.platform, *m.procs, std::string("USB Mic")),
              Json::parse(R"({"listening":[],"programs":[],"virtual_mic":null})"));
    // The set name is reported as it was written, even when no such device exists.
    EXPECT_EQ(check_audio_routing(*m.platform, *m.procs, std::string("My VB-Audio Mic"))["virtual_mic"],
              "My VB-Audio Mic");

    // Letter case of process names does not matter; each program is named once, in the
    // table's order.
    m.procs->add(2001, 1, "WaveLink.exe");
    m.procs->add(2002, 1, "OBS");
    m.procs->add(2003, 1, "obs64.exe");
    m.procs->add(2004, 1, "sonar");  // not a routing program's process name
    EXPECT_EQ(check_audio_routing(*m.platform, *m.procs, std::string("USB Mic")),
              Json::parse(R"({"listening":[],"programs":["OBS","Elgato Wave Link"],"virtual_mic":null})"));

    // An unreadable default device is no microphone at all; the processes are still read.
    audio->set_fault("default_input_device", platform::kAudioHardwareUnspecifiedError);
    EXPECT_EQ(check_audio_routing(*m.platform, *m.procs, std::nullopt),
              Json::parse(R"({"listening":[],"programs":["OBS","Elgato Wave Link"],"virtual_mic":null})"));
}

}  // namespace
}  // namespace vantle::audio
