// A screen recording on the desktop machine (a private Xvfb) with the setting that
// leaves Vantle out: a window of the program that started the daemon (this test, as the
// UI would be) is not in the display's picture while the setting is on, and is once it
// is turned off; another program's window stays. A server that cannot leave windows out
// says Vantle is shown. A small test game in the corner keeps the screen changing, so
// the recording keeps delivering pictures for the screenshots. Screenshots of a window
// and of the display are opaque (the X server leaves the fourth byte of its pictures
// undefined).
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <functional>
#include <sstream>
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
    // start, and the clip is cut once all of it is); empty when it could not be had.
    fs::path clip_of(int seconds, const std::function<void()>& motion) {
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
        return (*saved)["payload"].get<std::string>();
    }

    // The UI's red in a frame of a clip: how many pixels, and their bounds (screen
    // coordinates, a quarter-size pixel each).
    struct Red {
        std::size_t pixels = 0;
        std::size_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    };
    // The UI's red in each frame of such a clip (empty when it could not be had).
    std::vector<Red> red_in_clip(int seconds, const std::function<void()>& motion) {
        const fs::path clip = clip_of(seconds, motion);
        if (clip.empty()) return {};
        TempDir work;
        return red_in_frames(clip, work.path());
    }

    // The frames of `red` that show the UI, with how much of it and where ("" when none
    // does).
    static std::string showing(const std::vector<Red>& red) {
        std::string shown;
        for (std::size_t i = 0; i < red.size(); ++i) {
            const Red& r = red[i];
            if (r.pixels == 0) continue;
            shown += " " + std::to_string(i) + " (" + std::to_string(r.pixels) + " pixels in " +
                     std::to_string(r.x0 * 4) + "," + std::to_string(r.y0 * 4) + " to " + std::to_string(r.x1 * 4) +
                     "," + std::to_string(r.y1 * 4) + ")";
        }
        return shown;
    }

    static std::vector<Red> red_in_frames(const fs::path& clip, const fs::path& work);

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
std::vector<DesktopScreen::Red> DesktopScreen::red_in_frames(const fs::path& clip, const fs::path& work) {
    constexpr std::size_t kW = kScreenW / 4, kH = kScreenH / 4;
    const fs::path raw = work / "frames.bgra";
    if (!run_program({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", clip.string(),
                      "-map", "0:v:0", "-fps_mode", "passthrough", "-vf", "scale=160:90:flags=area", "-pix_fmt", "bgra",
                      "-f", "rawvideo", raw.string()}))
        return {};
    const std::string bytes = read_file(raw);
    std::vector<Red> red;
    for (std::size_t at = 0; at + kW * kH * 4 <= bytes.size(); at += kW * kH * 4) {
        Red r{0, kW, kH, 0, 0};
        for (std::size_t y = 0; y < kH; ++y)
            for (std::size_t x = 0; x < kW; ++x)
                if (y >= 48 / 4 + 1 || x >= 160 / 4 + 1) {
                    const auto* p = reinterpret_cast<const std::uint8_t*>(&bytes[at + (y * kW + x) * 4]);
                    if (p[0] >= 60 || p[1] >= 60 || p[2] <= 195) continue;
                    ++r.pixels;
                    r.x0 = std::min(r.x0, x);
                    r.y0 = std::min(r.y0, y);
                    r.x1 = std::max(r.x1, x + 1);
                    r.y1 = std::max(r.y1, y + 1);
                }
        red.push_back(r);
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

// Every thread of process `pid` on `cpu` only, at `nice`.
void pin(pid_t pid, int cpu, int nice) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        const pid_t tid = std::stoi(task.path().filename().string());
        sched_setaffinity(tid, sizeof one, &one);
        setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
    }
}

