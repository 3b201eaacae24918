// The desktop's sound against a private PulseAudio server: taps of a process and of
// everything else, the microphone, the chimes' output, device notices, and a server
// that goes away.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <numbers>
#include <queue>
#include <thread>

#include "allocation_counter_operators.h"
#include "audio/taps.h"
#include "audio/tracks.h"
#include "platform/linux/pulse/monitor_timeline.h"
#include "platform/linux/pulse/pulse_server.h"
#include "platform/linux/pulse/pulse_sound.h"
#include "platform/linux/pulse/tap_mix.h"

namespace vantle::platform::pulse {
namespace {

using namespace std::chrono_literals;
using MonoTime = Clock::MonoTime;
using testing::PulseServer;

constexpr auto kDeadline = 30s;

// The amplitude of the `hz` component of a mono signal (Goertzel).
double amplitude_at(const std::vector<float>& x, double rate, double hz) {
    const double w = 2.0 * std::numbers::pi * hz / rate;
    const double c = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float v : x) {
        const double s0 = v + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

// The median of the amplitudes over windows of 100 ms: a single seam in the sound (a
// stream placed afresh) does not decide.
double steady_amplitude_at(const std::vector<float>& x, double rate, double hz) {
    const std::size_t w = static_cast<std::size_t>(rate / 10);
    std::vector<double> a;
    for (std::size_t i = 0; i + w <= x.size(); i += w)
        a.push_back(amplitude_at(std::vector<float>(x.begin() + i, x.begin() + i + w), rate, hz));
    if (a.empty()) return 0;
    std::nth_element(a.begin(), a.begin() + a.size() / 2, a.end());
    return a[a.size() / 2];
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds within = kDeadline) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// What a tap or a microphone delivered: the first channel, and each block's stamp and
// size, checked against when it arrived.
struct Recording {
    std::mutex mu;
    std::vector<float> left;
    std::vector<std::pair<MonoTime, std::size_t>> stamps;
    std::size_t stamped_after_delivery = 0;

    void add(const float* data, std::size_t frames, std::size_t channels, const AudioTimeStamp& at) {
        const MonoTime now = std::chrono::steady_clock::now();
        std::lock_guard lk(mu);
        for (std::size_t i = 0; i < frames; ++i) left.push_back(data[i * channels]);
        if (at.host_time) stamps.emplace_back(*at.host_time, frames);
        if (!at.host_time || *at.host_time > now) ++stamped_after_delivery;
    }
    std::size_t frames() {
        std::lock_guard lk(mu);
        return left.size();
    }
    // The last `n` frames.
    std::vector<float> tail(std::size_t n) {
        std::lock_guard lk(mu);
        n = std::min(n, left.size());
        return {left.end() - static_cast<std::ptrdiff_t>(n), left.end()};
    }
};

struct ServerCase : ::testing::Test {
    std::unique_ptr<PulseServer> server;
    std::shared_ptr<PulseSound> sound;

    void SetUp() override {
        auto s = PulseServer::start();
        ASSERT_TRUE(s.ok()) << s.error();
        server = std::move(*s);
        PulseOptions o;
        o.server = server->address();
        o.clock = system_clock();
        sound = PulseSound::open(o);
        ASSERT_TRUE(sound->connected()) << sound->connect_error().value_or("");
    }

    // The process object of `pid` once its playback stream is on the server.
    AudioObjectID object_of(pid_t pid) {
        AudioObjectID found = kAudioObjectUnknown;
        EXPECT_TRUE(wait_until([&] {
            std::vector<AudioObjectID> objects;
            if (sound->process_object_list(objects) != kAudioNoError) return false;
            for (AudioObjectID o : objects) {
                std::int32_t p = 0;
                if (sound->process_pid(o, p) == kAudioNoError && p == pid) found = o;
            }
            return found != kAudioObjectUnknown;
        })) << "no playback stream of pid " << pid;
        return found;
    }

    // A running tap of `processes` behind its aggregate device, as the daemon makes it.
    struct RunningTap {
        std::shared_ptr<PulseSound> sound;
        AudioObjectID tap = 0, device = 0;
        IOProcID proc = 0;
        std::shared_ptr<Recording> rec = std::make_shared<Recording>();
        ~RunningTap() {
            (void)sound->device_stop(device, proc);
            (void)sound->destroy_io_proc(device, proc);
            (void)sound->destroy_aggregate_device(device);
            (void)sound->destroy_process_tap(tap);
        }
    };
    std::unique_ptr<RunningTap> start_tap(TapKind kind, std::vector<AudioObjectID> processes) {
        auto t = std::make_unique<RunningTap>();
        t->sound = sound;
        auto d = sound->new_tap_description(kind, std::move(processes));
        EXPECT_TRUE(d.has_value());
        EXPECT_EQ(sound->create_process_tap(*d, t->tap), kAudioNoError);
        std::optional<std::string> tap_uid, out_uid;
        EXPECT_EQ(sound->tap_uid(t->tap, tap_uid), kAudioNoError);
        AudioObjectID out = kAudioObjectUnknown;
        EXPECT_EQ(sound->default_output_device(out), kAudioNoError);
        EXPECT_EQ(sound->device_uid(out, out_uid), kAudioNoError);
        AggregateDeviceDescription agg;
        agg.uid = "test.tap";
        agg.master_uid = out_uid.value_or("");
        agg.taps = {AggregateTapEntry{tap_uid.value_or(""), true}};
        EXPECT_EQ(sound->create_aggregate_device(agg, t->device), kAudioNoError);
        StreamBasicDescription f;
        EXPECT_EQ(sound->tap_format(t->tap, f), kAudioNoError);
        EXPECT_EQ(f.channels_per_frame, 2u);
        EXPECT_EQ(f.sample_rate, 48000.0);
        auto rec = t->rec;
        EXPECT_EQ(sound->create_io_proc(
                      t->device,
                      [rec](const AudioBufferList* in, const AudioTimeStamp& at) {
                          const auto& b = in->buffers[0];
                          rec->add(static_cast<const float*>(b.data), b.byte_size / 8, 2, at);
                      },
                      t->proc),
                  kAudioNoError);
        EXPECT_EQ(sound->device_start(t->device, t->proc), kAudioNoError);
        return t;
    }
};

// ---------------------------------------------------------------------------------

// The game tap hears the game's tone and not another client's; the desktop source (a
// global tap leaving out the game and the daemon) the reverse. A stream the game opens
// after the tap started joins it.
TEST_F(ServerCase, TapsHearTheirOwnProcesses) {
    auto game = server->play_tone(500);
    auto other = server->play_tone(800);
    ASSERT_TRUE(game.ok() && other.ok());
    const AudioObjectID game_obj = object_of(*game);
    ASSERT_NE(object_of(*other), kAudioObjectUnknown);
    std::vector<AudioObjectID> all;
    ASSERT_EQ(sound->process_object_list(all), kAudioNoError);
    AudioObjectID self_obj = kAudioObjectUnknown;
    for (AudioObjectID o : all) {
        std::int32_t p = 0;
        if (sound->process_pid(o, p) == kAudioNoError && p == ::getpid()) self_obj = o;
    }
    ASSERT_NE(self_obj, kAudioObjectUnknown) << "the daemon's own process has an object";

    struct Case {
        const char* name;
        TapKind kind;
        std::vector<AudioObjectID> processes;
        double hears, not_hears;
    };
    const Case cases[] = {
        {"game", TapKind::MixdownOfProcesses, {game_obj}, 500, 800},
        {"desktop", TapKind::GlobalExcludingProcesses, {game_obj, self_obj}, 800, 500},
    };
    std::vector<std::unique_ptr<RunningTap>> taps;
    for (const auto& c : cases) taps.push_back(start_tap(c.kind, c.processes));
    for (std::size_t i = 0; i < taps.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto& rec = *taps[i]->rec;
        ASSERT_TRUE(wait_until([&] { return rec.frames() >= 48000 * 2; }));
        // An overloaded machine leaves holes in the sound now and then: a steady second of
        // the tone comes within the deadline.
        EXPECT_TRUE(wait_until([&] { return steady_amplitude_at(rec.tail(48000), 48000, cases[i].hears) > 0.15; }))
            << "last second's amplitude " << steady_amplitude_at(rec.tail(48000), 48000, cases[i].hears);
        EXPECT_LT(steady_amplitude_at(rec.tail(48000), 48000, cases[i].not_hears), 0.01);
        std::lock_guard lk(rec.mu);
        EXPECT_EQ(rec.stamped_after_delivery, 0u);
        for (std::size_t k = 1; k < rec.stamps.size(); ++k)
            ASSERT_EQ(rec.stamps[k].first - rec.stamps[k - 1].first, 10ms) << "blocks follow each other at " << k;
    }

    // A second stream of the game (a process of its own here, added to the list as the
    // daemon's monitor would) joins the running game tap.
    auto second = server->play_tone(1200);
    ASSERT_TRUE(second.ok());
    const AudioObjectID second_obj = object_of(*second);
    TapDescription d;
    d.kind = TapKind::MixdownOfProcesses;
    d.processes = {game_obj, second_obj};
    ASSERT_EQ(sound->set_tap_description(taps[0]->tap, d), kAudioNoError);
    auto& rec = *taps[0]->rec;
    const std::size_t from = rec.frames();
    ASSERT_TRUE(wait_until([&] { return rec.frames() >= from + 48000; }));
    // Both tones in one steady half second: either player may leave a hole now and then
    // on an overloaded machine.
    EXPECT_TRUE(wait_until([&] {
        const auto tail = rec.tail(24000);
        return steady_amplitude_at(tail, 48000, 1200) > 0.15 && steady_amplitude_at(tail, 48000, 500) > 0.15;
    })) << "last half second's amplitudes " << steady_amplitude_at(rec.tail(24000), 48000, 1200) << " and "
        << steady_amplitude_at(rec.tail(24000), 48000, 500);
}

// The default microphone is the server's default source; its blocks carry its tone and
// capture stamps that never lie after their delivery.
TEST_F(ServerCase, MicrophoneRecordsTheDefaultSource) {
    AudioObjectID mic = kAudioObjectUnknown;
    ASSERT_EQ(sound->default_input_device(mic), kAudioNoError);
    ASSERT_NE(mic, kAudioObjectUnknown);
    auto configs = sound->supported_input_configs(mic);
    ASSERT_TRUE(configs.ok());
    ASSERT_FALSE(configs->empty());
    auto config = sound->default_input_config(mic);
    ASSERT_TRUE(config.ok()) << config.error();
    ASSERT_EQ(config->format, SampleFormat::F32);
    // Outputs have no input; monitors are not microphones.
    auto out = sound->default_output();
    ASSERT_TRUE(out.ok() && out->has_value());
    EXPECT_TRUE(sound->supported_input_configs(**out)->empty());
    auto list = sound->devices();
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->size(), 2u) << "the speakers and the microphone, no monitor";

    auto rec = std::make_shared<Recording>();
    const std::size_t channels = config->channels;
    auto stream = sound->build_input_stream(
        mic, *config,
        [rec, channels](const InputData& in) {
            rec->add(static_cast<const float*>(in.data), in.samples / channels, channels, in.captured);
        },
        [](const std::string&) {}, false);
    ASSERT_TRUE(stream.ok()) << stream.error();
    ASSERT_TRUE((*stream)->play().ok());
    ASSERT_TRUE(wait_until([&] { return rec->frames() >= config->sample_rate; }));
    stream->reset();
    EXPECT_GT(steady_amplitude_at(rec->tail(config->sample_rate / 2), config->sample_rate, 440), 0.05);
    std::lock_guard lk(rec->mu);
    EXPECT_EQ(rec->stamped_after_delivery, 0u);
    // (A sine source makes its sound ahead of time, so its stamps are held at their
    // delivery; how stamps follow the frame count is shown with the taps.)
    for (std::size_t k = 1; k < rec->stamps.size(); ++k) EXPECT_GE(rec->stamps[k].first, rec->stamps[k - 1].first);
}

// The chimes' stream plays on the default output: a tap of every playback stream hears it.
TEST_F(ServerCase, ChimeStreamPlaysOnTheOutput) {
    auto out = sound->default_output();
    ASSERT_TRUE(out.ok() && out->has_value());
    auto name = sound->device_name(**out);
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(*name, "Speakers");
    auto config = sound->default_output_config(**out);
    ASSERT_TRUE(config.ok());
    auto phase = std::make_shared<std::uint64_t>(0);
    const std::uint32_t rate = config->sample_rate;
    const std::uint16_t ch = config->channels;
    auto stream = sound->build_output_stream(
        **out, *config,
        [phase, rate, ch](OutputData& o) {
            auto* f = static_cast<float*>(o.data);
            for (std::size_t i = 0; i < o.samples / ch; ++i, ++*phase)
                for (std::uint16_t c = 0; c < ch; ++c)
                    f[i * ch + c] = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * 1000.0 * *phase / rate));
        },
        [](const std::string&) {});
    ASSERT_TRUE(stream.ok()) << stream.error();
    ASSERT_TRUE((*stream)->play().ok());
    auto tap = start_tap(TapKind::GlobalExcludingProcesses, {});
    ASSERT_TRUE(wait_until([&] { return tap->rec->frames() >= 48000; }));
    EXPECT_TRUE(wait_until([&] { return steady_amplitude_at(tap->rec->tail(24000), 48000, 1000) > 0.15; }));
}

