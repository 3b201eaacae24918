// The microphone level meter: the peak callback, and the meter thread's events as the
// commands start, replace and stop it, on the simulated machine.
#include "audio/mic_meter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "capture/sim_fixture.h"
#include "platform/sim/audio.h"

namespace vantle::audio {
namespace {

using namespace std::chrono_literals;
using json::Json;
using platform::SampleFormat;
using platform::sim::MicSpec;
using vantle::testing::SimMachine;

// An int16 magnitude is multiplied by 131072, which is 2^32 / 32768: 8192 becomes 1073741824, a
// quarter. Full scale would be 2^32 itself, one more than the type holds, so it is stored as
// 4294967295.
TEST(MicPeakCallback, KeepsTheLargestMagnitudeAsAFractionOfTwoToThe32) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        SampleFormat format;
        std::vector<std::uint8_t> bytes;
        std::uint32_t peak;
    };
    // Copies the raw bytes of any sample type, so that one table can hold blocks of different
    // formats.
    auto bytes_of = [](const auto& values) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(values.data());
        return std::vector<std::uint8_t>(p, p + values.size() * sizeof(values[0]));
    };
    const std::vector<Case> cases = {
        {"i16 full-scale negative", SampleFormat::I16, bytes_of(std::vector<std::int16_t>{3, -32768, 5}), 4294967295u},
        {"i16 quarter", SampleFormat::I16, bytes_of(std::vector<std::int16_t>{8192, -100}), 1073741824u},
        {"u16 bottom is full scale", SampleFormat::U16, bytes_of(std::vector<std::uint16_t>{0x8000, 0x0000}),
         4294967295u},
        {"u16 middle is silence", SampleFormat::U16, bytes_of(std::vector<std::uint16_t>{0x8000, 0x8000}), 0u},
        {"u16 quarter", SampleFormat::U16, bytes_of(std::vector<std::uint16_t>{0x8000 + 8192}), 1073741824u},
        {"f32 NaN never wins", SampleFormat::F32, bytes_of(std::vector<float>{nan, -0.5f, nan}), 2147483648u},
        {"f32 only NaN", SampleFormat::F32, bytes_of(std::vector<float>{nan}), 0u},
        {"f32 above full scale", SampleFormat::F32, bytes_of(std::vector<float>{-3.0f}), 4294967295u},
        {"i32 is not read", SampleFormat::I32, bytes_of(std::vector<std::int32_t>{1 << 30}), 0u},
    };
    for (const Case& c : cases) {
        // A fresh peak for each case, because the callback only ever raises the stored value and a
        // loud case would hide the next one.
        std::atomic<std::uint32_t> peak{0};
        // The callback is given a number of samples, not of bytes, so the byte count is divided by
        // the sample size.
        const std::size_t size = c.format == SampleFormat::I16 || c.format == SampleFormat::U16 ? 2 : 4;
        mic_peak_callback({c.format, c.bytes.data(), c.bytes.size() / size, {}}, peak);
        EXPECT_EQ(peak.load(), c.peak) << c.what;
    }
    // The level the meter reports for full scale is 1.0.
    EXPECT_EQ(static_cast<float>(4294967295u) / 4294967296.0f, 1.0f);

    // A maximum: a quieter block leaves the stored peak alone.
    std::atomic<std::uint32_t> peak{0};
    // 16384 is half of full scale and gives 2147483648. The 10 that follows is worth only 1310720
    // and must not replace it.
    const std::vector<std::int16_t> loud{16384}, quiet{10};
    mic_peak_callback({SampleFormat::I16, loud.data(), 1, {}}, peak);
    mic_peak_callback({SampleFormat::I16, quiet.data(), 1, {}}, peak);
    EXPECT_EQ(peak.load(), 2147483648u);
}

