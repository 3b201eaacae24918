// The real daemon on the desktop machine (a private Xvfb and a private sound server):
// the test game as a custom game is found and recorded, a saved clip carries its counter
// in order and the game's tone on its game track while another program's tone is on its
// desktop track, and the save hotkey typed on the keyboard or clicked on the mouse saves
// a clip without reaching the game while another key or button does reach it. A game that
// goes full screen in a new window while recorded is followed to that window; another
// program's bigger window that the game opens in front of its own, or shows while the
// game is minimised, is not.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "core/child_job.h"
#include "desktop/private_x.h"
#include "e2e/desktop_clips.h"
#include "e2e/harness.h"
#include "pipeline/media_fixture.h"
#include "platform/linux/pulse/pulse_server.h"
#include "settings/record.h"
#include "util/atomic_file.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// X keycodes (evdev + 8): F8, the default save hotkey; A and S, bound to nothing.
constexpr unsigned kKeyF8 = 74, kKeyA = 38, kKeyS = 39;
// X mouse buttons: middle, back (the shortcut MOUSE4), forward.
constexpr unsigned kButtonMiddle = 2, kButtonBack = 8, kButtonForward = 9;

bool log_has(const fs::path& log, const std::string& line) {
    auto text = read_small_file(log, 1 << 20);
    return text.ok() && text->find(line + "\n") != std::string::npos;
}

bool wait_log(const fs::path& log, const std::string& line) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
        if (log_has(log, line)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// How many times the event has been written so far.
std::size_t events_so_far(const Daemon& d, const std::string& name) {
    const std::string tag = "\"event\":\"" + name + "\"";
    const auto lines = d.stdout_lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(tag) != std::string::npos; }));
}

