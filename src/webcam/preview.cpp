/*
 * Runs one camera preview at a time on its own thread and hands its newest JPEG to polling
 * callers. A start stops the preview in the slot, spawns a thread and waits for its first reply;
 * the slot is filled after a successful open, so polls during the opening find no preview. The
 * thread and the commands share a CameraPreview: each poll refreshes its poll time, and the thread
 * ends on a stop, an error, its age or a lack of polls.
 */
#include "webcam/preview.h"

#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "util/saturating.h"
#include "util/text.h"
#include "util/threads.h"
#include "webcam/camera_session.h"

namespace vantle::webcam {

using json::Json;
using platform::Clock;

namespace {

constexpr std::uint32_t kPreviewMaxWidth = 640;
constexpr int kPreviewQuality = 70;
constexpr std::uint32_t kPreviewFps = 30;
constexpr std::uint32_t kPreviewReceiveNs = 250'000'000;
constexpr auto kPreviewLifetime = std::chrono::seconds(120);
constexpr std::uint64_t kPreviewPollGapMs = 6000;
constexpr auto kPreviewMinSpacing = std::chrono::milliseconds(100);
constexpr auto kPreviewStartWait = std::chrono::seconds(10);

std::uint64_t ms_between(Clock::MonoTime from, Clock::MonoTime to) {
    // A time that runs backwards counts as 0; cast to unsigned, a negative difference would become
    // a huge gap.
    if (to < from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

struct CameraPreview {
    // Set before the thread starts and not changed afterwards, so both sides read it without a
    // lock. The poll times are milliseconds counted from here.
    Clock::MonoTime started{};
    std::atomic<std::uint64_t> last_poll_ms{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
    std::mutex ended_mu;
    std::optional<std::string> ended;
    std::mutex latest_mu;
    PreviewJpeg latest;
    std::uint64_t seq = 0;

    void end_with(std::string text) {
        std::lock_guard lk(ended_mu);
        ended = std::move(text);
    }
};

// The first answer of the preview thread: its data, or why it could not open.
struct PreviewFirstReply {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<Json>> answer;

    void send(Result<Json> r) {
        {
            std::lock_guard lk(mu);
            // The first answer wins. It is stored under the mutex, so a waiter cannot check, miss
            // it and then sleep through the notification.
            if (!answer) answer = std::move(r);
        }
        cv.notify_all();
    }
};

struct PreviewSlot {
    std::mutex mu;
    std::shared_ptr<CameraPreview> preview;
    Thread thread;
};

PreviewSlot& preview_slot() {
    static PreviewSlot slot;
    return slot;
}

struct TjHandle {
    tjhandle h = tjInitCompress();
    ~TjHandle() {
        if (h) tjDestroy(h);
    }
};

void camera_preview_thread(std::shared_ptr<const platform::Platform> p, std::shared_ptr<PreviewFirstReply> reply,
                           PreviewRequest req, std::shared_ptr<CameraPreview> preview) {
    const Clock& clock = *p->clock;
    auto opened = open_camera(p, req.device_id, req.height, kPreviewFps, clock.now());
    if (opened.error) {
        reply->send(Err(opened.error->user_text()));
        // Set after the reply: a waiter that sees the flag under the reply mutex must also find
        // the answer there.
        preview->finished = true;
        return;
    }
    CameraSession& session = *opened.session;
    reply->send(Json{{"height", session.height()}, {"name", session.device_name()}, {"width", session.width()}});
    // The poll clock restarts once the camera is open. Without this, an opening of 7 s would count
    // as a gap of 7000 ms and end the preview on its first round.
    preview->last_poll_ms = ms_between(preview->started, clock.now());

    std::vector<std::uint8_t> rgb;
    std::optional<Clock::MonoTime> last_jpeg_at;
    while (!preview->stop.load()) {
        const auto now = clock.now();
        if (now - preview->started >= kPreviewLifetime) {
            preview->end_with(kPreviewTwoMinutes);
            break;
        }
        // A poll may store a time later than this round's `now`, hence the saturating difference.
        // No ended text is set here, so a later poll reports the general "stopped" text.
        if (sat_sub(ms_between(preview->started, now), preview->last_poll_ms.load()) > kPreviewPollGapMs) break;
        // The 250 ms limit brings the loop back to its stop, age and poll checks when no picture
        // comes.
        auto got = session.receive(kPreviewReceiveNs);
        if (got.error) {
            preview->end_with(got.error->user_text());
            break;
        }
        if (!got.frame) continue;
        CameraFrame& pic = *got.frame;
        const auto at = clock.now();
        // Pictures that come too early are skipped before the costly scaling and encoding, but
        // their buffer still goes back to the session. At 33 ms apart, those at 33, 66 and 99 ms
        // after the last JPEG are skipped and the one at 132 ms is taken.
        if (last_jpeg_at && at - *last_jpeg_at < kPreviewMinSpacing) {
            session.recycle(std::move(pic.pixels));
            continue;
        }
        last_jpeg_at = at;
        // The scaler reads four bytes per pixel without checking the buffer, so a picture with too
        // few bytes must not reach it.
        if (pic.width > 0 && pic.height > 0 && pic.pixels.size() >= std::size_t(pic.width) * pic.height * 4) {
            if (auto jpeg = make_preview_jpeg(pic.pixels.data(), pic.width, pic.height, req.mirror, rgb)) {
                // Picture and number change under one lock, so a poll gets a matching pair. When
                // encoding fails, the previous picture and its number stay.
                std::lock_guard lk(preview->latest_mu);
                preview->latest = std::move(*jpeg);
                preview->seq += 1;
            }
        }
        session.recycle(std::move(pic.pixels));
    }
    session.stop();
    preview->finished = true;
}

void stop_slot_preview() {
    std::shared_ptr<CameraPreview> preview;
    Thread thread;
    {
        // Preview and thread are taken out under the lock but joined outside it, so a poll need
        // not wait for the camera to close.
        std::lock_guard lk(preview_slot().mu);
        preview = std::move(preview_slot().preview);
        preview_slot().preview.reset();
        thread = std::move(preview_slot().thread);
    }
    if (preview) preview->stop = true;
    thread.join();
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> preview_size(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t w = std::min(width, kPreviewMaxWidth);
    // 1920x1080 gives 640 and 1080 * 640 / 1920 = 360. A 2000x2 strip would come to 0 rows and is
    // raised to 1. The product is 64-bit so that large sizes do not overflow.
    const std::uint64_t h = width == 0 ? 1 : std::uint64_t(height) * w / width;
    return {w, static_cast<std::uint32_t>(std::max<std::uint64_t>(h, 1))};
}

std::optional<PreviewJpeg> make_preview_jpeg(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                                             bool mirror, std::vector<std::uint8_t>& rgb) {
    if (width == 0 || height == 0) return std::nullopt;
    const auto [w, h] = preview_size(width, height);
    rgb.resize(std::size_t(w) * h * 3);
    for (std::uint32_t y = 0; y < h; ++y) {
        // Takes the nearest source row by integer scaling: for 1080 rows down to 360, y = 359
        // reads row 1077, so the result stays below `height`. Rows must lie without padding.
        const std::uint8_t* src_row = bgra + std::size_t(std::uint64_t(y) * height / h) * width * 4;
        std::uint8_t* out = rgb.data() + std::size_t(y) * w * 3;
        for (std::uint32_t x = 0; x < w; ++x) {
            // For 1920 down to 640, x = 0 reads column 0, or 1917 when mirrored; x = 639 reads
            // 1917, or 0 when mirrored.
            const std::uint32_t sx = mirror ? static_cast<std::uint32_t>(std::uint64_t(w - 1 - x) * width / w)
                                            : static_cast<std::uint32_t>(std::uint64_t(x) * width / w);
            const std::uint8_t* px = src_row + std::size_t(sx) * 4;
            // Swaps BGRA to RGB and drops the alpha byte.
            out[x * 3 + 0] = px[2];
            out[x * 3 + 1] = px[1];
            out[x * 3 + 2] = px[0];
        }
    }
    // One compressor per thread, reused for its pictures and destroyed when the thread exits.
    thread_local TjHandle tj;
    if (!tj.h) return std::nullopt;
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // The pitch of 0 means tightly packed rows. As `buf` starts null, TurboJPEG allocates it, and
    // it must be released with tjFree on both paths below.
    const int rc = tjCompress2(tj.h, rgb.data(), static_cast<int>(w), 0, static_cast<int>(h), TJPF_RGB, &buf, &size,
                               TJSAMP_444, kPreviewQuality, 0);
    if (rc != 0 || !buf) {
        if (buf) tjFree(buf);
        return std::nullopt;
    }
    auto bytes = std::make_shared<const Bytes>(buf, buf + size);
    tjFree(buf);
    return PreviewJpeg{std::move(bytes), w, h};
}

Result<Json> handle_camera_preview_start(std::shared_ptr<const platform::Platform> p, const PreviewRequest& r) {
    // The old preview is stopped and joined first, so its camera session is closed before the new
    // one opens.
    stop_slot_preview();
    auto preview = std::make_shared<CameraPreview>();
    preview->started = p->clock->now();
    auto reply = std::make_shared<PreviewFirstReply>();
    auto t = spawn_named_thread("vantle-webcam-preview",
                                [p, reply, r, preview] { camera_preview_thread(p, reply, r, preview); });
    if (!t.ok()) return Err("Could not start the preview: " + t.error());
    Thread thread = std::move(t).value();

    const auto deadline = p->clock->now() + kPreviewStartWait;
    std::optional<Result<Json>> answer;
    {
        std::unique_lock lk(reply->mu);
        while (!reply->answer && !preview->finished.load() && p->clock->now() < deadline)
            reply->cv.wait_for(lk, std::chrono::milliseconds(50));
        answer = std::move(reply->answer);
    }
    if (!answer) {
        // The thread may still be stuck in the opening, so it is not joined. It shares ownership
        // of what it uses, and if the camera opens late it sees the stop flag, closes the session
        // and ends.
        preview->stop = true;
        thread.detach();
        return Err(kPreviewNoAnswer);
    }
    if (!answer->ok()) {
        thread.join();
        return std::move(*answer);
    }
    {
        std::lock_guard lk(preview_slot().mu);
        // If an overlapping start filled the slot meanwhile, its preview is told to stop and its
        // thread is let go; joining here would hold the slot lock until that camera closes.
        if (preview_slot().preview) preview_slot().preview->stop = true;
        preview_slot().thread.detach();
        preview_slot().preview = preview;
        preview_slot().thread = std::move(thread);
    }
    return std::move(*answer);
}

Json handle_camera_preview_frame(const platform::Platform& p, std::uint64_t) {
    std::lock_guard slot(preview_slot().mu);
    const auto& preview = preview_slot().preview;
    if (!preview) return Json{{"ended", kPreviewNotRunning}, {"running", false}};
    // This store keeps the preview alive: the thread compares it with its own time since
    // `started`.
    preview->last_poll_ms = ms_between(preview->started, p.clock->now());
    std::optional<std::string> ended;
    {
        std::lock_guard lk(preview->ended_mu);
        ended = preview->ended;
    }
    // An ended text counts as not running even while the thread is still closing the camera.
    const bool running = !preview->finished.load() && !ended;
    Json out{{"running", running}};
    out["ended"] = running ? Json(nullptr) : Json(ended.value_or(kPreviewStopped));
    std::lock_guard lk(preview->latest_mu);
    // Null until the first JPEG is ready. After the end the last picture is still returned, and an
    // unchanged `seq` tells the caller it has seen it.
    if (!preview->latest.bytes) {
        out["frame"] = nullptr;
    } else {
        const Bytes& b = *preview->latest.bytes;
        out["frame"] = Json{{"height", preview->latest.height},
                            {"jpeg_base64", text::base64_encode(std::string_view(
                                                reinterpret_cast<const char*>(b.data()), b.size()))},
                            {"seq", preview->seq},
                            {"width", preview->latest.width}};
    }
    return out;
}

void handle_camera_preview_stop() { stop_slot_preview(); }

}  // namespace vantle::webcam