// A microphone that comes is told to the device listeners, a new default to the
// default-input listeners, and one that goes ends its stream with the device's error.
TEST_F(ServerCase, DeviceAndDefaultChangesAreTold) {
    // Shared with the listeners: a notice already under way may still run after they
    // are removed, even after the test has returned (the layer drains its notices as the
    // sound object goes).
    struct Heard {
        std::mutex mu;
        std::vector<std::uint32_t> props;
    };
    const auto heard = std::make_shared<Heard>();
    std::vector<ListenerToken> tokens;
    for (std::uint32_t prop : {kAudioHardwarePropertyDevices, kAudioHardwarePropertyDefaultInputDevice}) {
        ListenerToken t = 0;
        ASSERT_EQ(sound->add_property_listener(
                      prop,
                      [heard](std::span<const std::uint32_t> props) {
                          std::lock_guard lk(heard->mu);
                          heard->props.insert(heard->props.end(), props.begin(), props.end());
                      },
                      t),
                  kAudioNoError);
        tokens.push_back(t);
    }
    auto heard_now = [&](std::uint32_t prop) {
        std::lock_guard lk(heard->mu);
        const bool found = std::find(heard->props.begin(), heard->props.end(), prop) != heard->props.end();
        heard->props.clear();
        return found;
    };
    auto module = server->pactl({"load-module", "module-sine-source", "source_name=second_mic", "frequency=300"});
    ASSERT_TRUE(module.ok()) << module.error();
    EXPECT_TRUE(wait_until([&] { return heard_now(kAudioHardwarePropertyDevices); }));
    ASSERT_TRUE(server->pactl({"set-default-source", "second_mic"}).ok());
    EXPECT_TRUE(wait_until([&] { return heard_now(kAudioHardwarePropertyDefaultInputDevice); }));
    AudioObjectID mic = kAudioObjectUnknown;
    ASSERT_EQ(sound->default_input_device(mic), kAudioNoError);
    std::optional<std::string> uid;
    ASSERT_EQ(sound->device_uid(mic, uid), kAudioNoError);
    EXPECT_EQ(uid, "pulse-source:second_mic");

    auto config = sound->default_input_config(mic);
    ASSERT_TRUE(config.ok());
    std::mutex emu;
    std::vector<std::string> errors;
    auto stream = sound->build_input_stream(
        mic, *config, [](const InputData&) {},
        [&](const std::string& e) {
            std::lock_guard lk(emu);
            errors.push_back(e);
        },
        true);
    ASSERT_TRUE(stream.ok()) << stream.error();
    ASSERT_TRUE((*stream)->play().ok());
    std::string index = *module;
    index.erase(index.find_last_not_of(" \n") + 1);
    ASSERT_TRUE(server->pactl({"unload-module", index}).ok());
    EXPECT_TRUE(wait_until([&] { return heard_now(kAudioHardwarePropertyDevices); }));
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard lk(emu);
        return !errors.empty();
    }));
    {
        std::lock_guard lk(emu);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], kPulseDeviceGone);
    }
    stream->reset();
    for (std::size_t i = 0; i < tokens.size(); ++i)
        EXPECT_EQ(sound->remove_property_listener(i == 0 ? kAudioHardwarePropertyDevices
                                                         : kAudioHardwarePropertyDefaultInputDevice,
                                                  tokens[i]),
                  kAudioNoError);
}