// Waits until no save runs (how it ended is not asked: on an overloaded machine a save
// right after another can fail); false after a generous deadline.
bool wait_save_over(Daemon& d, int& id) {
    const auto until = std::chrono::steady_clock::now() + 240s;
    while (std::chrono::steady_clock::now() < until) {
        if (d.request(id++, "status")["data"].value("status", std::string()) != "saving") return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// The tones of the sound test: neither is the private server's microphone (440 Hz).
constexpr double kGameTone = 700, kOtherTone = 1800;
// Their amplitudes as played (a share of full scale), in 16-bit steps.
constexpr double kGameAmplitude = 0.3 * 32767, kOtherAmplitude = 0.25 * 32767;

// How each of the two tones sounds through one sound track of a clip, read in windows
// of 100 ms (a seam where the sound server's stream was placed afresh breaks the sine's
// phase, which a reading over the whole track would count as lost energy).
struct ToneReading {
    double median = 0;  // the median window's amplitude, in 16-bit steps
    double peak = 0;    // the loudest window's
    double share = 0;   // the share of windows that hold at least a third of `played`
};
struct TrackTones {
    std::string name;
    std::size_t samples = 0;
    ToneReading game, other;
};

ToneReading read_tone(const std::vector<std::int16_t>& s, double hz, double played) {
    constexpr std::size_t kWindow = 4800;
    std::vector<double> a;
    for (std::size_t at = 0; at + kWindow <= s.size(); at += kWindow)
        a.push_back(2 * std::sqrt(std::max(tone_power(s, at, at + kWindow, hz), 0.0)) / double(kWindow));
    ToneReading r;
    if (a.empty()) return r;
    r.peak = *std::max_element(a.begin(), a.end());
    r.share = double(std::count_if(a.begin(), a.end(), [&](double v) { return v >= played / 3; })) / double(a.size());
    std::nth_element(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(a.size() / 2), a.end());
    r.median = a[a.size() / 2];
    return r;
}

// The clip's sound tracks by their names ("Game", "Desktop", ...).
std::vector<TrackTones> clip_track_tones(const fs::path& clip) {
    std::vector<TrackTones> out;
    const auto probe = ffprobe(clip);
    if (!probe) return out;
    int index = 0;
    for (const auto& stream : (*probe)["streams"]) {
        if (stream["codec_type"] != "audio") continue;
        TrackTones t;
        t.name = stream["tags"].value("handler_name", std::string());
        const auto s = decode_sound_track(clip, index++);
        t.samples = s.size();
        t.game = read_tone(s, kGameTone, kGameAmplitude);
        t.other = read_tone(s, kOtherTone, kOtherAmplitude);
        out.push_back(t);
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const ToneReading& r) {
    return out << "median " << r.median << ", peak " << r.peak << ", " << r.share * 100 << "% of windows loud";
}

// A private X display and sound server, a sandbox whose settings name the test game
// (a copy named uniquely for this run) as a custom game, and the daemon on the desktop
// machine over them.
class DesktopEndToEnd : public PrivateDesktop {
protected:
    DesktopEndToEnd() = default;
    DesktopEndToEnd(int width, int height) : PrivateDesktop(width, height) {}

    // Starts the daemon and waits until it has the X display, the sound server and the
    // key tap.
    void start_daemon(Settings s) {
        s.custom_games = {CustomGame{"Desk Game", {name_}}};
        s.output_dir = (root_.path() / "clips").string();
        write_file(root_.path() / "config" / "vantle" / "settings.json", json::dump(*settings_to_value(s)));
        Daemon::Options opts;
        opts.root = root_.path();
        opts.binary = binary_;
        opts.env["VANTLE_PLATFORM"] = "desktop";
        opts.env["VANTLE_SANDBOX_INPUT"] = "1";
        opts.env["PULSE_SERVER"] = sound_->address();
        daemon_ = std::make_unique<Daemon>(opts);
        Daemon& d = *daemon_;
        ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();
        ASSERT_TRUE(d.wait_stderr("platform: X display " + x_.display(), 60s)) << d.stderr_text();
        ASSERT_TRUE(d.wait_stderr("platform: sound through ", 60s)) << d.stderr_text();
        ASSERT_TRUE(d.wait_stderr("hotkeys: listening through an event tap (keys can be kept from the game)", 60s))
            << d.stderr_text();
    }

    // Starts the daemon with `s` and the test game, and waits until the game is recorded:
    // the first recording tries the encoders in turn, seconds on a busy machine, and the
    // buffer holds few pictures until one is chosen, so three seconds more after that.
    void start_recording_game(const Settings& s) {
        start_daemon(s);
        if (HasFatalFailure()) return;
        Daemon& d = *daemon_;
        game_ = std::make_unique<TestGame>(game_options(440));
        ASSERT_TRUE(d.wait_event("game-started", 60s)) << d.stderr_text();
        ASSERT_TRUE(d.wait_stderr("encoder: selected ", 240s)) << d.stderr_text();
        ASSERT_TRUE(wait_buffered_more(d, id_, 3)) << d.stderr_text();
    }

    // Where the test game logs the keys and buttons it receives.
    fs::path key_log() const { return root_.path() / "keys.log"; }

    TestGame::Options game_options(double tone_hz) const {
        TestGame::Options o;
        o.title = "Desk Game";
        o.width = 640;
        o.height = 360;
        o.key_log = key_log();
        o.dir = root_.path() / "games";
        o.name = name_;
        o.tone_hz = tone_hz;
        return o;
    }

    TempDir root_;
    const std::string name_ = "deskgame" + std::to_string(getpid());
    fs::path binary_;  // the daemon to start; the built one when empty
    std::unique_ptr<Daemon> daemon_;
    std::unique_ptr<TestGame> game_;  // ended before the daemon
    int id_ = 1;                      // the next request's id
};

TEST_F(DesktopEndToEnd, TheTestGameIsRecordedSavedAndItsHotkeyKeptFromIt) {
    start_recording_game(settings_default());
    if (HasFatalFailure()) return;
    Daemon& d = *daemon_;
    const fs::path keys = key_log();
    const Json status = d.request(id_++, "status")["data"];
    ASSERT_EQ(status["status"], "capturing") << json::dump(status) << d.stderr_text();

    // A saved clip holds the game's pictures, every one readable and in order. (How many
    // pictures a second a busy machine keeps up with is not promised here, an overloaded
    // one kept 24 in eleven seconds: enough of them to show their order is.)
    EXPECT_EQ(d.request(id_++, "save")["data"], (Json{{"queued", true}}));
    const auto saved = d.wait_event("clip-saved", 120s);
    ASSERT_TRUE(saved) << d.stderr_text();
    const auto counters = clip_counters((*saved)["payload"].get<std::string>(), root_.path());
    std::cout << "the clip holds " << counters.size() << " pictures\n";
    ASSERT_GE(counters.size(), 10u) << d.stderr_text();
    std::uint64_t first = 0, previous = 0, readable = 0;
    for (std::size_t i = 0; i < counters.size(); ++i) {
        if (!counters[i]) continue;
        ++readable;
        if (readable > 1) {
            EXPECT_GE(*counters[i], previous) << "frame " << i;
        } else {
            first = *counters[i];
        }
        previous = *counters[i];
    }
    EXPECT_EQ(readable, counters.size());
    EXPECT_GT(previous, first) << "the game's picture did not move on in the clip";

    // A key bound to nothing reaches the game; the save key saves and does not.
    ASSERT_TRUE(type_key(kKeyA));
    ASSERT_TRUE(wait_log(keys, "press " + std::to_string(kKeyA)));
    ASSERT_TRUE(type_key(kKeyF8));
    ASSERT_TRUE(d.wait_event("clip-saved", 120s)) << d.stderr_text();
    EXPECT_EQ(events_so_far(d, "clip-saving"), 2u) << "one press of the save key started more than one save";
    ASSERT_TRUE(type_key(kKeyS));
    ASSERT_TRUE(wait_log(keys, "press " + std::to_string(kKeyS)));
    EXPECT_FALSE(log_has(keys, "press " + std::to_string(kKeyF8)));
    // The kept press's release was heard too: the save key works again. Its save is
    // started (the third "clip-saving"); how it ends is not this test's concern (on an
    // overloaded machine a save right after another can fail).
    ASSERT_TRUE(type_key(kKeyF8));
    for (int saves = 1; saves <= 3; ++saves) ASSERT_TRUE(d.wait_event("clip-saving", 120s)) << saves;
}

// A game that goes full screen by showing a new window (SDL 1.2 maps a full-screen
// window that bypasses the window manager over its old one, which stays mapped and is no
// longer drawn) is followed to the new window within a second or two of the switch, not
// when the no-frames rule starts the capture over (17 s), and a save a few seconds after
// the switch holds the new window's pictures.
TEST_F(DesktopEndToEnd, AGameThatGoesFullScreenInANewWindowIsFollowedToIt) {
    start_daemon(settings_default());
    if (HasFatalFailure()) return;
    Daemon& d = *daemon_;
    TestGame::Options o = game_options(440);
    o.width = 320;  // the screen is 640x360
    o.height = 180;
    o.full_screen_later = true;
    game_ = std::make_unique<TestGame>(o);
    ASSERT_TRUE(d.wait_event("game-started", 60s)) << d.stderr_text();
    ASSERT_TRUE(d.wait_stderr("encoder: selected ", 240s)) << d.stderr_text();
    ASSERT_TRUE(wait_buffered_more(d, id_, 2)) << d.stderr_text();
    ASSERT_NE(d.stderr_text().find("(320x180 points, \"" + name_ + "\")"), std::string::npos) << d.stderr_text();

    const auto switched = std::chrono::steady_clock::now();
    ASSERT_TRUE(game_->go_full_screen());
    const std::string followed = "→ 640x360, restarting encoder";
    const std::string started_over = "capture: starting over because";
    ASSERT_TRUE(d.wait_stderr_any({followed, started_over}, 120s)) << d.stderr_text();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - switched).count();
    std::cout << "the full-screen window's pictures came " << took << " s after the switch\n";
    ASSERT_EQ(d.stderr_text().find(started_over), std::string::npos)
        << "the capture stayed on the old window until it started over, " << took << " s after the switch\n"
        << d.stderr_text();

    // A save five seconds after the switch (later on a machine too busy to have a
    // second of the new window by then) holds the full-screen window's pictures.
    std::this_thread::sleep_until(switched + 5s);
    ASSERT_EQ(wait_buffered(d, id_, 1)["status"], "capturing") << d.stderr_text();
    EXPECT_EQ(d.request(id_++, "save")["data"], (Json{{"queued", true}}));
    const auto saved = d.wait_event("clip-saved", 120s);
    ASSERT_TRUE(saved) << d.stderr_text();
    const fs::path clip = (*saved)["payload"].get<std::string>();
    const auto probe = ffprobe(clip);
    ASSERT_TRUE(probe);
    std::optional<Json> video;
    for (const auto& stream : (*probe)["streams"])
        if (stream["codec_type"] == "video") video = stream;
    ASSERT_TRUE(video) << json::dump(*probe);
    EXPECT_EQ((*video)["width"], 640) << json::dump(*video);
    EXPECT_EQ((*video)["height"], 360) << json::dump(*video);
    const auto counters = clip_counters(clip, root_.path());
    std::cout << "the clip holds " << counters.size() << " pictures\n";
    ASSERT_GE(counters.size(), 2u) << d.stderr_text();
    std::optional<std::uint64_t> first, previous;
    for (std::size_t i = 0; i < counters.size(); ++i) {
        ASSERT_TRUE(counters[i]) << "frame " << i << " of the clip cannot be read";
        if (previous) {
            EXPECT_GE(*counters[i], *previous) << "frame " << i;
        }
        if (!first) first = counters[i];
        previous = counters[i];
    }
    EXPECT_GT(*previous, *first) << "the game's picture did not move on in the clip";
}

// Busy loops on a few of the machine's cores, with this test's own processes (the daemon
// and the game it starts after this) pinned to the same cores: a busy machine made
// without loading the whole machine the suite runs on. This thread's cores are put back
// when it ends.
class PinnedLoad {
public:
    PinnedLoad(int cores, int loops) {
        if (::sched_getaffinity(0, sizeof before_, &before_) != 0) return;
        std::vector<int> allowed;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &before_)) allowed.push_back(cpu);
        if (allowed.empty()) return;
        cpu_set_t pinned;
        CPU_ZERO(&pinned);
        // Runs beside each other start from different cores.
        for (int i = 0; i < std::min<int>(cores, int(allowed.size())); ++i)
            CPU_SET(allowed[(std::size_t(::getpid()) + std::size_t(i)) % allowed.size()], &pinned);
        if (::sched_setaffinity(0, sizeof pinned, &pinned) != 0) return;
        pinned_ = true;
        for (int i = 0; i < loops; ++i) {
            auto spun = ChildCommand(fs::path("/bin/sh")).args({"-c", "while :; do :; done"}).spawn();
            if (!spun.ok()) return;
            loops_.push_back(std::move(*spun));
        }
        ok_ = true;
    }
    ~PinnedLoad() {
        for (Child& loop : loops_) {
            (void)loop.kill(SIGKILL);
            (void)loop.wait();
        }
        if (pinned_) (void)::sched_setaffinity(0, sizeof before_, &before_);
    }
    PinnedLoad(const PinnedLoad&) = delete;
    PinnedLoad& operator=(const PinnedLoad&) = delete;
    bool ok() const { return ok_; }

private:
    cpu_set_t before_{};
    bool pinned_ = false, ok_ = false;
    std::vector<Child> loops_;
};

