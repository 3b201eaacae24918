// The camera session over the simulated cameras: mode choice, error codes, the
// permission check, opening (device choice, silence, refusals), receiving and the
// channel's bound.
#include <gtest/gtest.h>

#include <future>

#include "capture/sim_fixture.h"
#include "platform/sim/camera.h"
#include "platform/user_texts.h"
#include "webcam/camera_session.h"
#include "webcam/permissions.h"

namespace vantle::testing {
namespace {

using namespace std::chrono_literals;
using platform::fourcc;
using platform::sim::CameraFaults;
using platform::sim::CameraFormatSpec;
using platform::sim::CameraSpec;
using webcam::CameraError;
using K = webcam::CameraError::Kind;

// Faults set by a function (designated initializers would have to name every field).
CameraFaults faults_with(const std::function<void(CameraFaults&)>& set) {
    CameraFaults f;
    set(f);
    return f;
}

// Without a formats argument the camera gets one default CameraFormatSpec, which the open test
// below sees as 1280x720 at 30 fps.
CameraSpec cam_spec(std::string id, std::string name, std::vector<CameraFormatSpec> formats = {CameraFormatSpec{}}) {
    CameraSpec c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.formats = std::move(formats);
    return c;
}

// sub must have at least four characters. Each {lo, hi} pair becomes a rate range whose minimum
// frame duration is 1000 / (hi * 1000) seconds, so a top rate of 30 gives 1000/30000.
platform::CaptureDeviceFormat fmt_of(std::int32_t w, std::int32_t h, const char* sub,
                                     std::vector<std::pair<double, double>> rates) {
    platform::CaptureDeviceFormat f;
    f.width = w;
    f.height = h;
    f.media_subtype = fourcc(sub[0], sub[1], sub[2], sub[3]);
    for (auto [lo, hi] : rates)
        f.frame_rate_ranges.push_back({lo, hi, platform::CMTime{1000, static_cast<std::int32_t>(hi * 1000), 1, 0}});
    return f;
}

// The chosen mode's (width, height, rounded rate, subtype class), or none.
std::optional<webcam::CameraMode> chosen(const std::vector<platform::CaptureDeviceFormat>& formats,
                                         std::uint32_t height, std::uint32_t fps) {
    // choose_camera_mode returns a position in the candidate list, not in formats. The two differ
    // as soon as one format has several rate ranges, so the mode is read back from the candidates.
    auto c = webcam::camera_mode_candidates(formats, fps);
    auto i = webcam::choose_camera_mode(c, height, fps);
    if (!i) return std::nullopt;
    return c[*i].mode;
}

// Each case makes the earlier criteria equal so that the next one decides. Where order could hide
// a mistake, the expected winner is listed second, so simply taking the first format would fail.
TEST(CameraModes, TheChoiceFollowsHeightThenRateThenPixelsThenWidthThenOrder) {
    // 720 beats 1080 for a 720 target.
    auto m = chosen({fmt_of(1920, 1080, "420v", {{1, 30}}), fmt_of(1280, 720, "420v", {{1, 30}})}, 720, 30);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->height, 720);
    // Same size and rate: biplanar beats motion JPEG, whatever the order.
    m = chosen({fmt_of(640, 480, "jpeg", {{1, 30}}), fmt_of(640, 480, "420v", {{1, 30}})}, 480, 30);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->pixel_class, 0);
    // Equal height, rate and class: the wider wins; a full tie goes to the earlier one.
    m = chosen({fmt_of(640, 480, "420v", {{1, 30}}), fmt_of(720, 480, "420v", {{1, 30}})}, 480, 30);
    EXPECT_EQ(m->width, 720);
    m = chosen({fmt_of(640, 480, "420v", {{1, 30}}), fmt_of(640, 480, "420v", {{1, 30}})}, 480, 30);
    EXPECT_EQ(m->index, 0u);
    // A slower mode costs three times an equally faster one: 36 fps (cost 6) beats 27 (cost 9).
    m = chosen({fmt_of(640, 480, "420v", {{27, 27}}), fmt_of(640, 480, "420v", {{36, 36}})}, 480, 30);
    EXPECT_EQ(webcam::mode_rounded_rate(*m), 36u);
    // Formats below 4.5 fps are never chosen.
    EXPECT_FALSE(chosen({fmt_of(1280, 720, "420v", {{1, 4.4}})}, 720, 30));
}

