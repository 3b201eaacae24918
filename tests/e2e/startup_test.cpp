// Start-up in test-recorder mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "e2e/harness.h"
#include "platform/linux/silent_listener.h"
#include "platform/linux/swapped_pipe.h"

namespace vantle::testing {
namespace {

TEST(Startup, SkippedEncodersAreEachPassedOver) {
    Daemon::Options o;
    o.env["VANTLE_SANDBOX_SKIP_ENCODERS"] = " ffmpeg/libx264 ,, openh264 ";
    Daemon d(o);
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    d.close_stdin();
    ASSERT_EQ(d.wait_exit(), 0);
    const std::string err = d.stderr_text();
    EXPECT_NE(err.find("vantled: TEST RECORDER, everything of its own under " + d.root().string() +
                       ": no hooks, no sign-in, no updates, only its own custom games"),
              std::string::npos);
    EXPECT_NE(err.find("vantled: test recorder passes over the encoder ffmpeg/libx264\n"),
              std::string::npos) << err;
    EXPECT_NE(err.find("vantled: test recorder passes over the encoder openh264\n"),
              std::string::npos);
    EXPECT_EQ(err.find("passes over the encoder \n"), std::string::npos);
}

TEST(Startup, FirstStepsOfAFreshInstall) {
    Daemon d;
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    d.close_stdin();
    ASSERT_EQ(d.wait_exit(), 0);
    const auto j = json::parse_json(read_file(d.config_dir() / "first-steps.json"));
    ASSERT_TRUE(j.ok());
    EXPECT_EQ((*j)["counted"], true);
    EXPECT_EQ((*j)["done"], json::Json::array({"first_start"}));
}

TEST(Startup, StoredFirstStepsAreNormalisedAndNotCounted) {
    TempDir root;
    const auto file = root.path() / "config/vantle/first-steps.json";
    write_file(file, R"({"counted":true,"done":["first_clip","x","first_clip"],"waiting":[]})");
    Daemon::Options o;
    o.root = root.path();
    Daemon d(o);
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    d.close_stdin();
    ASSERT_EQ(d.wait_exit(), 0);
    const auto j = json::parse_json(read_file(file));
    ASSERT_TRUE(j.ok());
    EXPECT_EQ((*j)["done"], json::Json::array({"first_clip"}));
}

// A desktop whose X server and sound server take the connection and never answer (one
// still starting, or stopped): the daemon counts both as missing and starts.
TEST(Startup, DesktopServersThatNeverAnswerCountAsMissing) {
    auto x = SilentListener::x_display();
    ASSERT_TRUE(x.ok()) << x.error();
    TempDir dir;
    auto sound = SilentListener::at(dir.path() / "native");
    ASSERT_TRUE(sound.ok()) << sound.error();
    Daemon::Options o;
    o.env["VANTLE_PLATFORM"] = "desktop";
    o.env["DISPLAY"] = x->name();
    o.env["PULSE_SERVER"] = "unix:" + sound->name();
    Daemon d(o);
    ASSERT_TRUE(d.wait_event("daemon-ready")) << d.stderr_text();
    d.close_stdin();
    ASSERT_EQ(d.wait_exit(), 0);
    const std::string err = d.stderr_text();
    EXPECT_NE(err.find("platform: no X display (the display " + x->name() +
                       " did not answer in time); nothing can be captured\n"),
              std::string::npos) << err;
    EXPECT_NE(err.find("platform: no sound server (the sound server did not answer in time)"), std::string::npos);
}

// Outside test-recorder mode the desktop looks for the session's keyring: a session bus
// that never answers leaves the sign-in its private file, and the daemon starts.
TEST(Startup, SessionBusThatNeverAnswersLeavesNoKeyring) {
    Daemon::Options o;
    o.normal_mode = true;
    TempDir dir;
    auto bus = SilentListener::at(dir.path() / "bus");
    ASSERT_TRUE(bus.ok()) << bus.error();
    o.env["VANTLE_PLATFORM"] = "desktop";
    o.env["DISPLAY"] = std::nullopt;
    o.env["PULSE_SERVER"] = "unix:" + (dir.path() / "no-sound-server").string();
    o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus->name();
    Daemon d(o);
    ASSERT_TRUE(d.wait_event("daemon-ready")) << d.stderr_text();
    d.close_stdin();
    ASSERT_EQ(d.wait_exit(), 0);
    EXPECT_NE(d.stderr_text().find("platform: no Secret Service (the session bus did not answer in time); the "
                                   "sign-in keeps its token in a private file\n"),
              std::string::npos) << d.stderr_text();
}

// A session bus that lets the daemon in and then hangs: GDBus waits 25 s for its first
// call's answer, and the look for the keyring must not wait with it. The daemon is ready
// while that call is still unanswered (GDBus drops the connection when it gives up).
TEST(Startup, SessionBusThatHangsOnceInDoesNotHoldTheStart) {
    Daemon::Options o;
    o.normal_mode = true;
    TempDir dir;
    auto bus = MuteBus::at(dir.path() / "bus");
    ASSERT_TRUE(bus.ok()) << bus.error();
    o.env["VANTLE_PLATFORM"] = "desktop";
    o.env["DISPLAY"] = std::nullopt;
    o.env["PULSE_SERVER"] = "unix:" + (dir.path() / "no-sound-server").string();
    o.env["DBUS_SESSION_BUS_ADDRESS"] = (*bus)->address();
    Daemon d(o);
    ASSERT_TRUE(d.wait_event("daemon-ready")) << d.stderr_text();
    EXPECT_EQ((*bus)->clients_in(), 1);
    EXPECT_EQ((*bus)->clients_gone(), 0) << "the start waited until GDBus gave up";
    d.close_stdin();
    ASSERT_EQ(d.wait_exit(), 0);
    EXPECT_NE(d.stderr_text().find("platform: no Secret Service (the session bus did not answer in time); the "
                                   "sign-in keeps its token in a private file\n"),
              std::string::npos) << d.stderr_text();
}

// The desktop's three servers all take the connection and never answer, so the start
// waits for each in turn (some 13 s). A `quit` sent meanwhile is answered at once and the
// daemon ends cleanly, long before the last wait would have run out.
TEST(Startup, QuitDuringASlowStartEndsItAtOnce) {
    auto x = SilentListener::x_display();
    ASSERT_TRUE(x.ok()) << x.error();
    TempDir dir;
    auto sound = SilentListener::at(dir.path() / "native");
    ASSERT_TRUE(sound.ok()) << sound.error();
    auto bus = MuteBus::at(dir.path() / "bus");
    ASSERT_TRUE(bus.ok()) << bus.error();
    Daemon::Options o;
    o.normal_mode = true;
    o.env["VANTLE_PLATFORM"] = "desktop";
    o.env["DISPLAY"] = x->name();
    o.env["PULSE_SERVER"] = "unix:" + sound->name();
    o.env["DBUS_SESSION_BUS_ADDRESS"] = (*bus)->address();
    Daemon d(o);
    ASSERT_TRUE(d.wait_stderr("platform: desktop machine")) << d.stderr_text();
    const auto bye = d.request(1, "quit");
    EXPECT_EQ(bye, json::parse_json(R"({"data":{"bye":true},"id":1,"ok":true})").value());
    ASSERT_EQ(d.wait_exit(), 0);
    // The keyring is the last of the three waits: it never ended, and no start came.
    const std::string err = d.stderr_text();
    EXPECT_EQ(err.find("platform: no Secret Service"), std::string::npos) << err;
    for (const auto& line : d.stdout_lines())
        EXPECT_EQ(line.find("daemon-ready"), std::string::npos) << line;
    EXPECT_NE(read_file(d.log_file()).find("vantled: shutting down\n"), std::string::npos);
}

// Requests keep their order: one sent during a slow start ahead of `quit` is answered
// once the start is over, and `quit` after it.
TEST(Startup, RequestAheadOfQuitDuringAStartIsAnsweredFirst) {
    auto x = SilentListener::x_display();
    ASSERT_TRUE(x.ok()) << x.error();
    TempDir dir;
    Daemon::Options o;
    o.env["VANTLE_PLATFORM"] = "desktop";
    o.env["DISPLAY"] = x->name();
    o.env["PULSE_SERVER"] = "unix:" + (dir.path() / "no-sound-server").string();
    Daemon d(o);
    ASSERT_TRUE(d.wait_stderr("platform: desktop machine")) << d.stderr_text();
    d.send(R"({"id":1,"cmd":"status"})");
    d.send(R"({"id":2,"cmd":"quit"})");
    ASSERT_EQ(d.wait_exit(), 0);
    std::vector<std::string> order;
    for (const auto& line : d.stdout_lines()) {
        auto j = json::parse_json(line);
        ASSERT_TRUE(j.ok()) << line;
        if (j->contains("event") && (*j)["event"] == "daemon-ready") order.push_back("daemon-ready");
        if (j->contains("id")) order.push_back((*j)["id"].dump() + ((*j)["ok"] == true ? " ok" : " failed"));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"daemon-ready", "1 ok", "2 ok"}));
}

