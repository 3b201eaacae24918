/*
 * Measures the peak level of an input device on a detached thread and emits it through an event
 * sink until a stop or the time limit. Starting a meter puts a StopSender into a process-wide slot
 * and gives the thread the channel behind it; emptying or refilling the slot destroys that sender,
 * which raises the stop flag. The device callback raises a shared atomic peak, and the thread
 * swaps it for zero once per period. Both commands take the slot's mutex before they touch the
 * slot.
 */
#include "audio/mic_meter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "audio/mic_input.h"
#include "audio/mic_opener.h"
#include "util/fd_io.h"
#include "util/threads.h"

namespace vantle::audio {

namespace {

using json::Json;

// The stop channel between the command thread (the sender, kept in the slot) and one
// meter thread. Dropping the sender without a message stops the meter as well.
struct StopChannel {
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by `mu`. It goes from false to true and is never cleared, so a stop raised before
    // the thread first waits is still seen.
    bool stop = false;

    void signal() {
        {
            std::lock_guard lk(mu);
            stop = true;
        }
        cv.notify_all();
    }

    // True when a stop came within `wait` on `clock`. The time-out is kept on the
    // injected clock; the variable is polled in short steps so a manual clock ends it too.
    bool wait_stop(std::chrono::nanoseconds wait, const platform::Clock& clock) {
        constexpr auto kStep = std::chrono::milliseconds(5);
        const auto deadline = clock.now() + wait;
        std::unique_lock lk(mu);
        for (;;) {
            // Tested before the deadline, so a stop wins even when the time is already up.
            if (stop) return true;
            const auto now = clock.now();
            if (now >= deadline) return false;
            // Sleeps 5 ms at most, less near the end: with 3 ms left it sleeps 3 ms. A spurious
            // wake-up does no harm, as the loop tests flag and clock again.
            cv.wait_for(lk, std::min<std::chrono::nanoseconds>(deadline - now, kStep));
        }
    }
};

// Not copyable, because the destructor signals: the end of a copy would stop a meter that is still
// wanted.
class StopSender {
public:
    explicit StopSender(std::shared_ptr<StopChannel> c) : channel_(std::move(c)) {}
    StopSender(const StopSender&) = delete;
    StopSender& operator=(const StopSender&) = delete;
    ~StopSender() { channel_->signal(); }
    void send() { channel_->signal(); }

private:
    std::shared_ptr<StopChannel> channel_;
};

// The running meter's stop sender, if any.
std::mutex& meter_slot_mu() {
    static std::mutex mu;
    return mu;
}
// Callers must hold meter_slot_mu() for as long as they use the returned reference.
std::unique_ptr<StopSender>& meter_slot() {
    static std::unique_ptr<StopSender> sender;
    return sender;
}

// The formats mic_peak_callback has a case for. The two must stay in step, since a block of
// another format leaves the peak as it was.
bool readable(platform::SampleFormat f) {
    return f == platform::SampleFormat::I16 || f == platform::SampleFormat::U16 || f == platform::SampleFormat::F32;
}

void meter_error(EventSink& sink, const std::string& text) { (void)sink.emit("mic-meter-error", Json(text)); }

// Moved into the thread's closure. The thread is detached, so its own shared pointers are what
// keep the platform and the stop channel alive after the command has returned.
struct MeterArgs {
    std::shared_ptr<const platform::Platform> platform;
    std::shared_ptr<StopChannel> stop;
    std::optional<std::string> device;
    SinkHandle sink;
};

// Each failure before the loop emits `mic-meter-error` and returns without `mic-meter-stopped`. A
// stop raised during the permission wait is noticed at the first wait_stop, before a level is
// emitted.
void mic_meter_run(const MeterArgs& a) {
    const platform::Platform& p = *a.platform;
    EventSink& sink = *a.sink;
    const platform::Clock& clock = *p.clock;

    if (auto refused = microphone_permission(p, MIC_METER_PERMISSION_WAIT_SECONDS)) return meter_error(sink, *refused);
    const auto device = choose_input_device(p, a.device.value_or(std::string()));
    if (!device || !p.audio_devices) return meter_error(sink, "Microphone device not found.");
    platform::AudioDeviceLayer& layer = *p.audio_devices;
    auto config = layer.default_input_config(*device);
    if (!config.ok()) return meter_error(sink, fmt::format("Audio format error: {}", config.error()));
    if (!readable(config->format))
        return meter_error(sink,
                           fmt::format("Unsupported sample format: {}", platform::sample_format_name(config->format)));

    // Shared with the callback, which may still run until the stream is dropped.
    auto peak = std::make_shared<std::atomic<std::uint32_t>>(0);
    // The callback holds its own reference to the counter, so the counter lives as long as the
    // callback does.
    auto on_data = [peak](const platform::InputData& block) { mic_peak_callback(block, *peak); };
    auto on_error = [](const std::string& error) { write_stderr_line("[vantle/mic-meter] " + error); };
    auto stream = layer.build_input_stream(*device, *config, std::move(on_data), std::move(on_error), false);
    if (!stream.ok()) return meter_error(sink, fmt::format("Failed to open mic stream: {}", stream.error()));
    if (auto played = (*stream)->play(); !played.ok())
        return meter_error(sink, fmt::format("Failed to start mic stream: {}", played.error()));

    // Taken after the stream has started, so the time spent on the permission question does not
    // count towards the limit.
    const auto t0 = clock.now();
    while (clock.now() - t0 < MIC_METER_LIMIT) {
        if (a.stop->wait_stop(MIC_METER_PERIOD, clock)) break;
        // A period without a block reports 0. A stored 2147483648 is reported as 0.5, and
        // 4294967295 rounds up to 2^32 as a float and so gives exactly 1.0.
        const std::uint32_t v = peak->exchange(0);
        (void)sink.emit("mic-level", Json(static_cast<float>(v) / 4294967296.0f));
    }
    // Resets the pointer inside the result, so the stream is gone before the stop is reported.
    stream->reset();
    (void)sink.emit("mic-meter-stopped", Json(nullptr));
}

}  // namespace

void mic_peak_callback(const platform::InputData& block, std::atomic<std::uint32_t>& peak) {
    float m = 0.0f;
    // `a > m` is false for NaN, so a NaN never becomes the peak.
    auto take = [&m](float a) {
        if (a > m) m = a;
    };
    switch (block.format) {
        case platform::SampleFormat::F32: {
            const auto* in = static_cast<const float*>(block.data);
            for (std::size_t i = 0; i < block.samples; ++i) take(std::fabs(in[i]));
            break;
        }
        case platform::SampleFormat::I16: {
            const auto* in = static_cast<const std::int16_t*>(block.data);
            for (std::size_t i = 0; i < block.samples; ++i) take(std::fabs(static_cast<float>(in[i]) / 32768.0f));
            break;
        }
        case platform::SampleFormat::U16: {
            const auto* in = static_cast<const std::uint16_t*>(block.data);
            for (std::size_t i = 0; i < block.samples; ++i) {
                // Flipping the top bit moves the midpoint to zero: 32768 becomes 0 (silence), 0
                // becomes -32768 (a peak of 1.0) and 65535 becomes 32767.
                const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(in[i] ^ 0x8000u));
                take(std::fabs(static_cast<float>(s) / 32768.0f));
            }
            break;
        }
        default:
            return;
    }
    // Float samples may exceed full scale; a sample of 1.5 counts as 1.0.
    m = std::min(m, 1.0f);
    const float scaled = m * 4294967296.0f;
    // 2^32 does not fit in 32 bits and converting it would be undefined, so 1.0 is mapped to the
    // maximum by hand. The next smaller float gives 4294967040, which converts normally.
    const std::uint32_t b = scaled >= 4294967295.0f ? 4294967295u : static_cast<std::uint32_t>(scaled);
    std::uint32_t stored = peak.load();
    // A failed exchange reloads `stored`, so the loop ends once the stored peak is at least `b`.
    // If the meter thread swaps in 0 meanwhile, `b` is written into the new period.
    while (b > stored && !peak.compare_exchange_weak(stored, b)) {
    }
}