// The time of each video frame of a clip, in seconds from its start (ffprobe's).
std::vector<double> clip_frame_times(const fs::path& clip) {
    std::vector<double> times;
    const auto out = run_program({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "frame=best_effort_timestamp_time", "-of", "csv=p=0", clip.string()});
    if (!out) return times;
    std::istringstream lines(*out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) times.push_back(std::stod(line));
    return times;
}

// A game already running when the daemon starts, on a busy machine (the daemon, the game
// and three busy loops share two cores; a game that keeps the processor busy does the
// same): the first recording's encoder is chosen at the recording's own priority,
// never behind a step of the low-priority encoder probe, so a save of 5 s taken 8 s after
// the daemon is ready holds 5 s whose pictures move from the first on (no picture stands
// for more than a second), with the game's tone on its game track.
TEST_F(DesktopEndToEnd, TheFirstClipOfABusyMachineMovesFromItsStartAndHoldsTheGamesTone) {
    PinnedLoad load(2, 3);
    ASSERT_TRUE(load.ok());
    const auto launched = std::chrono::steady_clock::now();
    game_ = std::make_unique<TestGame>(game_options(kGameTone));
    start_daemon(settings_default());
    if (HasFatalFailure()) return;
    const auto ready = std::chrono::steady_clock::now();
    Daemon& d = *daemon_;
    ASSERT_TRUE(d.wait_stderr("encoder: selected ", 240s)) << d.stderr_text();
    std::cout << "the daemon was ready " << std::chrono::duration<double>(ready - launched).count()
              << " s after its launch, its encoder chosen by "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - launched).count() << " s after\n";

    std::this_thread::sleep_until(ready + 8s);
    // A fresh install's first choice starts ffmpeg three times (listing, trial, the
    // recording); at the whole suite's load that can outlast the 8 s, and a save then has
    // nothing yet. The clip is asked for once the five seconds it asks are held.
    ASSERT_EQ(wait_buffered(d, id_, 5)["status"], "capturing") << d.stderr_text();
    EXPECT_EQ(d.request(id_++, "save", Json{{"seconds", 5}})["data"], (Json{{"queued", true}}));
    const auto saved = d.wait_event("clip-saved", 120s);
    ASSERT_TRUE(saved) << d.stderr_text();
    const fs::path clip = (*saved)["payload"].get<std::string>();
    const auto counters = clip_counters(clip, root_.path());
    const auto times = clip_frame_times(clip);
    ASSERT_EQ(times.size(), counters.size()) << d.stderr_text();
    ASSERT_GE(counters.size(), 2u) << d.stderr_text();
    const auto probe = ffprobe(clip);
    ASSERT_TRUE(probe);
    const double length = std::stod((*probe)["format"].value("duration", std::string("0")));
    // Each picture lasts until the next different one (the last until the clip's end).
    double longest = 0, longest_at = 0;
    for (std::size_t i = 0, next = 0; i < counters.size(); i = next) {
        ASSERT_TRUE(counters[i]) << "frame " << i << " of the clip cannot be read";
        for (next = i + 1; next < counters.size() && counters[next] == counters[i];) ++next;
        const double lasted = (next < times.size() ? times[next] : length) - times[i];
        if (lasted > longest) longest = lasted, longest_at = times[i];
    }
    std::cout << "the clip lasts " << length << " s in " << counters.size() << " pictures; the longest still one "
              << longest << " s at " << longest_at << " s\n";
    EXPECT_GE(length, 4.0) << d.stderr_text();
    EXPECT_LE(longest, 1.0) << "one picture stands for " << longest << " s at " << longest_at << " s\n"
                            << d.stderr_text();
    EXPECT_GT(*counters.back(), *counters.front()) << "the game's picture did not move on in the clip";

    std::optional<TrackTones> game_track;
    for (const auto& t : clip_track_tones(clip)) {
        std::cout << "track " << t.name << ": " << t.samples << " samples; " << kGameTone << " Hz " << t.game << "\n";
        if (t.name == "Game") game_track = t;
    }
    ASSERT_TRUE(game_track) << "no game track\n" << d.stderr_text();
    EXPECT_GE(game_track->game.share, 0.25) << "the game track lacks the game's tone";
}

