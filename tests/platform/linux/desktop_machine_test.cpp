// The desktop machine says which of its backends answered, as bug reports name them.
#include "platform/linux/desktop_machine.h"

#include <gtest/gtest.h>

#include "desktop/private_x.h"
#include "e2e/harness.h"
#include "platform/linux/pulse/pulse_server.h"
#include "scoped_env.h"

namespace vantle::platform::linux_desktop {
namespace {

using testing::ScopedEnv;

// With an X display and a sound server the machine names X11 and PulseAudio; with
// neither it names none (and without a session bus it has no keyring).
TEST(DesktopMachine, NamesTheBackendsThatAnswered) {
    testing::PrivateX x(320, 240);
    ASSERT_TRUE(x.ok());
    auto server = testing::PulseServer::start();
    ASSERT_TRUE(server.ok()) << server.error();
    ScopedEnv pulse("PULSE_SERVER", (*server)->address());
    const auto p = make_desktop_machine(DesktopOptions{});
    EXPECT_EQ(p->capture_backend, "x11");
    EXPECT_EQ(p->audio_backend, "pulseaudio");
}

TEST(DesktopMachine, WithoutADisplaySoundServerOrKeyringItNamesNone) {
    testing::TempDir dir;
    ScopedEnv display("DISPLAY", std::nullopt);
    ScopedEnv pulse("PULSE_SERVER", "unix:" + (dir.path() / "native").string());
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "bus").string());
    const auto p = make_desktop_machine(DesktopOptions{});
    EXPECT_EQ(p->capture_backend, "none");
    EXPECT_EQ(p->audio_backend, "none");
    EXPECT_FALSE(p->keyring);
}

}  // namespace
}  // namespace vantle::platform::linux_desktop
