// The suppressor is the noise-suppression component of the WebRTC audio processing
// library (Debian: libwebrtc-audio-processing-dev), with every other component of that
// library (echo cancellation, gain control, high-pass filter, voice detection) left off.
#include "audio/noise_suppressor.h"

#include <array>
#include <new>

#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace vantle::audio {
namespace {

// How hard the suppressor works: the second strongest of its four levels takes a steady
// fan or hiss down by about 16 dB without smearing the voice.
constexpr auto SUPPRESSION_LEVEL = webrtc::NoiseSuppression::kHigh;

constexpr float TO_UNIT = 1.0f / 32768.0f;
constexpr float FROM_UNIT = 32768.0f;

class WebRtcSuppressor final : public NoiseSuppressor {
public:
    explicit WebRtcSuppressor(std::unique_ptr<webrtc::AudioProcessing> apm) : apm_(std::move(apm)) {}

    void process(std::span<float, FRAME_VALUES> frame) override {
        for (std::size_t i = 0; i < FRAME_VALUES; ++i) work_[i] = frame[i] * TO_UNIT;
        float* channel = work_.data();
        // A failing frame (which the library only reports for wrong stream shapes) is
        // left as it came rather than turned into silence.
        if (apm_->ProcessStream(&channel, stream_, stream_, &channel) != webrtc::AudioProcessing::kNoError)
            return;
        for (std::size_t i = 0; i < FRAME_VALUES; ++i) frame[i] = work_[i] * FROM_UNIT;
    }

    static webrtc::StreamConfig mono_stream() { return webrtc::StreamConfig(static_cast<int>(RATE), 1); }

private:
    std::unique_ptr<webrtc::AudioProcessing> apm_;
    webrtc::StreamConfig stream_ = mono_stream();
    std::array<float, FRAME_VALUES> work_{};
};

}  // namespace

Result<std::unique_ptr<NoiseSuppressor>> make_noise_suppressor() {
    try {
        webrtc::Config config;
        // The automatic gain control must never move the level; the chain has its own gain.
        config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
        std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
        if (!apm) return Err("The noise suppressor could not be created.");
        webrtc::ProcessingConfig streams;
        for (auto& s : streams.streams) s = WebRtcSuppressor::mono_stream();
        // Set up for 48 kHz mono now, so that the first frame does not allocate.
        if (apm->Initialize(streams) != webrtc::AudioProcessing::kNoError)
            return Err("The noise suppressor could not be set up for 48 kHz.");
        if (apm->noise_suppression()->set_level(SUPPRESSION_LEVEL) != webrtc::AudioProcessing::kNoError ||
            apm->noise_suppression()->Enable(true) != webrtc::AudioProcessing::kNoError)
            return Err("The noise suppressor could not be switched on.");
        return std::unique_ptr<NoiseSuppressor>(std::make_unique<WebRtcSuppressor>(std::move(apm)));
    } catch (const std::bad_alloc&) {
        return Err("Not enough memory for the noise suppressor.");
    }
}

}  // namespace vantle::audio