// Processes that only spin, each on `cpu`; killed when dropped.
class BusyLoops {
public:
    BusyLoops(int count, int cpu) {
        for (int i = 0; i < count; ++i) {
            const pid_t p = fork();
            if (p == 0) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cpu, &one);
                sched_setaffinity(0, sizeof one, &one);
                volatile unsigned long spins = 0;
                for (;;) spins = spins + 1;
            }
            if (p > 0) pids_.push_back(p);
        }
    }
    ~BusyLoops() {
        for (const pid_t p : pids_) {
            ::kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

private:
    std::vector<pid_t> pids_;
};

// The last processor this process may run on.
int last_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    int last = 0;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set)) last = i;
    return last;
}

// Where the window whose `_NET_WM_PID` is `pid` lies on the root (in a manager's frame or
// not); none when there is none.
struct ScreenBox {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const ScreenBox&) const = default;
};
std::optional<ScreenBox> box_of_pid(std::uint32_t pid) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    std::optional<ScreenBox> found;
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return found;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const std::string name = "_NET_WM_PID";
    auto* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
                                    nullptr);
    const xcb_atom_t atom = a ? a->atom : 0;
    std::free(a);
    std::vector<xcb_window_t> level{root};
    for (int depth = 0; depth < 4 && !found && !level.empty(); ++depth) {
        std::vector<xcb_window_t> next;
        for (const xcb_window_t w : level) {
            auto* t = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
            if (!t) continue;
            const xcb_window_t* kids = xcb_query_tree_children(t);
            next.insert(next.end(), kids, kids + xcb_query_tree_children_length(t));
            std::free(t);
        }
        for (const xcb_window_t w : next) {
            auto* p = xcb_get_property_reply(c, xcb_get_property(c, 0, w, atom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
            const bool its = p && xcb_get_property_value_length(p) == 4 &&
                             *static_cast<const std::uint32_t*>(xcb_get_property_value(p)) == pid;
            std::free(p);
            if (!its) continue;
            auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
            auto* at = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, root, 0, 0), nullptr);
            if (g && at) found = ScreenBox{at->dst_x, at->dst_y, g->width, g->height};
            std::free(g);
            std::free(at);
            break;
        }
        level = std::move(next);
    }
    xcb_disconnect(c);
    return found;
}

// One decoded frame of a clip, as the busy desktop's test looks at it (a quarter-size
// copy): when it is shown, the pixels of the UI's red, and each patch of the other
// program's green: its box and how many pixels inside that box are not green. (Under a
// compositing manager the screen may still show the window where it was a moment ago,
// beside where it is.)
struct GreenPatch {
    ScreenBox box;
    std::size_t not_green = 0;
    bool operator==(const GreenPatch&) const = default;
};
struct FrameLook {
    double at = 0;
    std::size_t red = 0;
    std::vector<GreenPatch> green;
    std::vector<std::array<std::uint8_t, 3>> at_points;  // blue, green, red at each point asked
};

