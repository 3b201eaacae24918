// Game and desktop sound taps: the format text, sample conversion, the game's process
// tree, making taps on the simulated machine (and every way that fails), the monitor's
// process-tree updates and stall rule, and the start of "coreaudio-tap".
#include "audio/taps.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <thread>

#include "allocation_counter.h"
#include "audio/mic_input.h"
#include "capture/sim_fixture.h"
#include "capture/sim_helpers.h"
#include "capture/supervisor_rules.h"
#include "platform/sim/audio.h"

namespace vantle::audio {
namespace {

using namespace std::chrono_literals;
using platform::AudioBuffer;
using platform::AudioObjectID;
using platform::sim::SimAudio;
using platform::sim::ToneSpec;
using vantle::testing::eventually;
using vantle::testing::log_lines_with;
using vantle::testing::SimMachine;

// Tests the sound taps from sample conversion up to whole taps on a simulated Core Audio. The
// first tests build formats and buffers by hand and call the converter or the tap callback
// directly; the fixture's tests go through make_process_tap, TapSet and start_tap_thread, then
// read the tracks, the call log and the statistics. The manual clock drives deliveries, the
// monitor's stall rule and the wait for the tap thread, so a test advances it before it expects a
// result. Reopen requests land in state shared with the capture module, which the fixture resets
// before and after each test.
Asbd lpcm(std::uint32_t flags, std::uint32_t bits, std::uint32_t channels, double rate = 48000) {
    Asbd f;
    f.sample_rate = rate;
    f.format_id = platform::kAudioFormatLinearPCM;
    f.format_flags = flags;
    f.bits_per_channel = bits;
    f.channels_per_frame = channels;
    f.frames_per_packet = 1;
    return f;
}

// These two flags add up to 9, the value that the format text and the "flags 0x9" log line below
// show.
constexpr std::uint32_t kFloat = platform::kAudioFormatFlagIsFloat | platform::kAudioFormatFlagIsPacked;
constexpr std::uint32_t kInt = platform::kAudioFormatFlagIsSignedInteger | platform::kAudioFormatFlagIsPacked;
// Planar sound has one buffer per channel, where interleaved sound has its channels side by side
// in one buffer.
constexpr std::uint32_t kPlanar = platform::kAudioFormatFlagIsNonInterleaved;
constexpr std::uint32_t kBig = platform::kAudioFormatFlagIsBigEndian;

// The size is in bytes over the whole vector: 1024 floats at 2 channels are 4096 bytes, or 512
// frames. The buffer only points at v, so callers keep their samples in named vectors that outlive
// it.
template <class T>
AudioBuffer buffer_of(const std::vector<T>& v, std::uint32_t channels) {
    return AudioBuffer{channels, static_cast<std::uint32_t>(v.size() * sizeof(T)), v.data()};
}

// What the conversion leaves in a vector that held another cycle before.
std::vector<std::int16_t> tap_converted(const Asbd& format, const std::vector<AudioBuffer>& buffers) {
    // Three values of 99 stand for an older cycle. A conversion that appends, or that returns
    // early without clearing, would leave them in the result.
    std::vector<std::int16_t> out(3, 99);
    convert_tap_buffers(format, buffers, out);
    return out;
}

TEST(TapFormat, AsbdTextShowsEveryFieldInOrder) {
    // Flags 9 are packed float, and 8 bytes per frame are two channels of 4 bytes. The format id
    // in the text is 'lpcm' written as a decimal number.
    Asbd f = lpcm(9, 32, 2);
    f.bytes_per_packet = 8;
    f.bytes_per_frame = 8;
    EXPECT_EQ(asbd_text(f),
              "Asbd { sample_rate: 48000.0, format_id: 1819304813, format_flags: 9, bytes_per_packet: 8, "
              "frames_per_packet: 1, bytes_per_frame: 8, channels_per_frame: 2, bits_per_channel: 32, reserved: 0 }");
    f.sample_rate = 44100.5;
    EXPECT_NE(asbd_text(f).find("sample_rate: 44100.5,"), std::string::npos);
}

TEST(TapConversion, FloatInterleavedBlocksBecome16BitSamples) {
    // 512 stereo frames of 48 kHz float give 1024 samples.
    std::vector<float> in(1024, 0.25f);
    // Values outside -1 to 1 are clamped before they are scaled by 32767, so 2.0 gives 32767 and
    // -7.0 gives -32767; -32768 does not come out even for -1.0. NaN must become 0 explicitly,
    // because converting it to an integer is undefined in C++.
    in[0] = 1.0f;
    in[1] = -1.0f;
    in[2] = 0.5f;
    in[3] = 2.0f;
    in[4] = -7.0f;
    in[5] = std::nanf("");
    const auto out = tap_converted(lpcm(kFloat, 32, 2), std::vector<AudioBuffer>{buffer_of(in, 2)});
    ASSERT_EQ(out.size(), 1024u);
    EXPECT_EQ(out[0], 32767);
    EXPECT_EQ(out[1], -32767);
    EXPECT_EQ(out[2], 16384);  // 16383.5 rounds away from zero
    EXPECT_EQ(out[3], 32767);
    EXPECT_EQ(out[4], -32767);
    EXPECT_EQ(out[5], 0);
    EXPECT_EQ(out[6], 8192);  // 8191.75
}

TEST(TapConversion, LayoutsAndSampleKinds) {
    const std::vector<float> left{0.5f, -0.5f}, right{0.25f, -0.25f}, extra{1.0f, 1.0f, 1.0f};
    const std::vector<float> mono{0.5f, -0.5f};
    const std::vector<float> quad{0.1f, 0.2f, 0.3f, 0.4f};
    const std::vector<std::int32_t> i32{0x12345678, -65536};
    // Swapping on a little-endian machine lays the bytes out in big-endian order: 0x0102 is stored
    // as 01 02, and 0xFFFE has to read back as -2.
    std::vector<std::int16_t> i16be{static_cast<std::int16_t>(__builtin_bswap16(0x0102)),
                                    static_cast<std::int16_t>(__builtin_bswap16(0xFFFE))};
    // The swapped bits stay in an integer, so that the pattern is never handled as a float before
    // the conversion restores it.
    std::vector<std::uint32_t> f32be{__builtin_bswap32(std::bit_cast<std::uint32_t>(0.5f))};
    const std::vector<double> f64{0.5};
    // Six bytes would be two samples of 24 bits. The case expects no samples at all, not two
    // zeros, because this width is refused.
    const std::vector<std::uint8_t> s24(6, 0);

    struct Case {
        const char* what;
        Asbd format;
        std::vector<AudioBuffer> buffers;
        std::vector<std::int16_t> expected;
    };
    // Expected values follow from the scale of 32767: 0.5 gives 16384, 0.25 gives 8192, 0.1 gives
    // 3276.7 and so 3277, 0.2 gives 6553.4 and so 6553. In the case with an extra planar buffer,
    // that buffer has three frames and the two that count have two, so the frame count must come
    // from the buffers in use.
    const std::vector<Case> cases{
        {"planar stereo interleaves its channels", lpcm(kFloat | kPlanar, 32, 2),
         {buffer_of(left, 1), buffer_of(right, 1)}, {16384, 8192, -16384, -8192}},
        {"planar uses the last buffers", lpcm(kFloat | kPlanar, 32, 2),
         {buffer_of(extra, 1), buffer_of(left, 1), buffer_of(right, 1)}, {16384, 8192, -16384, -8192}},
        {"planar with too few buffers is dropped", lpcm(kFloat | kPlanar, 32, 2), {buffer_of(left, 1)}, {}},
        {"a mono buffer fills both channels", lpcm(kFloat, 32, 2), {buffer_of(mono, 1)},
         {16384, 16384, -16384, -16384}},
        {"a wider buffer gives its first channels", lpcm(kFloat, 32, 2), {buffer_of(quad, 4)}, {3277, 6553}},
        {"only the last interleaved buffer counts", lpcm(kFloat, 32, 1), {buffer_of(quad, 1), buffer_of(mono, 1)},
         {16384, -16384}},
        {"32-bit integers keep their upper half", lpcm(kInt, 32, 1), {buffer_of(i32, 1)}, {0x1234, -1}},
        {"big-endian 16-bit", lpcm(kInt | kBig, 16, 1), {buffer_of(i16be, 1)}, {0x0102, -2}},
        {"big-endian float", lpcm(kFloat | kBig, 32, 1), {buffer_of(f32be, 1)}, {16384}},
        {"64-bit float is not read", lpcm(kFloat, 64, 1), {buffer_of(f64, 1)}, {}},
        {"24-bit is not read", lpcm(kInt, 24, 1), {buffer_of(s24, 1)}, {}},
        {"16-bit float is not read", lpcm(kFloat, 16, 1), {buffer_of(i16be, 1)}, {}},
        {"no buffers", lpcm(kFloat, 32, 2), {}, {}},
        {"missing data", lpcm(kFloat, 32, 1), {AudioBuffer{1, 8, nullptr}}, {}},
    };
    // One vector for every case, as a tap's procedure converts each cycle into the room
    // of one before: nothing of a cycle is left over in the next.
    std::vector<std::int16_t> out;
    for (const auto& c : cases) {
        convert_tap_buffers(c.format, c.buffers, out);
        EXPECT_EQ(out, c.expected) << c.what;
        EXPECT_EQ(tap_converted(c.format, c.buffers), c.expected) << c.what;
    }
    Asbd aac = lpcm(kFloat, 32, 2);
    // Flags, width and channels remain those of a readable float format, so the format id alone
    // must cause the refusal.
    aac.format_id = platform::four_char_code("aac ");
    EXPECT_TRUE(tap_converted(aac, std::vector<AudioBuffer>{buffer_of(mono, 1)}).empty());
}

TEST(TapInput, SteadyStateAllocatesNothing) {
    // A game track that holds a second, fed cycles of 480 stereo frames 10 ms apart: once
    // it is full it drops a chunk for every cycle, and the cycle after takes that
    // chunk's storage.
    auto clock = std::make_shared<platform::ManualClock>();
    // The first argument is the number of seconds a track keeps: one here, which is 96000 samples
    // of 48 kHz stereo, or 100 cycles of 960.
    auto tracks = std::make_shared<AudioTracks>(1, true);
    set_track_format(*tracks, tracks->game, 48000, 2);
    TapCallbackState state;
    state.start = clock->now();
    state.clock = clock;
    state.tracks = tracks;
    state.target = &tracks->game;
    state.format = lpcm(kFloat, 32, 2);
    std::vector<float> in(960, 0.5f);
    const std::vector<AudioBuffer> buffers{buffer_of(in, 2)};
    const platform::AudioBufferList list{buffers};
    // The first sample of each cycle carries the cycle's number, for example 0.35 for cycle 350,
    // so the check at the end can tell which cycles were kept.
    auto marker = [](int cycle) { return static_cast<float>(cycle % 1000) / 1000.0f; };
    int cycle = 0;
    // The counter lives outside the lambda, so run(450) goes on from cycle 150. Rewriting in[0] is
    // enough to change the input, because the buffer list points at the same vector.
    auto run = [&](int to) {
        for (; cycle < to; ++cycle) {
            in[0] = marker(cycle);
            // Taken before the clock moves: a cycle is stamped with its beginning and delivered 10
            // ms later.
            const platform::AudioTimeStamp captured{clock->now()};
            clock->advance(10ms);
            tap_input_callback(state, &list, captured);
        }
    };
    // The track is full after 100 cycles; the other 50 already drop chunks, so the storage being
    // reused exists before allocations are counted over the next 300.
    run(150);  // a second and a half: full, and dropping
    EXPECT_EQ(vantle::testing::allocations_during([&] { run(450); }), 0u);

    // The newest second is there as converted, each cycle at the time it was captured.
    auto t = tracks->game.lock();
    EXPECT_EQ(t->held_samples, 96000u);
    ASSERT_EQ(t->chunks.size(), 100u);
    for (std::size_t k = 0; k < 100; ++k) {
        // Of the 450 cycles, the last 100 are held: chunk 0 is cycle 350, which starts at 3500 ms,
        // and chunk 99 is cycle 449.
        const int c = 350 + static_cast<int>(k);
        SCOPED_TRACE(c);
        const AudioChunk& chunk = t->chunks[k];
        EXPECT_EQ(chunk.start_ms, c * 10);
        ASSERT_EQ(chunk.samples.size(), 960u);
        EXPECT_EQ(chunk.samples[0], tap_f32_to_i16(marker(c)));
        EXPECT_EQ(chunk.samples[1], 16384);
        EXPECT_EQ(chunk.samples[959], 16384);
    }
}

TEST(TapInput, EachCycleGoesAtTheTimeItWasCaptured) {
    // Cycles of 10 ms of 48 kHz mono, each stamped with its capture time (or not), and
    // delivered when the case says. Times are milliseconds since the stream start.
    struct Cycle {
        // Empty means that the tap gave no capture time for this cycle.
        std::optional<int> captured_ms;
        int delivered_ms;
    };
    struct Case {
        const char* what;
        std::vector<Cycle> cycles;
        std::vector<std::int64_t> chunk_ms;
        bool told;  // the log says the tap gives no capture times
    };
    // A stamp is believed only if it is not later than the delivery. In the burst, five cycles
    // arrive together at 60 ms and still get 10 to 50, while a stamp of 70 delivered at 20 is
    // impossible and gives 20. A stamp of -5 is raised to 0, so no chunk starts before the stream.
    const Case cases[] = {
        {"on time", {{0, 10}, {10, 20}, {20, 30}}, {0, 10, 20}, false},
        {"a late burst keeps each cycle's own place",
         {{0, 10}, {10, 60}, {20, 60}, {30, 60}, {40, 60}, {50, 60}},
         {0, 10, 20, 30, 40, 50},
         false},
        {"a tap that stopped leaves its gap", {{0, 10}, {10, 20}, {80, 90}, {90, 100}}, {0, 10, 80, 90}, false},
        {"without stamps: the delivery, and the log is told once",
         {{std::nullopt, 10}, {std::nullopt, 45}, {std::nullopt, 50}},
         {10, 45, 50},
         true},
        {"a stamp after the delivery cannot be; the delivery instead", {{70, 20}}, {20}, false},
        {"a stamp before the stream start is 0", {{-5, 5}, {5, 15}}, {0, 5}, false},
    };
    std::vector<std::int16_t> in(480, 1000);
    const std::vector<AudioBuffer> buffers{buffer_of(in, 1)};
    const platform::AudioBufferList list{buffers};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto clock = std::make_shared<platform::ManualClock>();
        auto tracks = std::make_shared<AudioTracks>(10, true);
        set_track_format(*tracks, tracks->desktop, 48000, 1);
        TapCallbackState state;
        state.start = clock->now() + 10ms;  // so that a stamp can lie before it
        clock->advance(10ms);
        state.clock = clock;
        state.tracks = tracks;
        state.target = &tracks->desktop;
        state.format = lpcm(kInt, 16, 1);
        state.times = ChunkTimes("the desktop tap");
        // The log keeps the lines of earlier cases, so each case compares the count before and
        // after its own cycles.
        const std::size_t told_before = log_lines_with("audio: the desktop tap gives no capture times").size();
        int now_ms = 0;
        for (const auto& cycle : c.cycles) {
            // Delivery times are absolute, so the clock moves by the difference. In the burst that
            // is 50 ms for the second cycle and 0 for those after it.
            clock->advance(std::chrono::milliseconds(cycle.delivered_ms - now_ms));
            now_ms = cycle.delivered_ms;
            platform::AudioTimeStamp stamp;
            if (cycle.captured_ms) stamp.host_time = state.start + std::chrono::milliseconds(*cycle.captured_ms);
            tap_input_callback(state, &list, stamp);
        }
        std::vector<std::int64_t> got;
        for (const auto& chunk : tracks->desktop.lock()->chunks) got.push_back(chunk.start_ms);
        EXPECT_EQ(got, c.chunk_ms);
        // The monitor still sees the deliveries.
        EXPECT_EQ(state.last_delivery.load(), static_cast<std::uint64_t>(now_ms));
        EXPECT_EQ(log_lines_with("audio: the desktop tap gives no capture times").size() - told_before,
                  c.told ? 1u : 0u);
        // A single impossible stamp is replaced for its own cycle but does not count as a tap
        // without capture times, so that case expects false and no log line.
        EXPECT_EQ(state.times.placed_by_delivery(), c.told);
    }
}

// ---------------------------------------------------------------------------------

class TapsOnSim : public ::testing::Test {
protected:
    // The members below are built from m, and C++ initializes them in the order of declaration, so
    // m has to come first.
    SimMachine m{true, false};
    std::shared_ptr<SimAudio> audio = m.world->audio();
    std::shared_ptr<AudioTracks> tracks = std::make_shared<AudioTracks>(10, true);
    platform::Clock::MonoTime start = m.platform->clock->now();
    std::uint32_t requests_before = 0;

