// Linux has no hardware H.264 compression session of this kind: every request is
// answered with "encoder not found", so selection falls through to the next encoder.
#include "platform/video_encoder_session.h"

namespace vantle::platform {
namespace {

class NoSessions final : public VideoEncoderSessions {
public:
    OSStatus create_compression_session(std::int32_t, std::int32_t, std::uint32_t,
                                        const VTDictionary&, const VTDictionary&,
                                        EncoderOutputCallback,
                                        std::unique_ptr<CompressionSession>* out) override {
        if (out) out->reset();
        return kVideoEncoderNotFound;
    }
};

}  // namespace

std::shared_ptr<VideoEncoderSessions> system_video_encoder_sessions() {
    static const std::shared_ptr<VideoEncoderSessions> sessions = std::make_shared<NoSessions>();
    return sessions;
}

}  // namespace vantle::platform
