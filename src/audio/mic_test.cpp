/*
 * Records a few seconds of microphone sound, runs each block through its own processing stages,
 * and answers with the peak level and a base64 WAV file as JSON. The command takes the
 * process-wide running flag, opens the microphone, and receives blocks until the wanted length, a
 * closed channel or the deadline ends the loop. The microphone is let go before the level and the
 * file are worked out, and the flag is cleared when the command returns, with a result or an
 * error.
 */
#include "audio/mic_test.h"

#include <cmath>
#include <cstdlib>
#include <memory>

#include "audio/mic_chain.h"
#include "audio/mic_opener.h"
#include "util/text.h"

namespace vantle::audio {

std::atomic<bool> mic_test_running{false};

namespace {

constexpr const char* kNoSound = "The microphone delivered no sound at all.";
// Bounds one receive, so that a silent microphone still lets the loop look at its deadline.
constexpr auto kReceiveWait = std::chrono::milliseconds(200);

// The test's own copies of the recording's stages, set up from the settings and the
// stream's format.
class TestStages {
public:
    TestStages(const MicTestSettings& s, std::uint32_t rate, std::uint16_t channels)
        : channels_(channels), gain_factor_(mic_gain_factor(s.gain_db)) {
        // At any other sample rate the suppression stage is left out and the rest of the chain
        // still runs.
        if (s.noise_suppression && rate == NOISE_SUPPRESSION_RATE) {
            // Without a suppressor the test still runs the other stages.
            if (auto f = MicFilter::create(); f.ok()) filter_ = std::move(*f);
        }
        if (s.noise_gate) {
            gate_ = std::make_unique<NoiseGate>();
            gate_->set_up(rate, s.gate_db);
        }
        if (s.limiter) {
            limiter_ = std::make_unique<MicLimiter>();
            limiter_->set_up(rate);
        }
        // The limiter takes the gain factor itself, so the separate gain stage exists only without
        // it, and only from 1 dB up.
        soft_gain_ = !s.limiter && s.gain_db >= 1;
        mono_ = s.mono && channels == 2;
    }