// The server dies while a microphone, the chimes and a tap run: the streams end with the
// server's error, the listeners hear the devices go, nothing hangs, and the machine then
// answers as one without sound.
TEST_F(ServerCase, ServerGoingAwayEndsTheStreams) {
    // Shared with the listener, which may still run after the test (see above).
    const auto notices = std::make_shared<std::atomic<int>>(0);
    ListenerToken token = 0;
    ASSERT_EQ(sound->add_property_listener(kAudioHardwarePropertyDevices,
                                           [notices](std::span<const std::uint32_t>) { ++*notices; }, token),
              kAudioNoError);
    AudioObjectID mic = kAudioObjectUnknown;
    ASSERT_EQ(sound->default_input_device(mic), kAudioNoError);
    auto config = sound->default_input_config(mic);
    ASSERT_TRUE(config.ok());
    std::mutex mu;
    std::vector<std::string> errors;
    auto on_error = [&](const std::string& e) {
        std::lock_guard lk(mu);
        errors.push_back(e);
    };
    std::atomic<int> blocks{0};
    auto in = sound->build_input_stream(mic, *config, [&](const InputData&) { ++blocks; }, on_error, false);
    ASSERT_TRUE(in.ok());
    ASSERT_TRUE((*in)->play().ok());
    auto out_dev = sound->default_output();
    auto out_config = sound->default_output_config(**out_dev);
    auto out = sound->build_output_stream(**out_dev, *out_config, [](OutputData&) {}, on_error);
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE((*out)->play().ok());
    auto tap = start_tap(TapKind::GlobalExcludingProcesses, {});
    ASSERT_TRUE(wait_until([&] { return blocks.load() > 5 && tap->rec->frames() > 4800; }));

    server->kill_now();
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lk(mu);
        return errors.size() == 2;
    }));
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(errors[0], kPulseServerGone);
        EXPECT_EQ(errors[1], kPulseServerGone);
    }
    EXPECT_TRUE(wait_until([&] { return notices->load() > 0; }));
    EXPECT_FALSE(sound->connected());
    EXPECT_TRUE((*in)->play().ok() == false);
    auto devices = sound->devices();
    ASSERT_TRUE(devices.ok());
    EXPECT_TRUE(devices->empty());
    in->reset();
    out->reset();
    tap.reset();
    sound.reset();
}