// Each rate range gives its own candidate, in format order and then range order, so two formats
// with two and one ranges give three. rate_num counts thousandths of a frame per second: 30000 is
// 30 fps.
TEST(CameraModes, RateAndDurationOfEachRange) {
    const auto c = webcam::camera_mode_candidates(
        {fmt_of(1280, 720, "420v", {{1, 30}, {1, 60}}), fmt_of(1280, 720, "420v", {{15, 15}})}, 30);
    ASSERT_EQ(c.size(), 3u);
    // 1-30: the range's own minimum duration; 1-60: 1/30 s.
    EXPECT_EQ(c[0].mode.rate_num, 30000u);
    EXPECT_EQ(c[0].duration.timescale, 30000);
    EXPECT_EQ(c[1].mode.rate_num, 30000u);
    EXPECT_EQ(c[1].duration.value, 1);
    EXPECT_EQ(c[1].duration.timescale, 30);
    // 15-15 cannot give 30: its maximum, costing 3 * 15.
    EXPECT_EQ(c[2].mode.rate_num, 15000u);
    // Both modes are 720 high, so the rate decides: 15 fps is 15 too slow and costs 45, while c[0]
    // hits 30 exactly and costs 0.
    EXPECT_FALSE(webcam::camera_mode_is_better(c[2].mode, c[0].mode, 720, 30));
}

// The same code can mean different things before and after the camera starts. -11815 is Busy while
// opening but Disconnected once running, whereas the permission codes stay Denied and an unlisted
// code stays Other in both columns.
TEST(CameraErrors, CodesMapByWhetherTheCameraRuns) {
    struct Row {
        std::int64_t code;
        K opening, running;
    };
    for (const Row& r : {Row{-11815, K::Busy, K::Disconnected}, Row{-11818, K::Busy, K::Disconnected},
                         Row{-11817, K::Busy, K::Disconnected}, Row{-11804, K::Busy, K::Disconnected},
                         Row{-11814, K::NotFound, K::Disconnected}, Row{-11808, K::NotFound, K::Disconnected},
                         Row{-11819, K::Other, K::Disconnected}, Row{-11852, K::Denied, K::Denied},
                         Row{-11836, K::Denied, K::Denied}, Row{-12345, K::Other, K::Other}}) {
        EXPECT_EQ(webcam::camera_error_from_code(r.code, false).kind, r.opening) << r.code;
        EXPECT_EQ(webcam::camera_error_from_code(r.code, true).kind, r.running) << r.code;
    }
    // Kind alone does not fix the text. Both codes map to Other while opening, yet the unlisted
    // one shows its number and -11819 has a sentence of its own. kind_word is coarser still:
    // Disconnected reports as "other".
    EXPECT_EQ(webcam::camera_error_from_code(-12345, false).user_text(), "The camera failed (error -12345).");
    EXPECT_EQ(webcam::camera_error_from_code(-11819, false).user_text(), "The camera stopped. Try again in a moment.");
    EXPECT_STREQ(webcam::camera_error_from_code(-11814, false).kind_word(), "not_found");
    EXPECT_STREQ((CameraError{K::Disconnected, {}}.kind_word()), "other");
    EXPECT_EQ((CameraError{K::Denied, {}}.user_text()),
              "The system is blocking camera access for Vantle. Allow it in the system settings > Privacy & Security > "
              "Camera.");
}

// A machine on manual time with one 1280x720 camera; opens run on a worker while the
// clock moves.
struct CamMachine {
    // m must be declared before cams, whose initialiser reads m.world.
    SimMachine m{true, false};
    std::shared_ptr<platform::sim::SimCameras> cams = m.world->cameras();

    CamMachine() { cams->add_camera(cam_spec("cam-1", "Sim Cam")); }

    // The open waits on simulated time, which moves only when this thread advances it, so it runs
    // on a worker while the loop adds 10 ms per poll. Calling open_camera directly could wait for
    // a clock nobody moves. The lambda captures locals by reference, which holds because get()
    // returns only after the worker is done.
    webcam::OpenedCamera open(std::optional<std::string> id, std::uint32_t height = 720) {
        auto f = std::async(std::launch::async,
                            [&] { return webcam::open_camera(m.platform, id, height, 30, m.platform->clock->now()); });
        while (f.wait_for(1ms) != std::future_status::ready) m.world->advance(10ms);
        return f.get();
    }
    // The same scheme in finer steps: the default wait of 200,000,000 ns is 200 ms, or 40 advances
    // of 5 ms. Tests that want only what is already queued call receive(1) on the session instead.
    webcam::CameraReceive receive(webcam::CameraSession& s, std::uint32_t ns = 200'000'000) {
        auto f = std::async(std::launch::async, [&] { return s.receive(ns); });
        while (f.wait_for(1ms) != std::future_status::ready) m.world->advance(5ms);
        return f.get();
    }
};