// The games installed on the machine are read from desktop entries and the scripts they
// name, which anyone can write: here 2,000 entries that each run a chain of four
// wrappers at the reader's size limit, and entries whose script is swapped back and
// forth with a pipe all through the start. Neither holds the start, the commands (one
// that reads the installed games among them) or `quit`.
TEST(Startup, EntriesOfInstalledGamesHoldNeitherTheStartNorTheCommands) {
    TempDir root;
    const auto apps = root.path() / "home/.local/share/applications";
    const auto games = root.path() / "games";
    std::string next = (games / "Game.x86_64").string();
    write_file(next, "\x7f" "ELF");
    std::filesystem::permissions(next, std::filesystem::perms::owner_all);
    for (int i = 4; i >= 1; --i) {
        const std::string tail = "exec " + next + " \"$@\"\n";
        std::string text = "#!/bin/sh\n";
        while (text.size() + 64 + tail.size() <= 64 * 1024) text += ": " + std::string(61, 'x') + "\n";
        text += tail;
        const auto wrapper = games / ("wrapper-" + std::to_string(i) + ".sh");
        write_file(wrapper, text);
        std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
        next = wrapper.string();
    }
    auto entry = [&](const std::string& name, const std::string& exec) {
        write_file(apps / (name + ".desktop"),
                   "[Desktop Entry]\nType=Application\nName=" + name + "\nCategories=Game;\nExec=" + exec + "\n");
    };
    for (int i = 0; i < 2000; ++i) entry("heavy-" + std::to_string(i), next);
    SwappedPipe swapped(root.path() / "swapped/start.sh", "#!/bin/sh\nexec " + (games / "Game.x86_64").string() + "\n");
    for (int i = 0; i < 100; ++i) entry("swapped-" + std::to_string(i), swapped.path().string());

    Daemon::Options o;
    o.root = root.path();
    o.normal_mode = true;
    Daemon d(o);
    ASSERT_TRUE(d.wait_event("daemon-ready")) << "the start waited on the entries";
    EXPECT_EQ(d.request(1, "status")["ok"], true);
    EXPECT_EQ(d.request(2, "list_running_processes")["ok"], true);
    EXPECT_EQ(d.request(3, "status")["ok"], true);
    EXPECT_EQ(d.request(4, "quit")["ok"], true);
    EXPECT_EQ(d.wait_exit(), 0);
}