// The daemon's own taps run on the desktop's sound as on the simulated machine's: the
// game's tap over the game's process tree, the desktop's over everything else, each
// filling its track.
TEST_F(ServerCase, DaemonTapsFillTheirTracks) {
    auto game = server->play_tone(500);
    auto other = server->play_tone(800);
    ASSERT_TRUE(game.ok() && other.ok());
    ASSERT_NE(object_of(*game), kAudioObjectUnknown);
    ASSERT_NE(object_of(*other), kAudioObjectUnknown);
    auto p = std::make_shared<Platform>();
    p->clock = system_clock();
    p->processes = system_process_table();
    p->system = system_info();
    p->audio = sound;
    p->audio_devices = sound;
    auto tracks = std::make_shared<audio::AudioTracks>(10, true);
    audio::TapSet taps(audio::TapEnvironment{p, p->clock->now(), tracks},
                       audio::TapRequest{true, true, static_cast<std::uint32_t>(*game)});
    auto started = taps.start();
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_TRUE(started->game && started->desktop);
    ASSERT_NE(taps.game_tap(), nullptr);
    ASSERT_NE(taps.desktop_tap(), nullptr);
    auto held = [&](audio::LockedTrack& t) { return t.lock()->held_samples; };
    EXPECT_TRUE(wait_until([&] { return held(tracks->game) >= 96000 && held(tracks->desktop) >= 96000; }))
        << held(tracks->game) << " and " << held(tracks->desktop) << " samples";
}