// Keeps every event and lets the test wait for one.
class Events final : public EventSink {
public:
    // Runs on the meter's thread while the test reads, so the list is changed under the lock. The
    // lock is let go before the waiters are woken, so they can take it at once.
    Status emit(std::string_view name, const Json& payload) override {
        {
            std::lock_guard lk(mu_);
            events_.emplace_back(std::string(name), payload);
        }
        cv_.notify_all();
        return Ok();
    }
    void overlay_show() override {}
    void overlay_destroy() override {}
    void mark_overlay_shown() override {}
    bool clone_handle() override { return true; }

    // Waits until `count` events of that name came; false after a generous while.
    bool wait_for(const std::string& name, std::size_t count = 1) {
        // The condition is checked before any waiting and counts all events since the start, so
        // one that came early isn't missed. To wait for a further event, a caller has to ask for a
        // higher count.
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, 30s, [&] { return count_locked(name) >= count; });
    }
    std::size_t count(const std::string& name) const {
        std::lock_guard lk(mu_);
        return count_locked(name);
    }
    std::vector<std::pair<std::string, Json>> all() const {
        // Returns a copy made under the lock, so the test can walk through it while a meter is
        // still sending.
        std::lock_guard lk(mu_);
        return events_;
    }

private:
    // The caller must already hold mu_. Taking it again here would be wrong, because a std::mutex
    // can't be locked twice by one thread.
    std::size_t count_locked(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& e : events_) n += e.first == name;
        return n;
    }
    mutable std::mutex mu_;
    std::condition_variable cv_;
    // Kept in order of arrival, so the last entry is the newest event.
    std::vector<std::pair<std::string, Json>> events_;
};

MicSpec meter_mic(std::string name) {
    MicSpec s;
    s.name = std::move(name);
    s.rate = 48000;
    s.channels = 1;
    return s;
}

TEST(MicMeter, ReportsLevelsUntilStoppedAndASecondStartEndsTheFirst) {
    // Nothing in this test advances the machine, so the levels have to come by themselves while
    // the test waits.
    SimMachine m{false, false};
    m.world->audio()->add_microphone(meter_mic("Sim Mic"));
    auto events = std::make_shared<Events>();

    ASSERT_TRUE(handle_start_mic_meter(m.platform, std::nullopt, events).ok());
    ASSERT_TRUE(events->wait_for("mic-level", 10));
    // The second meter, on the device by name, replaces the first.
    ASSERT_TRUE(handle_start_mic_meter(m.platform, std::string("Sim Mic"), events).ok());
    ASSERT_TRUE(events->wait_for("mic-meter-stopped"));
    // Counted after the first meter has reported its stop, so the ten further levels must come
    // from the second one.
    const std::size_t levels = events->count("mic-level");
    ASSERT_TRUE(events->wait_for("mic-level", levels + 10));
    handle_stop_mic_meter();
    // The count runs over both meters: one stop for the meter that was replaced and one for this
    // command.
    ASSERT_TRUE(events->wait_for("mic-meter-stopped", 2));

    std::size_t near_quarter = 0;
    for (const auto& [name, payload] : events->all()) {
        if (name == "mic-meter-stopped") {
            EXPECT_TRUE(payload.is_null());
        }
        if (name != "mic-level") continue;
        ASSERT_TRUE(payload.is_number_float());
        // The small allowance above a quarter is for rounding. A larger value would mean wrong
        // scaling.
        EXPECT_LE(payload.get<double>(), 0.2501);
        near_quarter += std::abs(payload.get<double>() - 0.25) < 0.01;
    }
    // The tone peaks at a quarter of full scale; a period may now and then hold no block.
    EXPECT_GE(near_quarter, 10u);
    EXPECT_EQ(events->count("mic-meter-error"), 0u);
    // Both the replaced and the stopped meter have closed their streams.
    EXPECT_EQ(m.world->audio()->stats().input_streams, 0u);
}