// The answer to a `quit` taken during the start cannot be written while standard output
// is full. The start must not go on meanwhile: `daemon-ready` would follow `bye`.
TEST(Startup, QuitWhoseAnswerWaitsOnAFullOutputIsNeverFollowedByReady) {
    auto x = SilentListener::x_display();
    ASSERT_TRUE(x.ok()) << x.error();
    TempDir dir;
    Daemon::Options o;
    o.stdout_full = true;
    o.env["VANTLE_PLATFORM"] = "desktop";
    o.env["DISPLAY"] = x->name();
    o.env["PULSE_SERVER"] = "unix:" + (dir.path() / "no-sound-server").string();
    Daemon d(o);
    ASSERT_TRUE(d.wait_stderr("platform: desktop machine")) << d.stderr_text();
    d.send(R"({"id":1,"cmd":"quit"})");
    EXPECT_TRUE(d.wait_stderr("vantled: shutting down")) << d.stderr_text();
    d.release_stdout();
    ASSERT_EQ(d.wait_exit(), 0);
    EXPECT_EQ(d.stdout_lines(), std::vector<std::string>{R"({"data":{"bye":true},"id":1,"ok":true})"});
}

// Started with standard input closed and no configuration folder it can make (so no log
// file takes descriptor 0 first): the input counts as ended, and the daemon ends after
// its start instead of reading a pipe of its own.
TEST(Startup, ClosedStandardInputAtLaunchEndsTheDaemonAfterItsStart) {
    TempDir root;
    write_file(root.path() / "config", "not a folder");
    Daemon::Options o;
    o.root = root.path();
    o.stdin_closed = true;
    Daemon d(o);
    ASSERT_TRUE(d.wait_event("daemon-ready")) << d.stderr_text();
    ASSERT_EQ(d.wait_exit(), 0) << d.stderr_text();
}