// Without a server: no devices, taps not running, streams refused; nothing waits long.
TEST(PulseSoundNoServer, AnswersAsAMachineWithoutSound) {
    PulseOptions o;
    o.server = "unix:/nonexistent/vantle-no-server/native";
    o.clock = system_clock();
    auto sound = PulseSound::open(o);
    EXPECT_FALSE(sound->connected());
    EXPECT_TRUE(sound->connect_error().has_value());
    auto devices = sound->devices();
    ASSERT_TRUE(devices.ok());
    EXPECT_TRUE(devices->empty());
    AudioObjectID dev = 1;
    EXPECT_EQ(sound->default_input_device(dev), kAudioNoError);
    EXPECT_EQ(dev, kAudioObjectUnknown);
    auto out = sound->default_output();
    ASSERT_TRUE(out.ok());
    EXPECT_FALSE(out->has_value());
    AudioObjectID tap = 0;
    EXPECT_EQ(sound->create_process_tap(TapDescription{}, tap), kAudioHardwareNotRunningError);
    EXPECT_FALSE(sound->build_input_stream(0x10, InputConfig{48000, 1, SampleFormat::F32}, [](const InputData&) {},
                                           [](const std::string&) {}, false)
                     .ok());
    EXPECT_EQ(sound->authorization_status(MediaType::Audio), kAuthorizationAuthorized);
}

// ---------------------------------------------------------------------------------
// The mix behind a tap.

TEST(TapMix, PlacesStreamsByTimeAndHandsOnWholeBlocks) {
    const MonoTime origin{};
    TapMix mix(origin);
    std::vector<float> ones(TapMix::kBlockFrames * 2 * 2, 1.0f);
    std::vector<std::pair<MonoTime, float>> got;  // each block's stamp and first sample
    auto collect = [&](const float* b, MonoTime at) { got.emplace_back(at, b[0]); };

    struct Step {
        const char* what;
        std::int64_t at;      // where a stream adds two blocks of ones (-1: nothing)
        std::int64_t upto;    // then everything up to here is handed on
        std::size_t blocks;   // blocks handed on so far
        float first_of_last;  // the first sample of the last block handed on
    };
    const Step steps[] = {
        {"nothing due yet", 0, 479, 0, 0},
        {"a second stream sums with the first", 0, 960, 2, 2.0f},
        {"too late for a block handed on", 0, 960, 2, 2.0f},
        {"a block nobody played is silence", -1, 1440, 3, 0.0f},
        {"across the ring's end", TapMix::kRingFrames, TapMix::kRingFrames + 960, TapMix::kRingBlocks + 2, 1.0f},
        {"after a long stall the tap resumes", -1, TapMix::kRingFrames * 10, TapMix::kRingBlocks * 2 + 2, 0.0f},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.at >= 0) mix.add(s.at, ones.data(), TapMix::kBlockFrames * 2);
        mix.deliver_until(s.upto, collect);
        ASSERT_EQ(got.size(), s.blocks);
        if (!got.empty()) {
            EXPECT_EQ(got.back().second, s.first_of_last);
        }
    }
    for (std::size_t k = 1; k < TapMix::kRingBlocks + 2; ++k)
        EXPECT_EQ(got[k].first - got[k - 1].first, 10ms);
    EXPECT_EQ(mix.next_frame(), TapMix::kRingFrames * 10);
}

TEST(TapMix, PerBlockPathAllocatesNothing) {
    TapMix mix(MonoTime{});
    MonitorTimeline timeline;
    std::vector<float> block(TapMix::kBlockFrames * 2, 0.5f);
    float sum = 0;
    const std::size_t n = testing::allocations_during([&] {
        for (std::int64_t k = 0; k < 500; ++k) {
            const std::int64_t at = k * TapMix::kBlockFrames;
            // Reports that drift apart from the count (the count is bent), and one far
            // off (a second report is asked for).
            if (k % 50 == 0) (void)timeline.report(at, at + k * 2 + (k == 250 ? 9600 : 0));
            if (!timeline.hold(TapMix::kBlockFrames, at).wait)
                (void)timeline.place(mix, block.data(), TapMix::kBlockFrames, at + TapMix::kBlockFrames);
            mix.deliver_until(at, [&](const float* b, MonoTime) { sum += b[0]; });
        }
    });
    EXPECT_EQ(n, 0u);
    EXPECT_GT(sum, 0.0f);
}