// The daemon's encoder program dies while it records (the system ended it): the capture
// gives the encoder up and starts over with the next one. A save sent between the
// capture's end and its start over is answered (why there is no clip).
TEST_F(DesktopEndToEnd, ASaveWhileTheCaptureStartsOverIsAnswered) {
    // A copy of the daemon whose shipped encoder program is Debian's ffmpeg, except that
    // the first libx264 child still running after 3 s (the recording's) is killed.
    const fs::path killed = root_.path() / "killed";
    binary_ = daemon_with_encoder(
        root_.path() / "bin",
               "#!/bin/sh\n"
               "case \"$*\" in *libx264*) ;; *) exec /usr/bin/ffmpeg \"$@\";; esac\n"
               "if [ ! -e '" + killed.string() + "' ]; then\n"
               "  (sleep 3; if [ ! -e '" + killed.string() + "' ] && kill -0 $$; then : > '" + killed.string() +
                   "'; kill -9 $$; fi) </dev/null >/dev/null 2>&1 &\n"
               "fi\n"
               "exec /usr/bin/ffmpeg \"$@\"\n");
    start_daemon(settings_default());
    if (HasFatalFailure()) return;
    Daemon& d = *daemon_;
    game_ = std::make_unique<TestGame>(game_options(440));
    ASSERT_TRUE(d.wait_event("game-started", 60s)) << d.stderr_text();
    ASSERT_TRUE(d.wait_stderr("encoder: giving up after ", 120s)) << d.stderr_text();
    // The run ends, and the capture starts over at the capture watch's next look (up to
    // 2 s later): the save goes in between, as soon as the status says the run ended.
    bool between = false;
    for (const auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        if (d.request(id_++, "status")["data"].value("status", std::string()) == "idle") {
            between = true;
            break;
        }
        ASSERT_LT(stderr_count(d, "capture: start requested for "), 2u)
            << "the capture started over before its end was seen\n" << d.stderr_text();
    }
    ASSERT_TRUE(between) << "the capture's end was never seen\n" << d.stderr_text();
    EXPECT_EQ(d.request(id_++, "save")["data"], (Json{{"queued", true}}));
    // It is answered with why there is no clip: nothing recorded when it went in.
    const auto answer = d.wait_event("clip-save-failed", 60s);
    ASSERT_TRUE(answer) << "the save got no answer\n" << d.stderr_text();
    EXPECT_EQ((*answer)["payload"], "Not recording yet. Vantle is still starting capture for Desk Game.")
        << d.stderr_text();
    // (Its log line was written before the answer, but standard error is read apart from
    // the answers: wait for it.)
    EXPECT_TRUE(d.wait_stderr("save: hotkey fired but not recording", 30s)) << d.stderr_text();
    EXPECT_EQ(stderr_count(d, "save: hotkey fired but not recording"), 1u) << d.stderr_text();
    // The capture started over with the next encoder.
    EXPECT_TRUE(d.wait_stderr("encoder: falling back to openh264 software", 120s)) << d.stderr_text();
}

// The same on a screen where a program's 1000x600 window is not a full screen.
class WideDesktopEndToEnd : public DesktopEndToEnd {
protected:
    WideDesktopEndToEnd() : DesktopEndToEnd(1280, 720) {}

    // The 480x270 game that opens a helper's bigger window and minimises itself when
    // told, recorded by the started daemon with two seconds buffered.
    void record_game_with_a_helper() {
        TestGame::Options o = game_options(440);
        o.width = 480;
        o.height = 270;
        o.helper_later = true;
        o.minimise_later = true;
        game_ = std::make_unique<TestGame>(o);
        Daemon& d = *daemon_;
        ASSERT_TRUE(d.wait_event("game-started", 60s)) << d.stderr_text();
        ASSERT_TRUE(d.wait_stderr("encoder: selected ", 240s)) << d.stderr_text();
        ASSERT_TRUE(wait_buffered_more(d, id_, 2)) << d.stderr_text();
    }
};

// Whether the window manager puts the window titled `title` in front within a minute.
bool wait_in_front(const std::string& title) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
        if (front_window_title() == title) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// A daemon whose shipped encoder program is Debian's ffmpeg, except that the recording's
