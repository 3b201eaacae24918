// The credential store of this system: private files, refused when they are not.
#include "platform/secret_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "e2e/harness.h"

namespace vantle::platform {
namespace {

using testing::TempDir;
using testing::write_file;

// lstat describes the entry itself, so a link would show its own mode and not its target's. If the
// call fails, the zeroed struct gives 0, which matches no expected mode.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(FileSecretStore, SetGetRemove) {
    TempDir dir;
    auto store = file_secret_store(dir.path() / "config");
    auto none = store->get("vantle-desktop", "tokens");
    // An entry that was never set is a success holding an empty optional, not an error; that is
    // why values below are read with two stars, one for the result and one for the optional.
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());

    ASSERT_TRUE(store->set("vantle-desktop", "tokens", "secret-1").ok());
    const auto file = dir.path() / "config" / "secrets" / "vantle-desktop.tokens";
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    auto got = store->get("vantle-desktop", "tokens");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(**got, "secret-1");
    ASSERT_TRUE(store->set("vantle-desktop", "tokens", "secret-2").ok());
    EXPECT_EQ(**store->get("vantle-desktop", "tokens"), "secret-2");

    ASSERT_TRUE(store->remove("vantle-desktop", "tokens").ok());
    // Removing an entry that is already gone succeeds too.
    ASSERT_TRUE(store->remove("vantle-desktop", "tokens").ok());
    EXPECT_FALSE(store->get("vantle-desktop", "tokens")->has_value());
}

TEST(FileSecretStore, RefusesFilesThatAreNotPrivate) {
    TempDir dir;
    auto store = file_secret_store(dir.path());
    const auto secrets = dir.path() / "secrets";
    const auto file = secrets / "vantle-desktop.tokens";
    ASSERT_TRUE(store->set("vantle-desktop", "tokens", "s").ok());

    ::chmod(file.c_str(), 0644);
    auto open_file = store->get("vantle-desktop", "tokens");
    // The content is unchanged; the mode alone, 0644 in place of 0600, makes get refuse.
    ASSERT_FALSE(open_file.ok());
    EXPECT_EQ(open_file.error(), "vantle-desktop.tokens is open to other users (mode 0644)");
    // Writing again makes it private.
    ASSERT_TRUE(store->set("vantle-desktop", "tokens", "s2").ok());
    EXPECT_EQ(mode_of(file), 0600u);

    std::filesystem::remove(file);
    // The target is a regular file with mode 0600, so the link itself is the only reason left to
    // refuse it.
    write_file(dir.path() / "elsewhere", "planted");
    ::chmod((dir.path() / "elsewhere").c_str(), 0600);
    std::filesystem::create_symlink(dir.path() / "elsewhere", file);
    auto link = store->get("vantle-desktop", "tokens");
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(link.error(), "vantle-desktop.tokens is a symbolic link");

    std::filesystem::remove(file);
    // A folder under the entry's name is neither a link nor a file, which reaches the third
    // refusal.
    std::filesystem::create_directory(file);
    auto folder = store->get("vantle-desktop", "tokens");
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), "vantle-desktop.tokens is not a regular file");
}

}  // namespace
}  // namespace vantle::platform
