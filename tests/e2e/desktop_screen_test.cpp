// A screen recording on the desktop machine (a private Xvfb) with the setting that
// leaves Vantle out: a window of the program that started the daemon (this test, as the
// UI would be) is not in the display's picture while the setting is on, and is once it
// is turned off; another program's window stays. A server that cannot leave windows out
// says Vantle is shown. A small test game in the corner keeps the screen changing, so
// the recording keeps delivering pictures for the screenshots. Screenshots of a window
// and of the display are opaque (the X server leaves the fourth byte of its pictures
// undefined).
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <thread>

#include "desktop/private_x.h"
#include "e2e/harness.h"
#include "library/screenshot_fixture.h"
#include "pipeline/media_fixture.h"
#include "settings/record.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kScreenW = 640, kScreenH = 360;

// What a screenshot shows at the places these tests look.
struct Seen {
    std::size_t red = 0;  // pixels of the UI's red where its window is
    bool blue = false;    // the other program's window, where it is uncovered
    bool red_at_ui = false;
};

class DesktopScreen : public ::testing::Test {
protected:
    // Records the display, or with `window` the other program's window; with `manager`
    // that window manager manages the display from the start.
    void start(const std::vector<std::string>& x_args, bool hide, bool window = false,
               std::optional<DesktopManager::Kind> manager = std::nullopt) {
        x_ = std::make_unique<PrivateX>(int(kScreenW), int(kScreenH), x_args);
        ASSERT_TRUE(x_->ok());
        if (manager) {
            manager_ = std::make_unique<DesktopManager>(*manager);
            ASSERT_TRUE(manager_->ok());
        }
        Settings s = settings_default();
        s.screen_hide_vantle = hide;
        s.output_dir = (root_.path() / "clips").string();
        write_file(root_.path() / "config" / "vantle" / "settings.json", json::dump(*settings_to_value(s)));
        Daemon::Options opts;
        opts.root = root_.path();
        opts.env["VANTLE_PLATFORM"] = "desktop";
        // No sound server: the picture is what these tests look at.
        opts.env["PULSE_SERVER"] = "unix:" + (root_.path() / "no-sound-server").string();
        daemon_ = std::make_unique<Daemon>(opts);
        ASSERT_TRUE(daemon_->wait_event("daemon-ready", 60s)) << daemon_->stderr_text();
        ASSERT_TRUE(daemon_->wait_stderr("platform: X display " + x_->display(), 60s)) << daemon_->stderr_text();
        TestGame::Options corner;
        corner.title = "Corner";
        corner.width = 160;
        corner.height = 48;
        ::setenv("PULSE_SERVER", opts.env["PULSE_SERVER"]->c_str(), 1);  // silent
        game_ = std::make_unique<TestGame>(corner);

        // The UI's window (this process started the daemon), and another program's
        // window partly beneath it.
        windows_ = std::make_unique<TestWindows>();
        other_window_ = windows_->make(window_at("Other Program", 300, 100, 300, 200, 0x0000ff, other_.pid()));
        ASSERT_NE(other_window_, 0u);
        const auto self = static_cast<std::uint32_t>(getpid());
        ui_window_ = windows_->make(window_at("Vantle", 100, 50, 300, 150, 0xff0000, self));
        ASSERT_NE(ui_window_, 0u);

        const Json targets = daemon_->request(id_++, "screen_targets");
        ASSERT_EQ(targets["data"]["monitors"].size(), 1u) << json::dump(targets);
        display_ = targets["data"]["monitors"][0]["id"].get<std::string>();
        const Json target = window ? Json{{"kind", "window"}, {"id", std::to_string(other_window_)}}
                                   : Json{{"kind", "monitor"}, {"id", display_}};
        const Json on = daemon_->request(id_++, "screen_toggle", Json{{"target", target}, {"mode", "replay"}});
        ASSERT_EQ(on["data"], true) << json::dump(on) << daemon_->stderr_text();
        const auto event = daemon_->wait_event("screen-recording", 60s);
        ASSERT_TRUE(event) << daemon_->stderr_text();
        announced_ = (*event)["payload"];
    }