// libx264 child is killed (as the system may end it) once the file `kill_when` exists,
// once: the capture starts over.
fs::path daemon_whose_encoder_dies_on_ask(const fs::path& bin, const fs::path& kill_when) {
    const fs::path killed = kill_when.string() + ".done";
    return daemon_with_encoder(
        bin, "#!/bin/sh\n"
             "case \"$*\" in *libx264*) ;; *) exec /usr/bin/ffmpeg \"$@\";; esac\n"
             "if [ ! -e '" + killed.string() + "' ]; then\n"
             "  (while kill -0 $$ 2>/dev/null; do\n"
             "     if [ -e '" + kill_when.string() + "' ] && [ ! -e '" + killed.string() + "' ]; then\n"
             "       : > '" + killed.string() + "'; kill -9 $$; exit 0\n"
             "     fi\n"
             "     sleep 0.1\n"
             "   done) </dev/null >/dev/null 2>&1 &\n"
             "fi\n"
             "exec /usr/bin/ffmpeg \"$@\"\n");
}

// A windowed game that opens another program (a browser for a link, a launcher, a
// settings tool) whose bigger window openbox puts in front is still the one recorded;
// so it is when the capture starts over meanwhile (its encoder died), which keeps the
// replay, and once the game is minimised and that program is what the screen shows,
// also after the time the game would have been handed to a child that took its window.
// A save after the player brought the game to the front again holds the game's pictures
// alone, in order, from before the minimise (the replay was kept) to after it.
TEST_F(WideDesktopEndToEnd, AnotherProgramTheGameOpensIsNotRecordedInFrontNorWhileTheGameIsMinimised) {
    DesktopManager manager;
    ASSERT_TRUE(manager.ok());
    const fs::path kill_encoder = root_.path() / "kill-encoder";
    binary_ = daemon_whose_encoder_dies_on_ask(root_.path() / "bin", kill_encoder);
    start_daemon(settings_default());
    if (HasFatalFailure()) return;
    Daemon& d = *daemon_;
    record_game_with_a_helper();
    if (HasFatalFailure()) return;
    const std::string game_window = "(480x270 points, \"" + name_ + "\")";
    ASSERT_EQ(stderr_count(d, game_window), 1u) << d.stderr_text();

    ASSERT_TRUE(game_->start_helper());
    ASSERT_TRUE(wait_in_front("Desk Game Helper")) << "in front: " << front_window_title();
    // The supervisor sees it shown beside the game's window for a while.
    ASSERT_TRUE(d.wait_stderr("shows a window beside Desk Game's (600000 px)", 60s)) << d.stderr_text();

    // The capture starts over while the helper's bigger window is in front: the game's
    // window is chosen again, and the replay is kept.
    write_file(kill_encoder, "");
    ASSERT_TRUE(d.wait_stderr("encoder: giving up after ", 120s)) << d.stderr_text();
    ASSERT_TRUE(d.wait_stderr_any({"capture: preserved ", "capture: discarding preserved buffer"}, 120s))
        << d.stderr_text();
    ASSERT_TRUE(wait_stderr_count(d, "capture: macOS window ", 2, 120s)) << d.stderr_text();
    EXPECT_EQ(stderr_count(d, game_window), 2u) << "the capture started over on another window\n" << d.stderr_text();
    EXPECT_EQ(stderr_count(d, "capture: discarding preserved buffer"), 0u) << d.stderr_text();
    ASSERT_TRUE(wait_buffered_more(d, id_, 2)) << d.stderr_text();

    // The game is minimised; the capture's next check finds its window not shown.
    ASSERT_TRUE(game_->minimise());
    std::optional<std::uint64_t> minimised_at;  // the game's next picture when it asked
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         !minimised_at && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
        const auto keys = read_small_file(key_log(), 1 << 20);
        const std::string said = "minimised at ";
        if (const auto at = keys.ok() ? keys->find(said) : std::string::npos; at != std::string::npos)
            minimised_at = std::strtoull(keys->c_str() + at + said.size(), nullptr, 10);
    }
    ASSERT_TRUE(minimised_at) << "the game did not ask to be minimised";
    const std::string kept = "is not shown (minimised or on another desktop)";
    const std::string moved = "is not shown, recording it at";
    ASSERT_TRUE(d.wait_stderr_any({kept, moved}, 120s)) << d.stderr_text();
    ASSERT_EQ(d.stderr_text().find(moved), std::string::npos)
        << "the capture moved to the window of the program the game started\n"
        << d.stderr_text();
    // Once the game showed no window of its own for the time after which a game that
    // handed its window to a child is followed there, the game is kept.
    const std::string handed = "handed its window to a child";
    ASSERT_TRUE(d.wait_stderr_any({"showed its window beside the game's, so the game keeps its recording", handed},
                                  120s))
        << d.stderr_text();
    ASSERT_EQ(d.stderr_text().find(handed), std::string::npos)
        << "the game was handed to the program it started\n"
        << d.stderr_text();

    ASSERT_TRUE(game_->to_front());
    ASSERT_TRUE(wait_in_front("Desk Game")) << "in front: " << front_window_title();
    ASSERT_TRUE(d.wait_stderr("is shown again", 120s)) << d.stderr_text();
    ASSERT_TRUE(wait_buffered_more(d, id_, 2)) << d.stderr_text();

    EXPECT_EQ(d.request(id_++, "save")["data"], (Json{{"queued", true}}));
    const auto saved = d.wait_event("clip-saved", 120s);
    ASSERT_TRUE(saved) << d.stderr_text();
    const auto counters = clip_counters((*saved)["payload"].get<std::string>(), root_.path());
    ASSERT_GE(counters.size(), 2u) << d.stderr_text();
    std::optional<std::uint64_t> first, previous;
    // A window shown again is blank (black: its counter reads 0) until the game draws it
    // again, and a picture may be read in between.
    std::size_t unreadable = 0, blank = 0;
    for (std::size_t i = 0; i < counters.size(); ++i) {
        if (!counters[i]) {
            ++unreadable;
            continue;
        }
        if (*counters[i] == 0 && previous && *previous > 0) {
            ++blank;
            continue;
        }
        if (previous) {
            EXPECT_GE(*counters[i], *previous) << "frame " << i;
        }
        if (!first) first = counters[i];
        previous = counters[i];
    }
    std::cout << "the clip holds " << counters.size() << " pictures (" << blank
              << " blank); the game was minimised at its picture " << *minimised_at << "\n";
    EXPECT_EQ(unreadable, 0u) << "pictures of the clip that are not the game's\n" << d.stderr_text();
    EXPECT_LE(blank, 2u) << d.stderr_text();
    ASSERT_TRUE(first) << d.stderr_text();
    EXPECT_LT(*first, *minimised_at) << "the pictures from before the minimise were dropped\n" << d.stderr_text();
    EXPECT_GT(*previous, *minimised_at) << "no picture of the game since it came back\n" << d.stderr_text();
}

