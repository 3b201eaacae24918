// The simulated machine's sound: process objects, what a tap hears, deliveries on the
// machine's clock, microphones coming and going, faults, the scenario and control.
#include "platform/sim/audio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <future>
#include <numbers>
#include <thread>

#include "capture/sim_fixture.h"
#include "capture/sim_helpers.h"

namespace vantle::platform::sim {
namespace {

using namespace std::chrono_literals;
using json::Json;
using vantle::testing::eventually;
using vantle::testing::SimMachine;

// The value of frame n of a sine of amplitude 0.25, with n counted from the start of delivery and
// not from the start of a block: frame 5 of the second 441-frame block is n = 446. The tests
// compare delivered samples with it to 1e-6, which also catches a block that is lost or repeated.
double tone(double hz, std::uint64_t n, double rate) { return 0.25 * std::sin(2.0 * std::numbers::pi * hz * n / rate); }

// What an I/O procedure saw.
struct Cycles {
    // Deliveries come on another thread than the test's, so the procedure and count() both take
    // this lock. The tests index the blocks without it after advance() has returned and the count
    // has been checked.
    std::mutex mu;
    std::vector<std::vector<float>> blocks;  // the first buffer's values
    std::vector<std::size_t> buffer_counts;
    std::vector<std::optional<Clock::MonoTime>> captured;
    bool on_caller_thread = false;
    // Taken when the object is built, so a Cycles has to be made on the thread that later calls
    // advance(); otherwise on_caller_thread compares with the wrong thread.
    std::thread::id caller = std::this_thread::get_id();

    // The returned procedure keeps a pointer to this object, which must therefore stay in place
    // for as long as a started device can still deliver to it.
    DeviceIOProc proc() {
        return [this](const AudioBufferList* in, const AudioTimeStamp& input_time) {
            std::lock_guard lk(mu);
            captured.push_back(input_time.host_time);
            // Once true it stays true, so a single delivery on the caller's thread among many is
            // enough to fail the check.
            on_caller_thread = on_caller_thread || std::this_thread::get_id() == caller;
            const auto& b = in->buffers.front();
            // Samples are 32-bit floats, hence the 4: a 10 ms block of 44.1 kHz mono is 1764
            // bytes, or 441 values. An interleaved tap has its channels side by side in this one
            // buffer; a planar tap has further buffers, which show up here just in buffer_counts.
            std::vector<float> v(b.byte_size / 4);
            std::memcpy(v.data(), b.data, v.size() * 4);
            blocks.push_back(std::move(v));
            buffer_counts.push_back(in->buffers.size());
        };
    }
    std::size_t count() {
        std::lock_guard lk(mu);
        return blocks.size();
    }
};

class SimAudioTest : public ::testing::Test {
protected:
    // With false as the second argument the machine starts without the default microphone and
    // desktop tone, so the tests hear what they add themselves. It is declared before audio, which
    // is initialised from its world.
    SimMachine m{true, false};
    std::shared_ptr<SimAudio> audio = m.world->audio();

    // Finds the audio object by walking the object list and asking for each one's pid, since the
    // tests know processes by pid. Answers 0 when the process has no object, which the tests use
    // to check that one is gone.
    AudioObjectID object_of(std::int32_t pid) {
        std::vector<AudioObjectID> objs;
        EXPECT_EQ(audio->process_object_list(objs), kAudioNoError);
        for (auto o : objs) {
            std::int32_t p = 0;
            if (audio->process_pid(o, p) == kAudioNoError && p == pid) return o;
        }
        return 0;
    }