// An empty result means the camera may be used. The scripted answer matters only for status 0,
// where the user is asked: statuses 1 and 2 are denied even with "grant" set, and 3 passes. An
// answer that is missing or late gives Other with a text pointing at the question on screen. The
// unrecognised status 7 lets the open go ahead.
TEST(CameraPermission, StatusesAndAnswersOfTheCameraCheck) {
    struct Row {
        std::uint64_t status;
        const char* answer;
        std::optional<K> result;
        bool question_text;
    };
    for (const Row& r : {Row{3, "grant", std::nullopt, false}, Row{1, "grant", K::Denied, false},
                         Row{2, "grant", K::Denied, false}, Row{0, "grant", std::nullopt, false},
                         Row{0, "deny", K::Denied, false}, Row{0, "none", K::Other, true},
                         Row{0, "late", K::Other, true}, Row{7, "grant", std::nullopt, false}}) {
        CamMachine c;
        c.cams->set_permission(r.status);
        c.cams->set_permission_answer(r.answer, 9000);
        auto f = std::async(std::launch::async, [&] { return webcam::camera_access_check(*c.m.platform); });
        while (f.wait_for(1ms) != std::future_status::ready) c.m.world->advance(10ms);
        const auto e = f.get();
        // Presence is compared first, so *r.result below is read only when the row expects an
        // error.
        ASSERT_EQ(e.has_value(), r.result.has_value()) << r.status << " " << r.answer;
        if (!e) continue;
        EXPECT_EQ(e->kind, *r.result);
        if (r.question_text) {
            EXPECT_EQ(e->user_text(),
                      "The system is asking whether Vantle may use the camera. Answer the question on screen, then try "
                      "again.");
        }
    }
    // The flag changes how an unrecognised status is worded: 7 reads "unknown" with true and
    // "allowed" with false, in line with the check above letting it through.
    CamMachine c;
    c.cams->set_permission(7);
    EXPECT_EQ(webcam::camera_permission_label(*c.m.platform, true), "unknown");
    EXPECT_EQ(webcam::camera_permission_label(*c.m.platform, false), "allowed");
    c.cams->set_permission(0);
    EXPECT_EQ(webcam::camera_permission_label(*c.m.platform, true), "not asked");
}

TEST(CameraSessionOpen, TheChosenCameraTheDefaultOrNone) {
    CamMachine c;
    c.cams->add_camera(cam_spec("cam-2", "Other Cam"));
    c.cams->add_camera(cam_spec("", "No Id Cam"));
    // The camera with an empty id is left out of the list, since it could not be picked by id.
    EXPECT_EQ(webcam::list_cameras_json(*c.m.platform),
              json::Json::parse(R"([{"id":"cam-1","name":"Sim Cam"},{"id":"cam-2","name":"Other Cam"}])"));

    auto by_id = c.open(std::string("cam-2"));
    ASSERT_TRUE(by_id.session) << by_id.error->user_text();
    EXPECT_EQ(by_id.session->device_name(), "Other Cam");
    EXPECT_EQ(by_id.session->width(), 1280u);
    EXPECT_EQ(by_id.session->height(), 720u);
    EXPECT_FLOAT_EQ(by_id.session->fps(), 30.0f);
    // The first receive hands out the open's picture at once.
    auto first = by_id.session->receive(1);
    ASSERT_TRUE(first.frame);
    // Four bytes per pixel with no row padding: 1280 * 720 * 4 = 3,686,400 bytes.
    EXPECT_EQ(first.frame->pixels.size(), 1280u * 720 * 4);
    by_id.session->stop();

    // An id that does not exist is not found, never another camera.
    auto gone = c.open(std::string("cam-9"));
    ASSERT_TRUE(gone.error);
    EXPECT_EQ(gone.error->user_text(), webcam::kCameraNotFoundText);
    // The explicit length of 7 keeps the zero byte and the x after it. Code that cut the id at the
    // zero byte would see "cam-1" and open a real camera, so the answer has to be NotFound.
    auto zero = c.open(std::string("cam-1\0x", 7));
    ASSERT_TRUE(zero.error);
    EXPECT_EQ(zero.error->kind, K::NotFound);

    // No id: the default camera, else the first discovered one.
    auto dflt = c.open(std::nullopt);
    ASSERT_TRUE(dflt.session);
    EXPECT_EQ(dflt.session->device_name(), "Sim Cam");
    dflt.session->stop();
    // With no default reported, the open must fall back to a discovered camera rather than fail.
    // Only once the list is empty as well does it answer NotFound.
    c.cams->set_faults(faults_with([](CameraFaults& f) { f.no_default = true; }));
    auto first_found = c.open(std::nullopt);
    ASSERT_TRUE(first_found.session);
    first_found.session->stop();
    c.cams->clear_cameras();
    EXPECT_EQ(c.open(std::nullopt).error->kind, K::NotFound);
}