// A launcher that minimises itself as it starts the game (another program, its child)
// is followed to the game's window: the capture records the child's window, not the
// launcher's last picture.
TEST_F(WideDesktopEndToEnd, ALauncherThatMinimisesItselfIsFollowedToTheGameItStarts) {
    DesktopManager manager;
    ASSERT_TRUE(manager.ok());
    start_daemon(settings_default());
    if (HasFatalFailure()) return;
    Daemon& d = *daemon_;
    record_game_with_a_helper();
    if (HasFatalFailure()) return;

    ASSERT_TRUE(game_->minimise());
    ASSERT_TRUE(game_->start_helper());
    const std::string moved = "game detector: Desk Game moved from pid " + std::to_string(game_->pid()) + " to child pid ";
    ASSERT_TRUE(d.wait_stderr(moved, 120s)) << "the launcher was not followed to its game\n" << d.stderr_text();
    const std::string text = d.stderr_text();
    const auto at = text.find(moved) + moved.size();
    const std::string child = text.substr(at, text.find(' ', at) - at);
    EXPECT_TRUE(d.wait_stderr("(1000x600 points, ", 120s)) << d.stderr_text();
    EXPECT_TRUE(d.wait_stderr("\") for pid " + child + "\n", 120s)) << d.stderr_text();
}

// A launcher run by an interpreter that runs the game with the same interpreter (a
// custom game named by the interpreter, as a player who adds `python3` does): the
// launcher, found before it starts its child (a player's click on its "Play") and
// without a window of its own, records its child's window at first, and gives way to
// that child, which shows the game.
TEST_F(WideDesktopEndToEnd, AnInterpretersLauncherGivesWayToItsChildThatShowsTheGame) {
    // The interpreter under this run's own name: the custom game's.
    const fs::path python = root_.path() / "python" / name_;
    fs::create_directories(python.parent_path());
    fs::create_symlink("/usr/bin/python3", python);
    const fs::path game = root_.path() / "game.py", launcher = root_.path() / "launcher.py";
    const fs::path play = root_.path() / "play";  // the launcher starts the game once it is there
    // The game's process ends with its launcher's; the test game's picture with it.
    write_file(game, "import ctypes, signal, subprocess, sys\n"
                     "ctypes.CDLL(None).prctl(1, signal.SIGTERM)\n"
                     "subprocess.run(['" + test_game_binary().string() + "', '--window-of-parent'] + sys.argv[1:])\n");
    write_file(launcher, "#!" + python.string() + "\nimport os, subprocess, sys, time\n"
                         "while not os.path.exists('" + play.string() + "'): time.sleep(0.05)\n"
                         "subprocess.run(['" + python.string() + "', '" + game.string() + "'] + sys.argv[1:])\n");
    fs::permissions(launcher, fs::perms::owner_all);
    start_daemon(settings_default());
    if (HasFatalFailure()) return;
    Daemon& d = *daemon_;
    TestGame::Options o = game_options(440);
    o.width = 800;
    o.height = 450;
    o.name.clear();
    o.program = launcher;
    game_ = std::make_unique<TestGame>(o);
    const auto started = d.wait_event("game-started", 60s);
    ASSERT_TRUE(started) << d.stderr_text();
    ASSERT_EQ((*started)["payload"]["pid"], game_->pid()) << "not the launcher\n" << d.stderr_text();
    write_file(play, "");
    const std::string moved = "game detector: Desk Game moved from pid " + std::to_string(game_->pid()) + " to child pid ";
    ASSERT_TRUE(d.wait_stderr(moved, 120s)) << "the launcher did not give way to its child\n" << d.stderr_text();
    // The capture starts over for the child, on the same window.
    const std::string text = d.stderr_text();
    const auto at = text.find(moved) + moved.size();
    const std::string child = text.substr(at, text.find(' ', at) - at);
    EXPECT_TRUE(d.wait_stderr("(800x450 points, \"game.py\") for pid " + child + "\n", 120s)) << d.stderr_text();
}

// A mouse button bound to the save hotkey saves a clip and never reaches the game,
// while the other buttons do; with the passthrough setting on it saves and reaches the
// game as well.
TEST_F(DesktopEndToEnd, ABoundMouseButtonIsKeptFromTheGameUnlessPassthroughIsOn) {
    Settings settings = settings_default();
    settings.hotkey = "MOUSE4";  // the back button, X button 8
    start_recording_game(settings);
    if (HasFatalFailure()) return;
    Daemon& d = *daemon_;
    const fs::path keys = key_log();

    // The middle button is bound to nothing and reaches the game; the back button saves
    // and does not; the forward button, after it, does reach it.
    ASSERT_TRUE(click_button(kButtonMiddle));
    ASSERT_TRUE(wait_log(keys, "button " + std::to_string(kButtonMiddle)));
    ASSERT_TRUE(click_button(kButtonBack));
    ASSERT_TRUE(d.wait_event("clip-saved", 120s)) << d.stderr_text();
    EXPECT_EQ(events_so_far(d, "clip-saving"), 1u) << "one click of the button started more than one save";
    ASSERT_TRUE(click_button(kButtonForward));
    ASSERT_TRUE(wait_log(keys, "button " + std::to_string(kButtonForward)));
    EXPECT_FALSE(log_has(keys, "button " + std::to_string(kButtonBack)));

    // With passthrough the button starts a save (the second "clip-saving") and reaches
    // the game.
    ASSERT_EQ(d.request(id_++, "save_settings", Json{{"settings", Json{{"hotkey_passthrough", true}}}})["ok"], true);
    ASSERT_TRUE(click_button(kButtonBack));
    for (int saves = 1; saves <= 2; ++saves) ASSERT_TRUE(d.wait_event("clip-saving", 120s)) << saves;
    EXPECT_TRUE(wait_log(keys, "button " + std::to_string(kButtonBack)));
}

