// Start-up in test-recorder mode.
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "platform/linux/silent_listener.h"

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

}  // namespace
}  // namespace vantle::testing