    // A started aggregate device around one new tap; returns the tap.
    AudioObjectID start_tap(TapKind kind, std::vector<AudioObjectID> procs, Cycles& cycles) {
        // The checks in this helper are EXPECT and not ASSERT because gtest's ASSERT macros return
        // without a value, which a function that returns the tap can't do.
        auto d = audio->new_tap_description(kind, std::move(procs));
        EXPECT_TRUE(d.has_value());
        AudioObjectID tap = 0, dev = 0;
        EXPECT_EQ(audio->create_process_tap(*d, tap), kAudioNoError);
        std::optional<std::string> uid;
        // An aggregate device names its taps by uid string and not by object id, so the uid has to
        // be asked for between creating the tap and describing the device.
        EXPECT_EQ(audio->tap_uid(tap, uid), kAudioNoError);
        AggregateDeviceDescription agg;
        agg.uid = "agg";
        agg.taps = {{*uid, true}};
        EXPECT_EQ(audio->create_aggregate_device(agg, dev), kAudioNoError);
        IOProcID id = 0;
        EXPECT_EQ(audio->create_io_proc(dev, cycles.proc(), id), kAudioNoError);
        EXPECT_EQ(audio->device_start(dev, id), kAudioNoError);
        // The device and procedure ids are dropped here, so a test that stops or destroys its
        // device builds this chain itself.
        return tap;
    }
};

TEST_F(SimAudioTest, ProcessObjectsFollowThePlayingProcesses) {
    ToneSpec game;
    // The tone belongs to a process name, so it makes no object by itself: objects appear once
    // processes of that name run, one for each pid.
    game.process = "fakegame";
    audio->add_process_tone(game);
    std::vector<AudioObjectID> objs;
    ASSERT_EQ(audio->process_object_list(objs), kAudioNoError);
    EXPECT_EQ(objs.size(), 1u);  // only the daemon's own
    EXPECT_NE(object_of(1000), 0u);

    // The clock isn't advanced in this test: a process is in the object list as soon as it is in
    // the process table, and out of it as soon as it is removed.
    m.procs->add(2000, 999, "fakegame");
    m.procs->add(2001, 999, "fakegame");
    const AudioObjectID first = object_of(2000);
    EXPECT_NE(first, 0u);
    EXPECT_NE(object_of(2001), 0u);
    std::uint32_t bytes = 0;
    ASSERT_EQ(audio->process_object_list_size(bytes), kAudioNoError);
    // Three ids: the daemon's (pid 1000) and those of the two games.
    EXPECT_EQ(bytes, 3 * sizeof(AudioObjectID));

    m.procs->remove(2000);
    EXPECT_EQ(object_of(2000), 0u);
    m.procs->add(2000, 999, "fakegame");
    EXPECT_EQ(object_of(2000), first);  // the same pid keeps its object
}

TEST_F(SimAudioTest, TapsHearWhatTheirDescriptionSelectsAtTheToneFormat) {
    ToneSpec game;
    game.process = "fakegame";
    game.tone_hz = 220;
    game.rate = 44100;
    game.channels = 1;
    audio->add_process_tone(game);
    ToneSpec desktop;
    desktop.tone_hz = 330;
    // Rate and channels are left at the spec's defaults, which the global tap's format below shows
    // to be 48000 Hz and two channels. They differ from the game's on purpose of the check: a tap
    // that took the wrong source's format would be seen.
    audio->set_desktop_tone(desktop);
    m.procs->add(2000, 999, "fakegame");
    const AudioObjectID game_obj = object_of(2000);

    Cycles mix, global;
    const AudioObjectID mix_tap = start_tap(TapKind::MixdownOfProcesses, {game_obj}, mix);
    // Leaves out both the game and the daemon, so what remains to be heard is the desktop tone
    // alone.
    const AudioObjectID global_tap = start_tap(TapKind::GlobalExcludingProcesses, {game_obj, object_of(1000)}, global);

    StreamBasicDescription f;
    ASSERT_EQ(audio->tap_format(mix_tap, f), kAudioNoError);
    EXPECT_EQ(f.sample_rate, 44100.0);
    EXPECT_EQ(f.channels_per_frame, 1u);
    EXPECT_EQ(f.format_id, kAudioFormatLinearPCM);
    EXPECT_EQ(f.format_flags, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked);
    ASSERT_EQ(audio->tap_format(global_tap, f), kAudioNoError);
    EXPECT_EQ(f.sample_rate, 48000.0);
    EXPECT_EQ(f.channels_per_frame, 2u);

    // Starting a device delivers nothing by itself; blocks come when the simulated clock moves.
    EXPECT_EQ(mix.count(), 0u);
    m.world->advance(100ms);
    // Every 10 ms of sound, off the caller's thread.
    ASSERT_EQ(mix.count(), 10u);
    ASSERT_EQ(global.count(), 10u);
    EXPECT_FALSE(mix.on_caller_thread);
    // 10 ms at 44100 Hz mono is 441 values; 10 ms at 48000 Hz is 480 frames of two interleaved
    // channels, so 960 values.
    EXPECT_EQ(mix.blocks[0].size(), 441u);
    EXPECT_EQ(global.blocks[0].size(), 960u);
    // The mixdown plays the game; the global tap the desktop only (the game is left out).
    EXPECT_NEAR(mix.blocks[1][5], tone(220, 441 + 5, 44100), 1e-6);
    // Block 2 starts at frame 2 * 480 = 960. Its frame 7 has the left channel at index 14 and the
    // right one at index 15, and both carry the same tone.
    EXPECT_NEAR(global.blocks[2][2 * 7], tone(330, 960 + 7, 48000), 1e-6);
    EXPECT_NEAR(global.blocks[2][2 * 7 + 1], tone(330, 960 + 7, 48000), 1e-6);

    // A hole silences the game for its length.
    audio->add_hole("fakegame", std::nullopt, 20ms);
    // With no start given the hole begins at the present 100 ms and lasts to 120 ms, so blocks 10
    // and 11 are silent and block 12 plays again. Its sample 100 is frame 5392, or 26.9 periods of
    // 220 Hz, so the sine isn't at a zero crossing there.
    m.world->advance(40ms);
    ASSERT_EQ(mix.count(), 14u);
    EXPECT_EQ(mix.blocks[10][100], 0.0f);
    EXPECT_EQ(mix.blocks[11][100], 0.0f);
    EXPECT_NE(mix.blocks[12][100], 0.0f);

    // A stalled tap delivers nothing until it is let go.
    audio->stall_taps(std::nullopt, true);
    m.world->advance(50ms);
    EXPECT_EQ(mix.count(), 14u);
    audio->stall_taps(std::nullopt, false);
    m.world->advance(20ms);
    // The five blocks of the stall are lost, not made up for: 20 ms after the release there are
    // two more, 16 and not 21.
    EXPECT_EQ(mix.count(), 16u);
}

// The machine's process table, counting how often it is read.
class CountingProcesses final : public ProcessTable {
public:
    explicit CountingProcesses(std::shared_ptr<ProcessTable> inner) : inner_(std::move(inner)) {}
    std::vector<ProcessInfo> snapshot() const override {
        // Both ways of reading add to the same count, so the limit in the test holds however the
        // audio side looks processes up.
        ++reads;
        return inner_->snapshot();
    }
    std::optional<ProcessInfo> process(pid_t pid) const override {
        ++reads;
        return inner_->process(pid);
    }
    // Mutable because the reading methods are const, and atomic because deliveries, which can lead
    // to a read, run on another thread than the test's.
    mutable std::atomic<int> reads{0};

private:
    std::shared_ptr<ProcessTable> inner_;
};

TEST(SimAudioDeliveries, KeepUpWithTheClockAndHearNewProcessesSoon) {
    vantle::testing::SimMachine base(true, false);
    auto procs = std::make_shared<CountingProcesses>(base.procs);
    // A second world over the first machine's parts: its audio reads processes through the
    // counter, while the test still adds them to base.procs underneath. The clock to advance is
    // therefore this world's and not the one of base.
    auto world = World::create(World::Options{true, procs, base.sys});
    auto audio = world->audio();
    ToneSpec game;
    game.process = "fakegame";
    game.tone_hz = 220;
    audio->add_process_tone(game);
    ToneSpec desktop;
    desktop.tone_hz = 330;
    audio->set_desktop_tone(desktop);

    // Two taps of everything (the daemon left out), 100 deliveries a second each.
    Cycles a, b;
    for (Cycles* c : {&a, &b}) {
        auto d = audio->new_tap_description(TapKind::GlobalExcludingProcesses, {});
        ASSERT_TRUE(d);
        AudioObjectID tap = 0, dev = 0;
        ASSERT_EQ(audio->create_process_tap(*d, tap), kAudioNoError);
        std::optional<std::string> uid;
        ASSERT_EQ(audio->tap_uid(tap, uid), kAudioNoError);
        AggregateDeviceDescription agg;
        agg.taps = {{*uid, true}};
        ASSERT_EQ(audio->create_aggregate_device(agg, dev), kAudioNoError);
        IOProcID id = 0;
        ASSERT_EQ(audio->create_io_proc(dev, c->proc(), id), kAudioNoError);
        ASSERT_EQ(audio->device_start(dev, id), kAudioNoError);
    }
    // Taken after the setup, whose own reads would otherwise count against the limit.
    const int before = procs->reads.load();
    world->advance(1s);
    ASSERT_EQ(a.count(), 100u);
    ASSERT_EQ(b.count(), 100u);
    // Not once per delivery (200), about ten times a second.
    EXPECT_LE(procs->reads.load() - before, 12);

    // A game that starts playing is heard within a tenth of a second.
    base.procs->add(2000, 999, "fakegame");
    world->advance(200ms);
    ASSERT_EQ(a.count(), 120u);
    // 119 * 480 + 3 = 57123. The game's tone is expected at this frame number though its process
    // appeared at block 100: its phase follows the tap's frame count and doesn't start at zero
    // with the process.
    const std::uint64_t n = 119 * 480 + 3;  // a frame of the last block
    // Frame 3 has its left value at index 6. A global tap mixes what it hears, so the value is the
    // sum of the game's tone and the desktop's.
    EXPECT_NEAR(a.blocks[119][2 * 3], tone(220, n, 48000) + tone(330, n, 48000), 1e-6);
}

TEST_F(SimAudioTest, PlanarTapsDeliverABufferPerChannelAndStopMeansStop) {
    ToneSpec game;
    // Tied to a pid and not to a name, so the process plays the tone though it is called
    // "anything".
    game.pid = 2000;
    game.layout = "f32_planar";
    audio->add_process_tone(game);
    m.procs->add(2000, 999, "anything");
    Cycles c;
    auto d = audio->new_tap_description(TapKind::MixdownOfProcesses, {object_of(2000)});
    AudioObjectID tap = 0, dev = 0;
    ASSERT_EQ(audio->create_process_tap(*d, tap), kAudioNoError);
    StreamBasicDescription f;
    ASSERT_EQ(audio->tap_format(tap, f), kAudioNoError);
    EXPECT_TRUE(f.format_flags & kAudioFormatFlagIsNonInterleaved);
    std::optional<std::string> uid;
    ASSERT_EQ(audio->tap_uid(tap, uid), kAudioNoError);
    AggregateDeviceDescription agg;
    agg.taps = {{*uid, true}};
    ASSERT_EQ(audio->create_aggregate_device(agg, dev), kAudioNoError);
    IOProcID id = 0;
    ASSERT_EQ(audio->create_io_proc(dev, c.proc(), id), kAudioNoError);
    ASSERT_EQ(audio->device_start(dev, id), kAudioNoError);
    m.world->advance(10ms);
    ASSERT_EQ(c.count(), 1u);
    // Two channels, so two buffers; an interleaved tap would hand over one.
    EXPECT_EQ(c.buffer_counts[0], 2u);
    // Taken down in the reverse order of the setup: stop, procedure, aggregate device, then the
    // tap it refers to.
    ASSERT_EQ(audio->device_stop(dev, id), kAudioNoError);
    ASSERT_EQ(audio->destroy_io_proc(dev, id), kAudioNoError);
    // Long enough for five more blocks had the device still been running.
    m.world->advance(50ms);
    EXPECT_EQ(c.count(), 1u);
    EXPECT_EQ(audio->destroy_aggregate_device(dev), kAudioNoError);
    EXPECT_EQ(audio->destroy_process_tap(tap), kAudioNoError);
    EXPECT_EQ(audio->stats().taps, 0u);
    EXPECT_EQ(audio->stats().aggregate_devices, 0u);
}

TEST_F(SimAudioTest, DeliveriesCarryTheirCaptureTimeOnTheSampleClockAndAStallLeavesAGap) {
    // A tap and a microphone, both 10 ms a block; each stops delivering for 50 ms.
    Cycles tap;
    // The simulated clock stands still between advance() calls, so this is the exact start time of
    // both the tap and the microphone stream below.
    const auto t0 = m.platform->clock->now();
    (void)start_tap(TapKind::GlobalExcludingProcesses, {}, tap);
    MicSpec spec;
    spec.name = "Stamped Mic";
    const AudioObjectID mic = audio->add_microphone(spec);
    auto cfg = audio->default_input_config(mic);
    ASSERT_TRUE(cfg.ok());
    // Declared before the stream, whose callback refers to both, so that they are destroyed after
    // it.
    std::mutex mu;
    std::vector<std::optional<Clock::MonoTime>> mic_captured;
    auto stream = audio->build_input_stream(
        mic, *cfg,
        [&](const InputData& d) {
            std::lock_guard lk(mu);
            mic_captured.push_back(d.captured.host_time);
        },
        [](const std::string&) {}, false);
    ASSERT_TRUE(stream.ok());
    ASSERT_TRUE((*stream)->play().ok());

    m.world->advance(30ms);
    audio->stall_taps(std::nullopt, true);
    ASSERT_TRUE(audio->stall_microphone("Stamped Mic", true));
    m.world->advance(50ms);
    audio->stall_taps(std::nullopt, false);
    ASSERT_TRUE(audio->stall_microphone("Stamped Mic", false));
    m.world->advance(20ms);

    // The first frame of each block: 0, 10 and 20 ms after the start; then the stall's
    // blocks are missing, and the next ones are stamped where they belong.
    using std::chrono::milliseconds;
    // The stall lasts from 30 to 80 ms, so the blocks stamped 30 to 70 are missing. Stamps counted
    // from the number of delivered blocks would put the fourth at 30 ms and hide the gap; these
    // put it at 80.
    const std::vector<std::optional<Clock::MonoTime>> want{t0, t0 + milliseconds(10), t0 + milliseconds(20),
                                                           t0 + milliseconds(80), t0 + milliseconds(90)};
    {
        std::lock_guard lk(tap.mu);
        EXPECT_EQ(tap.captured, want);
    }
    std::lock_guard lk(mu);
    EXPECT_EQ(mic_captured, want);
}

TEST_F(SimAudioTest, FaultsAnswerTheirStatusAndHangsHoldTheCaller) {
    audio->set_fault("create_process_tap", 560947818);
    TapDescription d;
    AudioObjectID tap = 0;
    EXPECT_EQ(audio->create_process_tap(d, tap), 560947818);
    // Status 0 clears a fault, after which the same call succeeds.
    audio->set_fault("create_process_tap", 0);
    EXPECT_EQ(audio->create_process_tap(d, tap), kAudioNoError);

    audio->set_fault("no_default_output", 1);
    // Starts at a value that is no expected answer, so the check shows that the call wrote the
    // unknown object. This fault isn't returned as a status: the call succeeds and reports that
    // there is no device.
    AudioObjectID out = 99;
    EXPECT_EQ(audio->default_output_device(out), kAudioNoError);
    EXPECT_EQ(out, kAudioObjectUnknown);

    audio->set_taps_supported(false);
    EXPECT_FALSE(audio->tap_support().create_function);
    EXPECT_FALSE(audio->new_tap_description(TapKind::MixdownOfProcesses, {}).has_value());

    audio->set_hang("tap_format", true);
    std::atomic<bool> returned{false};
    // The hanging call blocks its caller until the hang is lifted, so it needs a thread of its
    // own.
    std::thread caller([&] {
        StreamBasicDescription f;
        (void)audio->tap_format(tap, f);
        returned = true;
    });
    // The call is logged before it hangs. Waiting for the log entry makes the check of `returned`
    // below meaningful: without it the thread might simply not have got to the call yet.
    ASSERT_TRUE(eventually([&] {
        for (const auto& c : audio->call_log())
            if (c["call"] == "tap_format") return true;
        return false;
    }));
    EXPECT_FALSE(returned.load());
    // Has to come before the join, which would otherwise wait forever for the held call.
    audio->set_hang("tap_format", false);
    caller.join();
    EXPECT_TRUE(returned.load());
}

TEST_F(SimAudioTest, UnpluggingAMicrophoneEndsItsStreamsAndTellsTheListeners) {
    const AudioObjectID mic = audio->add_microphone(MicSpec{});
    MicSpec speakers_only;
    speakers_only.name = "Line Out";
    // A device without input: it offers no input configs and isn't picked as the default input,
    // though it is in the machine beside the microphone.
    speakers_only.input = false;
    const AudioObjectID out_only = audio->add_microphone(speakers_only);

    AudioObjectID def = 0;
    ASSERT_EQ(audio->default_input_device(def), kAudioNoError);
    EXPECT_EQ(def, mic);
    EXPECT_TRUE(audio->supported_input_configs(out_only)->empty());
    auto cfg = audio->default_input_config(mic);
    ASSERT_TRUE(cfg.ok());
    EXPECT_EQ(cfg->sample_rate, 44100u);
    EXPECT_EQ(cfg->channels, 1u);
    EXPECT_EQ(cfg->format, SampleFormat::F32);

    // Guards the four values below, which the listeners and the stream's callbacks write while the
    // test waits for them.
    std::mutex mu;
    std::vector<std::uint32_t> heard;
    std::vector<std::string> errors;
    std::size_t samples = 0, blocks = 0;
    // Unplugging the microphone changes both the device list and the default input, so two notices
    // are expected from it and two more from plugging it back in.
    for (auto prop : {kAudioHardwarePropertyDevices, kAudioHardwarePropertyDefaultInputDevice}) {
        ListenerToken t = 0;
        ASSERT_EQ(audio->add_property_listener(
                      prop,
                      [&](std::span<const std::uint32_t> p) {
                          std::lock_guard lk(mu);
                          heard.insert(heard.end(), p.begin(), p.end());
                      },
                      t),
                  kAudioNoError);
    }
    auto stream = audio->build_input_stream(
        mic, *cfg,
        [&](const InputData& d) {
            std::lock_guard lk(mu);
            samples = d.samples;
            ++blocks;
        },
        [&](const std::string& e) {
            std::lock_guard lk(mu);
            errors.push_back(e);
        },
        false);
    ASSERT_TRUE(stream.ok());
    ASSERT_TRUE((*stream)->play().ok());
    m.world->advance(50ms);
    {
        std::lock_guard lk(mu);
        // 50 ms make five blocks, and 10 ms of 44100 Hz mono are 441 samples.
        EXPECT_EQ(blocks, 5u);
        EXPECT_EQ(samples, 441u);
    }

    ASSERT_TRUE(audio->unplug_microphone("Sim Microphone"));
    // The notices and the stream's error may arrive after the unplug call has returned, so the
    // test waits for them.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(mu);
        return errors.size() == 1 && heard.size() == 2;
    }));
    EXPECT_EQ(errors[0], SimAudio::kDeviceGone);
    ASSERT_EQ(audio->default_input_device(def), kAudioNoError);
    EXPECT_EQ(def, kAudioObjectUnknown);
    m.world->advance(50ms);
    {
        std::lock_guard lk(mu);
        // The stream ended with its device: another 50 ms add no block to the five.
        EXPECT_EQ(blocks, 5u);
    }

    ASSERT_TRUE(audio->plug_microphone("Sim Microphone"));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(mu);
        return heard.size() == 4;
    }));
    ASSERT_EQ(audio->default_input_device(def), kAudioNoError);
    // The microphone comes back under the object id it had before, so an id kept across an unplug
    // is good again.
    EXPECT_EQ(def, mic);
    stream->reset();
    EXPECT_EQ(audio->stats().input_streams, 0u);
}

