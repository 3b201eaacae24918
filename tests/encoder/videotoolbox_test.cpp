#include "encoder/videotoolbox.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "core/log.h"

namespace vantle {
namespace {

using platform::EncodedSample;
using platform::MediaTime;
using platform::OSStatus;
using platform::VTValue;
using Bytes = std::vector<std::uint8_t>;

// A scripted encoded sample.
struct FakeSample : EncodedSample {
    bool has_data = true;
    Bytes data;
    OSStatus copy_status = 0;
    // Unset makes attachments() return null, which the encoder takes as a keyframe; a set list
    // carries an explicit NotSync value instead.
    std::optional<std::vector<platform::VTDictionary>> attach;
    std::optional<Bytes> sps, pps;
    // Only reported through h264_parameter_set; it does not reshape data, so a test that changes
    // it must build data with the same prefix size.
    int nal_length = 4;

    bool has_data_buffer() const override { return has_data; }
    std::size_t data_length() const override { return data.size(); }
    OSStatus copy_data_bytes(std::size_t off, std::size_t len, std::uint8_t* dest) const override {
        // A scripted failure returns before the copy, leaving dest untouched.
        if (copy_status) return copy_status;
        std::copy(data.begin() + off, data.begin() + off + len, dest);
        return 0;
    }
    // The pointer refers into this sample and is good only while the sample lives.
    const std::vector<platform::VTDictionary>* attachments() const override {
        return attach ? &*attach : nullptr;
    }
    // Index 0 is the SPS, any other index the PPS. A missing set returns an error and writes
    // neither output, so a sample can offer one set without the other.
    OSStatus h264_parameter_set(std::size_t i, Bytes* out, int* n) const override {
        const auto& set = i == 0 ? sps : pps;
        if (!set) return -12712;
        *out = *set;
        *n = nal_length;
        return 0;
    }
};

// Pixel memory with a stride of its own, filled with 0xEE so that rows the encoder skips do not
// read as zeros.
struct FakePixelBuffer : platform::EncoderPixelBuffer {
    std::size_t w, h, stride;
    Bytes mem;
    bool mapped = true;
    OSStatus lock_status = 0;
    // Counted so a test can check that a lock is matched by an unlock; a lock that returns an
    // error is counted too.
    int locks = 0, unlocks = 0;
    FakePixelBuffer(std::size_t w_, std::size_t h_, std::size_t stride_)
        : w(w_), h(h_), stride(stride_), mem(stride_ * h_, 0xEE) {}
    OSStatus lock_base_address() override { ++locks; return lock_status; }
    void unlock_base_address() override { ++unlocks; }
    std::uint8_t* base_address() override { return mapped ? mem.data() : nullptr; }
    std::size_t bytes_per_row() const override { return stride; }
    std::size_t width() const override { return w; }
    std::size_t height() const override { return h; }
};

// The session's script: what each submitted picture produces. The callback runs on a
// thread of the fake session, as a real session's would.
struct Script {
    std::mutex mu;
    // In call order, with refused properties included, because set_property records before it
    // looks up the status.
    std::vector<std::pair<std::string, VTValue>> properties;
    // Property name to the status its set returns; names not listed succeed.
    std::map<std::string, OSStatus> refuse;
    OSStatus create_status = 0, prepare_status = 0, encode_status = 0, complete_status = 0;
    bool has_pool = true;
    std::size_t buf_w = 0, buf_h = 0, buf_stride = 0;  // 0: the session's own size
    std::vector<MediaTime> submitted;
    // Shared with the encoder, so a test can still inspect pixels and lock counts after encode has
    // returned.
    std::shared_ptr<FakePixelBuffer> last_buffer;
    // Runs on the session's worker thread with the zero-based index of the accepted picture. Left
    // empty, the picture is accepted but no callback arrives.
    std::function<void(platform::EncoderOutputCallback&, std::size_t index)> on_frame;
    // Kept here rather than in the session, because the session may already be destroyed when the
    // test looks.
    bool invalidated = false;
    // The size the encoder asked for, which can be smaller than the size passed to open; FakePool
    // falls back to it.
    int32_t width = 0, height = 0;
    platform::VTDictionary spec, attrs;
};

struct FakePool : platform::PixelBufferPool {
    Script& s;
    explicit FakePool(Script& s_) : s(s_) {}
    OSStatus create_pixel_buffer(std::shared_ptr<platform::EncoderPixelBuffer>* out) override {
        // By default a row is 64 bytes longer than its pixels: width 16 gives a stride of 16 * 4 +
        // 64 = 128. A copy that ignored the stride would therefore put the second row in the wrong
        // place.
        auto b = std::make_shared<FakePixelBuffer>(s.buf_w ? s.buf_w : s.width, s.buf_h ? s.buf_h : s.height,
                                                   s.buf_stride ? s.buf_stride : std::size_t(s.width) * 4 + 64);
        s.last_buffer = b;
        *out = b;
        return 0;
    }
};

// Keeps at most one worker running, so callbacks come one at a time and in submission order.
struct FakeSession : platform::CompressionSession {
    Script& s;
    platform::EncoderOutputCallback cb;
    FakePool pool;
    std::thread worker;
    FakeSession(Script& s_, platform::EncoderOutputCallback c) : s(s_), cb(std::move(c)), pool(s_) {}
    ~FakeSession() override {
        // Destroying a std::thread that is still joinable terminates the process, and the worker
        // uses cb and s, so it has to finish first.
        if (worker.joinable()) worker.join();
    }
    OSStatus set_property(const std::string& k, const VTValue& v) override {
        s.properties.emplace_back(k, v);
        auto it = s.refuse.find(k);
        return it == s.refuse.end() ? 0 : it->second;
    }
    OSStatus prepare_to_encode_frames() override { return s.prepare_status; }
    // The session owns the pool; the caller gets a borrowed pointer, or null when the script has
    // none.
    platform::PixelBufferPool* pixel_buffer_pool() override { return s.has_pool ? &pool : nullptr; }
    OSStatus encode_frame(const std::shared_ptr<platform::EncoderPixelBuffer>&, MediaTime pts, MediaTime dur,
                          const platform::VTDictionary* props) override {
        // The encoder is expected to submit pictures with no duration and no per-frame properties.
        EXPECT_FALSE(dur.valid);
        EXPECT_EQ(props, nullptr);
        // A refused picture is neither recorded nor given a worker, so it uses up no index.
        if (s.encode_status) return s.encode_status;
        s.submitted.push_back(pts);
        const std::size_t index = s.submitted.size() - 1;
        // Assigning to a joinable std::thread also terminates, so the previous picture's worker is
        // joined before the new one starts.
        if (worker.joinable()) worker.join();
        worker = std::thread([this, index] {
            if (s.on_frame) s.on_frame(cb, index);
        });
        return 0;
    }
    OSStatus complete_frames(MediaTime) override {
        if (worker.joinable()) worker.join();  // the callback has run when this returns
        return s.complete_status;
    }
    void invalidate() override { s.invalidated = true; }
};

struct FakeSessions : platform::VideoEncoderSessions {
    Script& s;
    explicit FakeSessions(Script& s_) : s(s_) {}
    OSStatus create_compression_session(std::int32_t w, std::int32_t h, std::uint32_t codec,
                                        const platform::VTDictionary& spec,
                                        const platform::VTDictionary& attrs,
                                        platform::EncoderOutputCallback cb,
                                        std::unique_ptr<platform::CompressionSession>* out) override {
        EXPECT_EQ(codec, platform::kCodecH264);
        s.width = w;
        s.height = h;
        s.spec = spec;
        s.attrs = attrs;
        // The request is recorded before the scripted failure is returned, and out stays unset in
        // that case.
        if (s.create_status) return s.create_status;
        *out = std::make_unique<FakeSession>(s, std::move(cb));
        return 0;
    }
};

// Joins NAL units, each behind a big-endian length of length_size bytes. With size 2, {0x65, 0xAA}
// becomes 00 02 65 AA, and an empty unit becomes 00 00.
Bytes avcc(std::initializer_list<Bytes> nals, int length_size = 4) {
    Bytes out;
    for (const auto& n : nals) {
        for (int i = length_size - 1; i >= 0; --i) out.push_back(std::uint8_t(n.size() >> (8 * i)));
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

// A single attachment dictionary: true marks a sample that depends on others, false a keyframe.
platform::VTDictionary not_sync(bool v) { return {{platform::vt_key::NotSync, VTValue::boolean(v)}}; }

TEST(VideoToolbox, TheLinuxSessionIsUnavailable) {
    auto r = open_videotoolbox_encoder(*platform::system_video_encoder_sessions(), 60, 1920, 1080, 8000);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "VideoToolbox would not open an H.264 encoder: -12908");
}

TEST(VideoToolbox, OpeningSetsThePropertiesInOrder) {
    Script s;
    FakeSessions sessions(s);
    // Odd sizes are rounded down to even ones: 1921x1081 opens as 1920x1080, both in the session
    // and in what the encoder reports.
    auto r = open_videotoolbox_encoder(sessions, 0, 1921, 1081, 50);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(s.width, 1920);
    EXPECT_EQ(s.height, 1080);
    EXPECT_EQ((*r)->width(), 1920u);
    EXPECT_EQ((*r)->height(), 1080u);
    // Rate 0 is taken as 1, so a frame lasts 1000 / 1 = 1000 ms.
    EXPECT_EQ((*r)->frame_duration_ms(), 1000u);
    EXPECT_EQ((*r)->name(), "videotoolbox/h264");
    EXPECT_TRUE((*r)->accepts_padded_frames());
    const platform::VTDictionary want_spec = {{"RequireHardwareAcceleratedVideoEncoder", VTValue::boolean(true)}};
    EXPECT_EQ(s.spec, want_spec);
    const platform::VTDictionary want_attrs = {
        {"PixelFormatType", VTValue::int32(0x42475241)},
        {"Width", VTValue::int32(1920)},
        {"Height", VTValue::int32(1080)},
        {"IOSurfaceProperties", VTValue::dictionary({})}};
    EXPECT_EQ(s.attrs, want_attrs);
    // Rate 0 counts as 1; 50 kbit/s is raised to 100: 100000 bit/s, 18750 bytes a second.
    const std::vector<std::pair<std::string, VTValue>> want = {
        {"RealTime", VTValue::boolean(true)},
        {"ProfileLevel", VTValue::named("H264_High_AutoLevel")},
        {"AllowFrameReordering", VTValue::boolean(false)},
        {"MaxKeyFrameInterval", VTValue::int32(1)},
        {"MaxKeyFrameIntervalDuration", VTValue::float64(1.0)},
        {"ExpectedFrameRate", VTValue::int32(1)},
        {"AverageBitRate", VTValue::int64(100000)},
        {"DataRateLimits", VTValue::array({VTValue::int64(18750), VTValue::float64(1.0)})},
        {"H264EntropyMode", VTValue::named("CABAC")},
    };
    // Comparing whole vectors checks order and rules out extra properties. The byte limit is one
    // and a half times the average rate: 100000 / 8 = 12500, and 12500 * 1.5 = 18750 over 1.0
    // second.
    EXPECT_EQ(s.properties, want);
}

TEST(VideoToolbox, OpeningFailures) {
    // Width 15 is rounded down to 14 before the size check, so both cases report 14x900.
    for (auto [w, h, text] : {std::tuple{14u, 900u, "frame too small for VideoToolbox: 14x900"},
                              std::tuple{15u, 900u, "frame too small for VideoToolbox: 14x900"}}) {
        Script s;
        FakeSessions sessions(s);
        auto r = open_videotoolbox_encoder(sessions, 30, w, h, 8000);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), text);
    }
    {
        Script s;
        s.refuse["MaxKeyFrameIntervalDuration"] = -12900;
        FakeSessions sessions(s);
        auto r = open_videotoolbox_encoder(sessions, 30, 64, 64, 8000);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "VideoToolbox refused MaxKeyFrameIntervalDuration: -12900");
        // The session already exists when a property is refused, so a failed open has to
        // invalidate it.
        EXPECT_TRUE(s.invalidated);
        // The refused property is the fifth one set and is itself recorded, hence 5.
        EXPECT_EQ(s.properties.size(), 5u);  // stopped at the refusal
    }
    {
        // Refused rate limit and entropy mode are not failures; the first is logged.
        Script s;
        s.refuse["DataRateLimits"] = -12900;
        s.refuse["H264EntropyMode"] = -12900;
        FakeSessions sessions(s);
        auto r = open_videotoolbox_encoder(sessions, 30, 64, 64, 8000);
        ASSERT_TRUE(r.ok());
        const auto ring = log_ring_snapshot();
        ASSERT_FALSE(ring.empty());
        // The entropy mode is set after the rate limit, so finding this message in the last entry
        // also shows that the entropy refusal logged nothing after it.
        EXPECT_NE(ring.back().find("encoder: videotoolbox without a rate limit, VideoToolbox refused "
                                   "DataRateLimits: -12900"),
                  std::string::npos);
    }
    {
        Script s;
        s.prepare_status = -12902;
        FakeSessions sessions(s);
        auto r = open_videotoolbox_encoder(sessions, 30, 64, 64, 8000);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "VideoToolbox could not prepare the encoder: -12902");
        EXPECT_TRUE(s.invalidated);
    }
}