TEST(MicMeter, StartUpFailuresAreErrorEventsWithoutAStop) {
    SimMachine m{false, false};
    auto audio = m.world->audio();
    audio->add_microphone(meter_mic("Sim Mic"));
    MicSpec wide = meter_mic("Wide Mic");
    wide.format = SampleFormat::I32;
    audio->add_microphone(wide);
    MicSpec output_only = meter_mic("Out Only");
    output_only.input = false;
    audio->add_microphone(output_only);

    struct Case {
        std::optional<std::string> device;
        const char* fault;
        std::string text;
    };
    const std::string status = "failed with status 2003329396";
    // The cases follow the steps of a start, from finding the device to playing the stream. An
    // output-only device is reported just like an unknown name.
    const std::vector<Case> cases = {
        {std::string("Nobody"), nullptr, "Microphone device not found."},
        {std::string("Out Only"), nullptr, "Microphone device not found."},
        {std::nullopt, "default_input_device", "Microphone device not found."},
        {std::string("Wide Mic"), nullptr, "Unsupported sample format: i32"},
        {std::nullopt, "default_input_config", "Audio format error: default_input_config " + status},
        {std::nullopt, "build_input_stream", "Failed to open mic stream: build_input_stream " + status},
        {std::nullopt, "play", "Failed to start mic stream: play " + status},
    };
    auto events = std::make_shared<Events>();
    std::size_t n = 0;
    for (const Case& c : cases) {
        if (c.fault) audio->set_fault(c.fault, platform::kAudioHardwareUnspecifiedError);
        // The command succeeds even when the meter can't start, since the failure arrives later as
        // an event.
        ASSERT_TRUE(handle_start_mic_meter(m.platform, c.device, events).ok());
        ASSERT_TRUE(events->wait_for("mic-meter-error", ++n));
        // Cleared only after the event has come. The meter starts on its own thread, and clearing
        // the fault earlier could let that start succeed.
        if (c.fault) audio->set_fault(c.fault, 0);
        EXPECT_EQ(events->all().back().second, Json(c.text));
    }
    audio->set_permission(platform::kAuthorizationDenied);
    ASSERT_TRUE(handle_start_mic_meter(m.platform, std::nullopt, events).ok());
    ASSERT_TRUE(events->wait_for("mic-meter-error", ++n));
    EXPECT_EQ(events->all().back().second,
              Json("The system is blocking the microphone for Vantle. Allow it in the system settings > Privacy & "
                   "Security > Microphone."));

    // Stopping when no meter runs says nothing.
    handle_stop_mic_meter();
    handle_stop_mic_meter();
    // Checked over the whole test: a meter that failed to start sends its error and no stop, and
    // the stop commands without a running meter add none either.
    EXPECT_EQ(events->count("mic-meter-stopped"), 0u);
    EXPECT_EQ(events->count("mic-level"), 0u);
}

TEST(MicMeter, EndsOnItsOwnAfterSixtySeconds) {
    SimMachine m{true, false};
    m.world->audio()->add_microphone(meter_mic("Sim Mic"));
    auto events = std::make_shared<Events>();
    ASSERT_TRUE(handle_start_mic_meter(m.platform, std::nullopt, events).ok());
    while (m.world->audio()->stats().input_streams == 0) std::this_thread::sleep_for(1ms);
    // Each step moves the machine by one second, and the short real pause gives the meter's thread
    // time to notice. The 61 steps go one second past the limit of sixty, and the loop ends early
    // once the stop has come.
    for (int i = 0; i < 61 && events->count("mic-meter-stopped") == 0; ++i) {
        m.world->advance(1s);
        std::this_thread::sleep_for(10ms);
    }
    // No stop command is sent in this test, so the event can only come from the time limit. The
    // wait covers a meter that reacts after the last step.
    ASSERT_TRUE(events->wait_for("mic-meter-stopped"));
    EXPECT_GE(events->count("mic-level"), 1u);
}

}  // namespace
}  // namespace vantle::audio