// The frames of `clip`, every one decoded, `skip` (a quarter-size box) not looked at, the
// colours at `points` (of the quarter-size copy) kept; empty when ffmpeg cannot decode
// them all.
std::vector<FrameLook> look_at_frames(const fs::path& clip, const fs::path& work, const ScreenBox& skip,
                                      const std::vector<std::array<int, 2>>& points = {}) {
    constexpr int kW = int(kScreenW) / 4, kH = int(kScreenH) / 4;
    const fs::path raw = work / "frames.bgra";
    const auto times = run_program({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "frame=pts_time", "-of", "csv=p=0", clip.string()});
    if (!times || !run_program({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i",
                                clip.string(), "-map", "0:v:0", "-fps_mode", "passthrough", "-vf",
                                "scale=160:90:flags=area", "-pix_fmt", "bgra", "-f", "rawvideo", raw.string()}))
        return {};
    std::vector<double> at;
    std::istringstream lines(*times);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) at.push_back(std::stod(line));
    const std::string bytes = read_file(raw);
    const std::size_t size = std::size_t(kW) * kH * 4;
    if (at.empty() || bytes.size() != at.size() * size) return {};
    std::vector<FrameLook> frames;
    std::vector<int> patch_of(std::size_t(kW) * kH);
    std::vector<std::array<int, 2>> todo;
    for (std::size_t f = 0; f < at.size(); ++f) {
        FrameLook look;
        look.at = at[f];
        auto px = [&](int x, int y) { return reinterpret_cast<const std::uint8_t*>(&bytes[f * size + (y * kW + x) * 4]); };
        auto skipped = [&](int x, int y) { return x >= skip.x && x < skip.x + skip.w && y >= skip.y && y < skip.y + skip.h; };
        auto green = [&](int x, int y) {
            const auto* p = px(x, y);
            return !skipped(x, y) && p[0] < 60 && p[1] > 195 && p[2] < 60;
        };
        for (const auto& [x, y] : points) {
            const auto* p = px(x, y);
            look.at_points.push_back({p[0], p[1], p[2]});
        }
        std::fill(patch_of.begin(), patch_of.end(), 0);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const auto* p = px(x, y);
                if (!skipped(x, y)) look.red += p[0] < 60 && p[1] < 60 && p[2] > 195;
                if (!green(x, y) || patch_of[std::size_t(y) * kW + x]) continue;
                // A patch: the green pixels joined to this one.
                const int id = int(look.green.size()) + 1;
                int x0 = x, y0 = y, x1 = x, y1 = y;
                todo.assign(1, {x, y});
                patch_of[std::size_t(y) * kW + x] = id;
                while (!todo.empty()) {
                    const auto [cx, cy] = todo.back();
                    todo.pop_back();
                    x0 = std::min(x0, cx), y0 = std::min(y0, cy), x1 = std::max(x1, cx), y1 = std::max(y1, cy);
                    for (const auto& [dx, dy] : {std::array<int, 2>{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
                        const int nx = cx + dx, ny = cy + dy;
                        if (nx < 0 || ny < 0 || nx >= kW || ny >= kH || patch_of[std::size_t(ny) * kW + nx]) continue;
                        if (!green(nx, ny)) continue;
                        patch_of[std::size_t(ny) * kW + nx] = id;
                        todo.push_back({nx, ny});
                    }
                }
                GreenPatch patch{ScreenBox{x0, y0, x1 - x0 + 1, y1 - y0 + 1}, 0};
                // Its edges may blend with what lies beside it.
                for (int py = y0 + 1; py < y1; ++py)
                    for (int qx = x0 + 1; qx < x1; ++qx) patch.not_green += !skipped(qx, py) && !green(qx, py);
                look.green.push_back(patch);
            }
        frames.push_back(std::move(look));
    }
    return frames;
}

// The UI's windows on a busy desktop, with Vantle left out: the UI's window hidden 60 ms
// and shown 120 ms in turn, moved while hidden and while shown, and raised; a new 300x200
// UI dialog opened every second with the one before closed; meanwhile another program's
// window (green, over no manager's frame) moves under the UI's places and is raised above
// them in turn, over a desktop program's window (which leaves a band along the top and a
// strip on the right to the desktop's own background). Other programs keep the desktop
// busy around them: a window that changes colour every 100 ms (its pace is this machine's
// pace of drawing); a shaped window (a plus in its box, kept in front) over part of it
// and over a place of the UI's, through whose cut-outs what lies beneath shows; a popup
// (its background its only drawing, as a menu's) over the UI's places, shown 0.3 s of
// every 0.5 s; and a dock along the top into which a third program puts an icon and takes
// it away again 40 times a second. In each row a manager of its own runs: openbox slowed
// (at nice 19, on one processor beside two busy loops: it frames and lists each new
// window late while it keeps running, and stands still for half a second around one
// close), picom with each of its backends (which draws the screen from its own window
// list, a little after each change, and fills the desktop's background grey when the
// desktop names no picture for it), or none. Every frame of the clip decodes; none shows
// the UI; in each the other window's green fills its whole box, the shaped window's
// cut-outs show the changing window's colour of that frame, and the dock is there; the
// popup is in the frames made while it is up; the recording never stands still for more
// than 2 s while the green window moves, and never longer between pictures than the
// changing window between its draws (and a frame's time and a margin). Under picom the
// band and the strip the UI has been over show the grey background in every frame. With
// `dialog_connections` the UI opens a dialog with every showing, each over an X
// connection of its own that closes with it (the next one then gets the same window
// numbers): the slowed manager frames a dialog after its maker is gone, and shows that
// empty frame over the UI's places, with the picture the server took from the screen
// there.
struct BusyCase {
    const char* name;
    std::optional<DesktopManager::Kind> manager;
    bool slow;
    bool dialog_connections = false;
};