// The lock is held to the end, so two starts cannot both fill the slot. If the thread cannot be
// started, the old meter has been stopped all the same and the slot stays empty.
Status handle_start_mic_meter(std::shared_ptr<const platform::Platform> platform, std::optional<std::string> device,
                              SinkHandle sink) {
    std::lock_guard lk(meter_slot_mu());
    // The old meter ends on its own and reports that it stopped.
    meter_slot().reset();
    auto stop = std::make_shared<StopChannel>();
    MeterArgs args{std::move(platform), stop, std::move(device), std::move(sink)};
    auto thread = spawn_named_thread("vantle-mic-meter", [args = std::move(args)] { mic_meter_run(args); });
    if (!thread.ok()) return Err(fmt::format("spawn mic-meter thread: {}", thread.error()));
    // Stored only once the thread exists. Should the meter have ended already, the sender merely
    // signals a channel nobody waits on.
    meter_slot() = std::make_unique<StopSender>(std::move(stop));
    thread->detach();
    return Ok();
}

void handle_stop_mic_meter() {
    std::lock_guard lk(meter_slot_mu());
    // A reference, so the reset below empties the slot itself. The slot may still hold the sender
    // of a meter that ended by itself; signalling that one has no effect.
    if (auto& sender = meter_slot()) {
        sender->send();
        sender.reset();
    }
}

}  // namespace vantle::audio