// An encoder opened at 30 frames a second with a test picture of four bytes per pixel. Members are
// destroyed in reverse order, so enc goes before the script and sessions it refers to; keep s and
// sessions declared ahead of it.
struct Opened {
    Script s;
    FakeSessions sessions{s};
    std::unique_ptr<VideoEncoder> enc;
    Bytes picture;
    explicit Opened(std::uint32_t w = 16, std::uint32_t h = 16) {
        auto r = open_videotoolbox_encoder(sessions, 30, w, h, 8000);
        EXPECT_TRUE(r.ok());
        enc = std::move(r).value();
        picture.resize(std::size_t(w) * h * 4);
        for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = std::uint8_t(i);
    }
};

TEST(VideoToolbox, KeyframesBringParameterSetsAndOnlySlicesAreKept) {
    Opened o;
    const Bytes sps = {0x67, 1, 2}, pps = {0x68, 3};
    // The low five bits of a NAL unit's first byte give its type: 0x65 is 5 and 0x41 is 1, both
    // slices, while 0x06 is SEI, 0x67 SPS, 0x68 PPS and 0x09 a delimiter. Each sample lives on the
    // worker's stack, so the encoder must take what it needs before cb returns.
    o.s.on_frame = [&](platform::EncoderOutputCallback& cb, std::size_t i) {
        FakeSample smp;
        if (i == 0) {  // no attachments: a keyframe, 2-byte length fields
            smp.sps = sps;
            smp.pps = pps;
            smp.nal_length = 2;
            // Mixes an SEI unit and an empty unit with two slices, so filtering has to carry on
            // past both to reach the last slice.
            smp.data = avcc({{0x06, 9}, {0x65, 0xAA}, {}, {0x65, 0xBB, 0xCC}}, 2);
        } else if (i == 1) {
            smp.attach = std::vector<platform::VTDictionary>{not_sync(true)};
            smp.data = avcc({{0x09, 0x10}, {0x41, 0x01}});
        } else if (i == 2) {  // only SEI and parameter sets: nothing yet
            smp.attach = std::vector<platform::VTDictionary>{not_sync(true)};
            smp.data = avcc({{0x06, 1}, {0x67, 1}});
        } else {  // NotSync false: a keyframe whose format has no PPS keeps 4-byte lengths
            smp.attach = std::vector<platform::VTDictionary>{not_sync(false)};
            smp.sps = Bytes{0x67, 9};
            smp.nal_length = 2;
            smp.data = avcc({{0x65, 0x01}});
        }
        cb(0, 0, &smp);
    };
    auto r0 = o.enc->encode(o.picture, 100);
    ASSERT_TRUE(r0.ok()) << r0.error();
    ASSERT_TRUE(r0->has_value());
    EXPECT_TRUE((*r0)->keyframe);
    // The two slices come out with 4-byte lengths although they arrived with 2-byte ones; the SEI
    // and the empty unit are gone.
    EXPECT_EQ((*r0)->data, avcc({{0x65, 0xAA}, {0x65, 0xBB, 0xCC}}));
    EXPECT_EQ((*r0)->pts_ms, 100);
    // 1000 / 30 in whole milliseconds.
    EXPECT_EQ((*r0)->duration_ms, 33u);
    EXPECT_FALSE((*r0)->source_ms);
    EXPECT_EQ(o.enc->sps(), sps);
    EXPECT_EQ(o.enc->pps(), pps);
    // The picture reached the pixel buffer row by row at the buffer's own stride.
    const auto& buf = *o.s.last_buffer;
    // A picture row is 16 * 4 = 64 bytes, while the buffer's rows start 128 bytes apart, so the
    // second row is looked for at buf.stride.
    EXPECT_TRUE(std::equal(o.picture.begin(), o.picture.begin() + 64, buf.mem.begin()));
    EXPECT_TRUE(std::equal(o.picture.begin() + 64, o.picture.begin() + 128, buf.mem.begin() + buf.stride));
    EXPECT_EQ(buf.locks, 1);
    EXPECT_EQ(buf.unlocks, 1);

    auto r1 = o.enc->encode(o.picture, 133);
    ASSERT_TRUE(r1.ok() && r1->has_value());
    EXPECT_FALSE((*r1)->keyframe);
    EXPECT_EQ((*r1)->data, avcc({{0x41, 0x01}}));
    // A repeat is submitted like any other picture and takes index 2. Its sample holds no slice,
    // so the result is success without a packet, not an error.
    auto r2 = o.enc->encode_repeat(o.picture, 166);
    ASSERT_TRUE(r2.ok());
    EXPECT_FALSE(r2->has_value());
    auto r3 = o.enc->encode(o.picture, 200);
    ASSERT_TRUE(r3.ok() && r3->has_value());
    EXPECT_TRUE((*r3)->keyframe);
    EXPECT_EQ((*r3)->data, avcc({{0x65, 0x01}}));
    EXPECT_EQ(o.enc->sps(), sps);  // unchanged: the sample brought no pair
    // Each encode waits for its own picture, so nothing is left over to flush.
    EXPECT_TRUE(o.enc->flush().empty());
}

