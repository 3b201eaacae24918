// The account pages with the real daemon, signed in against the fake service (normal
// mode): profile and uploaded clips, edits, users and follows, clip appearances, game
// search and the custom presence.
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "web/fake_service.h"

namespace vantle::testing {
namespace {

// The members are destroyed in reverse order, so the daemon goes first, while the service it talks
// to and the directory it works in still exist. Keep d declared after both.
struct PagesRig {
    FakeService svc;
    TempDir root;
    std::unique_ptr<Daemon> d;
    int id = 0;
    // The daemon is started last because the session and the hook file have to be in place by
    // then. Without the hook file its requests would not be led to svc.
    PagesRig() {
        svc.serve_token_grant();
        plant_session(root.path(), "refresh-0",
                      R"({"user":{"id":42,"name":"Ann","email":"","username":null,"slug":"ann"},"scope":"x"})");
        d = start_normal_mode(root.path(), svc.write_hook_file(root.path()));
    }
    json::Json ask(const std::string& cmd, json::Json args = json::Json::object()) {
        return d->request(++id, cmd, std::move(args));
    }
    // Compares as text, so an expected value pins down the exact set of fields and not just those
    // a test names.
    std::string data_of(const std::string& cmd, json::Json args = json::Json::object()) {
        return json::dump(ask(cmd, std::move(args))["data"]);
    }
    std::string error(const std::string& cmd, json::Json args = json::Json::object()) {
        return error_of(ask(cmd, std::move(args)));
    }
    // Gives the latest request of any kind, so it has to be read right after the command it is
    // meant to check. It is empty when nothing was sent.
    std::string last_target() {
        auto all = svc.requests();
        return all.empty() ? std::string() : all.back().target;
    }
};

TEST(AccountPages, ProfileAndUploadedClips) {
    PagesRig rig;
    rig.svc.reply("GET", "/api/me", FakeReply{200, R"({"id":5})"});
    const json::Json me = rig.ask("profile_me")["data"];
    // The service sent the id alone, yet the page gets the full record of 17 fields: absent
    // strings become empty and an absent supporter becomes null.
    EXPECT_EQ(me.size(), 17u);
    EXPECT_EQ(me["id"], 5);
    EXPECT_EQ(me["name"], "");
    EXPECT_EQ(me["email"], "");
    EXPECT_TRUE(me["supporter"].is_null());
    // A name that is present but null is an error, unlike an absent one. Column 19 is the last
    // character of that null. Comparing rfind from position 0 with 0 checks the start of the
    // message.
    rig.svc.reply("GET", "/api/me", FakeReply{200, R"({"id":5,"name":null})"});
    EXPECT_EQ(rig.error("profile_me").rfind("decode https://vantle.test/api/me: invalid type: null, expected a "
                                            "string at line 1 column 19 - body: {\"id\":5,\"name\":null}",
                                            0),
              0u)
        << rig.error("profile_me");

    // The referral answer is passed on as it came; even an array, which has no named fields, is
    // accepted.
    rig.svc.reply("GET", "/api/me/referral", FakeReply{200, "[1,2]"});
    EXPECT_EQ(rig.data_of("profile_referral"), "[1,2]");

    rig.svc.reply("GET", "/api/me/clips", FakeReply{200, R"({"data":[{"id":1,"share_id":"s"}],"last_page":3})"});
    // 4294967303 is 2^32 + 7. The page number keeps its low 32 bits, so page 7 is requested.
    const json::Json page = rig.ask("profile_my_clips", json::Json{{"page", 4294967303ull}})["data"];
    EXPECT_EQ(rig.last_target(), "/api/me/clips?page=7");
    // The answer has no meta object, but its top-level last_page is enough to build one. The other
    // members take their defaults: page 1, and 0 for both counts.
    EXPECT_EQ(json::dump(page["meta"]), R"({"current_page":1,"last_page":3,"per_page":0,"total":0})");
    ASSERT_EQ(page["data"].size(), 1u);
    EXPECT_EQ(page["data"][0].size(), 17u);
    // Values that are not whole positive numbers fall back to page 1. So does 4294967296, whose
    // low 32 bits are 0.
    for (const json::Json& p : {json::Json(nullptr), json::Json(0), json::Json(-3), json::Json(2.5), json::Json("2"),
                                json::Json(4294967296ull)}) {
        rig.ask("profile_my_clips", json::Json{{"page", p}});
        EXPECT_EQ(rig.last_target(), "/api/me/clips?page=1") << json::dump(p);
    }
    // Without last_page no meta is built, even though current_page and total are there.
    rig.svc.reply("GET", "/api/me/clips", FakeReply{200, R"({"data":[],"current_page":2,"total":9})"});
    EXPECT_EQ(rig.data_of("profile_my_clips"), R"({"data":[],"meta":null})");
    rig.svc.reply("GET", "/api/me/clips",
                  FakeReply{200, R"({"data":[],"meta":{"current_page":2,"last_page":5,"per_page":20,"total":90}})"});
    EXPECT_EQ(rig.data_of("profile_my_clips"),
              R"({"data":[],"meta":{"current_page":2,"last_page":5,"per_page":20,"total":90}})");
    // One clip with an id of the wrong type fails the whole page; it is not skipped.
    rig.svc.reply("GET", "/api/me/clips", FakeReply{200, R"({"data":[{"id":"7","share_id":"s"}]})"});
    EXPECT_EQ(rig.error("profile_my_clips").rfind("decode https://vantle.test/api/me/clips?page=1: invalid type", 0),
              0u);
}

TEST(AccountPages, ClipEdits) {
    PagesRig rig;
    // A bare clip in answer: the edit is sent twice and the second answer read as a clip.
    rig.svc.reply("PATCH", "/api/clips/42", FakeReply{200, R"({"id":42,"share_id":"s","title":"T"})"});
    // A null in the patch is left out of the body, so game is not sent and the service receives
    // the title alone.
    const json::Json clip =
        rig.ask("profile_update_clip", json::Json{{"clipId", 42}, {"patch", {{"title", "T"}, {"game", nullptr}}}})["data"];
    EXPECT_EQ(clip["title"], "T");
    EXPECT_EQ(clip.size(), 17u);
    auto patches = rig.svc.requests_to("PATCH", "/api/clips/42");
    ASSERT_EQ(patches.size(), 2u);
    EXPECT_EQ(patches[0].body, R"({"title":"T"})");
    EXPECT_EQ(patches[1].body, R"({"title":"T"})");
    EXPECT_EQ(patches[0].header("content-type"), "application/json");

    // An answer wrapped in "clip" is understood at once, so this edit adds a single request and
    // the count goes from 2 to 3.
    rig.svc.reply("PATCH", "/api/clips/42", FakeReply{200, R"({"clip":{"id":42,"share_id":"s","title":""}})"});
    EXPECT_EQ(rig.ask("profile_update_clip", json::Json{{"clipId", 42}, {"patch", {{"title", ""}}}})["data"]["title"],
              "");
    EXPECT_EQ(rig.svc.requests_to("PATCH", "/api/clips/42").size(), 3u);

    // A refused edit is also sent twice, taking the count from 3 to 5. The empty patch is valid
    // and still goes out.
    rig.svc.reply("PATCH", "/api/clips/42", FakeReply{404, "gone"});
    EXPECT_EQ(rig.error("profile_update_clip", json::Json{{"clipId", 42}, {"patch", json::Json::object()}}),
              "PATCH https://vantle.test/api/clips/42 failed (404 Not Found): gone");
    EXPECT_EQ(rig.svc.requests_to("PATCH", "/api/clips/42").size(), 5u);

    // A missing patch, unlike an empty one, is refused before the service is contacted, so the
    // request count stays as it was.
    const std::size_t sent = rig.svc.requests().size();
    EXPECT_EQ(rig.error("profile_update_clip", json::Json{{"clipId", 42}}),
              "invalid type: null, expected struct ClipPatch");
    EXPECT_EQ(rig.svc.requests().size(), sent);

    rig.svc.reply("DELETE", "/api/clips/42", FakeReply{204, ""});
    EXPECT_EQ(rig.data_of("profile_delete_clip", json::Json{{"clipId", 42}}), "true");
    // An id given as text is no error for this command, while leave_clip below refuses the text
    // "12" with "clipId missing".
    rig.svc.reply("DELETE", "/api/clips/0", FakeReply{204, ""});
    EXPECT_EQ(rig.data_of("profile_delete_clip", json::Json{{"clipId", "42"}}), "true");
    // The answer to a successful delete is not parsed, so a body that is not JSON does no harm.
    rig.svc.reply("DELETE", "/api/me/avatar", FakeReply{200, "not json"});
    EXPECT_EQ(rig.data_of("profile_delete_avatar"), "true");
}

TEST(AccountPages, UsersFollowsAndAppearances) {
    PagesRig rig;
    rig.svc.reply("GET", "/api/users/alice", FakeReply{200, R"({"name":"alice"})"});
    EXPECT_EQ(rig.data_of("fetch_user", json::Json{{"name", " alice "}}), R"({"name":"alice"})");
    // The slash is escaped too, so a name stays one path segment and cannot reach another address
    // of the service.
    rig.ask("fetch_user", json::Json{{"name", "a b/c"}});
    EXPECT_EQ(rig.last_target(), "/api/users/a%20b%2Fc");
    const std::size_t sent = rig.svc.requests().size();
    // These are refused before sending, for looking up and following alike. Escaping would not
    // help with "..", because dots are left as they are and the path would then point elsewhere.
    // The 65 letters are one name that is too long.
    for (const json::Json& bad : {json::Json(""), json::Json(std::string(65, 'a')), json::Json("a\tb"),
                                  json::Json(".."), json::Json(5)}) {
        EXPECT_EQ(rig.error("fetch_user", json::Json{{"name", bad}}), "That is not a user name.") << json::dump(bad);
        EXPECT_EQ(rig.error("toggle_follow", json::Json{{"name", bad}}), "That is not a user name.");
    }
    EXPECT_EQ(rig.svc.requests().size(), sent);

    // The query is trimmed, then escaped byte by byte: the letter ë is the two UTF-8 bytes C3 AB.
    rig.ask("search_users", json::Json{{"q", " zo\u00eb "}});
    EXPECT_EQ(rig.last_target(), "/api/users/search?q=zo%C3%AB");
    // Without a query the parameter is still sent, with an empty value.
    rig.ask("taggable_people");
    EXPECT_EQ(rig.last_target(), "/api/me/taggable?q=");
    // Following needs a JSON answer to report the new state, so an empty 204 is a decode error
    // here, although the deletes above accept one.
    rig.svc.reply("POST", "/api/users/bo/follow", FakeReply{204, ""});
    EXPECT_EQ(rig.error("toggle_follow", json::Json{{"name", "bo"}}),
              "decode /api/users/bo/follow: EOF while parsing a value at line 1 column 0 - body: ");
    rig.ask("fetch_user_clips", json::Json{{"name", "bo"}, {"page", 4294967297ull}});
    EXPECT_EQ(rig.last_target(), "/api/users/bo/clips?page=1&per_page=100");

    rig.svc.reply("GET", "/api/me/clips-in", FakeReply{200, R"({"data":[]})"});
    // This page is clamped to 1 through 1000: 0 and -3 become 1, and 1001 becomes 1000.
    for (auto [page, sent_page] : {std::pair<json::Json, int>{0, 1}, {1001, 1000}, {-3, 1}, {5, 5}}) {
        EXPECT_EQ(rig.data_of("clips_in", json::Json{{"page", page}}), R"({"data":[]})");
        EXPECT_EQ(rig.last_target(), "/api/me/clips-in?page=" + std::to_string(sent_page) + "&per_page=48");
    }

    rig.svc.reply("DELETE", "/api/clips/12/people/me", FakeReply{200, R"({"left":true})"});
    EXPECT_EQ(rig.data_of("leave_clip", json::Json{{"clipId", 12}}), R"({"left":true})");
    // Leaving a clip is sent once; it has no second attempt like the one the clip edit makes.
    EXPECT_EQ(rig.svc.requests_to("DELETE", "/api/clips/12/people/me").size(), 1u);
    const std::size_t before = rig.svc.requests().size();
    // The id must be a whole number that is not negative. Every other value gets the same message
    // as a missing id, and the unchanged request count shows that nothing was sent.
    for (const json::Json& bad : {json::Json("12"), json::Json(1.5), json::Json(-1), json::Json(nullptr)})
        EXPECT_EQ(rig.error("leave_clip", json::Json{{"clipId", bad}}), "clipId missing") << json::dump(bad);
    EXPECT_EQ(rig.error("leave_clip"), "clipId missing");
    EXPECT_EQ(rig.svc.requests().size(), before);
}

TEST(AccountPages, GameSearchSignedIn) {
    PagesRig rig;
    rig.svc.reply("GET", "/api/games/search",
                  FakeReply{200, R"({"results":[{"id":3,"name":"Doom","vendor":"id","extra":1},{"id":4,"name":"Doom"}]})"});
    // The query is trimmed first, leaving one character. That is too short to search for, so the
    // answer is an empty list without a request; the two characters of "do" are enough.
    EXPECT_EQ(rig.data_of("search_games", json::Json{{"q", " a "}}), "[]");
    EXPECT_TRUE(rig.svc.requests().empty());
    // Each result is reduced to four known fields, with null where the service sent none. Two
    // games with the same name both stay, told apart by their id.
    EXPECT_EQ(rig.data_of("search_games", json::Json{{"q", "do"}}),
              R"([{"cover_url":null,"id":3,"name":"Doom","vendor":"id"},{"cover_url":null,"id":4,"name":"Doom","vendor":null}])");
    EXPECT_EQ(rig.last_target(), "/api/games/search?q=do&limit=8");
    // Whole numbers are clamped to 1 through 12, so 0 gives 1 and 50 gives 12. A negative number,
    // a fraction or text gives the default of 8. 4294967296 keeps its low 32 bits, which are 0,
    // and is then raised to 1.
    for (auto [limit, sent] : {std::pair<json::Json, int>{0, 1}, {50, 12}, {12, 12}, {-1, 8}, {2.5, 8}, {"5", 8},
                                {4294967296ull, 1}}) {
        rig.ask("search_games", json::Json{{"q", "do"}, {"limit", limit}});
        EXPECT_EQ(rig.last_target(), "/api/games/search?q=do&limit=" + std::to_string(sent)) << json::dump(limit);
    }
    EXPECT_EQ(rig.svc.requests_to("GET", "/api/games/search").at(0).header("authorization"), "Bearer access-1");
}

TEST(AccountPages, CustomPresence) {
    PagesRig rig;
    rig.svc.reply("PUT", "/api/me/custom-rpc", FakeReply{200, R"({"custom_rpc_text":null,"other":1})"});
    // Text of blanks alone and a label that is not a string both count as unset. In the answer the
    // unknown member is dropped and absent ones are filled with null.
    EXPECT_EQ(rig.data_of("update_custom_rpc", json::Json{{"text", "  "}, {"buttonLabel", 5}}),
              R"({"custom_rpc_button_label":null,"custom_rpc_button_url":null,"custom_rpc_large_image_text":null,)"
              R"("custom_rpc_text":null})");
    // Unset fields are sent as null, not left out as in a clip edit, so each update states all
    // four values.
    EXPECT_EQ(rig.svc.requests_to("PUT", "/api/me/custom-rpc").at(0).body,
              R"({"button_label":null,"button_url":null,"large_image_text":null,"text":null})");
    rig.ask("update_custom_rpc",
            json::Json{{"text", " hi "}, {"buttonLabel", "Go"}, {"buttonUrl", "http://x"}, {"largeImageText", "L"}});
    EXPECT_EQ(rig.svc.requests_to("PUT", "/api/me/custom-rpc").at(1).body,
              R"({"button_label":"Go","button_url":"http://x","large_image_text":"L","text":"hi"})");
    // One character over the limit, so the text is refused.
    EXPECT_EQ(rig.error("update_custom_rpc", json::Json{{"text", std::string(41, 'x')}}),
              "Discord text is too long (max 40 characters).");
    // With no arguments the update is still valid and sends four nulls. The error therefore comes
    // from reading the answer, in spite of its status 200.
    rig.svc.reply("PUT", "/api/me/custom-rpc", FakeReply{200, "oops"});
    EXPECT_EQ(rig.error("update_custom_rpc").rfind("decode /api/me/custom-rpc: ", 0), 0u);
}

}  // namespace
}  // namespace vantle::testing
