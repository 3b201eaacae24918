// The audio page's microphone commands through the running daemon over the simulated
// machine: the microphone test, the level meter and the input device list.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "e2e/harness.h"
#include "util/text.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// Each byte goes through uint8_t first, because a signed char of 0x80 or more would spread its
// sign into the higher bits. Bytes 80 BB 00 00 give 0xBB80, which is 48000. The caller makes sure
// that four bytes exist at `at`.
std::uint32_t le32(const std::string& b, std::size_t at) {
    return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}
// The result is unsigned; decode_wav() casts it to int16_t for samples, so bytes FF FF become
// 65535 and then -1.
std::uint16_t le16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(std::uint8_t(b[at]) | std::uint8_t(b[at + 1]) << 8);
}

// A machine with a 48 kHz stereo microphone first (the default input), a silent one, a
// 32-bit integer one and an output-only device.
struct MicMachine {
    // Declared before the daemon and so destroyed after it: the folder outlives the process object
    // that uses it.
    TempDir root;
    std::unique_ptr<Daemon> daemon;
    int id = 1;

    // Keys in `extra` are merged at the top level, so a "microphones" key there would replace the
    // whole list.
    explicit MicMachine(Json extra = Json::object()) {
        Json scenario{{"microphones", Json::array({
                                          Json{{"name", "Sim Mic"}, {"rate", 48000}, {"channels", 2}},
                                          Json{{"name", "Quiet Mic"}, {"rate", 48000}, {"channels", 2}, {"level", 0}},
                                          Json{{"name", "Wide Mic"}, {"format", "i32"}},
                                          Json{{"name", "Out Only"}, {"input", false}},
                                      })}};
        scenario.update(extra);
        // The world must be on disk before the daemon starts, since its environment names this
        // file.
        write_file(root.path() / "scenario.json", json::dump(scenario));
        Daemon::Options opts;
        opts.root = root.path();
        opts.env["VANTLE_SIM_WORLD"] = (root.path() / "scenario.json").string();
        daemon = std::make_unique<Daemon>(opts);
        // A constructor cannot use ASSERT, so a daemon that fails to get ready is recorded as a
        // failure and the test goes on.
        EXPECT_TRUE(daemon->wait_event("daemon-ready"));
    }

    Json request(const std::string& cmd, Json args = Json::object()) {
        return daemon->request(id++, cmd, std::move(args), 60s);
    }
    // A failed ASSERT ends only this helper, not the test that called it.
    void use_settings(Json settings) {
        const Json r = request("save_settings", {{"settings", std::move(settings)}});
        ASSERT_EQ(r["ok"], true) << json::dump(r);
    }
    // Talks to the simulated machine through its own socket, so a test can change or inspect the
    // hardware without a daemon command.
    Json sim(const Json& request) { return sim_control(root.path() / "sim.sock", request); }
};

// The decoded WAV of a test's reply: its rate, channel count and samples.
struct Wav {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::vector<std::int16_t> samples;
};
// Reads a plain WAV with a fixed 44-byte header. Undecodable or too short input gives an empty Wav
// with rate 0, which the callers' checks on the sample count then reject.
Wav decode_wav(const Json& data) {
    const auto bytes = text::base64_decode(data["wav_base64"].get<std::string>());
    Wav w;
    if (!bytes || bytes->size() < 44) return w;
    EXPECT_EQ(bytes->substr(0, 4), "RIFF");
    // The RIFF size leaves out its own first 8 bytes and the data size leaves out the whole
    // header. For 480000 samples the data is 960000 bytes, the file 960044 and this field 960036.
    EXPECT_EQ(le32(*bytes, 4), bytes->size() - 8);
    EXPECT_EQ(bytes->substr(8, 8), "WAVEfmt ");
    // Format 1 is integer PCM, and offset 34 holds the bits per sample. The loop below relies on
    // both when it reads two bytes at a time.
    EXPECT_EQ(le16(*bytes, 20), 1u);
    EXPECT_EQ(le16(*bytes, 34), 16u);
    EXPECT_EQ(bytes->substr(36, 4), "data");
    EXPECT_EQ(le32(*bytes, 40), bytes->size() - 44);
    w.channels = le16(*bytes, 22);
    w.rate = le32(*bytes, 24);
    for (std::size_t at = 44; at + 1 < bytes->size(); at += 2) w.samples.push_back(static_cast<std::int16_t>(le16(*bytes, at)));
    return w;
}

