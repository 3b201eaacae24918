/*
 * Opens a hardware H.264 compression session and turns each BGRA picture into at most one frame of
 * length-prefixed slices. The session's callback parses a finished sample into an entry of the
 * shared VtQueue, under its mutex; encode submits a picture, has the session complete it, then
 * pops one entry. Errors met in the callback travel through the same queue as text and come back
 * as encode's result. Parameter sets stay out of the frame data: they ride in the entry and are
 * kept in the encoder for sps() and pps().
 */
#include "encoder/videotoolbox.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "encoder/nal_parser.h"
#include "core/log.h"

namespace vantle {
namespace {

namespace key = platform::vt_key;
using platform::MediaTime;
using platform::OSStatus;
using platform::VTValue;

// Looks at the first attachment dictionary only. Missing attachments, a missing NotSync key or a
// value that is not a boolean true all count as a sync sample, which the callback then marks as a
// keyframe.
bool first_attachment_says_not_sync(const platform::EncodedSample& sample) {
    const auto* att = sample.attachments();
    if (!att || att->empty()) return false;
    for (const auto& [k, v] : att->front()) {
        if (k == key::NotSync) return v.kind == VTValue::Kind::Bool && v.b;
    }
    return false;
}

class VideoToolboxEncoder final : public VideoEncoder {
public:
    VideoToolboxEncoder(std::unique_ptr<platform::CompressionSession> session,
                        std::shared_ptr<VtQueue> queue, std::uint64_t frame_ms, std::uint32_t w,
                        std::uint32_t h)
        : session_(std::move(session)), queue_(std::move(queue)), frame_ms_(frame_ms), w_(w), h_(h) {}

    // The session is ended and released here, while queue_ still exists. Left to the members' own
    // destruction, queue_ would go first, being declared after session_.
    ~VideoToolboxEncoder() override {
        if (session_) session_->invalidate();
        session_.reset();
    }

    EncodeResult encode(std::span<const std::uint8_t> bgra, std::int64_t pts_ms) override {
        // The row copies below rely on this exact size: h_ rows of w_ * 4 bytes with no padding
        // between them.
        if (bgra.size() != bgra_frame_bytes(w_, h_)) return Err(frame_size_mismatch(w_, h_, bgra.size()));
        platform::PixelBufferPool* pool = session_->pixel_buffer_pool();
        if (!pool) return Err("VideoToolbox has no pixel buffer pool");
        std::shared_ptr<platform::EncoderPixelBuffer> buffer;
        const OSStatus made = pool->create_pixel_buffer(&buffer);
        if (made != 0 || !buffer) return Err(fmt::format("no pixel buffer from VideoToolbox's pool: {}", made));
        if (buffer->lock_base_address() != 0) return Err("could not lock a pixel buffer");
        std::uint8_t* base = buffer->base_address();
        const std::size_t row = std::size_t(w_) * 4;
        // The pool's buffer may be larger than the picture but not smaller. The test needs the
        // lock held, so this error path has to unlock before it returns.
        if (buffer->bytes_per_row() < row || !base || buffer->width() < w_ || buffer->height() < h_) {
            buffer->unlock_base_address();
            return Err("pixel buffer from VideoToolbox's pool does not fit the frame");
        }
        const std::size_t stride = buffer->bytes_per_row();
        // Rows are copied one by one because the buffer's stride may exceed the picture's row: at
        // width 1366 a row is 5464 bytes, and with a stride of 5504 the last 40 bytes of each
        // buffer row stay untouched.
        for (std::uint32_t y = 0; y < h_; ++y) std::memcpy(base + y * stride, bgra.data() + y * row, row);
        buffer->unlock_base_address();

        // The session sees strictly increasing times even when the caller repeats one.
        const std::int64_t submit = (has_last_ && last_pts_ >= pts_ms) ? last_pts_ + 1 : pts_ms;
        // Recorded before the submission, so a refused picture still uses up its time. Pictures
        // given at 100, 100 and 90 ms are submitted at 100, 101 and 102.
        has_last_ = true;
        last_pts_ = submit;
        const MediaTime pts = MediaTime::make(submit, 1000);
        const OSStatus enc = session_->encode_frame(buffer, pts, MediaTime::invalid(), nullptr);
        if (enc != 0) return Err(fmt::format("VideoToolbox refused a frame: {}", enc));
        // Waits for the session to finish pictures up to this time, so that the callback has run
        // before the queue is read below.
        const OSStatus done = session_->complete_frames(pts);
        if (done != 0) return Err(fmt::format("VideoToolbox did not finish a frame: {}", done));

        std::variant<std::string, VtSampleEntry> entry;
        {
            std::lock_guard lock(queue_->mu);
            // An empty queue is no error: the callback queues nothing for a picture the session
            // dropped.
            if (queue_->entries.empty()) return std::optional<EncodedFrame>();
            entry = std::move(queue_->entries.front());
            queue_->entries.pop_front();
        }
        if (auto* err = std::get_if<std::string>(&entry)) return Err(std::move(*err));
        auto& sample = std::get<VtSampleEntry>(entry);
        // Replaced only when a sample brings new sets, so sps() and pps() keep answering between
        // keyframes. This comes before the empty-data test, so a sample without slices still
        // updates them.
        if (sample.param_sets) {
            sps_ = std::move(sample.param_sets->first);
            pps_ = std::move(sample.param_sets->second);
        }
        if (sample.data.empty()) return std::optional<EncodedFrame>();
        EncodedFrame frame;
        frame.data = std::move(sample.data);
        // The frame carries the caller's time, not the adjusted one that was submitted, so two
        // frames can have equal times here.
        frame.pts_ms = pts_ms;
        frame.duration_ms = frame_ms_;
        frame.keyframe = sample.keyframe;
        return std::optional<EncodedFrame>(std::move(frame));
    }