// Each row sets up one way for an open to fail and gives the full expected error. Comparing whole
// errors matters because several rows share the kind Other and differ only in their text.
TEST(CameraSessionOpen, RefusalsAndSilence) {
    struct Row {
        const char* what;
        CameraFaults faults;
        CameraError expected;
    };
    const std::string silent_text =
        "The camera did not deliver a picture. If it is a virtual camera, make sure its source is running.";
    // A silent camera is judged by whether its session runs: running gives the hint about virtual
    // cameras, not running gives Busy. Planar pictures and short rows count as no picture at all,
    // so they end in the same text as silence. An input refused with code 0 is still a failure.
    const std::vector<Row> rows{
        {"input refused by another app", faults_with([](CameraFaults& f) { f.input_error = -11815; }), CameraError{K::Busy, {}}},
        {"input without an error", faults_with([](CameraFaults& f) { f.input_error = 0; }), CameraError::other("The camera failed (error 0).")},
        {"input not authorised", faults_with([](CameraFaults& f) { f.input_error = -11852; }), CameraError{K::Denied, {}}},
        {"cannot add input", faults_with([](CameraFaults& f) { f.cannot_add_input = true; }), CameraError{K::Busy, {}}},
        {"cannot add output", faults_with([](CameraFaults& f) { f.cannot_add_output = true; }),
         CameraError::other("The camera cannot deliver pictures Vantle can read.")},
        {"silent but running", faults_with([](CameraFaults& f) { f.silent = true; }), CameraError::other(silent_text)},
        {"silent and not running", faults_with([](CameraFaults& f) { f.silent = true; f.not_running = true; }), CameraError{K::Busy, {}}},
        {"planar pictures only", faults_with([](CameraFaults& f) { f.planar = true; }), CameraError::other(silent_text)},
        {"short rows only", faults_with([](CameraFaults& f) { f.short_rows = true; }), CameraError::other(silent_text)},
    };
    for (const Row& r : rows) {
        // A new machine for each row keeps one row's faults and session counts out of the next.
        CamMachine c;
        c.cams->set_faults(r.faults);
        auto o = c.open(std::string("cam-1"));
        ASSERT_TRUE(o.error) << r.what;
        EXPECT_EQ(*o.error, r.expected) << r.what << ": " << o.error->user_text();
        // No camera is left running after a failed open.
        EXPECT_EQ(c.cams->stats().sessions_running, 0u) << r.what;
    }
}

TEST(CameraSessionOpen, ALockFailureKeepsTheCamerasOwnModeAndTheRequestedRate) {
    CamMachine c;
    // This reuses the id the constructor already registered, so that cam-1 now has a single format
    // that tops out at 15 fps.
    c.cams->add_camera(cam_spec("cam-1", "Sim Cam", {CameraFormatSpec{640, 480, "420v", {{1, 15}}}}));
    c.cams->set_faults(faults_with([](CameraFaults& f) { f.lock_fails = true; f.lock_error = -11817; }));
    auto o = c.open(std::string("cam-1"));
    ASSERT_TRUE(o.session);
    // The reported rate is the requested 30, not the camera's 15, because no mode was applied that
    // could supply a rate. The lock error is only logged, and the open still succeeds.
    EXPECT_FLOAT_EQ(o.session->fps(), 30.0f);
    EXPECT_FALSE(log_lines_with("camera: could not choose a mode (error -11817), using the camera's own").empty());
}