TEST(VideoToolbox, RepeatedTimesReachTheSessionIncreasing) {
    Opened o;
    o.s.on_frame = [](platform::EncoderOutputCallback& cb, std::size_t) {
        FakeSample smp;
        smp.attach = std::vector<platform::VTDictionary>{not_sync(true)};
        smp.data = avcc({{0x41, 1}});
        cb(0, 0, &smp);
    };
    // The session needs rising times, so a time not above the last one sent becomes that one plus
    // 1: the second 500 goes out as 501, and 400 as 502. 700 is already higher and passes
    // unchanged. The packet still carries the caller's own time.
    for (std::int64_t t : {500, 500, 400, 700}) {
        auto r = o.enc->encode(o.picture, t);
        ASSERT_TRUE(r.ok() && r->has_value());
        EXPECT_EQ((*r)->pts_ms, t);
    }
    std::vector<std::int64_t> sent;
    for (auto& m : o.s.submitted) {
        EXPECT_EQ(m.timescale, 1000);
        sent.push_back(m.value);
    }
    EXPECT_EQ(sent, (std::vector<std::int64_t>{500, 501, 502, 700}));
}

TEST(VideoToolbox, EncodeErrors) {
    {
        Opened o;
        // 16 * 16 * 4 = 1024 bytes are expected; the length is checked before the picture is used.
        auto r = o.enc->encode(Bytes(10), 0);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "frame size mismatch: encoder=16x16 (expected 1024 bytes), got 10 bytes");
    }
    struct Case {
        const char* want;
        std::function<void(Script&)> setup;
        std::function<void(platform::EncoderOutputCallback&)> callback;
    };
    // A null setup leaves the script as it is, and a null callback means no output arrives. The
    // stride of 60 is below the 64 bytes a row needs, and a height of 15 is one row short of 16.
    const std::vector<Case> cases = {
        {"VideoToolbox has no pixel buffer pool", [](Script& s) { s.has_pool = false; }, nullptr},
        {"pixel buffer from VideoToolbox's pool does not fit the frame", [](Script& s) { s.buf_stride = 60; },
         nullptr},
        {"pixel buffer from VideoToolbox's pool does not fit the frame", [](Script& s) { s.buf_h = 15; },
         nullptr},
        {"VideoToolbox refused a frame: -12903", [](Script& s) { s.encode_status = -12903; }, nullptr},
        {"VideoToolbox did not finish a frame: -12904", [](Script& s) { s.complete_status = -12904; },
         nullptr},
        {"VideoToolbox encode failed: -12905", nullptr,
         [](platform::EncoderOutputCallback& cb) { cb(-12905, 0, nullptr); }},
        {"no data in the encoded frame", nullptr,
         [](platform::EncoderOutputCallback& cb) {
             FakeSample smp;
             smp.has_data = false;
             cb(0, 0, &smp);
         }},
        {"could not read the encoded frame: -12706", nullptr,
         [](platform::EncoderOutputCallback& cb) {
             FakeSample smp;
             // The bytes are well formed, one slice of length 1, so the copy status is what makes
             // this encode fail.
             smp.data = {0, 0, 0, 1, 0x65};
             smp.copy_status = -12706;
             cb(0, 0, &smp);
         }},
        {"malformed encoded frame", nullptr,
         [](platform::EncoderOutputCallback& cb) {
             FakeSample smp;
             smp.attach = std::vector<platform::VTDictionary>{not_sync(true)};
             // The prefix promises 9 bytes and only 2 follow.
             smp.data = {0, 0, 0, 9, 0x65, 1};  // length runs past the end
             cb(0, 0, &smp);
         }},
        {"malformed encoded frame", nullptr,
         [](platform::EncoderOutputCallback& cb) {
             FakeSample smp;
             smp.attach = std::vector<platform::VTDictionary>{not_sync(true)};
             // The first unit is complete, but the 2 bytes left cannot hold a 4-byte length; the
             // whole frame fails, and the slice before them is not returned.
             smp.data = {0, 0, 0, 1, 0x65, 0, 0};  // a length field cut short
             cb(0, 0, &smp);
         }},
    };
    for (const auto& c : cases) {
        // A fresh encoder for each case keeps one failure from affecting the next. The script is
        // changed only after opening, so the fault shows up in encode.
        Opened o;
        if (c.setup) c.setup(o.s);
        if (c.callback) o.s.on_frame = [&](platform::EncoderOutputCallback& cb, std::size_t) { c.callback(cb); };
        auto r = o.enc->encode(o.picture, 0);
        ASSERT_FALSE(r.ok()) << c.want;
        EXPECT_EQ(r.error(), c.want);
    }
    // A dropped frame queues nothing: nothing yet, and the encoder goes on.
    Opened o;
    o.s.on_frame = [](platform::EncoderOutputCallback& cb, std::size_t i) {
        FakeSample smp;
        smp.attach = std::vector<platform::VTDictionary>{not_sync(true)};
        smp.data = avcc({{0x41, 1}});
        // The first frame has status 0 and a usable sample, yet the dropped flag alone makes the
        // encoder ignore it. Later frames arrive without the flag.
        cb(0, i == 0 ? platform::kInfoFrameDropped : 0, &smp);
    };
    auto r = o.enc->encode(o.picture, 0);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    auto r2 = o.enc->encode(o.picture, 33);
    ASSERT_TRUE(r2.ok() && r2->has_value());
}

TEST(VideoToolbox, DroppingTheEncoderInvalidatesTheSession) {
    Opened o;
    // Only the encoder is destroyed here; the script stays alive in o, so the flag can still be
    // read.
    o.enc.reset();
    EXPECT_TRUE(o.s.invalidated);
}

}  // namespace
}  // namespace vantle