    EncodeResult encode_repeat(std::span<const std::uint8_t> bgra, std::int64_t pts_ms) override {
        return encode(bgra, pts_ms);
    }
    bool accepts_padded_frames() const override { return true; }
    // Holds nothing back for the end, since encode has the session complete each picture before it
    // returns.
    std::vector<EncodedFrame> flush() override { return {}; }
    std::uint64_t frame_duration_ms() const override { return frame_ms_; }
    std::uint32_t width() const override { return w_; }
    std::uint32_t height() const override { return h_; }
    std::optional<std::vector<std::uint8_t>> sps() const override { return sps_; }
    std::optional<std::vector<std::uint8_t>> pps() const override { return pps_; }
    std::string_view name() const override { return "videotoolbox/h264"; }
    std::optional<std::string> diagnostics() const override { return std::nullopt; }

private:
    std::unique_ptr<platform::CompressionSession> session_;
    std::shared_ptr<VtQueue> queue_;
    std::uint64_t frame_ms_;
    std::uint32_t w_, h_;
    bool has_last_ = false;
    // The last submitted time in milliseconds, meaningful only once has_last_ is set.
    std::int64_t last_pts_ = 0;
    std::optional<std::vector<std::uint8_t>> sps_, pps_;
};

void push_entry(VtQueue& q, std::variant<std::string, VtSampleEntry> e) {
    std::lock_guard lock(q.mu);
    q.entries.push_back(std::move(e));
}

}  // namespace

// Each call queues at most one entry. A failure part way through parsing queues its error text in
// place of the sample, so slices and parameter sets already gathered are discarded with it.
void vt_output_callback(VtQueue& queue, OSStatus status, std::uint32_t info_flags,
                        const platform::EncodedSample* sample) {
    if (status != 0) return push_entry(queue, fmt::format("VideoToolbox encode failed: {}", status));
    if (!sample || (info_flags & platform::kInfoFrameDropped)) return;
    if (!sample->has_data_buffer()) return push_entry(queue, std::string("no data in the encoded frame"));
    std::vector<std::uint8_t> bytes(sample->data_length());
    const OSStatus copied = sample->copy_data_bytes(0, bytes.size(), bytes.data());
    if (copied != 0) return push_entry(queue, fmt::format("could not read the encoded frame: {}", copied));

    VtSampleEntry entry;
    std::size_t length_size = 4;
    if (!first_attachment_says_not_sync(*sample)) {
        entry.keyframe = true;
        std::vector<std::uint8_t> sps, pps;
        int n = 4, unused = 4;
        // Index 0 is the SPS and index 1 the PPS. Unless both can be read, the sample stays a
        // keyframe without parameter sets, and the encoder keeps the ones it had.
        if (sample->h264_parameter_set(0, &sps, &n) == 0 &&
            sample->h264_parameter_set(1, &pps, &unused) == 0) {
            entry.param_sets.emplace(std::move(sps), std::move(pps));
            length_size = static_cast<std::size_t>(std::clamp(n, 1, 4));
        }
    }
    entry.data.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Comparing against the bytes that remain, rather than adding to the position, keeps a
        // huge length from overflowing the check.
        if (bytes.size() - at < length_size) return push_entry(queue, std::string("malformed encoded frame"));
        std::size_t len = 0;
        // The length is big-endian: bytes 0, 0, 1, 44 give 300.
        for (std::size_t i = 0; i < length_size; ++i) len = (len << 8) | bytes[at + i];
        at += length_size;
        if (bytes.size() - at < len) return push_entry(queue, std::string("malformed encoded frame"));
        // A zero length has no header byte to read, hence the test order. Units other than slices
        // are stepped over; if no slice is found, the entry's data stays empty and encode returns
        // no frame.
        if (len > 0 && is_slice_nal(nal_type(bytes[at])))
            append_length_prefixed(entry.data, std::span(bytes).subspan(at, len));
        at += len;
    }
    push_entry(queue, std::move(entry));
}