TEST(FramePlacer, FollowsTheCountAndReanchorsPastTheTolerance) {
    FramePlacer p;
    EXPECT_EQ(p.place(1000, 480, 100), 1000);
    EXPECT_EQ(p.place(1490, 480, 100), 1480) << "jitter within the tolerance moves nothing";
    EXPECT_EQ(p.place(5000, 480, 100), 5000) << "a pause places afresh";
    p.skip(480);
    EXPECT_EQ(p.place(5960, 480, 100), 5960) << "a hole is counted";
    FramePlacer a;
    EXPECT_TRUE(a.advance(0, 480, 100));
    EXPECT_FALSE(a.advance(10, 480, 100)) << "a burst that falls behind follows the count";
    EXPECT_TRUE(a.advance(5000, 480, 100)) << "a pause places afresh";
}

// The monitor's asks for timing reports: at most one in TimingAsks::kEvery, one that
// comes sooner waits for the tick; an ask at once goes whatever the last one. An ask
// counts only once it was sent: one that was not (its stream was not ready) is made
// again at the next tick, an ask at once again at once.
TEST(MonitorTimeline, AnAskForTimingCountsOnceItWasSent) {
    constexpr std::int64_t kEvery = TimingAsks::kEvery;
    enum Call { Want, WantAtOnce, Tick };
    struct Step {
        std::int64_t at;
        Call call;
        bool sent;   // whether the ask goes out when tried
        bool tried;  // whether it was tried
    };
    const Step steps[] = {
        {0, Want, true, true},
        {kEvery / 2, Want, true, false},  // too soon: it waits
        {kEvery - 1, Tick, true, false},
        {kEvery, Tick, true, true},
        {kEvery + 1, Tick, true, false},          // nothing waits
        {kEvery + 10, WantAtOnce, false, true},   // not sent
        {kEvery + 20, Tick, false, true},         // at once still, and not sent again
        {kEvery + 30, Tick, true, true},          // sent
        {kEvery + 40, Want, true, false},         // counts from the ask sent
        {2 * kEvery + 29, Tick, true, false},
        {2 * kEvery + 30, Tick, false, true},     // not sent: it waits on
        {2 * kEvery + 31, Tick, true, true},
    };
    TimingAsks asks;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at);
        bool tried = false;
        auto send = [&] {
            tried = true;
            return step.sent;
        };
        if (step.call == Tick)
            asks.due(step.at, send);
        else
            asks.want(step.at, step.call == WantAtOnce, send);
        EXPECT_EQ(tried, step.tried);
    }
}

// ---------------------------------------------------------------------------------
// A monitor stream on a tap's timeline, simulated: the server plays the stream from
// 0.1 s after the tap began, its clock `ppm` fast against the capture clock, with a
// click every second; each 50 ms fragment reaches the tap 5 ms after its last frame was
// heard, and the server reports every 1.5 s which frame is heard at that moment (and
// 1 ms after the tap asks, as often as the tap's engine lets it ask), each report up to
// 8 ms off. The stream may pause (from `pause_at` for `pause_for` seconds: nothing is
// heard, nothing comes, and the reports name the frame it stopped at; a game corks its
// stream when it is silent); the tap's sound thread may stop (from `stop_at` for
// `stop_for` seconds): whatever fell due meanwhile (the tap's own ticks, the server's
// reports, its fragments) is taken when it runs again, the ticks first. The tap's asks
// may not go out for a while (from `unsent_at` for `unsent_for` seconds after the stream
// began: the stream is not ready), and then no report comes of them. The fragments may
// come late in bursts while the tap's thread runs on (the server, or the daemon's thread
// on its way to the tap, waited for a core): from `late_at` on, every `late_every`
// seconds, those heard in the next `late_for` seconds come 0.3, 1.5, 0.8 and 1.1 s late
// in turn (and those after them no sooner). The tap knows when the stream is corked (the
// server says so).
struct MonitorRun {
    const char* name;
    double ppm;
    double seconds;
    double stop_at, stop_for;
    double pause_at, pause_for;
    double unsent_at = 0, unsent_for = 0;
    double late_at = 0, late_every = 0, late_for = 0;
};