    // A screenshot of the recording (asked again while no frame came in time).
    std::optional<DecodedPicture> screenshot() {
        const auto until = std::chrono::steady_clock::now() + 180s;
        while (std::chrono::steady_clock::now() < until) {
            const Json queued = daemon_->request(id_++, "save_screenshot");
            EXPECT_EQ(queued["data"], (Json{{"queued", true}})) << json::dump(queued);
            std::optional<Json> outcome;
            const auto wait_until = std::chrono::steady_clock::now() + 30s;
            while (!outcome && std::chrono::steady_clock::now() < wait_until) {
                std::size_t n = 0;
                for (const auto& line : daemon_->stdout_lines()) {
                    const Json j = Json::parse(line, nullptr, false);
                    if (!j.is_object() || !j.contains("event")) continue;
                    if (j["event"] != "screenshot-saved" && j["event"] != "screenshot-save-failed") continue;
                    if (n++ == outcomes_) outcome = j;
                }
                if (!outcome) std::this_thread::sleep_for(50ms);
            }
            if (!outcome) return std::nullopt;
            ++outcomes_;
            if ((*outcome)["event"] != "screenshot-saved") {
                std::this_thread::sleep_for(200ms);
                continue;
            }
            auto picture = decode_png_bgra(read_file((*outcome)["payload"]["path"].get<std::string>()));
            if (!picture) ADD_FAILURE() << "the screenshot is not a PNG picture";
            return picture;
        }
        return std::nullopt;
    }

    // What a screenshot of the display shows.
    std::optional<Seen> shot() {
        const auto picture = screenshot();
        if (!picture) return std::nullopt;
        if (picture->width != kScreenW || picture->height != kScreenH) {
            ADD_FAILURE() << "not a " << kScreenW << "x" << kScreenH << " picture";
            return std::nullopt;
        }
        auto at = [&](std::size_t x, std::size_t y) { return &picture->bgra[(y * kScreenW + x) * 4]; };
        Seen s;
        for (std::size_t y = 50; y < 200; ++y)
            for (std::size_t x = 100; x < 400; ++x) s.red += is_red(at(x, y));
        s.blue = is_blue(at(500, 250));
        s.red_at_ui = is_red(at(200, 100));
        return s;
    }

    static bool is_red(const std::uint8_t* p) { return p[0] < 60 && p[1] < 60 && p[2] > 195; }
    static bool is_blue(const std::uint8_t* p) { return p[0] > 195 && p[1] < 60 && p[2] < 60; }