Result<std::unique_ptr<VideoEncoder>> open_videotoolbox_encoder(
    platform::VideoEncoderSessions& sessions, std::uint32_t fps, std::uint32_t width,
    std::uint32_t height, std::uint32_t bitrate_kbps) {
    const std::uint32_t w = even_size(width), h = even_size(height);
    // Tested after the lowest bit is cleared: 17x17 opens as 16x16, while 15x15 becomes 14x14 and
    // is refused.
    if (w < 16 || h < 16) return Err(fmt::format("frame too small for VideoToolbox: {}x{}", w, h));
    const std::uint32_t f = std::max<std::uint32_t>(fps, 1);
    const std::uint32_t k = std::max<std::uint32_t>(bitrate_kbps, 100);

    auto queue = std::make_shared<VtQueue>();
    const platform::VTDictionary spec = {
        {key::RequireHardwareAcceleratedVideoEncoder, VTValue::boolean(true)}};
    const platform::VTDictionary attrs = {
        {key::PixelFormatType, VTValue::int32(static_cast<std::int32_t>(platform::kPixelFormatBGRA))},
        {key::Width, VTValue::int32(static_cast<std::int32_t>(w))},
        {key::Height, VTValue::int32(static_cast<std::int32_t>(h))},
        {key::IOSurfaceProperties, VTValue::dictionary({})},
    };
    // The callback holds the queue weakly, so a call that arrives after the encoder is gone finds
    // no queue and does nothing.
    std::weak_ptr<VtQueue> weak = queue;
    auto callback = [weak](OSStatus status, std::uint32_t flags, const platform::EncodedSample* s) {
        if (auto q = weak.lock()) vt_output_callback(*q, status, flags, s);
    };
    std::unique_ptr<platform::CompressionSession> session;
    const OSStatus created = sessions.create_compression_session(
        static_cast<std::int32_t>(w), static_cast<std::int32_t>(h), platform::kCodecH264, spec, attrs,
        callback, &session);
    if (created != 0 || !session) {
        return Err(fmt::format("VideoToolbox would not open an H.264 encoder: {}", created));
    }
    // Until the encoder object takes the session over, an error return after this point has to
    // invalidate it here.
    auto fail = [&](std::string text) -> Result<std::unique_ptr<VideoEncoder>> {
        session->invalidate();
        return Err(std::move(text));
    };

    // A refusal of one of these abandons the opening. With reordering off, pictures come out in
    // the order they went in, which encode's one-in, one-out exchange needs. A keyframe is due
    // after f frames or one second, whichever comes first.
    const std::pair<const char*, VTValue> required[] = {
        {key::RealTime, VTValue::boolean(true)},
        {key::ProfileLevel, VTValue::named(key::ProfileLevel_H264_High_AutoLevel)},
        {key::AllowFrameReordering, VTValue::boolean(false)},
        {key::MaxKeyFrameInterval, VTValue::int32(static_cast<std::int32_t>(f))},
        {key::MaxKeyFrameIntervalDuration, VTValue::float64(1.0)},
        {key::ExpectedFrameRate, VTValue::int32(static_cast<std::int32_t>(f))},
        {key::AverageBitRate, VTValue::int64(std::int64_t(k) * 1000)},
    };
    for (const auto& [name, value] : required) {
        const OSStatus st = session->set_property(name, value);
        if (st != 0) return fail(fmt::format("VideoToolbox refused {}: {}", name, st));
    }
    // The limit is in bytes over a window of one second, and works out at 1.5 times the average:
    // at 8000 kbit/s it is 1,500,000 bytes, or 12,000,000 bits. A refusal is only logged, and
    // encoding goes on with the average rate alone.
    const OSStatus limits = session->set_property(
        key::DataRateLimits,
        VTValue::array({VTValue::int64(std::int64_t(k) * 3000 / 16), VTValue::float64(1.0)}));
    if (limits != 0) {
        write_log_line(fmt::format("encoder: videotoolbox without a rate limit, VideoToolbox refused {}: {}",
                                   key::DataRateLimits, limits));
    }
    (void)session->set_property(key::H264EntropyMode, VTValue::named(key::H264EntropyMode_CABAC));
    const OSStatus prepared = session->prepare_to_encode_frames();
    if (prepared != 0) return fail(fmt::format("VideoToolbox could not prepare the encoder: {}", prepared));

    // The frame duration is whole milliseconds, rounded down: 60 fps gives 16.
    return std::unique_ptr<VideoEncoder>(
        new VideoToolboxEncoder(std::move(session), std::move(queue), frame_duration_for_fps(f), w, h));
}

}  // namespace vantle
