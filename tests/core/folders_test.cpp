/*
 * Checks how the config, logs, runtime and work folders are derived from environment variables,
 * and that the private ones end up with mode 0700 or are refused. The sandbox root is remembered
 * after its first use, so a test sets VANTLE_SANDBOX first, then calls the reset, then asks for a
 * path. Each test starts with the sandbox and XDG variables unset and its own temporary folder,
 * which is deleted afterwards.
 */
#include "core/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace vantle {
namespace {

namespace fs = std::filesystem;

class ConfigDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "vantle-cfg-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        tmp_ = tmpl;
        ::unsetenv("VANTLE_SANDBOX");
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_CACHE_HOME");
        ::unsetenv("XDG_RUNTIME_DIR");
        config_dir_testing::reset_for_tests();
    }
    void TearDown() override {
        ::unsetenv("VANTLE_SANDBOX");
        config_dir_testing::reset_for_tests();
        fs::remove_all(tmp_);
    }
    void use_sandbox(const fs::path& root) {
        ::setenv("VANTLE_SANDBOX", root.c_str(), 1);
        config_dir_testing::reset_for_tests();
    }
    static unsigned mode_of(const fs::path& p) {
        // `lstat` does not follow links, so a link in place of the folder would not pass with its
        // target's mode. The mask keeps the setuid, setgid and sticky bits, so they count in the
        // comparison too.
        struct stat st{};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }

    fs::path tmp_;
};

TEST_F(ConfigDirTest, SandboxCountsOnlyWhenAbsolute) {
    struct Case {
        const char* value;  // nullptr: unset
        std::optional<fs::path> root;
    };
    const Case cases[] = {
        {"/tmp/rec", fs::path("/tmp/rec")}, {"rec", std::nullopt}, {"", std::nullopt},
        {"./rec", std::nullopt}, {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.value)
            ::setenv("VANTLE_SANDBOX", c.value, 1);
        else
            ::unsetenv("VANTLE_SANDBOX");
        config_dir_testing::reset_for_tests();
        EXPECT_EQ(test_recorder_root(), c.root) << (c.value ? c.value : "(unset)");
    }
}

TEST_F(ConfigDirTest, RootIsDecidedOnFirstUse) {
    use_sandbox("/tmp/rec");
    ASSERT_EQ(test_recorder_root(), fs::path("/tmp/rec"));
    ::setenv("VANTLE_SANDBOX", "/tmp/other", 1);
    // No reset came after the change, so the first root still holds, and the config and logs paths
    // hang from it too.
    EXPECT_EQ(test_recorder_root(), fs::path("/tmp/rec"));
    EXPECT_EQ(config_dir_path().value(), fs::path("/tmp/rec/config/vantle"));
    EXPECT_EQ(logs_dir_path().value(), fs::path("/tmp/rec/config/vantle/logs"));
}

TEST_F(ConfigDirTest, NormalConfigFolderFollowsXdg) {
    ::setenv("HOME", "/home/someone", 1);
    // No reset is needed between these reads: XDG_CONFIG_HOME is looked up again at the next call
    // and wins over HOME.
    EXPECT_EQ(config_dir_path().value(), fs::path("/home/someone/.config/vantle"));
    ::setenv("XDG_CONFIG_HOME", "/xdg/cfg", 1);
    EXPECT_EQ(config_dir_path().value(), fs::path("/xdg/cfg/vantle"));
    EXPECT_EQ(logs_dir_path().value(), fs::path("/xdg/cfg/vantle/logs"));
}

TEST_F(ConfigDirTest, PrivateFoldersAreCreatedPrivate) {
    use_sandbox(tmp_ / "root");
    const auto run = private_runtime_dir();
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(*run, tmp_ / "root" / "run");
    EXPECT_EQ(mode_of(*run), 0700u);

    const auto work = work_dir();
    ASSERT_TRUE(work.ok()) << work.error();
    EXPECT_EQ(*work, tmp_ / "root" / "cache" / "work");
    EXPECT_EQ(mode_of(*work), 0700u);

    // Outside test-recorder mode: under $XDG_RUNTIME_DIR; an open existing folder is
    // made private.
    ::unsetenv("VANTLE_SANDBOX");
    config_dir_testing::reset_for_tests();
    ::setenv("XDG_RUNTIME_DIR", tmp_.c_str(), 1);
    // The mode is set by a separate chmod because the umask would cut bits from a mode given at
    // creation.
    fs::create_directory(tmp_ / "vantle");
    ::chmod((tmp_ / "vantle").c_str(), 0777);
    const auto rt = private_runtime_dir();
    ASSERT_TRUE(rt.ok()) << rt.error();
    EXPECT_EQ(*rt, tmp_ / "vantle");
    EXPECT_EQ(mode_of(*rt), 0700u);
}

TEST_F(ConfigDirTest, PrivateFolderRefusesLinksAndOtherOwners) {
    ::setenv("XDG_RUNTIME_DIR", tmp_.c_str(), 1);
    fs::create_directory(tmp_ / "elsewhere");
    fs::create_directory_symlink(tmp_ / "elsewhere", tmp_ / "vantle");
    // The link's target is an ordinary folder of the same user, so it is the link itself that is
    // refused.
    EXPECT_FALSE(private_runtime_dir().ok());

    fs::remove(tmp_ / "vantle");
    fs::create_directory(tmp_ / "vantle");
    // Skipping ends the test here, but the link check above has already run for every user.
    if (::geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
    ASSERT_EQ(::chown((tmp_ / "vantle").c_str(), 65534, 65534), 0);
    const auto r = private_runtime_dir();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (tmp_ / "vantle").string() + " belongs to another user");
}

}  // namespace
}  // namespace vantle