TEST(MonitorTimeline, EveryClickIsHeardWhereItWasPlayed) {
    constexpr std::int64_t kRate = TapMix::kRate;
    constexpr std::int64_t kFragment = kRate / 20;
    constexpr std::int64_t kClick = 48;
    constexpr std::int64_t kFirstClick = 12345;
    constexpr std::int64_t kBlock = TapMix::kBlockFrames;
    constexpr std::int64_t kStart = kRate / 10;
    constexpr std::int64_t delay = kRate * kTapDelay.count() / 1000;
    const MonitorRun runs[] = {
        {"on time, the server's clock 200 ppm fast for ten minutes", 200, 600, 0, 0, 0, 0},
        {"the first fragments 0.3 s late, the server's clock 170 ppm slow", -170, 20, 0, 0.3, 0, 0},
        {"the first fragments 2 s late", 200, 20, 0, 2.0, 0, 0},
        {"fragments half a second late after ten seconds", 200, 20, 10, 0.5, 0, 0},
        {"the stream paused for three seconds after ten", 200, 20, 0, 0, 10.02, 3},
        {"the stream paused for 2.3 s after 4.2 s", -170, 12, 0, 0, 4.2, 2.3},
        {"the stream paused for 5.7 s after 7.81 s", 200, 16, 0, 0, 7.81, 5.7},
        {"the stream paused for a minute after 12.1 s", 200, 16, 0, 0, 12.1, 60},
        {"the stream paused for 0.2 s after 3.13 s", 200, 8, 0, 0, 3.13, 0.2},
        // The server's report 30 ms before the stream goes on names the frame it stopped
        // at, which is then within 50 ms of where it goes on.
        {"the stream went on 30 ms after a report", 200, 10, 0, 0, 4.4, 1.63},
        {"the stream paused for 0.4 s, the tap's thread stopped as it went on", 200, 10, 5.2, 0.4, 4.9, 0.4},
        // The ask for the fragment held after the pause is not sent; the tap asks again.
        {"the stream paused for three seconds after ten, the ask after it not sent at first", 200, 20, 0, 0, 10.02, 3,
         13.0, 0.1},
        {"the stream paused for 2.3 s after 4.2 s, the ask after it not sent at first", -170, 12, 0, 0, 4.2, 2.3, 6.45,
         0.09},
        {"fragments late in bursts of a second every three", 200, 20, 0, 0, 0, 0, 0, 0, 2.02, 3, 1},
        {"fragments late in bursts of a fifth of a second every 2.5 s", -170, 16, 0, 0, 0, 0, 0, 0, 1.37, 2.5, 0.2},
        {"fragments late in bursts, the stream paused for 2.3 s after 4.2 s", 200, 14, 0, 0, 4.2, 2.3, 0, 0, 1.5, 3.1,
         0.6},
        {"fragments late in bursts, the tap's thread stopped for 1.4 s after 6 s", 200, 14, 6, 1.4, 0, 0, 0, 0, 2.2, 4,
         0.5},
    };
    for (const MonitorRun& run : runs) {
        SCOPED_TRACE(run.name);
        const double speed = 1 + run.ppm * 1e-6;  // the server's frames per frame of the capture clock
        const auto at_rate = [&](double seconds) { return static_cast<std::int64_t>(seconds * kRate); };
        const std::int64_t paused_frame = static_cast<std::int64_t>(static_cast<double>(at_rate(run.pause_at)) * speed);
        const std::int64_t pause = at_rate(run.pause_for);
        // When frame `f` of the stream is heard, and which frame is heard at `t`.
        auto heard = [&](std::int64_t f) {
            return kStart + static_cast<std::int64_t>(static_cast<double>(f) / speed) + (f >= paused_frame ? pause : 0);
        };
        auto frame_heard = [&](std::int64_t t) {
            const std::int64_t pause_start = heard(paused_frame) - pause;
            if (t >= pause_start && t < pause_start + pause) return paused_frame;
            return static_cast<std::int64_t>(static_cast<double>(t - kStart - (t >= pause_start ? pause : 0)) * speed);
        };
        const std::int64_t stop_at = kStart + at_rate(run.stop_at);
        const std::int64_t resume = stop_at + at_rate(run.stop_for);
        auto taken = [&](std::int64_t due) { return due >= stop_at && due < resume ? resume : due; };

        // What falls due, taken in order of time (at one time: ticks, reports, fragments).
        enum Kind { Tick, Report, Fragment };
        struct Event {
            std::int64_t at;
            Kind kind;
            std::int64_t index;  // the tick's, the fragment's; a report's: when it was made
            bool operator>(const Event& o) const {
                return at != o.at ? at > o.at : kind != o.kind ? kind > o.kind : index > o.index;
            }
        };
        std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
        const std::int64_t fragments = at_rate(run.seconds) / kFragment;
        const std::int64_t end = heard(fragments * kFragment) + MonitorTimeline::kMostLate + kRate * 2;
        for (std::int64_t k = 1; k * kFragment < end; ++k) events.push({taken(k * kFragment), Tick, k});
        for (std::int64_t made = kStart; made < end; made += kRate * 3 / 2) events.push({taken(made), Report, made});
        // How late the fragment heard up to `t` comes in the bursts.
        auto late_by = [&](std::int64_t t) -> std::int64_t {
            constexpr double kLate[] = {0.3, 1.5, 0.8, 1.1};
            if (run.late_every <= 0 || t < kStart + at_rate(run.late_at)) return 0;
            const std::int64_t into = t - kStart - at_rate(run.late_at);
            const std::int64_t burst = into / at_rate(run.late_every);
            if (into - burst * at_rate(run.late_every) >= at_rate(run.late_for)) return 0;
            return at_rate(kLate[burst % 4]);
        };
        std::int64_t arrives = 0;
        for (std::int64_t j = 0; j < fragments; ++j) {
            const std::int64_t t = heard((j + 1) * kFragment);
            arrives = std::max(arrives, t + kRate / 200 + late_by(t));
            events.push({taken(arrives), Fragment, j});
        }
        // The server tells the tap when the stream is corked, and when it plays again.
        const std::int64_t corked_from = heard(paused_frame) - pause;
        auto corked = [&](std::int64_t t) { return t >= corked_from && t < corked_from + pause; };
        // The tap's engine asks through the same limit (a tick makes an ask that waited).
        TimingAsks asks;
        auto report_at = [&](std::int64_t now) {
            events.push({taken(now + kRate / 1000), Report, now + kRate / 1000});
        };
        const std::int64_t unsent_from = kStart + at_rate(run.unsent_at);
        const std::int64_t unsent_until = unsent_from + at_rate(run.unsent_for);
        auto not_sent = [&](std::int64_t now) { return now >= unsent_from && now < unsent_until; };
        auto send = [&](std::int64_t now) {
            if (not_sent(now)) return false;
            report_at(now);
            return true;
        };
        auto ask = [&](std::int64_t now, bool at_once) { asks.want(now, at_once, [&] { return send(now); }); };

        auto click_at = [&](std::int64_t frame) {
            return frame >= kFirstClick && (frame - kFirstClick) % kRate < kClick;
        };
        TapMix mix(MonoTime{});
        MonitorTimeline timeline;
        timeline.opened(0);
        std::vector<float> fragment(kFragment * 2);
        std::vector<std::int64_t> onsets;  // where the clicks begin in the blocks handed on
        float last = 0;
        std::deque<std::pair<std::int64_t, std::int64_t>> queued;  // fragments waiting: (index, arrival)
        std::vector<std::int64_t> taken_at(static_cast<std::size_t>(fragments), -1);
        auto drain = [&](std::int64_t now) {
            while (!queued.empty()) {
                const auto [j, arrived] = queued.front();
                const auto hold = timeline.hold(kFragment, now);
                if (hold.ask) ask(now, true);
                if (hold.wait) return;
                queued.pop_front();
                for (std::int64_t i = 0; i < kFragment; ++i)
                    fragment[i * 2] = fragment[i * 2 + 1] = click_at(j * kFragment + i) ? 1.0f : 0.0f;
                timeline.place(mix, fragment.data(), kFragment, arrived);
                taken_at[static_cast<std::size_t>(j)] = now;
            }
        };
        std::int64_t reports = 0;
        while (!events.empty()) {
            const Event ev = events.top();
            events.pop();
            switch (ev.kind) {
                case Tick:
                    asks.due(ev.at, [&] { return send(ev.at); });
                    mix.deliver_until(std::min(ev.at - delay, corked(ev.at) ? MonitorTimeline::kNoLimit
                                                                           : timeline.hand_on_limit(ev.at)),
                                      [&](const float* b, MonoTime stamp) {
                        const std::int64_t first = mix.frame_at(stamp);
                        for (std::int64_t i = 0; i < kBlock; ++i) {
                            if (b[i * 2] > 0.5f && last <= 0.5f) onsets.push_back(first + i);
                            last = b[i * 2];
                        }
                    });
                    break;
                case Report: {
                    const std::int64_t off = ((reports++ * 7919) % 17 - 8) * kRate / 1000;
                    if (timeline.report(frame_heard(ev.index), ev.index + off)) ask(ev.at, false);
                    break;
                }
                case Fragment:
                    queued.emplace_back(ev.index, ev.at);
                    break;
            }
            drain(ev.at);
        }

        // Each click is heard within a block of where it was played, unless its sound came
        // after the tap had handed its time on; nothing is heard anywhere else.
        std::size_t placed = 0, lost = 0;
        std::string wrong;
        for (std::int64_t k = 0; kFirstClick + k * kRate < fragments * kFragment; ++k) {
            const std::int64_t frame = kFirstClick + k * kRate;
            const std::int64_t played = heard(frame);
            const auto near = std::find_if(onsets.begin(), onsets.end(),
                                           [&](std::int64_t o) { return std::abs(o - played) <= kBlock; });
            const std::int64_t came = taken_at[static_cast<std::size_t>(frame / kFragment)];
            if (near != onsets.end()) {
                ++placed;
                onsets.erase(near);
            } else if (came > played + delay - kBlock) {
                ++lost;
            } else if (wrong.size() < 400) {
                wrong += std::to_string(k) + " s ";
            }
        }
        EXPECT_EQ(wrong, "") << "clicks not heard within a block of where they were played (by the stream's time)";
        std::string stray;
        for (std::size_t i = 0; i < onsets.size() && i < 20; ++i) stray += std::to_string(onsets[i]) + " ";
        EXPECT_EQ(stray, "") << "sound heard where nothing was played (frames of the timeline)";
        EXPECT_GT(placed, 0u);
        // A click is lost only where its sound came later than the tap holds its blocks
        // back: a paused stream loses none, nor one that comes up to kTapMostLate late.
        const bool beyond = run.stop_for * 1000 >= static_cast<double>(kTapMostLate.count());
        EXPECT_LE(lost, beyond ? static_cast<std::size_t>(run.stop_for) + 1 : 0)
            << "clicks lost that came late by less than the tap holds its blocks back";
    }
}

}  // namespace
}  // namespace vantle::platform::pulse