// The save keys are heard while another program holds the pointer (a game with a
// confined cursor or relative mouse) or the keyboard, and while the player holds the
// left button over the game (fire held, then the clip button): each press starts
// exactly one save. What the press does besides is the grabbing program's business.
TEST_F(DesktopEndToEnd, SaveKeysAreHeardWhileAnotherProgramGrabsThePointerOrKeyboard) {
    Settings settings = settings_default();  // F8 saves
    settings.secondary_hotkey = "MOUSE4";    // and so does the back button, X button 8
    start_recording_game(settings);
    if (HasFatalFailure()) return;
    Daemon& d = *daemon_;
    constexpr unsigned kButtonLeft = 1;
    struct Case {
        const char* name;
        std::optional<ActiveGrab::Of> grab;
        std::function<bool()> press;
    };
    const Case cases[] = {
        {"the back button while another program grabs the pointer", ActiveGrab::Of::Pointer,
         [] { return click_button(kButtonBack); }},
        {"the back button while the left button is held over the game", std::nullopt,
         [] {
             return set_button(kButtonLeft, true) && click_button(kButtonBack) && set_button(kButtonLeft, false);
         }},
        {"F8 while another program grabs the keyboard", ActiveGrab::Of::Keyboard, [] { return type_key(kKeyF8); }},
    };
    std::size_t saves = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ActiveGrab grab(c.grab);
        ASSERT_TRUE(grab.ok());
        ASSERT_TRUE(c.press());
        // Each case is told on its own: one not heard does not hide the others.
        if (!d.wait_event("clip-saving", 120s)) {
            ADD_FAILURE() << "no save started";
            continue;
        }
        ++saves;
        ASSERT_TRUE(wait_save_over(d, id_)) << d.stderr_text();
        EXPECT_EQ(events_so_far(d, "clip-saving"), saves) << "one press started more than one save";
    }
}

// The game's own playback stream lands on the game track alone, another program's on
// the desktop track alone. Presence and absence are told apart by the tones' amplitudes
// with wide margins, never by timings: a present tone is loud (a third of what was
// played) in at least a quarter of the track (an overloaded machine leaves holes in
// the sound), an absent one nowhere reaches a twentieth of it.
TEST_F(DesktopEndToEnd, TheGameAndDesktopTracksHoldTheirOwnTones) {
    // Another program plays on the desktop before the daemon or the game start.
    auto other = sound_->play_tone(kOtherTone);
    ASSERT_TRUE(other.ok()) << other.error();
    Settings settings = settings_default();
    // Room for the waits below on a slow machine: the buffer never fills during them.
    settings.buffer_seconds = 120;
    start_daemon(settings);
    if (HasFatalFailure()) return;
    Daemon& d = *daemon_;
    TestGame game(game_options(kGameTone));
    ASSERT_TRUE(d.wait_event("game-started", 60s)) << d.stderr_text();
    int id = 1;
    const Json status = wait_buffered(d, id, 1);
    ASSERT_EQ(status["status"], "capturing") << json::dump(status) << d.stderr_text();
    // The taps deliver once they are open; the clip below (the last 3 s, from a keyframe
    // at most a second or two before) lies wholly after that.
    ASSERT_TRUE(d.wait_stderr("audio: tap delivers ", 120s)) << d.stderr_text();
    ASSERT_TRUE(wait_buffered_more(d, id, 6)) << d.stderr_text();

    EXPECT_EQ(d.request(id++, "save", Json{{"seconds", 3}})["data"], (Json{{"queued", true}}));
    const auto saved = d.wait_event("clip-saved", 120s);
    ASSERT_TRUE(saved) << d.stderr_text();
    const auto tracks = clip_track_tones((*saved)["payload"].get<std::string>());
    std::optional<TrackTones> game_track, desktop_track;
    for (const auto& t : tracks) {
        // The figures, for a failure's message and for whoever tunes the margins.
        std::cout << "track " << t.name << ": " << t.samples << " samples; " << kGameTone << " Hz (the game's) "
                  << t.game << "; " << kOtherTone << " Hz (the other program's) " << t.other << "\n";
        if (t.name == "Game") game_track = t;
        if (t.name == "Desktop") desktop_track = t;
    }
    ASSERT_TRUE(game_track && desktop_track) << "no game or desktop track\n" << d.stderr_text();
    EXPECT_GE(game_track->samples, 48000u * 2) << "the game track is shorter than the clip";
    EXPECT_GE(desktop_track->samples, 48000u * 2) << "the desktop track is shorter than the clip";
    EXPECT_GE(game_track->game.share, 0.25) << "the game track lacks the game's tone";
    EXPECT_LT(game_track->other.peak, kOtherAmplitude / 20) << "the game track holds the other program's tone";
    EXPECT_GE(desktop_track->other.share, 0.25) << "the desktop track lacks the other program's tone";
    EXPECT_LT(desktop_track->game.peak, kGameAmplitude / 20) << "the desktop track holds the game's tone";
}