    void SetUp() override {
        capture::connect_audio_source_changes();
        capture::reset_audio_reopen();
        requests_before = capture::audio_reopen().requests.load();
    }
    // The empty port replaces the installed one, so that tests after this fixture do not send
    // their source changes to the reopen state.
    void TearDown() override {
        capture::reset_audio_reopen();
        install_source_change_port({});
    }

    TapEnvironment env() const { return TapEnvironment{m.platform, start, tracks}; }

    void tone_for(std::uint32_t pid, std::uint32_t rate = 48000, std::uint16_t channels = 2,
                  std::string layout = "f32") {
        ToneSpec t;
        t.pid = pid;
        t.rate = rate;
        t.channels = channels;
        t.layout = std::move(layout);
        audio->add_process_tone(t);
    }
    // Returns 0 if no object belongs to the pid. It asks the same simulated calls as the code
    // under test, so a test must fetch its objects before it sets a fault on them.
    AudioObjectID object_of(std::int32_t pid) {
        std::vector<AudioObjectID> objs;
        EXPECT_EQ(audio->process_object_list(objs), platform::kAudioNoError);
        for (auto o : objs) {
            std::int32_t p = 0;
            if (audio->process_pid(o, p) == platform::kAudioNoError && p == pid) return o;
        }
        return 0;
    }
    // Counts from the value read in SetUp, so the result does not depend on the counter starting
    // at zero.
    std::uint32_t new_requests() const { return capture::audio_reopen().requests.load() - requests_before; }
    // Goes through the whole log and keeps the latest match. The result is a null Json when the
    // call was never made, which the thread test uses to wait for a call.
    json::Json last_call(const std::string& name) const {
        json::Json found;
        for (const auto& c : audio->call_log())
            if (c["call"] == name) found = c;
        return found;
    }
};

TEST_F(TapsOnSim, GameListFollowsTheGamesProcessTreeOnly) {
    // The second argument is the parent's pid, so the game 2000 is a child of the launcher 1500
    // and has two generations below it.
    m.procs->add(1500, 999, "launcher");
    m.procs->add(2000, 1500, "fakegame");
    m.procs->add(2100, 2000, "helper");     // started by the game
    m.procs->add(2200, 2100, "renderer");   // started by the game's child
    m.procs->add(2300, 1500, "anticheat");  // started by the launcher
    // Every process plays a tone and so has an audio object; whatever is absent from the game's
    // list is left out by the process tree and not for being silent.
    for (std::uint32_t pid : {1500u, 2000u, 2100u, 2200u, 2300u}) tone_for(pid);

    const auto lists = tap_process_lists(*audio, *m.procs, 1000, 2000);
    std::vector<AudioObjectID> game{object_of(2000), object_of(2100), object_of(2200)};
    // The lists are compared as vectors, so the expected objects are put in the ascending order
    // the function returns.
    std::sort(game.begin(), game.end());
    EXPECT_EQ(lists.game, game);
    std::vector<AudioObjectID> excluded = game;
    // The desktop tap leaves out the game's objects, which have their own track, and the object of
    // pid 1000, the recorder itself.
    excluded.push_back(object_of(1000));
    std::sort(excluded.begin(), excluded.end());
    EXPECT_EQ(lists.exclusion, excluded);

    // A game pid of 0 means no game; the recorder is still left out of the desktop sound.
    const auto no_game = tap_process_lists(*audio, *m.procs, 1000, 0);
    EXPECT_TRUE(no_game.game.empty());
    EXPECT_EQ(no_game.exclusion, std::vector<AudioObjectID>{object_of(1000)});

    // Without the objects' pids, the game's list holds its own process (which plays).
    const AudioObjectID own = object_of(2000);
    audio->set_fault("process_pid", platform::kAudioHardwareBadObjectError);
    EXPECT_EQ(tap_process_lists(*audio, *m.procs, 1000, 2000), (TapProcessLists{{own}, {own}}));
    audio->set_fault("process_pid", 0);
    // If the object list itself cannot be read, both lists come back empty and no error is
    // reported.
    audio->set_fault("process_object_list", platform::kAudioHardwareUnspecifiedError);
    EXPECT_EQ(tap_process_lists(*audio, *m.procs, 1000, 2000), TapProcessLists{});
}

TEST_F(TapsOnSim, AGameTapFeedsTheGameTrackOnTheRecordingClock) {
    m.procs->add(2000, 999, "fakegame");
    tone_for(2000, 44100, 1);
    {
        // An old chunk in another format is planted here. The tap brings 44100 Hz mono, so this
        // chunk must be gone when the track is read below, as samples of two formats cannot share
        // a track.
        auto t = tracks->game.lock();
        t->chunks.push_back(AudioChunk{{1, 2, 3}, 5, std::nullopt, 0});
        t->held_samples = 3;
        t->format = AudioFormat{48000, 2};
    }
    // Puts the tap's start 30 ms after the recording's, so that chunk times counted from the tap
    // would show up as 0 instead of 30.
    m.world->advance(30ms);  // the recording started a little earlier
    auto tap = make_process_tap(env(), TapRole::Game, {object_of(2000)});
    ASSERT_TRUE(tap.ok()) << tap.error();

    const auto desc = last_call("create_process_tap");
    EXPECT_EQ(desc["name"], "Vantle game");
    EXPECT_EQ(desc["global"], false);
    EXPECT_EQ(desc["private"], true);
    EXPECT_EQ(desc["mute_behavior"], 0);
    const auto agg = last_call("create_aggregate_device");
    EXPECT_EQ(agg["name"], "Vantle game");
    // rfind with position 0 tests only the beginning of the text; what follows the pid is left
    // open.
    EXPECT_EQ(agg["uid"].get<std::string>().rfind("app.vantle.tap.1000.", 0), 0u);
    EXPECT_EQ(agg["master"], SimAudio::kOutputUid);
    EXPECT_EQ(agg["subdevices"], json::Json::array({SimAudio::kOutputUid}));
    EXPECT_EQ(agg["private"], true);
    EXPECT_EQ(agg["stacked"], false);
    EXPECT_EQ(agg["tapautostart"], false);
    EXPECT_EQ(agg["taps"][0]["drift"], true);
    EXPECT_FALSE(log_lines_with("audio: Game tap on 1 process object(s) at 44100 Hz, 1 ch, flags 0x9, 32 bit").empty());

    // Three cycles of 10 ms, each with 441 frames at 44100 Hz.
    m.world->advance(30ms);
    {
        auto t = tracks->game.lock();
        // The old format's audio went; the limit is rate * channels * keep seconds.
        EXPECT_EQ(t->format, (AudioFormat{44100, 1}));
        // 44100 Hz * 1 channel * 10 s = 441000 samples.
        EXPECT_EQ(t->limit_samples, 44100u * 10);
        ASSERT_EQ(t->chunks.size(), 3u);
        EXPECT_EQ(t->chunks[0].samples.size(), 441u);
        // Each cycle at the time its first frame was captured.
        EXPECT_EQ(t->chunks[0].start_ms, 30);
        EXPECT_EQ(t->chunks[2].start_ms, 50);
        EXPECT_EQ(t->chunks[0].opened_in_ring, 0);
    }
    EXPECT_TRUE(tracks->desktop.lock()->chunks.empty());
    // Destroying the tap object must remove both the process tap and the aggregate device that was
    // built around it.
    tap->reset();
    EXPECT_EQ(audio->stats().taps, 0u);
    EXPECT_EQ(audio->stats().aggregate_devices, 0u);

    auto desktop = make_process_tap(env(), TapRole::Desktop, {object_of(1000)});
    ASSERT_TRUE(desktop.ok());
    // The list of processes changes its meaning with the role: a game tap records those in it,
    // while a desktop tap is global and records everything except them.
    EXPECT_EQ(last_call("create_process_tap")["global"], true);
    EXPECT_FALSE(log_lines_with("audio: Desktop tap on 1 process object(s) left out at 48000 Hz, 2 ch").empty());
}

TEST_F(TapsOnSim, EveryFailingStepNamesItsOperationAndLeavesNothingBehind) {
    struct Case {
        const char* fault;
        std::string expected;
    };
    // Later steps have more to undo. When "device_start" fails, the tap, the aggregate device and
    // its procedure already exist, and the counts below must still be zero. The number in the
    // texts is the four characters '!obj' read as one integer.
    const std::vector<Case> cases{
        {"new_tap_description", "CATapDescription init"},
        {"create_process_tap", "AudioHardwareCreateProcessTap failed: '!obj' (560947818)"},
        {"tap_uid", "read string failed: '!obj' (560947818)"},
        {"default_output_device", "read property failed: '!obj' (560947818)"},
        {"no_default_output", "no default output device"},
        {"device_uid", "read string failed: '!obj' (560947818)"},
        {"create_aggregate_device", "AudioHardwareCreateAggregateDevice failed: '!obj' (560947818)"},
        {"tap_format", "read the tap's format failed: '!obj' (560947818)"},
        {"create_io_proc", "AudioDeviceCreateIOProcID failed: '!obj' (560947818)"},
        {"device_start", "AudioDeviceStart failed: '!obj' (560947818)"},
    };
    for (const auto& c : cases) {
        audio->set_fault(c.fault, platform::kAudioHardwareBadObjectError);
        auto tap = make_process_tap(env(), TapRole::Desktop, {});
        // The fault is lifted before the assertions, so that the next case fails at its own step.
        audio->set_fault(c.fault, 0);
        ASSERT_FALSE(tap.ok()) << c.fault;
        EXPECT_EQ(tap.error(), c.expected);
        EXPECT_EQ(audio->stats().taps, 0u) << c.fault;
        EXPECT_EQ(audio->stats().aggregate_devices, 0u) << c.fault;
    }
    m.procs->add(2000, 999, "fakegame");
    // Here every system call succeeds and the tap reports a compressed format, so it is the check
    // of the format that has to refuse. 1633772320 is "aac " as a number.
    tone_for(2000, 48000, 2, "aac");
    auto tap = make_process_tap(env(), TapRole::Game, {object_of(2000)});
    ASSERT_FALSE(tap.ok());
    EXPECT_EQ(tap.error(),
              "the tap's format is not one Vantle reads: Asbd { sample_rate: 48000.0, format_id: 1633772320, "
              "format_flags: 0, bytes_per_packet: 0, frames_per_packet: 1024, bytes_per_frame: 0, "
              "channels_per_frame: 2, bits_per_channel: 0, reserved: 0 }");
}

TEST_F(TapsOnSim, TheMonitorFollowsTheGameAndAsksOnceForAReopenWhenTapsStall) {
    m.procs->add(2000, 999, "fakegame");  // no sound yet
    // The request names game, desktop and the game's pid. The game has no audio object yet, so
    // only a desktop tap can be made at the start.
    TapSet taps(env(), TapRequest{true, true, 2000});
    auto started = taps.start();
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_TRUE(started->game);  // covered as wanted, even before the game plays
    EXPECT_TRUE(started->desktop);
    EXPECT_EQ(taps.game_tap(), nullptr);
    ASSERT_NE(taps.desktop_tap(), nullptr);
    taps.begin_monitoring(m.platform->clock->now());

    m.world->advance(1s);
    EXPECT_TRUE(taps.monitor_step(m.platform->clock->now()));
    EXPECT_FALSE(log_lines_with("audio: tap delivers 1 buffer(s), the last 2 channel(s) wide").empty());

    // The game and a new child begin to play between two steps; the next step has to find both,
    // create the game tap and update the desktop tap.
    tone_for(2000, 48000, 2);
    m.procs->add(2100, 2000, "fakegame-helper");
    tone_for(2100);
    m.world->advance(1s);
    EXPECT_TRUE(taps.monitor_step(m.platform->clock->now()));
    EXPECT_FALSE(log_lines_with("audio: the game now has 2 process object(s) for Core Audio (was 0)").empty());
    ASSERT_NE(taps.game_tap(), nullptr);
    // The desktop tap now leaves the game out.
    const auto update = last_call("set_tap_description");
    // The game's two objects and the recorder's own one.
    EXPECT_EQ(update["processes"].size(), 3u);
    m.world->advance(1s);
    EXPECT_TRUE(taps.monitor_step(m.platform->clock->now()));
    EXPECT_FALSE(tracks->game.lock()->chunks.empty());
    EXPECT_EQ(new_requests(), 0u);

    // Both taps stall: one request for the two taps, and the monitor ends.
    audio->stall_taps(std::nullopt, true);
    // Four seconds without a delivery are still accepted, and at 5.01 s the step returns false, so
    // the stall limit lies between the two.
    for (int i = 0; i < 4; ++i) {
        m.world->advance(1s);
        EXPECT_TRUE(taps.monitor_step(m.platform->clock->now()));
    }
    m.world->advance(1s + 10ms);
    EXPECT_FALSE(taps.monitor_step(m.platform->clock->now()));
    EXPECT_EQ(new_requests(), 1u);
    // One request carries both sources as combined bits, so the reopen covers the game and the
    // desktop together.
    EXPECT_EQ(capture::audio_reopen().sources.load(), SOURCE_DESKTOP | SOURCE_GAME);
    EXPECT_FALSE(log_lines_with("audio: a Core Audio tap stopped delivering; asking for a reopen").empty());
}

TEST_F(TapsOnSim, AFailedUpdateAsksForAReopenAndOnlyAGoneGameDropsItsTap) {
    m.procs->add(2000, 999, "fakegame");
    tone_for(2000);
    TapSet taps(env(), TapRequest{true, true, 2000});
    ASSERT_TRUE(taps.start().ok());
    ASSERT_NE(taps.game_tap(), nullptr);
    taps.begin_monitoring(m.platform->clock->now());

    // The new child process changes the list of objects, which forces an update of the running
    // taps, and that update now fails.
    audio->set_fault("set_tap_description", platform::kAudioHardwareIllegalOperationError);
    m.procs->add(2100, 2000, "helper");
    tone_for(2100);
    m.world->advance(1s);
    // Unlike a stall, a failed update does not end the monitor: it asks for a reopen and keeps
    // returning true.
    EXPECT_TRUE(taps.monitor_step(m.platform->clock->now()));
    EXPECT_FALSE(log_lines_with("audio: update the tap failed: 'nope' (1852797029)").empty());
    EXPECT_EQ(new_requests(), 1u);

    // The game stops playing (it closed its streams) and runs on: its tap stays, ready
    // for its next sound.
    audio->set_fault("set_tap_description", 0);
    // The game's objects vanish while its processes stay in the table. An empty object list alone
    // must therefore not drop the tap.
    audio->clear_process_tones();
    m.world->advance(1s);
    EXPECT_TRUE(taps.monitor_step(m.platform->clock->now()));
    EXPECT_NE(taps.game_tap(), nullptr);
    EXPECT_EQ(audio->stats().taps, 2u);

    // Now the processes themselves are gone, which is the sign that the game has ended. Its tap
    // goes and the desktop tap remains.
    m.procs->remove(2000);
    m.procs->remove(2100);
    m.world->advance(1s);
    EXPECT_TRUE(taps.monitor_step(m.platform->clock->now()));
    EXPECT_EQ(taps.game_tap(), nullptr);
    EXPECT_EQ(audio->stats().taps, 1u);
}

TEST_F(TapsOnSim, FailedPerProcessTapsFallBackToOneTapOfEverythingWhenDesktopSoundIsWanted) {
    m.procs->add(2000, 999, "fakegame");
    tone_for(2000, 48000, 2, "aac");  // a game tap cannot read this
    {
        // The inner block destroys this set before the next one starts, so the count of taps at
        // the end belongs to the second set alone.
        TapSet taps(env(), TapRequest{true, true, 2000});
        auto started = taps.start();
        ASSERT_TRUE(started.ok());
        // The single tap records the whole machine, game included, so both kinds of sound count as
        // covered although no game tap exists.
        EXPECT_TRUE(started->game && started->desktop);
        EXPECT_FALSE(taps.per_process());
        EXPECT_EQ(taps.game_tap(), nullptr);
        EXPECT_EQ(audio->taps().size(), 1u);
        // Only the recorder is left out now. The game must stay in, since no other tap would pick
        // it up.
        EXPECT_EQ(audio->taps()[0].processes, std::vector<AudioObjectID>{object_of(1000)});
        EXPECT_FALSE(
            log_lines_with("audio: per-process taps failed, one tap of everything instead: the tap's format").empty());
    }
    // Without desktop sound the whole machine is not recorded.
    TapSet game_only(env(), TapRequest{true, false, 2000});
    auto started = game_only.start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().rfind("the tap's format is not one Vantle reads", 0), 0u);
    // The fallback would record sound that was not asked for, so the start fails with the game
    // tap's own error and keeps no tap.
    EXPECT_EQ(audio->stats().taps, 0u);
}

