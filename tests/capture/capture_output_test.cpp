/*
 * Feeds made-up screen samples into CaptureOutput and checks what reaches the other end of its
 * frame channel. A sample passes the status and type checks, gets a time, goes through the
 * frame-rate gate, is converted to BGRA or NV12 and is then sent without waiting for room. All of
 * this happens inside the delivery call, so the tests read the channel right afterwards with a
 * zero timeout. Rig holds both ends together. The HDR latch is shared by the process, so the HDR
 * test resets it before and after.
 */
#include "capture/capture_output.h"

#include <gtest/gtest.h>

#include <atomic>

#include "allocation_counter_operators.h"
#include "capture/fake_buffers.h"
#include "capture/hdr.h"
#include "capture/sim_fixture.h"
#include "encoder/convert.h"
#include "platform/user_texts.h"

namespace vantle::capture {
namespace {

using namespace std::chrono_literals;
using vantle::testing::FakePixels;
using vantle::testing::FakeSample;
using vantle::testing::SimMachine;

// Gives each pixel a colour made from its position, so a shifted row or column shows up in a
// comparison. The values wrap at 256: column 999 is stored as 231.
std::array<std::uint8_t, 4> coded(std::size_t x, std::size_t y) {
    return {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(x ^ y), 255};
}

// Owns a simulated machine, the receiving end of the channel and the output that holds the sending
// end. The channel has room for three messages unless a test asks for another capacity.
struct Rig {
    SimMachine machine;
    FrameChannel::Receiver rx;
    std::shared_ptr<CaptureOutput> out;