// The encoder choice's probe runs once, as soon as the daemon is ready and at a low
// priority (its program with it): the first recording then starts its encoder with one
// program start, at the daemon's own priority. The shipped encoder notes each start
// with its niceness and runs Debian's ffmpeg. What the probe learnt is kept: the next
// daemon with the same program, asked to record as soon as it is ready, chooses its
// encoder with one program start, the recording's, and starts nothing for its probe.
TEST(Startup, TheEncoderProbeRunsOnceAheadOfTheFirstRecordingAtALowPriority) {
    if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no /usr/bin/ffmpeg on this machine";
    TempDir dir;
    const auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin / "binaries");
    std::filesystem::copy_file(vantled_binary(), bin / "vantled");
    const auto calls = dir.path() / "calls";
    write_file(bin / "binaries" / "vantle-encoder",
               "#!/bin/sh\necho \"$(nice) $*\" >> '" + calls.string() + "'\nexec /usr/bin/ffmpeg \"$@\"\n");
    std::filesystem::permissions(bin / "binaries" / "vantle-encoder", std::filesystem::perms::owner_all);
    Daemon::Options o;
    o.binary = bin / "vantled";
    o.root = dir.path() / "root";
    std::filesystem::create_directories(o.root);
    auto first = std::make_unique<Daemon>(o);
    Daemon& d = *first;
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    ASSERT_TRUE(d.wait_stderr("encoder probe: done")) << d.stderr_text();
    const Json on = d.request(1, "screen_toggle", Json{{"target", {{"kind", "monitor"}, {"id", "1"}}}, {"mode", "replay"}});
    ASSERT_EQ(on["ok"], true) << json::dump(on);
    ASSERT_TRUE(d.wait_stderr("encoder: selected ffmpeg/libx264")) << d.stderr_text();

    // Each start: its niceness, then its arguments.
    std::vector<std::pair<int, std::string>> starts;
    std::istringstream lines(read_file(calls));
    for (std::string line; std::getline(lines, line);) {
        const auto space = line.find(' ');
        starts.emplace_back(std::stoi(line.substr(0, space)), line.substr(space + 1));
    }
    ASSERT_EQ(starts.size(), 3u) << read_file(calls);
    EXPECT_NE(starts[0].second.find("-encoders"), std::string::npos) << starts[0].second;
    EXPECT_NE(starts[1].second.find("libx264"), std::string::npos) << starts[1].second;
    EXPECT_NE(starts[2].second.find("libx264"), std::string::npos) << starts[2].second;
    EXPECT_EQ(starts[0].first, starts[1].first);
    EXPECT_GT(starts[1].first, starts[2].first) << "the probe ran at a lower priority than the recording";
    const std::string err = d.stderr_text();
    EXPECT_EQ(stderr_count(d, "encoder probe: started"), 1u) << err;
    EXPECT_EQ(err.find("encoder probe: the encoder choice waits"), std::string::npos) << err;

    d.send(R"({"id":2,"cmd":"quit"})");
    ASSERT_EQ(d.wait_exit(), 0) << d.stderr_text();
    first.reset();
    std::filesystem::remove(calls);
    Daemon again(o);
    ASSERT_TRUE(again.wait_event("daemon-ready"));
    const Json on_again =
        again.request(1, "screen_toggle", Json{{"target", {{"kind", "monitor"}, {"id", "1"}}}, {"mode", "replay"}});
    ASSERT_EQ(on_again["ok"], true) << json::dump(on_again);
    ASSERT_TRUE(again.wait_stderr("encoder: selected ffmpeg/libx264")) << again.stderr_text();
    ASSERT_TRUE(again.wait_stderr("encoder probe: done")) << again.stderr_text();
    const std::string said = again.stderr_text();
    EXPECT_NE(said.find("encoder: the list of encoders of "), std::string::npos) << said;
    EXPECT_NE(said.find("encoder probe: ffmpeg/libx264 passed in an earlier run of "), std::string::npos) << said;
    // The recording child notes its start when its shell gets to it.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         read_file(calls).empty() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string noted = read_file(calls);
    EXPECT_EQ(std::count(noted.begin(), noted.end(), '\n'), 1) << "the second run's starts:\n" << noted;
    EXPECT_NE(noted.find("libx264"), std::string::npos) << noted;
}

}  // namespace
}  // namespace vantle::testing
