// The hardware video encoder session: the compression session calls, pixel buffers
// from the session's pool, and the encoded samples handed to the output callback.
// Everything the daemon decides (properties, checks, error texts, sample parsing) lives
// above this layer. On Linux no hardware session exists: creating one reports status
// -12908 (the encoder was not found).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vantle::platform {

using OSStatus = std::int32_t;
// No encoder could be found for the request.
inline constexpr OSStatus kVideoEncoderNotFound = -12908;

inline constexpr std::uint32_t four_cc(char a, char b, char c, char d) {
    return (std::uint32_t(std::uint8_t(a)) << 24) | (std::uint32_t(std::uint8_t(b)) << 16) |
           (std::uint32_t(std::uint8_t(c)) << 8) | std::uint32_t(std::uint8_t(d));
}
inline constexpr std::uint32_t kPixelFormatBGRA = four_cc('B', 'G', 'R', 'A');
inline constexpr std::uint32_t kCodecH264 = four_cc('a', 'v', 'c', '1');
// Information flag of the output callback: the frame was dropped.
inline constexpr std::uint32_t kInfoFrameDropped = 2;

// Keys and constant values (their texts are what error messages name).
namespace vt_key {
inline constexpr const char* RequireHardwareAcceleratedVideoEncoder =
    "RequireHardwareAcceleratedVideoEncoder";
inline constexpr const char* PixelFormatType = "PixelFormatType";
inline constexpr const char* Width = "Width";
inline constexpr const char* Height = "Height";
inline constexpr const char* IOSurfaceProperties = "IOSurfaceProperties";
inline constexpr const char* RealTime = "RealTime";
inline constexpr const char* ProfileLevel = "ProfileLevel";
inline constexpr const char* AllowFrameReordering = "AllowFrameReordering";
inline constexpr const char* MaxKeyFrameInterval = "MaxKeyFrameInterval";
inline constexpr const char* MaxKeyFrameIntervalDuration = "MaxKeyFrameIntervalDuration";
inline constexpr const char* ExpectedFrameRate = "ExpectedFrameRate";
inline constexpr const char* AverageBitRate = "AverageBitRate";
inline constexpr const char* DataRateLimits = "DataRateLimits";
inline constexpr const char* H264EntropyMode = "H264EntropyMode";
inline constexpr const char* NotSync = "NotSync";
inline constexpr const char* ProfileLevel_H264_High_AutoLevel = "H264_High_AutoLevel";
inline constexpr const char* H264EntropyMode_CABAC = "CABAC";
}  // namespace vt_key

// A property or dictionary value: boolean, number (32-bit, 64-bit or double), a named
// constant, an array or a dictionary.
struct VTValue {
    enum class Kind { Bool, Int32, Int64, Float64, Constant, Array, Dictionary };
    Kind kind = Kind::Bool;
    bool b = false;
    std::int64_t i = 0;
    double d = 0;
    std::string constant;
    std::vector<VTValue> items;
    std::vector<std::pair<std::string, VTValue>> entries;

    static VTValue boolean(bool v) { VTValue x; x.kind = Kind::Bool; x.b = v; return x; }
    static VTValue int32(std::int32_t v) { VTValue x; x.kind = Kind::Int32; x.i = v; return x; }
    static VTValue int64(std::int64_t v) { VTValue x; x.kind = Kind::Int64; x.i = v; return x; }
    static VTValue float64(double v) { VTValue x; x.kind = Kind::Float64; x.d = v; return x; }
    static VTValue named(std::string v) { VTValue x; x.kind = Kind::Constant; x.constant = std::move(v); return x; }
    static VTValue array(std::vector<VTValue> v) { VTValue x; x.kind = Kind::Array; x.items = std::move(v); return x; }
    static VTValue dictionary(std::vector<std::pair<std::string, VTValue>> v) {
        VTValue x; x.kind = Kind::Dictionary; x.entries = std::move(v); return x;
    }
    bool operator==(const VTValue&) const = default;
};
using VTDictionary = std::vector<std::pair<std::string, VTValue>>;

// A media time: value / timescale; an invalid time has valid == false.
struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;
    bool valid = false;
    static MediaTime make(std::int64_t v, std::int32_t scale) { return {v, scale, true}; }
    static MediaTime invalid() { return {}; }
};

// One picture buffer from the session's pool (released when the last holder drops it).
class EncoderPixelBuffer {
public:
    virtual ~EncoderPixelBuffer() = default;
    virtual OSStatus lock_base_address() = 0;
    virtual void unlock_base_address() = 0;
    virtual std::uint8_t* base_address() = 0;  // null when not mapped
    virtual std::size_t bytes_per_row() const = 0;
    virtual std::size_t width() const = 0;
    virtual std::size_t height() const = 0;
};

class PixelBufferPool {
public:
    virtual ~PixelBufferPool() = default;
    // Sets *out on status 0 (it may still be null).
    virtual OSStatus create_pixel_buffer(std::shared_ptr<EncoderPixelBuffer>* out) = 0;
};

// One encoded sample as the output callback sees it.
class EncodedSample {
public:
    virtual ~EncodedSample() = default;
    // Whether the sample has a data buffer at all.
    virtual bool has_data_buffer() const = 0;
    virtual std::size_t data_length() const = 0;
    virtual OSStatus copy_data_bytes(std::size_t offset, std::size_t length,
                                     std::uint8_t* dest) const = 0;
    // The per-sample attachment dictionaries; null when the sample has none.
    virtual const std::vector<VTDictionary>* attachments() const = 0;
    // Parameter set `index` of the sample's format description with the NAL length
    // size; status non-zero when there is no format description or no such set.
    virtual OSStatus h264_parameter_set(std::size_t index, std::vector<std::uint8_t>* bytes,
                                        int* nal_length_size) const = 0;
};

// Called on a session thread for each finished or dropped frame; `sample` may be null.
using EncoderOutputCallback =
    std::function<void(OSStatus status, std::uint32_t info_flags, const EncodedSample* sample)>;

class CompressionSession {
public:
    virtual ~CompressionSession() = default;
    virtual OSStatus set_property(const std::string& key, const VTValue& value) = 0;
    virtual OSStatus prepare_to_encode_frames() = 0;
    // Null when the session has no pool.
    virtual PixelBufferPool* pixel_buffer_pool() = 0;
    virtual OSStatus encode_frame(const std::shared_ptr<EncoderPixelBuffer>& buffer, MediaTime pts,
                                  MediaTime duration, const VTDictionary* frame_properties) = 0;
    virtual OSStatus complete_frames(MediaTime until) = 0;
    // After this no callback runs.
    virtual void invalidate() = 0;
};

class VideoEncoderSessions {
public:
    virtual ~VideoEncoderSessions() = default;
    // On status 0 sets *out (it may still be null).
    virtual OSStatus create_compression_session(std::int32_t width, std::int32_t height,
                                                std::uint32_t codec,
                                                const VTDictionary& encoder_specification,
                                                const VTDictionary& source_image_attributes,
                                                EncoderOutputCallback callback,
                                                std::unique_ptr<CompressionSession>* out) = 0;
};

// The machine's encoder sessions.
std::shared_ptr<VideoEncoderSessions> system_video_encoder_sessions();

}  // namespace vantle::platform