// At 4.4 fps the only range is under the 4.5 limit, so there is no mode to choose. That must not
// fail the open: the camera runs as it is, giving its own 480 lines, and the session reports the
// requested 30 fps.
TEST(CameraSessionOpen, OnlySlowFormatsLeaveTheCameraInItsOwnMode) {
    CamMachine c;
    c.cams->add_camera(cam_spec("cam-1", "Sim Cam", {CameraFormatSpec{640, 480, "420v", {{1, 4.4}}}}));
    auto o = c.open(std::string("cam-1"));
    ASSERT_TRUE(o.session) << o.error->user_text();
    EXPECT_FLOAT_EQ(o.session->fps(), 30.0f);
    EXPECT_EQ(o.session->height(), 480u);
}

TEST(CameraSessionRun, PicturesErrorsAndADisconnect) {
    CamMachine c;
    // Row padding and an odd size together catch mistakes in the row copy. The picture is
    // 1281x721, so a tight row is 5124 bytes, and any padding left in would change the total size
    // and shift every later row.
    c.cams->set_faults(faults_with([](CameraFaults& f) { f.row_padding = 64; f.odd = true; }));
    auto o = c.open(std::string("cam-1"));
    ASSERT_TRUE(o.session);
    webcam::CameraSession& s = *o.session;
    // Padded rows arrive tight; odd sizes arrive as they are.
    EXPECT_EQ(s.width(), 1281u);
    // The first receive hands out the picture taken during the open, so the second is needed to
    // check one that came through the running session.
    auto f = c.receive(s);
    f = c.receive(s);
    ASSERT_TRUE(f.frame);
    EXPECT_EQ(f.frame->pixels.size(), 1281u * 721 * 4);
    EXPECT_TRUE(platform::sim::decode_counter(f.frame->pixels.data(), 1281, 721, 1281 * 4));

    c.cams->runtime_error(-11815);
    std::optional<CameraError> err;
    // A receive may return a picture instead of the error, so the loop keeps asking, up to 50
    // times. The limit turns an error that never arrives into a failed assertion instead of a
    // hang.
    for (int i = 0; i < 50 && !err; ++i) err = c.receive(s).error;
    ASSERT_TRUE(err);
    // The same code is Busy while opening; here the camera was already running, so it counts as a
    // disconnect.
    EXPECT_EQ(err->kind, K::Disconnected);

    auto o2 = c.open(std::string("cam-1"));
    ASSERT_TRUE(o2.session);
    c.cams->runtime_error(-11836);
    // Without the reset, err would still hold the previous error, the loop would not run, and the
    // check below would look at the old result.
    err.reset();
    for (int i = 0; i < 50 && !err; ++i) err = c.receive(*o2.session).error;
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind, K::Denied);

    auto o3 = c.open(std::string("cam-1"));
    ASSERT_TRUE(o3.session);
    // Unplugging sends no error code from the test, yet it must reach the receiver as the same
    // kind of error, with the disconnect text.
    ASSERT_TRUE(c.cams->unplug(std::string("cam-1")));
    err.reset();
    for (int i = 0; i < 50 && !err; ++i) err = c.receive(*o3.session).error;
    ASSERT_TRUE(err);
    EXPECT_EQ(err->user_text(), "The camera was disconnected.");
}

TEST(CameraSessionRun, AFullChannelDropsPicturesAndCountsThem) {
    CamMachine c;
    auto o = c.open(std::string("cam-1"));
    ASSERT_TRUE(o.session);
    // Nobody receives for half a second: 15 pictures, 4 kept.
    c.m.world->advance(500ms);
    // Half a second at 30 fps is about 15 pictures; with 4 kept, about 11 are dropped. Asking for
    // at least 10 leaves room for one picture falling either side of the interval.
    EXPECT_GE(o.session->dropped(), 10u);
    int got = 0;
    (void)o.session->receive(1);  // the open's picture
    // These calls use the session directly and do not move the clock, so no new picture can arrive
    // between them. Each one that returns a frame adds 1, and the sum is exactly what the channel
    // held.
    for (int i = 0; i < 4; ++i) got += o.session->receive(1).frame.has_value();
    EXPECT_EQ(got, 4);
}

}  // namespace
}  // namespace vantle::testing
