// The sign-in record, the stored session and its restore at start-up.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "web/session_fixture.h"
#include "web/session_restore.h"
#include "web/stored_session.h"

namespace vantle::web {
namespace {

using json::Json;
using testing::read_file;
using testing::write_file;
using testing::SessionTest;

// Goes through the general JSON text reader with read_user as the callback, so the errors carry
// the line and column that the tests below compare.
Result<User> user_from(const std::string& text) { return json::from_text(text, &read_user); }

TEST(AuthRecord, UserReading) {
    // Only the id is required. A missing name or email becomes an empty string, while a missing
    // username or slug stays absent.
    auto u = user_from(R"({"id":7})");
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(*u, (User{7, "", "", std::nullopt, std::nullopt}));
    // An explicit null reads the same as a missing username, and the unknown field "extra" is
    // ignored.
    auto full = user_from(R"({"id":42,"name":"Ann","email":"a@x","username":null,"slug":"ann","extra":1})");
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(*full, (User{42, "Ann", "a@x", std::nullopt, "ann"}));
    // A user may also come as an array, read by position: id, name, email, username, slug.
    auto arr = user_from(R"([5,"B","b@x","bee",null])");
    ASSERT_TRUE(arr.ok());
    EXPECT_EQ(*arr, (User{5, "B", "b@x", "bee", std::nullopt}));
    // The missing field is noticed at the closing brace, which is the twelfth character of the
    // text.
    EXPECT_EQ(user_from(R"({"name":"x"})").error(), "missing field `id` at line 1 column 12");
    // A repeated key is an error; neither of the two ids wins.
    EXPECT_FALSE(user_from(R"({"id":1,"id":2})").ok());
}

TEST(AuthRecord, StateJson) {
    EXPECT_EQ(json::dump(auth_state_to_json(AuthState::anonymous())), R"({"kind":"anonymous"})");
    EXPECT_EQ(json::dump(auth_state_to_json(AuthState::rehydrating())), R"({"kind":"rehydrating"})");
    // The keys come out in alphabetical order, and absent optionals are written as null instead of
    // being left out. The sidecar checked further down keeps its own order with the id first, so
    // the two forms are not interchangeable in a byte comparison.
    EXPECT_EQ(json::dump(auth_state_to_json(AuthState::authenticated(User{42, "Ann", "", std::nullopt, std::nullopt}))),
              R"({"kind":"authenticated","user":{"email":"","id":42,"name":"Ann","slug":null,"username":null}})");
    EXPECT_EQ(json::dump(auth_state_to_json(AuthState::refreshing(User{1, "B", "b@x", "bee", "b"}))),
              R"({"kind":"refreshing","user":{"email":"b@x","id":1,"name":"B","slug":"b","username":"bee"}})");
    EXPECT_EQ(json::dump(auth_state_to_json(AuthState::failed("sign-in timed out - try again"))),
              R"({"kind":"error","message":"sign-in timed out - try again"})");
}

TEST_F(SessionTest, CancelWhileSignedInKeepsTheTokensAndEmitsEveryTime) {
    AuthShared auth(storage(), clock);
    // The record is filled by hand as if a user were signed in and had started a second sign-in,
    // which is the case where a cancel could wrongly throw the tokens away.
    auth.tokens = AuthTokens{"", "r1", DEFAULT_SCOPE, User{1, "A", "", std::nullopt, std::nullopt}, 0};
    auth.state = AuthState::authenticated(*auth.tokens->user);
    auth.pending = PendingSignIn{"v", "s", "http://127.0.0.1:1/callback"};
    auth_cancel_pending(auth, *sink);
    auth_cancel_pending(auth, *sink);
    // Two calls bring the counter to 2 although the second finds nothing pending. The counter is
    // what makes time-outs of earlier attempts stale, so it has to move on each cancel.
    EXPECT_EQ(auth.sign_in_generation, 2u);
    EXPECT_FALSE(auth.pending);
    EXPECT_TRUE(auth_tokens_present(auth));
    // The shown state becomes anonymous even though the tokens are still held. Code that wants to
    // know whether tokens exist must ask auth_tokens_present, not the state.
    EXPECT_EQ(auth_state_snapshot(auth), AuthState::anonymous());
    const auto events = events_named("auth-state-changed");
    // The second cancel changes nothing visible and still emits, so listeners must accept the same
    // state twice.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], events[1]);
    EXPECT_EQ(json::dump(events[0]), R"({"kind":"anonymous"})");
}

TEST_F(SessionTest, PersistWritesTheTokenAndAPrivateSidecar) {
    AuthTokens t{"access", "refresh-1", "profile.read clips.read", User{42, "Ann", "", std::nullopt, "ann"}, 99};
    ASSERT_TRUE(auth_persist_session(storage(), t).ok());
    // The refresh token goes to the secret store alone. The sidecar compared next holds just the
    // user and the scope; the access token and its expiry of 99 are in neither place.
    EXPECT_EQ(secrets->token(), "refresh-1");
    EXPECT_EQ(read_file(session_file()),
              R"({"user":{"id":42,"name":"Ann","email":"","username":null,"slug":"ann"},"scope":"profile.read clips.read"})");
    struct stat st {};
    ASSERT_EQ(::stat(session_file().c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type, so 0600 means read and write for
    // the owner and nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A sidecar left open to others by someone else becomes private on the next write.
    ::chmod(session_file().c_str(), 0644);
    ASSERT_TRUE(session_file_write(storage(), SessionSidecar{User{1, "", "", std::nullopt, std::nullopt}, ""}).ok());
    ASSERT_EQ(::stat(session_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left beside it.
    int files = 0;
    // Adds one for each regular file in the folder; a leftover temporary file would make the sum
    // 2.
    for (auto& e : std::filesystem::directory_iterator(session_file().parent_path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
    // Tokens without a user leave the sidecar alone.
    ASSERT_TRUE(auth_persist_session(storage(), AuthTokens{"", "refresh-2", "", std::nullopt, 0}).ok());
    // The token is replaced even though there is no user to write beside it.
    EXPECT_EQ(secrets->token(), "refresh-2");
    // The id 1 comes from the direct session_file_write above, so finding it shows that the call
    // without a user did not touch the file.
    EXPECT_NE(read_file(session_file()).find("\"id\":1"), std::string::npos);
}

TEST_F(SessionTest, PersistFailures) {
    AuthTokens t{"", "r", "", User{1, "", "", std::nullopt, std::nullopt}, 0};
    // A test recorder is refused before either place is written: no sidecar and no token exist
    // afterwards.
    auto refused = auth_persist_session(storage(true), t);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "A test recorder does not sign in.");
    EXPECT_FALSE(std::filesystem::exists(session_file()));
    EXPECT_FALSE(secrets->token());

    // The store now refuses writes. The sidecar must be missing after the failure, because a user
    // on disk without a token would describe a session that cannot be resumed.
    secrets->fail_set = "locked";
    auto failed = auth_persist_session(storage(), t);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "keychain write: locked");
    EXPECT_FALSE(std::filesystem::exists(session_file()));

    // A sidecar that cannot be written does not fail the sign-in.
    secrets->fail_set.reset();
    // A plain file stands where the configuration folder's parent should be, so the folder cannot
    // be created.
    write_file(dir.path() / "blocked", "x");
    SessionStorage blocked{secrets, dir.path() / "blocked" / "vantle", false};
    EXPECT_TRUE(auth_persist_session(blocked, t).ok());
    EXPECT_EQ(secrets->token(), "r");
    // The same write called directly does report its failure; auth_persist_session is the one that
    // swallows it. Only the start of the message is compared, as the rest depends on the system.
    auto w = session_file_write(blocked, SessionSidecar{*t.user, ""});
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().rfind("session dir: ", 0), 0u) << w.error();
    // Without a configuration folder there is no path to try, and the error says so in place of a
    // system message.
    EXPECT_EQ(session_file_write(SessionStorage{secrets, std::nullopt, false}, SessionSidecar{}).error(), "no config dir");
}

TEST_F(SessionTest, DropSessionRemovesBothAndShowsAnonymous) {
    auto auth = std::make_shared<AuthShared>(storage(), clock);
    AuthTokens t{"a", "r", "", User{1, "A", "", std::nullopt, std::nullopt}, 0};
    ASSERT_TRUE(auth_persist_session(auth->storage, t).ok());
    auth->tokens = t;
    // An open sign-in is added so that the drop has three things to clear in memory and on disk:
    // tokens, pending attempt and stored session.
    auth->pending = PendingSignIn{};
    auth_drop_session(*auth, *sink);
    auth_drop_session(*auth, *sink);  // twice in a row is fine
    EXPECT_FALSE(secrets->token());
    EXPECT_FALSE(std::filesystem::exists(session_file()));
    EXPECT_FALSE(auth->tokens);
    EXPECT_FALSE(auth->pending);
    // One event per call, the second for a session that was already gone.
    EXPECT_EQ(events_named("auth-state-changed").size(), 2u);
}

// Start-up restore, one stored situation per row.
TEST_F(SessionTest, RestoreCases) {
    // The user each authenticated row must restore, whichever of the two places it was read from.
    const User ann{42, "Ann", "", std::nullopt, "ann"};
    struct Case {
        const char* name;
        std::optional<std::string> secret;
        std::optional<std::string> sidecar;
        AuthState::Kind kind;
        std::string scope;                // of the restored tokens
        std::optional<std::string> item;  // the stored item afterwards
        std::optional<std::string> sidecar_after;
    };
    // In the legacy form the secret item is a whole JSON object instead of the bare token. The
    // leading spaces check that such an item is still recognised.
    const std::string legacy_no_user = R"(  {"refresh_token":"rt-1","scope":"","user":null})";
    const std::string legacy_user = R"({"refresh_token":"rt-2","scope":"","user":{"id":42,"name":"Ann","slug":"ann"}})";
    // A legacy object with an empty token cannot be converted. Its row expects the item to stay as
    // it is and the sidecar to supply the user and scope.
    const std::string legacy_empty = R"({"refresh_token":"","scope":"x"})";
    const std::string ann_file = R"({"user":{"id":42,"name":"Ann","email":"","username":null,"slug":"ann"},"scope":"s1"})";
    // A token with a user restores as authenticated, a token without one as rehydrating. Legacy
    // items are rewritten on the way: "legacy with user" leaves the bare "rt-2" in the store and a
    // new sidecar with the user and the default scope, since its own scope is empty. A sidecar
    // with a user but no scope gives an empty scope instead. An item that starts like JSON but
    // cannot be read is kept and treated as a token.
    const Case cases[] = {
        {"nothing", std::nullopt, std::nullopt, AuthState::Kind::anonymous, "", std::nullopt, std::nullopt},
        {"token and user", "tok", ann_file, AuthState::Kind::authenticated, "s1", "tok", ann_file},
        {"token alone", "tok", std::nullopt, AuthState::Kind::rehydrating, DEFAULT_SCOPE, "tok", std::nullopt},
        {"sidecar without user", "tok", R"({"scope":"x"})", AuthState::Kind::rehydrating, DEFAULT_SCOPE, "tok", R"({"scope":"x"})"},
        {"sidecar without scope", " tok ", R"({"user":{"id":42,"name":"Ann","slug":"ann"}})", AuthState::Kind::authenticated, "", " tok ",
         R"({"user":{"id":42,"name":"Ann","slug":"ann"}})"},
        {"legacy without user", legacy_no_user, std::nullopt, AuthState::Kind::rehydrating, DEFAULT_SCOPE, "rt-1", std::nullopt},
        {"legacy with user", legacy_user, std::nullopt, AuthState::Kind::authenticated, DEFAULT_SCOPE, "rt-2",
         R"({"user":{"id":42,"name":"Ann","email":"","username":null,"slug":"ann"},"scope":")" + std::string(DEFAULT_SCOPE) + "\"}"},
        {"legacy with empty token", legacy_empty, ann_file, AuthState::Kind::authenticated, "s1", legacy_empty, ann_file},
        {"unreadable legacy", "{nope", std::nullopt, AuthState::Kind::rehydrating, DEFAULT_SCOPE, "{nope", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one fixture, so both places are emptied first; otherwise a token or
        // sidecar of the row before would decide the result.
        secrets->items.clear();
        std::filesystem::remove_all(dir.path() / "config");
        if (c.secret) secrets->put_token(*c.secret);
        if (c.sidecar) write_file(session_file(), *c.sidecar);
        auto auth = restore_session(storage(), clock);
        EXPECT_EQ(auth->state.kind, c.kind);
        if (c.kind == AuthState::Kind::anonymous) {
            EXPECT_FALSE(auth->tokens);
        } else {
            ASSERT_TRUE(auth->tokens);
            EXPECT_EQ(auth->tokens->scope, c.scope);
            // The access token is not stored, so a restored session starts with an empty one and
            // an expiry of 0, which is in the past.
            EXPECT_EQ(auth->tokens->access_token, "");
            EXPECT_EQ(auth->tokens->expires_at, 0u);
            // Rehydrating means exactly this: tokens are there, the user is not yet known.
            EXPECT_EQ(auth->tokens->user.has_value(), c.kind == AuthState::Kind::authenticated);
            if (c.kind == AuthState::Kind::authenticated) {
                EXPECT_EQ(auth->state.user, ann);
            }
        }
        EXPECT_EQ(secrets->token(), c.item);
        if (c.sidecar_after) EXPECT_EQ(read_file(session_file()), *c.sidecar_after);
        else EXPECT_FALSE(std::filesystem::exists(session_file()));
        // The restore is given no sink and sets the state silently; whoever needs the first state
        // has to read it.
        EXPECT_TRUE(events_named("auth-state-changed").empty());
    }
}

TEST_F(SessionTest, RestoreStartsAnonymousWhenTheStoreCannotBeReadOrInATestRecorder) {
    secrets->put_token("tok");
    // A token is present but reading it fails. The start-up carries on as anonymous and reports no
    // error.
    secrets->fail_get = "denied";
    EXPECT_EQ(restore_session(storage(), clock)->state.kind, AuthState::Kind::anonymous);
    secrets->fail_get.reset();
    // The same token can be read again here, so only the test-recorder flag keeps it from being
    // used.
    auto sandboxed = restore_session(storage(true), clock);
    EXPECT_EQ(sandboxed->state.kind, AuthState::Kind::anonymous);
    EXPECT_FALSE(sandboxed->tokens);
}

}  // namespace
}  // namespace vantle::web