// A game whose window draws once and never again (a title screen, a paused game) sends
// no pictures after its first: that picture lasts until the save, so twenty seconds on
// the status counts them and a save of fifteen is a clip of fifteen seconds that
// decodes, showing the picture throughout, with the game's tone all along. The picture
// stays after that save; when the game then draws again, a save reaching back into the
// still spell holds the spell's picture for its time and the action after it, with the
// tone all along, not the action alone.
TEST_F(DesktopEndToEnd, AStillPictureLastsUntilTheSave) {
    start_daemon(settings_default());
    if (HasFatalFailure()) return;
    Daemon& d = *daemon_;
    TestGame::Options o = game_options(kGameTone);
    o.frozen = true;
    o.thaw_later = true;
    game_ = std::make_unique<TestGame>(o);
    ASSERT_TRUE(d.wait_event("game-started", 60s)) << d.stderr_text();
    ASSERT_TRUE(d.wait_stderr("encoder: selected ", 240s)) << d.stderr_text();
    ASSERT_TRUE(d.wait_stderr("audio: tap delivers ", 120s)) << d.stderr_text();
    // Twenty seconds of the picture, as the status counts them (a status that never gets
    // there is told, and the save is asked for all the same).
    Json status;
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until) {
        status = d.request(id_++, "status")["data"];
        if (status.value("buffered_seconds", std::uint64_t{0}) >= 20) break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_GE(status.value("buffered_seconds", std::uint64_t{0}), 20u) << json::dump(status);

    EXPECT_EQ(d.request(id_++, "save", Json{{"seconds", 15}})["data"], (Json{{"queued", true}}));
    ASSERT_TRUE(d.wait_stderr_any({"save: completed", "save: failed", "save: nothing buffered"}, 120s))
        << d.stderr_text();
    const auto saved = d.wait_event("clip-saved", 10s);
    const auto lines = d.stdout_lines();
    ASSERT_TRUE(saved) << (lines.empty() ? std::string() : lines.back()) << "\n" << d.stderr_text();
    const fs::path clip = (*saved)["payload"].get<std::string>();
    const auto probe = ffprobe(clip);
    ASSERT_TRUE(probe) << d.stderr_text();
    std::optional<double> video_seconds;
    for (const auto& stream : (*probe)["streams"])
        if (stream["codec_type"] == "video") video_seconds = std::stod(stream.value("duration", std::string("0")));
    ASSERT_TRUE(video_seconds) << json::dump(*probe);
    EXPECT_NEAR(*video_seconds, 15.0, 1.0) << json::dump(*probe) << d.stderr_text();
    // Every picture decodes and is the game's one picture (its counter at 0).
    const auto counters = clip_counters(clip, root_.path());
    ASSERT_FALSE(counters.empty()) << "the clip does not decode\n" << d.stderr_text();
    for (std::size_t i = 0; i < counters.size(); ++i) EXPECT_EQ(counters[i], std::optional<std::uint64_t>(0)) << i;

    std::optional<TrackTones> game_track;
    for (const auto& t : clip_track_tones(clip)) {
        std::cout << "track " << t.name << ": " << t.samples << " samples; " << kGameTone << " Hz " << t.game << "\n";
        if (t.name == "Game") game_track = t;
    }
    ASSERT_TRUE(game_track) << "no game track\n" << d.stderr_text();
    EXPECT_GE(game_track->samples, 48000u * 14) << "the game track is shorter than the clip";
    EXPECT_GE(game_track->game.share, 0.9) << "the game track lacks the game's tone";

    // Seven seconds or more of the picture since that save, then the game draws; three
    // seconds later (as the status counts them), a save of nine reaches six seconds or
    // more back into the still spell.
    const auto buffered = [&] { return d.request(id_++, "status")["data"].value("buffered_seconds", std::uint64_t{0}); };
    const auto buffered_reaches = [&](std::uint64_t seconds) {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (buffered() >= seconds) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };
    ASSERT_TRUE(buffered_reaches(7)) << d.stderr_text();
    const std::uint64_t still_spell = buffered();
    ASSERT_TRUE(game_->thaw());
    ASSERT_TRUE(buffered_reaches(still_spell + 3)) << d.stderr_text();
    EXPECT_EQ(d.request(id_++, "save", Json{{"seconds", 9}})["data"], (Json{{"queued", true}}));
    const auto second = d.wait_event("clip-saved", 120s);
    ASSERT_TRUE(second) << d.stderr_text();
    const fs::path action = (*second)["payload"].get<std::string>();
    const auto action_probe = ffprobe(action);
    ASSERT_TRUE(action_probe) << d.stderr_text();
    const double length = std::stod((*action_probe)["format"].value("duration", std::string("0")));
    const auto action_counters = clip_counters(action, root_.path());
    const auto times = clip_frame_times(action);
    ASSERT_EQ(times.size(), action_counters.size()) << d.stderr_text();
    ASSERT_GE(action_counters.size(), 2u) << d.stderr_text();
    // How long the still picture opens the clip.
    std::size_t moved = 0;
    while (moved < action_counters.size() && action_counters[moved] == std::optional<std::uint64_t>(0)) ++moved;
    const double still_for = moved < times.size() ? times[moved] - times.front() : length;
    std::cout << "the second clip lasts " << length << " s, opening on the still picture for " << still_for
              << " s, then " << action_counters.size() - moved << " pictures\n";
    EXPECT_NEAR(length, 9.0, 1.0) << d.stderr_text();
    EXPECT_GE(still_for, 4.0) << "the still spell was left out of the clip\n" << d.stderr_text();
    ASSERT_LT(moved, action_counters.size()) << "the clip holds no picture after the still one";
    EXPECT_TRUE(action_counters.back() && *action_counters.back() > 0) << "the game's picture did not move";
    std::optional<TrackTones> action_track;
    for (const auto& t : clip_track_tones(action)) {
        std::cout << "track " << t.name << ": " << t.samples << " samples; " << kGameTone << " Hz " << t.game << "\n";
        if (t.name == "Game") action_track = t;
    }
    ASSERT_TRUE(action_track) << "no game track\n" << d.stderr_text();
    EXPECT_GE(action_track->samples, 48000u * 8) << "the game track is shorter than the clip";
    EXPECT_GE(action_track->game.share, 0.9) << "the game track lacks the game's tone";
}

}  // namespace
}  // namespace vantle::testing