TEST_F(SimAudioTest, PermissionAnswersAsSet) {
    EXPECT_EQ(audio->authorization_status(MediaType::Audio), kAuthorizationAuthorized);
    // Access has to be undecided first, so that the request below is settled by the scripted
    // answer.
    audio->set_permission(kAuthorizationNotDetermined);
    audio->set_permission_answer("deny");
    std::promise<bool> answer;
    audio->request_access(MediaType::Audio, [&](bool g) { answer.set_value(g); });
    // Waits for the completion callback, whichever thread it runs on. The answer is then kept as
    // the status, which the next check reads.
    EXPECT_FALSE(answer.get_future().get());
    EXPECT_EQ(audio->authorization_status(MediaType::Audio), kAuthorizationDenied);
}

TEST(SimAudioScenario, ReadsTheSoundKeysAndControlOps) {
    SimMachine m(true, true);
    auto audio = m.world->audio();
    // The default machine: one microphone and a desktop tone.
    AudioObjectID def = 0;
    ASSERT_EQ(audio->default_input_device(def), kAudioNoError);
    EXPECT_NE(def, kAudioObjectUnknown);

    // Loading this replaces the default microphone: two devices remain below, the output and "Desk
    // Mic", since "USB Mic" is known but not plugged in. The tone names no process and so goes to
    // the owner of the window.
    const Json scenario = json::Json::parse(R"({
        "windows": [{"owner": "fakegame", "title": "Fake Game"}],
        "microphones": [{"name": "Desk Mic", "rate": 48000, "channels": 2, "format": "i16"},
                        {"name": "USB Mic", "plugged": false}],
        "process_audio": {"tone_hz": 220, "rate": 48000, "channels": 2},
        "desktop_audio": null,
        "permissions": {"microphone": false},
        "audio": {"faults": {"device_start": 1852797029}}
    })");
    ASSERT_TRUE(m.world->load_scenario(scenario).ok());
    auto devices = audio->devices();
    ASSERT_TRUE(devices.ok());
    ASSERT_EQ(devices->size(), 2u);  // the output device and the plugged microphone
    EXPECT_EQ(*audio->device_name((*devices)[1]), "Desk Mic");
    EXPECT_EQ(audio->authorization_status(MediaType::Audio), kAuthorizationDenied);
    // There is no device 12345: the fault answers before the object is looked up. Once the fault
    // is cleared further down, the same call reports a bad object.
    EXPECT_EQ(audio->device_start(12345, 1), 1852797029);
    m.procs->add(2000, 999, "fakegame");
    std::vector<AudioObjectID> objs;
    ASSERT_EQ(audio->process_object_list(objs), kAudioNoError);
    EXPECT_EQ(objs.size(), 2u);  // the window's owner plays the tone

    // A value of the wrong type and an unknown key are both refused with an error, not skipped.
    EXPECT_FALSE(m.world->load_scenario(Json::parse(R"({"microphones": [{"rate": "fast"}]})")).ok());
    EXPECT_FALSE(m.world->load_scenario(Json::parse(R"({"audio": {"nope": 1}})")).ok());

    EXPECT_EQ(m.world->control(Json{{"op", "audio.plug"}, {"name", "USB Mic"}})["ok"], true);
    EXPECT_EQ(audio->devices()->size(), 3u);
    EXPECT_EQ(m.world->control(Json{{"op", "audio.unplug"}})["ok"], true);  // the first one
    EXPECT_EQ(audio->devices()->size(), 2u);
    // Index 0 is the output device. With "Desk Mic" unplugged, "USB Mic" has moved up to index 1.
    EXPECT_EQ(*audio->device_name((*audio->devices())[1]), "USB Mic");
    const Json missing = m.world->control(Json{{"op", "audio.unplug"}, {"name", "Nope"}});
    EXPECT_EQ(missing["ok"], false);
    EXPECT_EQ(missing["error"], "no microphone `Nope`");
    // Status 0 also lifts a fault that the scenario set, not just one set through control.
    EXPECT_EQ(m.world->control(Json{{"op", "audio.fail"}, {"op_name", "device_start"}, {"status", 0}})["ok"], true);
    EXPECT_EQ(audio->device_start(12345, 1), kAudioHardwareBadObjectError);
    EXPECT_EQ(m.world->control(Json{{"op", "audio.process"}, {"tone_hz", 100}})["ok"], false);  // needs an owner
    const Json stats = m.world->control(Json{{"op", "audio.stats"}});
    EXPECT_EQ(stats["ok"], true);
    EXPECT_TRUE(stats["calls"].is_array());
}