TEST(MicTestE2E, RecordsFiveSecondsAndRefusesASecondTestMeanwhile) {
    MicMachine m;
    // Two tests at once: whichever came second is refused at once, the other records.
    const int first = m.id++, second = m.id++;
    // Sent without waiting for a reply, because request() would block until the first test was
    // over and the two would not overlap.
    m.daemon->send_json(Json{{"id", first}, {"cmd", "mic_test_record"}});
    m.daemon->send_json(Json{{"id", second}, {"cmd", "mic_test_record"}});
    const auto a = m.daemon->wait_reply(first, 60s), b = m.daemon->wait_reply(second, 60s);
    ASSERT_TRUE(a && b);
    // The order of arrival is not assumed. If both succeeded, the refusal check fails; if neither
    // did, the check on `done` fails.
    const Json& done = (*a)["ok"] == true ? *a : *b;
    const Json& refused = (*a)["ok"] == true ? *b : *a;
    // The id is copied from the reply itself, so the comparison settles the other fields and
    // allows no extra ones.
    EXPECT_EQ(refused, Json({{"error", "A microphone test is already running."}, {"id", refused["id"]}, {"ok", false}}));
    ASSERT_EQ(done["ok"], true) << json::dump(done);
    EXPECT_EQ(done["data"].size(), 2u);
    // A peak of a quarter of full scale is 20 * log10(0.25), about -12.04 dB.
    EXPECT_NEAR(done["data"]["peak_db"].get<double>(), -12.04, 0.05);
    const Wav wav = decode_wav(done["data"]);
    EXPECT_EQ(wav.rate, 48000u);
    EXPECT_EQ(wav.channels, 2u);
    // Five seconds at 48000 frames a second with two channels make 480000 samples.
    EXPECT_EQ(wav.samples.size(), 480000u);

    // A test after the first ended runs again.
    EXPECT_EQ(m.request("mic_test_record")["ok"], true);
}

TEST(MicTestE2E, SuppressionKeepsBothChannelsEqualAndASilentMicrophoneGivesZeros) {
    MicMachine m;
    m.use_settings({{"microphone_noise_suppression", true}});
    Json r = m.request("mic_test_record");
    ASSERT_EQ(r["ok"], true) << json::dump(r);
    Wav wav = decode_wav(r["data"]);
    ASSERT_EQ(wav.samples.size(), 480000u);
    std::size_t unequal = 0;
    // Samples are interleaved left, right, so each step compares the two channels of one frame.
    for (std::size_t i = 0; i + 1 < wav.samples.size(); i += 2) unequal += wav.samples[i] != wav.samples[i + 1];
    EXPECT_EQ(unequal, 0u);

    m.use_settings({{"microphone_noise_suppression", false}, {"microphone_device", "Quiet Mic"}});
    r = m.request("mic_test_record");
    ASSERT_EQ(r["ok"], true) << json::dump(r);
    // Silence is reported as a finite floor, where the logarithm of zero would be minus infinity.
    EXPECT_EQ(r["data"]["peak_db"], -120.0);
    wav = decode_wav(r["data"]);
    EXPECT_EQ(wav.samples.size(), 480000u);
    // The size check above matters here, since an empty recording would also satisfy this one.
    EXPECT_EQ(std::count(wav.samples.begin(), wav.samples.end(), 0), static_cast<std::ptrdiff_t>(wav.samples.size()));
}

TEST(MicTestE2E, EachBadMicrophoneHasItsText) {
    MicMachine m;
    struct Case {
        const char* device;
        const char* error;
    };
    // A device that exists but has no input gets the same text as an unknown name, while an
    // unreadable format is named in the answer.
    for (const Case& c : {Case{"Nobody", "That microphone is not connected."},
                          Case{"Out Only", "That microphone is not connected."},
                          Case{"Wide Mic", "This microphone uses a format Vantle cannot read (i32)."}}) {
        m.use_settings({{"microphone_device", c.device}});
        EXPECT_EQ(m.request("mic_test_record")["error"], c.error) << c.device;
    }
    // A microphone that never delivers: the answer comes at the deadline.
    ASSERT_EQ(m.sim({{"op", "audio.mic_stall"}, {"name", "Sim Mic"}, {"on", true}}), Json({{"ok", true}}));
    m.use_settings({{"microphone_device", "Sim Mic"}});
    EXPECT_EQ(m.request("mic_test_record")["error"], "The microphone delivered no sound at all.");
}

