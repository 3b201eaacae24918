/*
 * Changes HOME, XDG and TMPDIR variables in the test process's own environment and checks which
 * folders the path functions answer; nothing is restored afterwards, so both tests set the HOME
 * they rely on.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace vantle::platform {
namespace {

namespace fs = std::filesystem;

void set_or_unset(const char* name, const char* value) {
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

TEST(Paths, EmptyHomeFallsBackToTheAccountDatabase) {
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    ::setenv("HOME", "", 1);
    // An empty HOME counts as missing, so the answer is the account entry's folder and not an
    // empty path.
    EXPECT_EQ(home_dir(), fs::path(pw->pw_dir));
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(home_dir(), fs::path("/home/u"));
}

TEST(Paths, XdgFoldersCountOnlyWhenAbsolute) {
    ::setenv("HOME", "/home/u", 1);
    struct Case {
        const char* value;
        const char* expected_config;
    };
    const Case cases[] = {
        {"/x/cfg", "/x/cfg"}, {"cfg", "/home/u/.config"}, {"", "/home/u/.config"},
        {nullptr, "/home/u/.config"},
    };
    for (const auto& c : cases) {
        set_or_unset("XDG_CONFIG_HOME", c.value);
        EXPECT_EQ(user_config_dir(), fs::path(c.expected_config)) << (c.value ? c.value : "(unset)");
    }
    ::unsetenv("XDG_CACHE_HOME");
    ::unsetenv("XDG_VIDEOS_DIR");
    EXPECT_EQ(user_cache_dir(), fs::path("/home/u/.cache"));
    EXPECT_EQ(user_videos_dir(), fs::path("/home/u/Videos"));

    set_or_unset("XDG_RUNTIME_DIR", "run/user");
    // A relative runtime folder leaves no answer at all, while the config folder falls back to one
    // under HOME and the temp folder to /tmp.
    EXPECT_EQ(user_runtime_dir(), std::nullopt);
    set_or_unset("TMPDIR", "relative");
    EXPECT_EQ(system_temp_dir(), fs::path("/tmp"));
    set_or_unset("TMPDIR", "/var/tmp");
    EXPECT_EQ(system_temp_dir(), fs::path("/var/tmp"));
}

}  // namespace
}  // namespace vantle::platform
