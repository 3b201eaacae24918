// The signed-in session across a restart, and the sign-in commands (normal mode).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "e2e/harness.h"
#include "platform/linux/private_keyring.h"
#include "platform/secret_store.h"
#include "scoped_env.h"

namespace vantle::testing {
namespace {

// Planted as session.json beside the token. The scope never shows in the status reply, which holds
// the kind and the user, with the user's keys in alphabetical order.
const char* const kAnnSession =
    R"({"user":{"id":42,"name":"Ann","email":"","username":null,"slug":"ann"},"scope":"profile.read"})";

// The root belongs to the test, so files planted there before the start are what the daemon finds.
// Declare the TempDir ahead of the Daemon: locals go in reverse order, and the directory must
// outlast the process using it.
Daemon::Options normal_mode_on(const std::filesystem::path& root) {
    Daemon::Options o;
    o.normal_mode = true;
    o.root = root;
    return o;
}

TEST(SignedInSession, NothingStoredStartsAnonymous) {
    Daemon::Options o;
    o.normal_mode = true;
    Daemon d(o);
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    // Compared as whole text, so an extra key such as a user would fail too.
    EXPECT_EQ(json::dump(d.request(1, "auth_status")["data"]), R"({"kind":"anonymous"})");
    EXPECT_EQ(d.request(2, "auth_has_tokens")["data"], false);
    EXPECT_EQ(d.request(3, "auth_is_elevated")["data"], false);
    // Standard error has a reader of its own: the line may come in after the replies.
    EXPECT_TRUE(d.wait_stderr("[vantle/auth] no stored credentials \u2014 starting anonymous\n"));
}

TEST(SignedInSession, TokenAndUserRestoreWithoutARequest) {
    TempDir root;
    plant_session(root.path(), "refresh-1", kAnnSession);
    Daemon d(normal_mode_on(root.path()));
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    // Awaited before the first request, so the restore cannot be the result of one.
    EXPECT_TRUE(d.wait_stderr("[vantle/auth] restored session for Ann (id=42) \u2014 will refresh on first use\n"));
    EXPECT_EQ(json::dump(d.request(1, "auth_status")["data"]),
              R"({"kind":"authenticated","user":{"email":"","id":42,"name":"Ann","slug":"ann","username":null}})");
    EXPECT_EQ(d.request(2, "auth_has_tokens")["data"], true);
    EXPECT_EQ(d.request(3, "auth_is_elevated")["data"], false);

    // Cancelling a sign-in does not sign out.
    EXPECT_TRUE(d.request(4, "auth_cancel_sign_in")["data"].is_null());
    auto ev = d.wait_event("auth-state-changed");
    ASSERT_TRUE(ev);
    // The payload is the same as after the sign-out below, so it cannot tell a cancel from a
    // sign-out. The token query and the file on disk do that.
    EXPECT_EQ(json::dump((*ev)["payload"]), R"({"kind":"anonymous"})");
    EXPECT_EQ(d.request(5, "auth_has_tokens")["data"], true);
    EXPECT_TRUE(std::filesystem::exists(d.token_file()));

    // Signing out removes both files.
    EXPECT_TRUE(d.request(6, "auth_sign_out")["data"].is_null());
    ev = d.wait_event("auth-state-changed");
    ASSERT_TRUE(ev);
    EXPECT_EQ(json::dump((*ev)["payload"]), R"({"kind":"anonymous"})");
    EXPECT_EQ(d.request(7, "auth_has_tokens")["data"], false);
    EXPECT_FALSE(std::filesystem::exists(d.token_file()));
    EXPECT_FALSE(std::filesystem::exists(d.config_dir() / "session.json"));
    // The token's text must not reach the log. Checked last, so that the log read so far can cover
    // the restore, the cancel and the sign-out.
    EXPECT_EQ(d.stderr_text().find("refresh-1"), std::string::npos);
}

TEST(SignedInSession, LegacyBlobIsRewrittenAsTheBareToken) {
    TempDir root;
    // The two leading spaces matter: a check of the first character alone for a brace would take
    // the whole blob for a bare token.
    plant_session(root.path(), R"(  {"refresh_token":"rt-legacy","scope":"","user":null})");
    Daemon d(normal_mode_on(root.path()));
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    EXPECT_TRUE(d.wait_stderr("[vantle/auth] extracted refresh token from legacy JSON-blob format\n"));
    EXPECT_EQ(read_file(d.token_file()), "rt-legacy");
    struct stat st {};
    ASSERT_EQ(::stat(d.token_file().c_str(), &st), 0);
    // st_mode also carries the file type: a regular file reads 0100600, and the mask leaves 0600.
    // A rewrite with wider permissions, such as 0644, would be refused at the next start.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The blob's user is null, so there is no user to keep, and the token alone makes
    // auth_has_tokens true.
    EXPECT_FALSE(std::filesystem::exists(d.config_dir() / "session.json"));
    EXPECT_EQ(d.request(1, "auth_has_tokens")["data"], true);
}

// On a desktop whose session has a keyring, a token an earlier run kept in its private
// file moves there at start, and signing out removes it there; a locked keyring is the
// keychain's failure, and the file keeps the token for a later start.
TEST(SignedInSession, OnADesktopWithAKeyringTheTokenMovesThere) {
    if (auto missing = PrivateKeyring::programs_missing()) GTEST_SKIP() << *missing;
    // Declared before both daemons, so it outlives them.
    auto keyring = PrivateKeyring::start();
    ASSERT_TRUE(keyring.ok()) << keyring.error();
    TempDir root;
    Daemon::Options o = normal_mode_on(root.path());
    o.env["VANTLE_PLATFORM"] = "desktop";
    o.env["DBUS_SESSION_BUS_ADDRESS"] = (*keyring)->address();
    o.env["DISPLAY"] = std::nullopt;
    // Nothing creates this socket in the fresh directory, so the daemon does not reach the sound
    // server of whoever runs the tests.
    o.env["PULSE_SERVER"] = "unix:" + (root.path() / "no-sound-server").string();
    // The daemon gets the address through its options. This process needs it as well, because
    // in_keyring opens the store from here.
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", (*keyring)->address());
    // Opens the store anew at each call and folds every outcome into one string, so a failed
    // comparison shows whether the token was absent ("none"), the read failed or there was no
    // keyring.
    auto in_keyring = [] {
        auto store = platform::secret_service_store();
        if (!store) return std::string("no keyring");
        auto got = store->get("vantle-desktop", "tokens");
        return got.ok() ? got->value_or("none") : "error: " + got.error();
    };

    plant_session(root.path(), "refresh-1", kAnnSession);
    {
        // The inner scope ends this daemon before the next token is planted and a second one
        // starts on the same root.
        Daemon d(o);
        ASSERT_TRUE(d.wait_event("daemon-ready"));
        EXPECT_TRUE(d.wait_stderr("[vantle/auth] restored session for Ann (id=42) \u2014 will refresh on first use\n"))
            << d.stderr_text();
        // Together with the missing file this shows a move, not a copy.
        EXPECT_EQ(in_keyring(), "refresh-1");
        EXPECT_FALSE(std::filesystem::exists(d.token_file()));
        EXPECT_EQ(d.request(1, "auth_has_tokens")["data"], true);
        EXPECT_TRUE(d.request(2, "auth_sign_out")["data"].is_null());
        auto ev = d.wait_event("auth-state-changed");
        ASSERT_TRUE(ev);
        EXPECT_EQ(in_keyring(), "none");
    }

    // The sign-out emptied the keyring, so this new token exists in the file alone. A different
    // value keeps it from being mistaken for the first.
    plant_session(root.path(), "refresh-2", kAnnSession);
    // Locked before the daemon starts, since the token is read at start.
    ASSERT_TRUE((*keyring)->lock_default_keyring().ok());
    Daemon d(o);
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    EXPECT_TRUE(d.wait_stderr("[vantle/auth] keychain read failed: keychain read: the default keyring is locked "
                              "\u2014 starting anonymous\n"))
        << d.stderr_text();
    EXPECT_EQ(d.request(1, "auth_has_tokens")["data"], false);
    EXPECT_EQ(read_file(d.token_file()), "refresh-2");
}

// A token file that is not private to this user is not read.
TEST(SignedInSession, TokenFileOpenToOthersOrALinkIsRefused) {
    // Each case gets its own root and daemon, so neither sees the other's files or log.
    for (bool link : {false, true}) {
        SCOPED_TRACE(link ? "link" : "mode 0644");
        TempDir root;
        plant_session(root.path(), "refresh-1", kAnnSession);
        const auto file = normal_mode_config_dir(root.path()) / "secrets" / "vantle-desktop.tokens";
        if (link) {
            write_file(root.path() / "elsewhere", "refresh-1");
            // The target is private to its owner, which leaves the link as the only reason to
            // refuse. A check that followed links would see mode 0600 and accept it.
            std::filesystem::permissions(root.path() / "elsewhere",
                                         std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
            // create_symlink fails on a path that already exists, so the planted file goes first.
            std::filesystem::remove(file);
            std::filesystem::create_symlink(root.path() / "elsewhere", file);
        } else {
            ::chmod(file.c_str(), 0644);
        }
        Daemon d(normal_mode_on(root.path()));
        ASSERT_TRUE(d.wait_event("daemon-ready"));
        const std::string expected = link ? "vantle-desktop.tokens is a symbolic link"
                                          : "vantle-desktop.tokens is open to other users (mode 0644)";
        EXPECT_TRUE(d.wait_stderr("[vantle/auth] keychain read failed: keychain read: " + expected +
                                  " \u2014 starting anonymous\n"))
            << d.stderr_text();
        EXPECT_EQ(json::dump(d.request(1, "auth_status")["data"]), R"({"kind":"anonymous"})");
        EXPECT_EQ(d.request(2, "auth_has_tokens")["data"], false);
    }
}

TEST(SignedInSession, ATestRecorderNeverReadsAToken) {
    TempDir root;
    // Planted by hand with the private modes 0700 and 0600, so a refusal over permissions cannot
    // explain the missing token.
    const auto config = root.path() / "config" / "vantle";
    write_file(config / "secrets" / "vantle-desktop.tokens", "refresh-1");
    ::chmod((config / "secrets").c_str(), 0700);
    ::chmod((config / "secrets" / "vantle-desktop.tokens").c_str(), 0600);
    write_file(config / "session.json", kAnnSession);
    // normal_mode keeps its default here, unlike in normal_mode_on; that is what this test is
    // about.
    Daemon::Options o;
    o.root = root.path();
    Daemon d(o);
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    EXPECT_EQ(d.request(1, "auth_has_tokens")["data"], false);
    // Logged before "daemon-ready", on another pipe: wait for it.
    EXPECT_TRUE(d.wait_stderr("[vantle/auth] no stored credentials \u2014 starting anonymous")) << d.stderr_text();
}

}  // namespace
}  // namespace vantle::testing