TEST(MicMeterE2E, LevelsUntilStoppedAndASecondStartEndsTheFirst) {
    MicMachine m;
    // Stopping with no meter running succeeds too, and the count at the end shows it sends no stop
    // event.
    EXPECT_EQ(m.request("stop_mic_meter")["data"], Json({{"stopped", true}}));

    EXPECT_EQ(m.request("start_mic_meter")["data"], Json({{"started", true}}));
    for (int i = 0; i < 10; ++i) {
        const auto level = m.daemon->wait_event("mic-level");
        ASSERT_TRUE(level);
        // The level is linear, not in decibels; the bound leaves a little room above the tone's
        // peak of 0.25.
        EXPECT_LE((*level)["payload"].get<double>(), 0.2501);
    }
    // The second start succeeds while the first meter still runs, and the stop event that follows
    // belongs to the first.
    EXPECT_EQ(m.request("start_mic_meter", {{"device", "Sim Mic"}})["data"], Json({{"started", true}}));
    const auto first_stopped = m.daemon->wait_event("mic-meter-stopped");
    ASSERT_TRUE(first_stopped);
    EXPECT_TRUE((*first_stopped)["payload"].is_null());
    EXPECT_EQ(m.request("stop_mic_meter")["data"], Json({{"stopped", true}}));
    ASSERT_TRUE(m.daemon->wait_event("mic-meter-stopped"));

    // The levels came about thirty times a second, near the tone's peak of a quarter.
    std::size_t levels = 0, near_quarter = 0;
    for (const auto& line : m.daemon->stdout_lines()) {
        // Parsing without exceptions turns a line that is not JSON into a discarded value, which
        // the object check then skips.
        const Json j = Json::parse(line, nullptr, false);
        if (!j.is_object() || j.value("event", "") != "mic-level") continue;
        ++levels;
        near_quarter += std::abs(j["payload"].get<double>() - 0.25) < 0.01;
    }
    // Only half must be near the peak, which leaves room for lower readings. The loop above has
    // already seen ten levels, so this does not compare zero with zero.
    EXPECT_GE(near_quarter, levels / 2);

    // An unknown device: an error event and no stop. A meter started afterwards is the
    // only one whose stop follows.
    EXPECT_EQ(m.request("start_mic_meter", {{"device", "Nobody"}})["data"], Json({{"started", true}}));
    // The start was still answered with `started`, so an unknown device is reported only by this
    // later event.
    const auto error = m.daemon->wait_event("mic-meter-error");
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)["payload"], "Microphone device not found.");
    EXPECT_EQ(m.request("start_mic_meter", {{"device", ""}})["data"], Json({{"started", true}}));
    ASSERT_TRUE(m.daemon->wait_event("mic-level"));
    EXPECT_EQ(m.request("stop_mic_meter")["data"], Json({{"stopped", true}}));
    ASSERT_TRUE(m.daemon->wait_event("mic-meter-stopped"));
    EXPECT_EQ(m.request("quit")["ok"], true);
    // The output is counted after the exit, so that a late stop event cannot be missed.
    ASSERT_EQ(m.daemon->wait_exit(), 0);
    std::size_t stops = 0;
    for (const auto& line : m.daemon->stdout_lines())
        stops += line.find(R"("event":"mic-meter-stopped")") != std::string::npos;
    // One stop comes from the restart, one from the stop after it and one from the last meter. The
    // idle stop and the unknown device add none.
    EXPECT_EQ(stops, 3u);
}

TEST(InputDevicesE2E, ListsTheMicrophonesAndNothingWithoutAccess) {
    {
        MicMachine m;
        // The list keeps the machine's order and uses the name as the id. It leaves out the
        // output-only device but includes the one whose format cannot be recorded.
        EXPECT_EQ(m.request("list_input_devices")["data"],
                  Json::parse(R"([{"id":"Sim Mic","name":"Sim Mic"},{"id":"Quiet Mic","name":"Quiet Mic"},
                                  {"id":"Wide Mic","name":"Wide Mic"}])"));
    }
    MicMachine m(Json{{"permissions", {{"microphone", false}}}});
    EXPECT_EQ(m.request("list_input_devices")["data"], Json::array());
    const Json stats = m.sim({{"op", "audio.stats"}});
    ASSERT_TRUE(stats.contains("calls")) << json::dump(stats);
    // Listing without permission must come back empty and must not ask the system for access.
    for (const auto& call : stats["calls"]) EXPECT_NE(call["call"], "request_access");
}

}  // namespace
}  // namespace vantle::testing