    // Most tests pass 1000 frames per second, which makes a slot one millisecond long, so samples
    // 10 ms apart all get through the gate.
    explicit Rig(std::uint32_t fps, std::size_t capacity = 3) {
        auto [tx, r] = FrameChannel::make(capacity);
        rx = std::move(r);
        out = std::make_shared<CaptureOutput>(std::move(tx), fps, machine.platform->screen_capture, 1);
    }
    // Delivers one picture a frame slot after the last one; what came through (empty
    // when nothing did).
    CapturedFrame deliver(platform::PixelBuffer* img) {
        // t grows before the sample is made, so the first picture is at 10 ms. After the call t is
        // the time of the picture just delivered, which the tests compare with the frame's
        // timestamp.
        FakeSample s(img, t += 10);
        out->stream_did_output_sample_buffer(s, platform::kSCStreamOutputTypeScreen);
        StreamMessage m;
        // An empty frame stands for nothing arrived. Tests recognise it by its missing pixels.
        if (rx.recv_for(0ms, m) != FrameChannel::Receiver::Status::Message) return CapturedFrame{};
        return m.frame;
    }
    std::uint64_t t = 0;
    // Timestamps of the frames waiting in the channel.
    std::vector<std::uint64_t> drain() {
        std::vector<std::uint64_t> ts;
        StreamMessage m;
        while (rx.recv_for(0ms, m) == FrameChannel::Receiver::Status::Message) ts.push_back(m.frame.timestamp_ms);
        return ts;
    }
};

TEST(CaptureOutput, GateKeepsOneFramePerSlot) {
    Rig rig(60);
    auto px = FakePixels::bgra(4, 4, 0, coded);
    std::vector<std::uint64_t> kept;
    std::vector<std::uint64_t> want;
    std::optional<std::uint64_t> last_slot;
    // Samples come every 8 ms, about twice as often as 60 frames a second need. The 5000 added to
    // their times shows that slots count from the first frame and not from zero.
    for (std::uint64_t t = 0; t <= 1000; t += 8) {
        FakeSample s(&px, 5000 + t);
        rig.out->stream_did_output_sample_buffer(s, platform::kSCStreamOutputTypeScreen);
        // Emptied after each sample, so the channel never fills up and a missing frame can be put
        // down to the gate.
        for (auto ts : rig.drain()) kept.push_back(ts - 5000);
        // The slot is the time times the rate, rounded to nearest. At 8 ms it is 980 / 1000 = 0,
        // already used, so the frame is dropped; at 16 ms it is 1460 / 1000 = 1 and the frame is
        // kept; 24 ms gives 1 again and 32 ms gives 2.
        const std::uint64_t slot = (t * 60 + 500) / 1000;
        if (!last_slot || slot > *last_slot) {
            want.push_back(t);
            last_slot = slot;
        }
    }
    EXPECT_EQ(kept, want);
    EXPECT_EQ(kept.front(), 0u);
    // The steps are shorter than a slot, so slots 0 to 60 are each hit once, which makes 61
    // frames.
    EXPECT_GE(kept.size(), 59u);
    EXPECT_LE(kept.size(), 62u);

    // A time before the first frame's counts as 0, whose slot is used.
    FakeSample early(&px, 4000);
    rig.out->stream_did_output_sample_buffer(early, platform::kSCStreamOutputTypeScreen);
    EXPECT_TRUE(rig.drain().empty());
}

TEST(CaptureOutput, CopiesEvenPicturesAndDropsWhatItCannot) {
    Rig rig(1000);
    auto deliver = [&](platform::PixelBuffer* img) { return rig.deliver(img); };
    const std::uint64_t& t = rig.t;
    // Odd sizes are cut to even ones by leaving out the last column and row, since NV12 shares its
    // colour samples between 2 × 2 pixels. The 12 extra bytes at the end of each row must not end
    // up in the copy.
    auto odd = FakePixels::bgra(1921, 1081, 12, coded);
    auto f = deliver(&odd);
    ASSERT_EQ(f.width, 1920u);
    ASSERT_EQ(f.height, 1080u);
    ASSERT_EQ(f.pixels.size(), 1920u * 1080 * 4);
    EXPECT_EQ(f.timestamp_ms, t);
    for (std::size_t y : {0u, 517u, 1079u})
        for (std::size_t x : {0u, 999u, 1919u})
            EXPECT_EQ(std::memcmp(f.pixels.data() + (y * 1920 + x) * 4, coded(x, y).data(), 4), 0);
    // A buffer left locked would not be free for reuse, so each lock needs its unlock.
    EXPECT_EQ(odd.locks, odd.unlocks);

    // A width of 1 cut down to an even number is 0, so there is no picture to send.
    auto thin = FakePixels::bgra(1, 1080, 0, coded);
    EXPECT_FALSE(deliver(&thin).pixels);
    auto unlockable = FakePixels::bgra(8, 8, 0, coded);
    unlockable.lock_fails = true;
    EXPECT_FALSE(deliver(&unlockable).pixels);
    auto short_rows = FakePixels::bgra(8, 8, 0, coded);
    // Eight pixels of 4 bytes need 32 bytes a row. With a stride of 28, reading full rows would
    // run past the buffer, so the picture is refused.
    short_rows.stride = 28;
    EXPECT_FALSE(deliver(&short_rows).pixels);
    auto planar = FakePixels::bgra(8, 8, 0, coded);
    planar.format = platform::kPixelFormat420BiPlanarVideoRange;
    EXPECT_FALSE(deliver(&planar).pixels);
    EXPECT_FALSE(deliver(nullptr).pixels);
}

// Pictures of the size the encoder takes as NV12 go straight from the captured buffer
// (padding and all) into NV12: the same bytes as the conversion of a packed copy, with
// the same black-frame sample; other sizes are still copied as BGRA.
TEST(CaptureOutput, PicturesOfTheAskedSizeGoStraightIntoNv12) {
    Rig rig(1000);
    auto deliver = [&](platform::PixelBuffer* img) { return rig.deliver(img); };
    const std::uint64_t& t = rig.t;
    auto odd = FakePixels::bgra(1921, 1081, 12, coded);
    const CapturedFrame copied = deliver(&odd);
    ASSERT_TRUE(copied.pixels);
    EXPECT_FALSE(copied.nv12);
    // NV12 has one brightness byte per pixel and half as many colour bytes: 1920 × 1080 × 3 / 2 =
    // 3,110,400.
    std::vector<std::uint8_t> want(1920u * 1080 / 2 * 3);
    ASSERT_TRUE(bgra_to_nv12(std::span<const std::uint8_t>(copied.pixels.data(), copied.pixels.size()), 1920, 1080,
                             want)
                    .ok());

    // Compared with the size after cutting to even, so the 1921 × 1081 buffer qualifies.
    rig.out->set_direct_nv12(1920, 1080);
    const CapturedFrame direct = deliver(&odd);
    EXPECT_FALSE(direct.pixels);
    ASSERT_TRUE(direct.nv12);
    EXPECT_EQ(direct.width, 1920u);
    EXPECT_EQ(direct.height, 1080u);
    EXPECT_EQ(direct.timestamp_ms, t);
    EXPECT_FALSE(direct.black);
    // The form of std::equal with both ends also fails when the lengths differ, so it does not
    // read past the shorter one.
    EXPECT_TRUE(std::equal(want.begin(), want.end(), direct.nv12.data(), direct.nv12.data() + direct.nv12.size()));
    EXPECT_EQ(direct.nv12.size(), want.size());
    EXPECT_EQ(odd.locks, odd.unlocks);

    // The test for black has some tolerance: a level of 4 in each colour still counts as black.
    auto dark = FakePixels::bgra(1920, 1080, 0, [](std::size_t, std::size_t) {
        return std::array<std::uint8_t, 4>{4, 4, 4, 255};
    });
    const CapturedFrame black = deliver(&dark);
    ASSERT_TRUE(black.nv12);
    EXPECT_TRUE(black.black);

    // Another size is copied for shaping; and none at all once the capture asks for none.
    auto small = FakePixels::bgra(640, 480, 0, coded);
    EXPECT_TRUE(deliver(&small).pixels);
    // A size of 0 × 0 switches the direct way off, and the same buffer is copied as BGRA again.
    rig.out->set_direct_nv12(0, 0);
    EXPECT_TRUE(deliver(&odd).pixels);
}

TEST(CaptureOutput, StatusTypeAndTime) {
    Rig rig(1000);
    auto px = FakePixels::bgra(4, 4, 0, coded);
    FakeSample idle(&px, 10);
    // Status 1 means idle, a sample without new content; 0 is a complete frame. Such a sample is
    // dropped even though a picture is attached here.
    idle.attachments = json::Json::array({json::Json{{platform::kSCStreamFrameInfoStatus, 1}}});
    rig.out->stream_did_output_sample_buffer(idle, platform::kSCStreamOutputTypeScreen);
    EXPECT_TRUE(rig.drain().empty());

    FakeSample audio(&px, 20);
    // The type decides first: a sample announced as audio is not taken as a picture even when it
    // carries one.
    rig.out->stream_did_output_sample_buffer(audio, platform::kSCStreamOutputTypeAudio);
    EXPECT_TRUE(rig.drain().empty());

    // Missing attachments, or a status that is not a number, do not drop the frame.
    FakeSample bare(&px, 30);
    bare.attachments.reset();
    rig.out->stream_did_output_sample_buffer(bare, platform::kSCStreamOutputTypeScreen);
    FakeSample odd_status(&px, 40);
    // The status is the text "0" and not the number, so it cannot be read as a status and the
    // frame is treated as complete.
    odd_status.attachments = json::Json::array({json::Json{{platform::kSCStreamFrameInfoStatus, "0"}}});
    rig.out->stream_did_output_sample_buffer(odd_status, platform::kSCStreamOutputTypeScreen);
    EXPECT_EQ(rig.drain(), (std::vector<std::uint64_t>{30, 40}));

    // Without a valid time, the host clock's now; exact arithmetic for odd timescales.
    FakeSample no_time(&px, 0);
    no_time.pts = platform::CMTime{};
    // The last frame was at 40 ms. Without this step the host clock could fall into a slot already
    // used, and the gate would drop the frame for the wrong reason.
    rig.machine.world->advance(std::chrono::seconds(100));
    const auto host = rig.machine.platform->screen_capture->host_clock_time();
    rig.out->stream_did_output_sample_buffer(no_time, platform::kSCStreamOutputTypeScreen);
    auto got = rig.drain();
    ASSERT_EQ(got.size(), 1u);
    // The host clock counts in nanoseconds, so dividing by 1,000,000 gives milliseconds.
    EXPECT_EQ(got[0], static_cast<std::uint64_t>(host.value / 1'000'000));
    // A time whose milliseconds do not fit 64 bits counts as not valid.
    FakeSample huge(&px, 0);
    // 3 × 10^18 / 3 is 10^18 seconds, or 10^21 ms, far above the 64-bit limit of about 1.8 ×
    // 10^19. The host clock, moved on by one second, is used instead, hence the 1000 ms more.
    huge.pts = platform::CMTime{std::int64_t{3'000'000'000'000'000'000}, 3, platform::kCMTimeFlagsValid, 0};
    rig.machine.world->advance(std::chrono::seconds(1));
    rig.out->stream_did_output_sample_buffer(huge, platform::kSCStreamOutputTypeScreen);
    EXPECT_EQ(rig.drain(), std::vector<std::uint64_t>{got[0] + 1000});
    // Exact arithmetic where value × 1000 alone would overflow.
    FakeSample wide(&px, 0);
    // 3 × 10^18 / 3000 is 10^15 seconds, or 10^18 ms, which fits. Multiplying the value by 1000
    // first would give 3 × 10^21, which does not fit 64 bits.
    wide.pts = platform::CMTime{std::int64_t{3'000'000'000'000'000'000}, 3000, platform::kCMTimeFlagsValid, 0};
    rig.out->stream_did_output_sample_buffer(wide, platform::kSCStreamOutputTypeScreen);
    EXPECT_EQ(rig.drain(), std::vector<std::uint64_t>{1'000'000'000'000'000'000ull});
}

TEST(CaptureOutput, FullChannelDropsTheNewestAndStopsAreSent) {
    Rig rig(1000);
    auto px = FakePixels::bgra(4, 4, 0, coded);
    // Four frames go in with nobody reading and three fit. The fourth is lost and the older ones
    // stay, because the capture callback must not wait for the consumer.
    for (std::uint64_t t = 10; t <= 40; t += 10) {
        FakeSample s(&px, t);
        rig.out->stream_did_output_sample_buffer(s, platform::kSCStreamOutputTypeScreen);
    }
    EXPECT_EQ(rig.drain(), (std::vector<std::uint64_t>{10, 20, 30}));

    // The channel was emptied above, so the stop message finds room and is the next one read.
    rig.out->stream_did_stop_with_error(platform::NSError{platform::kSCStreamErrorUserDeclined, "declined"});
    StreamMessage m;
    ASSERT_EQ(rig.rx.recv_for(0ms, m), FrameChannel::Receiver::Status::Message);
    EXPECT_EQ(m.kind, StreamMessage::Kind::Stopped);
    EXPECT_EQ(m.reason,
              "Vantle needs the Screen Recording permission. Turn Vantle on under the system settings, Privacy & "
              "Security, Screen & System Audio Recording, then start Vantle again.");
    EXPECT_EQ(vantle::testing::log_lines_with("capture: screencapturekit stream stopped: Vantle needs").size(), 1u);
}

TEST(CaptureOutput, ErrorTexts) {
    EXPECT_EQ(stream_error_text(std::nullopt), "no answer");
    // Two different codes lead to the same text, and the system's own description is left out. For
    // the code without a text of its own below, the number and that description are shown.
    EXPECT_EQ(stream_error_text(platform::NSError{-3815, "x"}), "The window or display to record is no longer there.");
    EXPECT_EQ(stream_error_text(platform::NSError{-3816, "x"}), "The window or display to record is no longer there.");
    EXPECT_EQ(stream_error_text(platform::NSError{-3802, "Failed to start"}),
              "Screen capture failed (-3802): Failed to start");
    EXPECT_EQ(stream_error_text(platform::NSError{-3801, ""}),
              platform::system_text("Vantle needs the Screen Recording permission. Turn Vantle on under System "
                                    "Settings, Privacy & Security, Screen & System Audio Recording, then start "
                                    "Vantle again."));
}

TEST(CaptureOutput, HalfFloatFramesAreToneMappedAndOddFormatsEndHdr) {
    // The latch lasts for the whole process, so one left over from another test would spoil the
    // checks below.
    hdr_testing::reset();
    Rig rig(1000);
    auto hdr = FakePixels::half(6, 4, 0, 0.5f, 0.5f, 0.5f);
    // With the HDR state off the defaults apply.
    FakeSample s(&hdr, 10);
    rig.out->stream_did_output_sample_buffer(s, platform::kSCStreamOutputTypeScreen);
    StreamMessage m;
    ASSERT_EQ(rig.rx.recv_for(0ms, m), FrameChannel::Receiver::Status::Message);
    EXPECT_EQ(m.frame.width, 6u);
    // The linear value 0.5 lies below the knee of 1.00 and so is not compressed. The sRGB curve
    // turns it into about 0.735, and 0.735 × 255 rounds to 188.
    EXPECT_EQ(m.frame.pixels.data()[0], 188);
    EXPECT_EQ(vantle::testing::log_lines_with("capture: first HDR frame 6x4 converted (peak 1.50, knee 1.00)").size(),
              1u);
    FakeSample s2(&hdr, 20);
    rig.out->stream_did_output_sample_buffer(s2, platform::kSCStreamOutputTypeScreen);
    // The count is still 1 after a second frame: the line is logged for the first HDR frame alone,
    // so it does not repeat at the frame rate.
    EXPECT_EQ(vantle::testing::log_lines_with("capture: first HDR frame").size(), 1u);
    EXPECT_FALSE(hdr_latched());

    // A frame in another format while HDR is on ends HDR for the process.
    rig.drain();
    rig.out->set_hdr(HdrState{true, {1.0f, 2.0f, 0.85f}});
    auto bgra = FakePixels::bgra(4, 4, 0, coded);
    // The buffer still holds BGRA bytes; changing the declared format is enough, since the check
    // goes by that. The log line below shows the same code in hexadecimal.
    bgra.format = platform::kPixelFormat420BiPlanarVideoRange;
    FakeSample wrong(&bgra, 30);
    rig.out->stream_did_output_sample_buffer(wrong, platform::kSCStreamOutputTypeScreen);
    ASSERT_EQ(rig.rx.recv_for(0ms, m), FrameChannel::Receiver::Status::Message);
    EXPECT_EQ(m.kind, StreamMessage::Kind::Stopped);
    EXPECT_EQ(m.reason, "the HDR conversion failed");
    EXPECT_TRUE(hdr_latched());
    EXPECT_EQ(vantle::testing::log_lines_with(
                  "capture: HDR conversion failed (frames came as 0x34323076), going back to 8-bit")
                  .size(),
              1u);
    // An unreadable half-float frame does the same.
    hdr_testing::reset();
    auto broken = FakePixels::half(1, 4, 0, 1, 1, 1);
    FakeSample bad(&broken, 40);
    rig.out->stream_did_output_sample_buffer(bad, platform::kSCStreamOutputTypeScreen);
    EXPECT_TRUE(hdr_latched());
    EXPECT_EQ(vantle::testing::log_lines_with("(a half-float frame could not be read)").size(), 1u);
    hdr_testing::reset();
}

TEST(CaptureOutput, SteadyStateAllocatesNothing) {
    Rig rig(1000);
    auto px = FakePixels::bgra(64, 32, 8, coded);
    auto hdr = FakePixels::half(64, 32, 0, 0.25f, 0.5f, 0.75f);
    std::vector<std::unique_ptr<FakeSample>> samples;
    // The samples are made beforehand, so their own allocations stay out of the counted part. Even
    // numbers are half-float and odd ones BGRA, which runs both conversions in turn. Times rise by
    // 10 ms so that the gate lets them all pass.
    for (std::uint64_t i = 0; i < 200; ++i) samples.push_back(std::make_unique<FakeSample>(i % 2 ? &px : &hdr, 10 * (i + 1)));
    auto run = [&](std::size_t from, std::size_t to) {
        StreamMessage m;
        for (std::size_t i = from; i < to; ++i) {
            rig.out->stream_did_output_sample_buffer(*samples[i], platform::kSCStreamOutputTypeScreen);
            ASSERT_EQ(rig.rx.recv_for(0ms, m), FrameChannel::Receiver::Status::Message);
            // Letting go of the message gives the picture back to the pool before the next sample
            // comes. If it were held on to, the pool would have to make another one.
            m = StreamMessage{};  // the consumer lets the picture go
        }
    };
    run(0, 20);  // warm up: pool, tables, first-frame log line
    const auto pictures = rig.out->buffer_allocations();
    EXPECT_EQ(vantle::testing::allocations_during([&] { run(20, 200); }), 0u);
    // The general counter covers the heap during the run, and this one shows that no further
    // pictures were made either.
    EXPECT_EQ(rig.out->buffer_allocations(), pictures);

    // Pictures converted straight into NV12 come from their own pool the same way, and
    // the BGRA pictures left idle from before are let go.
    EXPECT_GT(rig.out->idle_bgra_pictures(), 0u);
    for (std::uint64_t i = 200; i < 400; ++i) samples.push_back(std::make_unique<FakeSample>(&px, 10 * (i + 1)));
    // From here on the 64 × 32 pictures match the asked size, so they take the NV12 way. The 20
    // samples run next warm up its pool, outside the counted part.
    rig.out->set_direct_nv12(64, 32);
    run(200, 220);
    EXPECT_EQ(rig.out->idle_bgra_pictures(), 0u);
    // Read again after the second warm-up, because the NV12 pictures made there have raised the
    // number.
    const auto nv12_pictures = rig.out->buffer_allocations();
    EXPECT_EQ(vantle::testing::allocations_during([&] { run(220, 400); }), 0u);
    EXPECT_EQ(rig.out->buffer_allocations(), nv12_pictures);
}

}  // namespace
}  // namespace vantle::capture