    // The clip of the recording's last `seconds` once `motion` ran (it starts once the
    // recording is buffered, as on a loaded machine the encoder can take many seconds to
    // start, and the clip is cut once all of it is): the pixels of the UI's red in each
    // of its frames (empty when it could not be had).
    std::vector<std::size_t> red_in_clip(int seconds, const std::function<void()>& motion) {
        Daemon& d = *daemon_;
        auto buffered = [&] { return d.request(id_++, "status")["data"].value("buffered_seconds", std::uint64_t{0}); };
        std::uint64_t before = 0;
        for (const auto until = std::chrono::steady_clock::now() + 180s;
             (before = buffered()) < 1 && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(200ms);
        EXPECT_GE(before, 1u) << d.stderr_text();
        if (before < 1) return {};
        const auto began = std::chrono::steady_clock::now();
        motion();
        const auto took = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
        for (const auto until = std::chrono::steady_clock::now() + 180s;
             buffered() < before + std::uint64_t(took) && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(200ms);
        EXPECT_EQ(d.request(id_++, "save", {{"seconds", seconds}})["data"], (Json{{"queued", true}}));
        const auto saved = d.wait_event("clip-saved", 120s);
        EXPECT_TRUE(saved) << d.stderr_text();
        if (!saved) return {};
        TempDir work;
        return red_in_frames((*saved)["payload"].get<std::string>(), work.path());
    }

    // The frames of `red` that show the UI, with how much of it ("" when none does).
    static std::string showing(const std::vector<std::size_t>& red) {
        std::string shown;
        for (std::size_t i = 0; i < red.size(); ++i)
            if (red[i] > 0) shown += " " + std::to_string(i) + " (" + std::to_string(red[i]) + " pixels)";
        return shown;
    }

    static std::vector<std::size_t> red_in_frames(const fs::path& clip, const fs::path& work);

    // Whether the window manager put `w` in a frame (waited for: a busy one may be still
    // at it).
    bool framed(std::uint32_t w) {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (windows_->parent(w) == windows_->root() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        return windows_->parent(w) != windows_->root() && windows_->parent(w) != 0;
    }

    TempDir root_;
    Bystander other_;
    std::unique_ptr<PrivateX> x_;
    std::unique_ptr<DesktopManager> manager_;
    std::unique_ptr<Daemon> daemon_;
    std::unique_ptr<TestGame> game_;
    std::unique_ptr<TestWindows> windows_;
    std::uint32_t other_window_ = 0;
    std::uint32_t ui_window_ = 0;
    std::string display_;
    Json announced_;
    int id_ = 1;
    std::size_t outcomes_ = 0;
};

TEST_F(DesktopScreen, TheUIsWindowIsLeftOutWhileTheSettingIsOnAndShownOnceItIsOff) {
    start({}, true);
    if (HasFatalFailure()) return;
    Daemon& d = *daemon_;
    EXPECT_EQ(announced_["hide_vantle"], true) << json::dump(announced_);
    EXPECT_TRUE(d.wait_stderr("Vantle left out (2 apps)", 60s)) << d.stderr_text();
    auto hidden = shot();
    ASSERT_TRUE(hidden) << d.stderr_text();
    EXPECT_EQ(hidden->red, 0u) << "the UI's window is in the recording";
    EXPECT_TRUE(hidden->blue) << "another program's window is not";

    // Turned off while recording: the UI is shown from the next second on.
    const Json saved = d.request(id_++, "save_settings", {{"settings", {{"screen_hide_vantle", false}}}}, 60s);
    ASSERT_EQ(saved["ok"], true) << json::dump(saved);
    ASSERT_TRUE(d.wait_stderr("capture: display " + display_ + " now shows Vantle", 60s)) << d.stderr_text();
    std::optional<Seen> shown;
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until) {
        shown = shot();
        if (!shown || shown->red_at_ui) break;
    }
    ASSERT_TRUE(shown) << d.stderr_text();
    EXPECT_TRUE(shown->red_at_ui) << "the UI's window is still left out";
    EXPECT_GE(shown->red, std::size_t(300 * 150 * 9 / 10));  // the pointer may lie over it
    EXPECT_TRUE(shown->blue);
}

TEST_F(DesktopScreen, AServerThatCannotLeaveWindowsOutRecordsAndSaysTheUIIsShown) {
    start({"-extension", "Composite"}, true);
    if (HasFatalFailure()) return;
    Daemon& d = *daemon_;
    EXPECT_EQ(announced_["hide_vantle"], false) << json::dump(announced_);
    EXPECT_TRUE(d.wait_stderr("points, Vantle shown", 60s)) << d.stderr_text();
    auto seen = shot();
    ASSERT_TRUE(seen) << d.stderr_text();
    EXPECT_TRUE(seen->red_at_ui);
    EXPECT_TRUE(seen->blue);
}

// Pixels of the UI's red in each frame of `clip` (read from a quarter-size copy, the
// test game's corner left out); empty when ffmpeg cannot decode it.
std::vector<std::size_t> DesktopScreen::red_in_frames(const fs::path& clip, const fs::path& work) {
    constexpr std::size_t kW = kScreenW / 4, kH = kScreenH / 4;
    const fs::path raw = work / "frames.bgra";
    if (!run_program({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", clip.string(),
                      "-map", "0:v:0", "-fps_mode", "passthrough", "-vf", "scale=160:90:flags=area", "-pix_fmt", "bgra",
                      "-f", "rawvideo", raw.string()}))
        return {};
    const std::string bytes = read_file(raw);
    std::vector<std::size_t> red;
    for (std::size_t at = 0; at + kW * kH * 4 <= bytes.size(); at += kW * kH * 4) {
        std::size_t n = 0;
        for (std::size_t y = 0; y < kH; ++y)
            for (std::size_t x = 0; x < kW; ++x)
                if (y >= 48 / 4 + 1 || x >= 160 / 4 + 1) {
                    const auto* p = reinterpret_cast<const std::uint8_t*>(&bytes[at + (y * kW + x) * 4]);
                    n += p[0] < 60 && p[1] < 60 && p[2] > 195;
                }
        red.push_back(n);
    }
    return red;
}

// The UI's windows while a window manager (a stand-in, another process's frames around
// the UI's windows, played from this test) manages them and the display is recorded
// with Vantle left out, for 10 s: the UI's window dragged about every 100 ms in a frame
// listed as managed before it was shown; a popup of the UI mapped and unmapped; another
// UI window hidden and shown again every 100 ms, each time in a new frame that is shown
// before its client is listed (as openbox does, and a busy manager lists it long after);
// and a new UI window opened every second, framed the same way or in a frame shown
// empty before the window is put in it and shown. No frame of the clip shows any of
// them, wherever they were.
TEST_F(DesktopScreen, TheUIsWindowsMovingAndMappedAreInNoFrameOfTheClip) {
    start({}, true);
    if (HasFatalFailure()) return;
    Daemon& d = *daemon_;
    ASSERT_TRUE(d.wait_stderr("Vantle left out (2 apps)", 60s)) << d.stderr_text();
    const auto self = static_cast<std::uint32_t>(getpid());
    Bystander manager;
    const std::array<std::array<int, 2>, 2> places{{{20, 220}, {420, 190}}};
    // As a window manager does: the UI's window put in a frame and listed as managed
    // before the frame is shown (made off the screen, moved onto it).
    const auto frame = windows_->make(window_at("Frame", int(kScreenW), int(kScreenH), 200, 120, 0xff0000, manager.pid()));
    ASSERT_NE(frame, 0u);
    TestWindows::Options client = window_at("Vantle", 4, 24, 192, 92, 0xff0000, self);
    client.parent = frame;
    const auto inside = windows_->make(client);
    ASSERT_NE(inside, 0u);
    std::vector<std::uint32_t> managed{inside};
    windows_->list_managed(managed);
    windows_->move(frame, places[0][0], places[0][1]);
    const auto popup = windows_->make(window_at("Vantle Menu", 440, 20, 120, 60, 0xff0000, self));
    ASSERT_NE(popup, 0u);

    // The other order: a UI window shown at (`x`, `y`) in a new frame of the manager's
    // (red too: the UI's window whole), listed only after the frame is shown; and taken
    // out of it again when the UI hides it. With `frame_first` the frame (green: shown
    // empty first) is shown before the window is put in it.
    auto unmapped = [&](const char* title) {
        TestWindows::Options o = window_at(title, 0, 0, 120, 60, 0xff0000, self);
        o.mapped = false;
        return windows_->make(o);
    };
    auto show_then_list = [&](std::uint32_t ui, int x, int y, bool frame_first = false) {
        TestWindows::Options f =
            window_at("Frame", x, y, 128, 88, frame_first ? 0x00ff00 : 0xff0000, manager.pid());
        f.mapped = false;
        const auto new_frame = windows_->make(f);
        if (frame_first) {
            windows_->map(new_frame);
            std::this_thread::sleep_for(40ms);
        }
        windows_->reparent(ui, new_frame, 4, 24);
        windows_->map(ui);
        windows_->map(new_frame);
        std::this_thread::sleep_for(40ms);
        managed.push_back(ui);
        windows_->list_managed(managed);
        return new_frame;
    };
    auto hide = [&](std::uint32_t ui, std::uint32_t its_frame) {
        windows_->unmap(ui);
        windows_->unmap(its_frame);
        windows_->reparent(ui, 0, 0, 0);
        windows_->destroy(its_frame);
        std::erase(managed, ui);
        windows_->list_managed(managed);
    };
    const auto shown_again = unmapped("Vantle Library");
    ASSERT_NE(shown_again, 0u);
    std::uint32_t its_frame = show_then_list(shown_again, 200, 10);
    int opened = 0;

    const auto red = red_in_clip(12, [&] {
        auto next = std::chrono::steady_clock::now();
        for (int i = 1; i <= 100; ++i) {
            windows_->move(frame, places[i % 2][0], places[i % 2][1]);
            if (i % 2) {
                windows_->unmap(popup);
                hide(shown_again, its_frame);
            } else {
                windows_->map(popup);
                its_frame = show_then_list(shown_again, 200, 10);
            }
            if (i % 10 == 5) {
                const auto opened_now = unmapped("Vantle Window");
                show_then_list(opened_now, 20 + 60 * opened, 270, opened % 2 == 1);
                ++opened;
            }
            next += 100ms;
            std::this_thread::sleep_until(next);
        }
    });
    ASSERT_FALSE(HasFailure());
    ASSERT_GE(red.size(), 10u);
    EXPECT_EQ(showing(red), "") << "of " << red.size() << " frames these show the UI";
}

// The same under a real window manager (openbox, which shows a new frame before it lists
// its client): the UI's window hidden and shown again (60 ms hidden, 120 ms shown) and a
// new UI window opened every second, for 4 s: no frame of the clip shows the UI.
TEST_F(DesktopScreen, UnderOpenboxTheUIsWindowsShownAgainOrNewAreInNoFrameOfTheClip) {
    start({}, true, false, DesktopManager::Kind::Openbox);
    if (HasFatalFailure()) return;
    Daemon& d = *daemon_;
    ASSERT_TRUE(d.wait_stderr("Vantle left out (2 apps)", 60s)) << d.stderr_text();
    const auto self = static_cast<std::uint32_t>(getpid());
    std::vector<std::uint32_t> opened;
    const auto red = red_in_clip(6, [&] {
        for (int i = 1; i <= 22; ++i) {
            windows_->unmap(ui_window_);
            std::this_thread::sleep_for(60ms);
            windows_->map(ui_window_);
            if (i % 5 == 0)
                opened.push_back(
                    windows_->make(window_at("Vantle " + std::to_string(i), 20 * i, 200, 120, 80, 0xff0000, self)));
            std::this_thread::sleep_for(120ms);
        }
    });
    ASSERT_FALSE(HasFailure());
    // openbox framed them (a busy one may be still at it): the pictures were the ones it
    // makes.
    EXPECT_TRUE(framed(ui_window_)) << "openbox did not frame the UI's window";
    for (const auto w : opened) EXPECT_TRUE(framed(w)) << "openbox did not frame a new UI window";
    ASSERT_GE(red.size(), 10u);
    EXPECT_EQ(showing(red), "") << "of " << red.size() << " frames these show the UI";
}

// The UI's windows closed inside their frames under a real window manager: the UI's
// window hidden and shown again (60 ms hidden, 120 ms shown), and every second a new UI
// dialog opened and, once framed, destroyed half a second later (as the UI closing it,
// or exiting, does), for 4 s. fluxbox takes a client out of its frame, and lists that,
// before it hides the frame; with `hold` the manager stands still (a busy one) for half
// a second from the moment the dialog is destroyed, while another program's popup comes
// and goes (the root's windows change, the frame still shows the dialog). No frame of
// the clip shows the UI.
struct ClosedCase {
    const char* name;
    DesktopManager::Kind manager;
    bool hold;
};

void PrintTo(const ClosedCase& c, std::ostream* out) { *out << c.name; }

class DesktopScreenClosed : public DesktopScreen, public ::testing::WithParamInterface<ClosedCase> {};

TEST_P(DesktopScreenClosed, TheUIsWindowsClosedInsideTheirFramesAreInNoFrameOfTheClip) {
    const ClosedCase& c = GetParam();
    start({}, true, false, c.manager);
    if (HasFatalFailure()) return;
    Daemon& d = *daemon_;
    ASSERT_TRUE(d.wait_stderr("Vantle left out (2 apps)", 60s)) << d.stderr_text();
    const auto self = static_cast<std::uint32_t>(getpid());
    ASSERT_TRUE(framed(ui_window_));
    TestWindows::Options menu = window_at("Other Menu", 500, 20, 100, 60, 0x0000ff, other_.pid());
    menu.override_redirect = true;
    menu.mapped = false;
    const auto popup = windows_->make(menu);
    ASSERT_NE(popup, 0u);
    auto hide_and_show = [&](int times) {
        for (int k = 0; k < times; ++k) {
            windows_->unmap(ui_window_);
            std::this_thread::sleep_for(60ms);
            windows_->map(ui_window_);
            std::this_thread::sleep_for(120ms);
        }
    };
    bool all_framed = true;
    const auto red = red_in_clip(6, [&] {
        for (int i = 0; i < 4; ++i) {
            const auto dialog = windows_->make(window_at("Vantle Dialog", 60 + 40 * i, 170, 200, 120, 0xff0000, self));
            all_framed = all_framed && framed(dialog);
            hide_and_show(3);
            if (c.hold) {
                manager_->hold();
                windows_->destroy(dialog);
                for (int k = 0; k < 5; ++k) {
                    windows_->map(popup);
                    std::this_thread::sleep_for(50ms);
                    windows_->unmap(popup);
                    std::this_thread::sleep_for(50ms);
                }
                manager_->resume();
            } else {
                windows_->destroy(dialog);
                hide_and_show(3);
            }
        }
    });
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(all_framed) << "the window manager did not frame a dialog";
    ASSERT_GE(red.size(), 10u);
    EXPECT_EQ(showing(red), "") << "of " << red.size() << " frames these show the UI";
}

INSTANTIATE_TEST_SUITE_P(Desktop, DesktopScreenClosed,
                         ::testing::Values(ClosedCase{"Fluxbox", DesktopManager::Kind::Fluxbox, false},
                                           ClosedCase{"OpenboxHeld", DesktopManager::Kind::Openbox, true}),
                         [](const ::testing::TestParamInfo<ClosedCase>& i) { return std::string(i.param.name); });

// A screenshot of the display and one of the other program's window: every pixel
// opaque, the window's blue where it lies (the pointer, in the middle of the screen,
// may cover some of it).
struct ShotCase {
    const char* name;
    bool window;
    std::uint32_t width, height;
    std::size_t blue_x, blue_y;  // a place of the window's, away from the pointer
};

void PrintTo(const ShotCase& c, std::ostream* out) { *out << c.name; }

class DesktopScreenshot : public DesktopScreen, public ::testing::WithParamInterface<ShotCase> {};

TEST_P(DesktopScreenshot, IsOpaqueAndShowsTheWindowsColour) {
    const ShotCase& c = GetParam();
    start({}, false, c.window);
    if (HasFatalFailure()) return;
    const auto picture = screenshot();
    ASSERT_TRUE(picture) << daemon_->stderr_text();
    ASSERT_EQ(picture->width, c.width);
    ASSERT_EQ(picture->height, c.height);
    std::size_t clear = 0, blue = 0;
    for (std::size_t i = 0; i < picture->bgra.size(); i += 4) {
        clear += picture->bgra[i + 3] != 255;
        blue += is_blue(&picture->bgra[i]);
    }
    EXPECT_EQ(clear, 0u) << "of " << c.width * c.height << " pixels are not opaque";
    EXPECT_TRUE(is_blue(&picture->bgra[(c.blue_y * c.width + c.blue_x) * 4]));
    if (c.window) {
        EXPECT_GE(blue, std::size_t(c.width) * c.height * 9 / 10);
    }
}

INSTANTIATE_TEST_SUITE_P(Desktop, DesktopScreenshot,
                         ::testing::Values(ShotCase{"Display", false, kScreenW, kScreenH, 500, 250},
                                           ShotCase{"Window", true, 300, 200, 250, 150}),
                         [](const ::testing::TestParamInfo<ShotCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vantle::testing