TEST(SimAudioScenario, TimedUnplugsAndHolesFollowTheClock) {
    SimMachine m(true, false);
    auto audio = m.world->audio();
    ASSERT_TRUE(m.world
                    ->load_scenario(Json::parse(R"({
        "microphones": [{"name": "USB Mic", "unplug_at_ms": 30, "replug_at_ms": 60}],
        "process_audio": {"pid": 2000, "rate": 1000, "channels": 1, "holes": [{"at_ms": 20, "ms": 20}]}
    })"))
                    .ok());
    m.procs->add(2000, 999, "fakegame");
    // With a single microphone in the machine, having a default input is the same as that
    // microphone being plugged in.
    auto plugged = [&] {
        AudioObjectID d = 0;
        EXPECT_EQ(audio->default_input_device(d), kAudioNoError);
        return d != kAudioObjectUnknown;
    };
    // Stops 1 ms short of the unplug, so that the next step lands exactly on 30 ms and shows that
    // the event takes effect at its own time, not after it. The replug is met exactly at 60 ms in
    // the same way.
    m.world->advance(29ms);
    EXPECT_TRUE(plugged());
    m.world->advance(1ms);
    EXPECT_FALSE(plugged());
    m.world->advance(30ms);
    EXPECT_TRUE(plugged());
    // This hole has no at_ms and the tone names no process; the scenario is refused. add_hole(),
    // by contrast, accepts a missing start and begins at once.
    EXPECT_FALSE(m.world->load_scenario(Json::parse(R"({"process_audio": {"holes": [{"ms": 5}]}})")).ok());
}

}  // namespace
}  // namespace vantle::platform::sim