void PrintTo(const BusyCase& c, std::ostream* out) { *out << c.name; }

class DesktopScreenBusy : public DesktopScreen, public ::testing::WithParamInterface<BusyCase> {};

// The plain colours of the busy desktop's other programs, as a decoded frame shows them.
enum class Shade { Cyan, Yellow, Magenta, Orange, Grey, Other };
Shade shade_of(const std::array<std::uint8_t, 3>& bgr) {
    const int b = bgr[0], g = bgr[1], r = bgr[2];
    if (b > 150 && g > 150 && r < 100) return Shade::Cyan;
    if (r > 150 && g > 150 && b < 100) return Shade::Yellow;
    if (r > 150 && b > 150 && g < 100) return Shade::Magenta;
    if (r > 200 && g > 90 && g < 170 && b < 60) return Shade::Orange;
    if (std::max({r, g, b}) - std::min({r, g, b}) < 30 && r > 100 && r < 160) return Shade::Grey;
    return Shade::Other;
}
const char* shade_name(Shade s) {
    switch (s) {
        case Shade::Cyan: return "cyan";
        case Shade::Yellow: return "yellow";
        case Shade::Magenta: return "magenta";
        case Shade::Orange: return "orange";
        case Shade::Grey: return "grey";
        case Shade::Other: break;
    }
    return "other";
}