TEST_F(TapsOnSim, TheTapThreadAnswersWithinItsWaitOrNotAtAll) {
    audio->set_taps_supported(false);
    auto missing = start_tap_thread(env(), TapRequest{false, true, 0}, 8000ms);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "process taps need a newer version of the system");
    audio->set_taps_supported(true);

    // Holds the tap thread inside this call, so that no answer can reach the caller.
    audio->set_hang("create_process_tap", true);
    // Filled by the waiter thread and read only after its join, so it needs no lock.
    std::optional<Result<StartedTaps>> silent;
    std::thread waiter([&] { silent.emplace(start_tap_thread(env(), TapRequest{false, true, 0}, 8000ms)); });
    // The wait runs on the machine's clock.
    ASSERT_TRUE(eventually([&] { return !last_call("create_process_tap").is_null(); }));
    // The clock moves only once the thread is known to be inside the hanging call. These 8 s are
    // the whole wait given above, so the caller gives up without any real delay.
    m.world->advance(8s);
    waiter.join();
    ASSERT_FALSE(silent->ok());
    EXPECT_EQ(silent->error(), "Core Audio did not answer");
    // Let go, the thread finishes on its own and takes its tap with it.
    audio->set_hang("create_process_tap", false);
    // The caller has left by now, so nobody else can release what the thread creates late; the
    // thread has to destroy it itself.
    EXPECT_TRUE(eventually([&] { return !last_call("destroy_process_tap").is_null(); }));
    EXPECT_EQ(audio->stats().taps, 0u);
    EXPECT_EQ(audio->stats().aggregate_devices, 0u);

    auto running = start_tap_thread(env(), TapRequest{false, true, 0}, 8000ms);
    ASSERT_TRUE(running.ok()) << running.error();
    EXPECT_TRUE(running->coverage.desktop);
    EXPECT_EQ(audio->stats().running_io_procs, 1u);
    // The thread runs on until its link is stopped, so the join has to come second or it would
    // wait forever. The tap is destroyed before the thread ends, which the count after the join
    // relies on.
    running->link->stop();
    running->thread.join();
    EXPECT_EQ(audio->stats().taps, 0u);
}

}  // namespace
}  // namespace vantle::audio