    // In the recording's order: suppression, gate, limiter or gain, mono.
    void process(std::span<std::int16_t> block) {
        if (filter_) filter_->process(block, channels_);
        if (gate_) gate_->process(block, channels_);
        if (limiter_) limiter_->process(block, channels_, gain_factor_);
        else if (soft_gain_) apply_soft_knee_gain(block, gain_factor_);
        if (mono_) mix_stereo_to_mono(block, channels_);
    }

private:
    std::uint16_t channels_;
    float gain_factor_;
    std::unique_ptr<MicFilter> filter_;
    std::unique_ptr<NoiseGate> gate_;
    std::unique_ptr<MicLimiter> limiter_;
    bool soft_gain_ = false;
    bool mono_ = false;
};

void put_u16(std::string& out, std::uint16_t v) {
    // Low byte first by shifting, whatever the host's byte order: 0x1234 becomes 34 12.
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Clears the flag on every ending of a test that took it.
struct RunningFlag {
    ~RunningFlag() { mic_test_running.store(false); }
};

}  // namespace

MicTestSettings mic_test_settings(const Settings& s) {
    MicTestSettings out;
    out.device = s.microphone_device;
    out.noise_suppression = s.microphone_noise_suppression;
    out.noise_gate = s.microphone_noise_gate;
    out.gate_db = s.microphone_gate_db;
    out.limiter = s.microphone_limiter;
    out.gain_db = s.microphone_gain_db;
    out.mono = s.microphone_mono;
    return out;
}

namespace {

// Receives until five seconds are recorded, the stream is gone or the deadline passed.
// Takes the microphone, so it stops when the recording is done.
MicTestRecording collect(MicInput mic, const MicTestSettings& settings, const platform::Clock& clock) {
    const std::uint32_t rate = mic.sample_rate();
    const std::uint16_t channels = mic.channels();
    TestStages stages(settings, rate, channels);

    // Counts single values, not frames: 5 s of 48000 Hz stereo is 480000. The cast comes first so
    // that the product is computed in size_t.
    const std::size_t target = static_cast<std::size_t>(MIC_TEST_SECONDS) * rate * channels;
    MicTestRecording out;
    out.sample_rate = rate;
    out.channels = channels;
    out.samples.reserve(target);

    // Eight seconds in all; what has arrived by then is kept, even if it is shorter than the
    // target.
    const auto deadline = clock.now() + std::chrono::seconds(MIC_TEST_SECONDS + MIC_TEST_GRACE_SECONDS);
    std::vector<std::int16_t> block;
    while (clock.now() < deadline) {
        const auto got = mic.receive(block, kReceiveWait, clock);
        // Closed is reported only once the queued blocks are used up, so leaving here loses none
        // of them.
        if (got == MicBlockChannel::Received::Closed) break;
        if (got == MicBlockChannel::Received::TimedOut) continue;
        stages.process(block);
        out.samples.insert(out.samples.end(), block.begin(), block.end());
        if (out.samples.size() >= target) break;
    }
    // The last block may overshoot. The target is a multiple of the channel count, so the cut
    // falls between frames.
    if (out.samples.size() > target) out.samples.resize(target);
    return out;
}

}  // namespace

Result<MicTestRecording> record_mic_test(const platform::Platform& p, const MicTestSettings& settings) {
    VANTLE_ASSIGN_OR_RETURN(MicInput mic, open_microphone(p, settings.device));
    // Moving the microphone in stops its stream once collecting is over, before the caller does
    // any further work.
    MicTestRecording out = collect(std::move(mic), settings, *p.clock);
    if (out.samples.empty()) return Err(kNoSound);
    return out;
}

float mic_test_peak_db(std::span<const std::int16_t> samples) {
    int peak = 0;
    // Widened to int before abs, because 32768, the magnitude of -32768, does not fit in 16 bits.
    for (std::int16_t s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
    // The logarithm of 0 is minus infinity, so silence gets a fixed floor. A peak of 16384 gives
    // about -6.02 dB.
    if (peak == 0) return -120.0f;
    return static_cast<float>(20.0 * std::log10(static_cast<double>(peak) / 32768.0));
}

std::string wav_file(std::span<const std::int16_t> samples, std::uint32_t sample_rate, std::uint16_t channels) {
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::string out;
    out.reserve(44 + data_bytes);
    out += "RIFF";
    // The RIFF size leaves out the first 8 bytes of the file: 44 - 8 = 36 header bytes plus the
    // data.
    put_u32(out, data_bytes + 36);
    out += "WAVEfmt ";
    put_u32(out, 16);
    put_u16(out, 1);  // PCM
    put_u16(out, channels);
    put_u32(out, sample_rate);
    // Bytes per second, then bytes per frame: 48000 Hz stereo gives 192000 and 4.
    put_u32(out, sample_rate * channels * 2);
    put_u16(out, static_cast<std::uint16_t>(channels * 2));
    put_u16(out, 16);
    out += "data";
    put_u32(out, data_bytes);
    // The cast keeps the two's complement bits: -2 is written as FE FF.
    for (std::int16_t s : samples) put_u16(out, static_cast<std::uint16_t>(s));
    return out;
}

Result<json::Json> mic_test_record(const platform::Platform& p, const MicTestSettings& settings) {
    // The running test keeps the flag; a second one is refused without touching it.
    if (mic_test_running.exchange(true)) return Err("A microphone test is already running.");
    // Must come after the exchange has won, or a refused call would clear the running test's flag.
    // Its destructor also covers the early return below.
    RunningFlag release;
    VANTLE_ASSIGN_OR_RETURN(MicTestRecording rec, record_mic_test(p, settings));
    const float peak_db = mic_test_peak_db(rec.samples);
    const std::string wav = wav_file(rec.samples, rec.sample_rate, rec.channels);
    json::Json out = json::Json::object();
    out["peak_db"] = std::isfinite(peak_db) ? json::Json(peak_db) : json::Json(nullptr);
    out["wav_base64"] = text::base64_encode(wav);
    return out;
}

}  // namespace vantle::audio