TEST_P(DesktopScreenBusy, NoFrameShowsTheUIOrAHoleInAnotherWindowAndTheRecordingKeepsItsPace) {
    const BusyCase& c = GetParam();
    start({}, true, false, c.manager);
    if (HasFatalFailure()) return;
    Daemon& d = *daemon_;
    ASSERT_TRUE(d.wait_stderr("Vantle left out (2 apps)", 60s)) << d.stderr_text();
    ASSERT_TRUE(move_pointer(int(kScreenW) - 4, int(kScreenH) - 4));
    const auto self = static_cast<std::uint32_t>(getpid());
    // Another program's: a window changing between cyan and yellow every 100 ms in the
    // lower left corner, a white plus (40 wide in a 120x120 box) over its top and over the
    // UI's first place, and a magenta popup over the UI's places, above the green
    // window's.
    OtherProgram changing({"--flip", "0", "200", "100", "160", "00ffff", "ffff00", "100", "--shaped", "0", "150",
                           "120", "40", "ffffff"});
    ASSERT_TRUE(changing.ok());
    OtherProgram popups({"--popup", "300", "54", "140", "40", "ff00ff", "300", "500"});
    ASSERT_TRUE(popups.ok());
    // An orange dock along the top, into which a third program puts a 24x24 icon and
    // takes it away again 40 times a second (as tray icons come and go). (Shown before
    // the manager is slowed, which would take minutes to put it on the screen.)
    OtherProgram panel({"--panel", "170", "4", "460", "40", "ff8000"});
    ASSERT_TRUE(panel.ok());
    OtherProgram icons({"--icons-in", std::to_string(panel.windows().front()), "40"});
    ASSERT_TRUE(icons.ok());
    std::optional<BusyLoops> busy;
    if (c.slow) {
        const int cpu = last_cpu();
        pin(manager_->pid(), cpu, 19);
        busy.emplace(2, cpu);
    }
    // A desktop program's window beneath them all: where no window lies, a compositing
    // manager may still show a window a moment after it moved. A band along the top and
    // a strip on the right (where the green window never goes) are left to the desktop's
    // own background: the band lies under the UI's window as it was when the recording
    // began, the strip where it goes for a moment.
    TestWindows::Options desktop = window_at("Desktop", 0, 96, 560, int(kScreenH) - 96, 0x808080, other_.pid());
    desktop.kinds = {"DESKTOP"};
    const auto desktop_window = windows_->make(desktop);
    ASSERT_NE(desktop_window, 0u);
    windows_->lower(desktop_window);
    // Where these are looked at, in the quarter-size copy: the changing window where
    // nothing covers it; the plus's cut-outs over it (lower left, lower right); the popup;
    // the desktop's background in the strip and the band; the dock, away from its icons.
    enum Point { kChanging, kCutLeft, kCutRight, kPopup, kStripTop, kStripBottom, kBandLeft, kBandRight, kDock };
    const std::vector<std::array<int, 2>> points{{5, 80},  {5, 62},  {22, 62}, {92, 18}, {154, 62},
                                                 {156, 82}, {50, 18}, {66, 20}, {150, 6}};
    // Apart from one another, each partly beneath a place of the UI's window.
    const std::array<std::array<int, 2>, 3> green_places{{{120, 96}, {360, 100}, {240, 224}}};
    TestWindows::Options o = window_at("Other Popup", green_places[0][0], green_places[0][1], 200, 120, 0x00ff00,
                                       other_.pid());
    o.override_redirect = true;
    const auto green = windows_->make(o);
    ASSERT_NE(green, 0u);
    const std::array<std::array<int, 2>, 2> ui_places{{{100, 52}, {240, 140}}};
    std::uint32_t dialog = 0;
    std::unique_ptr<TestWindows> dialog_maker;
    std::chrono::steady_clock::time_point motion_began;
    const auto clip = clip_of(4, [&] {
        motion_began = std::chrono::steady_clock::now();
        // First over the strip, left again at once.
        windows_->move(ui_window_, 400, 190);
        std::this_thread::sleep_for(60ms);
        for (int i = 0; i < 20; ++i) {
            windows_->unmap(ui_window_);
            windows_->move(green, green_places[i % 3][0], green_places[i % 3][1]);
            windows_->raise(green);
            windows_->move(ui_window_, ui_places[i % 2][0], ui_places[i % 2][1]);
            std::this_thread::sleep_for(60ms);
            windows_->map(ui_window_);
            // The slowed manager also stands still for half a second around a close, as a
            // busy one does (resumed from another thread: it may stop while it holds the
            // server, which then answers nobody until it goes on).
            std::thread resume_later;
            if (c.slow && i == 12) {
                manager_->hold();
                resume_later = std::thread([&] {
                    std::this_thread::sleep_for(500ms);
                    manager_->resume();
                });
            }
            if (c.dialog_connections) {
                auto maker = std::make_unique<TestWindows>();
                maker->make(window_at("Vantle Dialog", 40 + 12 * i, 100, 300, 200, 0xff0000, self));
                dialog_maker = std::move(maker);
            } else if (i % 6 == 0) {
                const auto opened =
                    windows_->make(window_at("Vantle Dialog", 40 + 12 * i, 100, 300, 200, 0xff0000, self));
                if (dialog) windows_->destroy(dialog);
                dialog = opened;
            }
            std::this_thread::sleep_for(60ms);
            windows_->move(ui_window_, ui_places[i % 2][0] + 40, ui_places[i % 2][1] + 20);
            windows_->raise(ui_window_);
            std::this_thread::sleep_for(60ms);
            if (resume_later.joinable()) resume_later.join();
        }
    });
    // The changing window's own longest time between two draws while the clip was made
    // (it ends after the motion, and begins at most a second or two before it), and how
    // long it was kept from drawing at its pace (the server stands still while a
    // stopped or starved manager holds it).
    double own_gap = 0, own_stalled = 0;
    for (const double gap : changing.gaps(motion_began - 2s)) {
        own_gap = std::max(own_gap, gap);
        if (gap > 0.2) own_stalled += gap - 0.1;
    }
    busy.reset();
    dialog_maker.reset();
    ASSERT_FALSE(HasFailure());
    ASSERT_FALSE(clip.empty());
    const auto corner = box_of_pid(static_cast<std::uint32_t>(game_->pid()));
    ASSERT_TRUE(corner) << "the corner game's window is not found";
    // In the quarter-size copy, with a pixel's margin.
    const ScreenBox skip{corner->x / 4 - 1, corner->y / 4 - 1, corner->w / 4 + 3, corner->h / 4 + 3};
    for (const auto& [x, y] : points)
        ASSERT_FALSE(x >= skip.x && x < skip.x + skip.w && y >= skip.y && y < skip.y + skip.h)
            << "the corner game lies over a place looked at";
    TempDir work;
    const auto frames = look_at_frames(clip, work.path(), skip, points);
    ASSERT_GE(frames.size(), 10u) << "the clip's frames could not all be decoded";
    std::string with_ui, with_hole, stale_cut, bare_strip, without_dock;
    double still_for = 0;
    std::size_t still_from = 0;
    bool moving = false;
    // The clip may begin before the other windows were made.
    bool made = false;
    // The changing window's colour and since when a frame shows it; the longest time
    // between two pictures of it; the popup's showings, and how long it was seen.
    Shade shown = Shade::Other;
    double shown_since = 0, longest_gap = 0, longest_from = 0, first_change = -1, popup_seen = 0;
    int popup_showings = 0;
    bool popup_up = false, dock_seen = false;
    const bool picom =
        c.manager == DesktopManager::Kind::PicomXrender || c.manager == DesktopManager::Kind::PicomGlx;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const FrameLook& f = frames[i];
        const double next_at = i + 1 < frames.size() ? frames[i + 1].at : f.at;
        if (f.red > 0) with_ui += " " + std::to_string(i) + " (" + std::to_string(f.red) + " px)";
        made = made || !f.green.empty();
        // 50x30 in the quarter-size copy; the encoder blurs its edges a little.
        auto whole = [](const GreenPatch& p) {
            return p.box.w >= 47 && p.box.w <= 51 && p.box.h >= 28 && p.box.h <= 31 && p.not_green == 0;
        };
        std::string holes;
        for (const GreenPatch& p : f.green)
            if (!whole(p))
                holes += " " + std::to_string(p.box.w) + "x" + std::to_string(p.box.h) + " at " +
                         std::to_string(p.box.x) + "," + std::to_string(p.box.y) + " less " +
                         std::to_string(p.not_green) + " px";
        if (made && (f.green.empty() || !holes.empty()))
            with_hole += " " + std::to_string(i) + " (" + (holes.empty() ? std::string(" none") : holes) + ")";
        // From the window's first move on (the clip may begin before it was made, or
        // before the motion); the last run lasts to the clip's end.
        if (f.green != frames[still_from].green) {
            if (moving) still_for = std::max(still_for, f.at - frames[still_from].at);
            moving = moving || !frames[still_from].green.empty();
            still_from = i;
        }
        // What lies under the plus's cut-outs is the changing window as this frame shows
        // it where nothing covers it.
        const Shade changing_now = shade_of(f.at_points[kChanging]);
        const Shade left = shade_of(f.at_points[kCutLeft]), right = shade_of(f.at_points[kCutRight]);
        if (changing_now == Shade::Cyan || changing_now == Shade::Yellow) {
            if (left != changing_now || right != changing_now)
                stale_cut += " " + std::to_string(i) + " (" + shade_name(changing_now) + ", cut-outs " +
                             shade_name(left) + " and " + shade_name(right) + ")";
            // The time between two of its pictures, from its first change on; the last
            // lasts to the clip's end.
            if (changing_now != shown) {
                if (first_change >= 0 && f.at - shown_since > longest_gap) {
                    longest_gap = f.at - shown_since;
                    longest_from = shown_since;
                }
                if (shown != Shade::Other && first_change < 0) first_change = f.at;
                shown = changing_now;
                shown_since = f.at;
            }
        }
        // From its first picture on (the clip may begin before it was made).
        dock_seen = dock_seen || shade_of(f.at_points[kDock]) == Shade::Orange;
        if (dock_seen && shade_of(f.at_points[kDock]) != Shade::Orange) without_dock += " " + std::to_string(i);
        const bool popup_now = shade_of(f.at_points[kPopup]) == Shade::Magenta;
        popup_showings += popup_now && !popup_up;
        popup_up = popup_now;
        if (popup_now) popup_seen += next_at - f.at;
        if (picom)
            for (const Point p : {kStripTop, kStripBottom, kBandLeft, kBandRight})
                if (shade_of(f.at_points[p]) != Shade::Grey) {
                    const auto& px = f.at_points[p];
                    bare_strip += " " + std::to_string(i) + " (at " + std::to_string(points[p][0] * 4) + "," +
                                  std::to_string(points[p][1] * 4) + ": " + std::to_string(px[2]) + "," +
                                  std::to_string(px[1]) + "," + std::to_string(px[0]) + ")";
                    break;
                }
    }
    if (first_change >= 0 && frames.back().at - shown_since > longest_gap) {
        longest_gap = frames.back().at - shown_since;
        longest_from = shown_since;
    }
    EXPECT_EQ(with_ui, "") << "of " << frames.size() << " frames these show the UI";
    EXPECT_EQ(with_hole, "") << "of " << frames.size() << " frames these show the other window not whole";
    // (Unless the server itself stood still longer: then nobody could draw.)
    EXPECT_LE(still_for, std::max(2.0, own_gap + 0.25)) << "the recording stood still";
    EXPECT_EQ(stale_cut, "") << "of " << frames.size()
                             << " frames these show the shaped window's cut-outs not as what lies beneath";
    // Its pictures: a frame's time (60 a second) and a margin for the encoder's and the
    // machine's own moments over the window's longest time between its draws.
    ASSERT_GE(first_change, 0) << "no frame shows the changing window change";
    std::string held;  // what the daemon says of the frames it held
    std::istringstream said(d.stderr_text());
    for (std::string line; std::getline(said, line);)
        if (line.find("held") != std::string::npos) held += "\n" + line;
    EXPECT_LE(longest_gap, own_gap + 0.25) << "the recording went that long without a new picture from "
                                           << longest_from << " s on; the changing window drew at least every "
                                           << own_gap << " s" << held;
    // Shown 0.3 s of every 0.5 s: every showing within the clip, but for those at its ends
    // and one the machine may have been late to show, and a good part of its time (a
    // recording that shows the UI, which waits for nothing, sees it in about 40 % of the
    // clip); less those the machine kept back.
    const double span = std::max(0.0, frames.back().at - frames.front().at - own_stalled);
    EXPECT_GE(popup_showings, int(span / 0.5) - 2) << "the popup was seen in " << popup_seen << " s of " << span
                                                   << " s";
    EXPECT_GE(popup_seen, span * 0.25) << "the popup was seen " << popup_showings << " times";
    EXPECT_TRUE(dock_seen) << "no frame shows the dock";
    EXPECT_EQ(without_dock, "") << "of " << frames.size() << " frames these leave the dock out";
    if (picom) {
        EXPECT_EQ(bare_strip, "") << "of " << frames.size() << " frames these show the desktop's background not grey";
    }
    std::cout << "[ pace ] longest between pictures " << longest_gap << " s, the window's own " << own_gap
              << " s (kept back " << own_stalled << " s); popup seen " << popup_showings << " times, " << popup_seen
              << " s of " << span << " s\n";
}

INSTANTIATE_TEST_SUITE_P(Desktop, DesktopScreenBusy,
                         ::testing::Values(BusyCase{"SlowOpenbox", DesktopManager::Kind::Openbox, true},
                                           BusyCase{"SlowOpenboxDialogConnections", DesktopManager::Kind::Openbox,
                                                    true, true},
                                           BusyCase{"PicomXrender", DesktopManager::Kind::PicomXrender, false},
                                           BusyCase{"PicomGlx", DesktopManager::Kind::PicomGlx, false},
                                           BusyCase{"NoManager", std::nullopt, false}),
                         [](const ::testing::TestParamInfo<BusyCase>& i) { return std::string(i.param.name); });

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
