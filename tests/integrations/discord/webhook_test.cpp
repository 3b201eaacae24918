// Discord webhook posts against the fake Discord: the message, the retry without
// buttons, Discord's refusals, the checks made before any request, the share record
// that keeps the webhook without its token, and the removal of a post.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/folders.h"
#include "e2e/harness.h"
#include "integrations/discord/webhook.h"
#include "integrations/discord/webhook_record.h"
#include "library/clip_paths.h"
#include "library/share_sidecar.h"
#include "web/fake_discord.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;
using discord::post_clip_to_discord_webhook;

class WebhookTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VANTLE_SANDBOX", root.path().c_str(), 1);
        // The reset comes after the variable is set, so that the config directory is worked out
        // again inside this test's own folder. TearDown keeps the same order, so the next test
        // does not inherit a path into a deleted folder.
        config_dir_testing::reset_for_tests();
        fake.use_in_process();
        // Webhook 77 with its token; most tests post here, and the token is what must not show up
        // in errors or share records.
        url = fake.webhook("77", "tok-en_1");
    }
    void TearDown() override {
        ::unsetenv("VANTLE_SANDBOX");
        config_dir_testing::reset_for_tests();
    }
    json::Json body_of(const FakeRequest& r) { return json::parse_json(r.body).value(); }
    // A clip with an account share record beside it.
    fs::path shared_clip(const std::string& name) {
        const fs::path clip = root.path() / name;
        write_file(clip, "x");
        // Only the share fields are filled; the Discord fields start empty, so what a test finds
        // there later was written by the call it checks.
        ShareSidecar rec{"s1", "https://vantle.test/c/s1", "https://cdn.vantle.test/v/s1.mp4", "public",
                         "2026-01-01T00:00:00+00:00", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt};
        EXPECT_TRUE(share_sidecar_write(clip, rec).ok());
        return clip;
    }

    TempDir root;
    FakeService service;
    // The fake works on `service`, so that member must be declared, and thus built, before it.
    FakeDiscord fake{service};
    std::string url;
};

TEST_F(WebhookTest, PostsTheLinkWithButtonsAndGivesTheMessageId) {
    struct Case {
        std::string url, title, share, query, content;
        bool buttons;
    };
    const std::string link = "https://vantle.test/c/s1";
    // The part before the letters is 22 characters long, so the whole link has 513. At that length
    // the buttons are dropped, while the message text still carries the full link.
    const std::string long_link = "https://vantle.test/c/" + std::string(513 - 22, 'a');
    // The title is trimmed and set in bold on its own line, and a blank one leaves just the link.
    // Space around the webhook URL is cut off, and a query it already has stays in front of the
    // added parameters.
    const std::vector<Case> cases = {
        {url, "  Ace  ", link, "wait=true&with_components=true", "**Ace**\n" + link, true},
        {"  " + url + "\n", "   ", link, "wait=true&with_components=true", link, true},
        {url + "?thread_id=123", "", link, "thread_id=123&wait=true&with_components=true", link, true},
        {url, "", long_link, "wait=true&with_components=true", long_link, false},
    };
    for (const auto& c : cases) {
        const std::size_t before = fake.posts().size();
        auto id = post_clip_to_discord_webhook(c.url, c.title, c.share);
        ASSERT_TRUE(id.ok()) << id.error();
        // The fake numbers its messages from 1001, so the first case gets 1001 and the fourth
        // 1004.
        EXPECT_EQ(*id, std::to_string(1001 + before));
        const auto posts = fake.posts();
        ASSERT_EQ(posts.size(), before + 1) << c.url;
        const FakeRequest& p = posts.back();
        EXPECT_EQ(p.path, "/api/webhooks/77/tok-en_1");
        EXPECT_EQ(p.target.substr(p.target.find('?') + 1), c.query);
        const json::Json body = body_of(p);
        EXPECT_EQ(body["content"], c.content);
        EXPECT_EQ(body["username"], "Vantle");
        // An empty parse list tells Discord to turn no text into a mention, so a title with
        // @everyone in it notifies nobody.
        EXPECT_EQ(body["allowed_mentions"], (json::Json{{"parse", json::Json::array()}}));
        // Without buttons the key is missing altogether, not present with an empty list.
        EXPECT_EQ(body.contains("components"), c.buttons);
        if (c.buttons) {
            const json::Json row = body["components"][0];
            EXPECT_EQ(row["type"], 1);
            EXPECT_EQ(row["components"][0],
                      (json::Json{{"label", "Watch on vantle.test"}, {"style", 5}, {"type", 2}, {"url", c.share}}));
            EXPECT_EQ(row["components"][1]["url"],
                      "https://vantle.test/download?utm_source=discord&utm_medium=webhook-button");
            EXPECT_EQ(row["components"][1]["label"], "Get Vantle for PC");
        }
    }
}

TEST_F(WebhookTest, ButtonsRefusedOnceThenDiscordsOwnRefusals) {
    // A 400 to the post with buttons: exactly one more, without them.
    fake.script_posts("77", "tok-en_1", {FakeReply{400, R"({"message":"Invalid Form Body"})"}});
    auto id = post_clip_to_discord_webhook(url, "t", "https://vantle.test/c/s1");
    ASSERT_TRUE(id.ok()) << id.error();
    auto posts = fake.posts();
    ASSERT_EQ(posts.size(), 2u);
    // The second post drops the query parameter that announces components as well as the
    // components themselves.
    EXPECT_EQ(posts[1].target, "/api/webhooks/77/tok-en_1?wait=true");
    EXPECT_FALSE(body_of(posts[1]).contains("components"));

    struct Case {
        std::vector<FakeReply> replies;
        std::string error;
        std::size_t requests;
    };
    // Only a 400 is tried again, and then the second reply's text is reported. An empty body adds
    // nothing after the status, and a long one is cut, here from 300 letters to 200. A 200 without
    // a usable id is an error too.
    const std::vector<Case> cases = {
        {{FakeReply{404, ""}}, "Discord rejected the webhook (404 Not Found)", 1},
        {{FakeReply{400, "no"}, FakeReply{400, "still no"}}, "Discord rejected the webhook (400 Bad Request): still no", 2},
        {{FakeReply{500, std::string(300, 'e')}}, "Discord rejected the webhook (500 Internal Server Error): " +
                                                     std::string(200, 'e'), 1},
        {{FakeReply{200, R"({"channel_id":"9"})"}}, "Discord response parse failed: missing field `id`", 1},
        {{FakeReply{200, "not json"}}, "Discord response parse failed: ", 1},
    };
    for (const auto& c : cases) {
        const std::size_t before = fake.posts().size();
        fake.script_posts("77", "tok-en_1", c.replies);
        auto r = post_clip_to_discord_webhook(url, "t", "https://vantle.test/c/s1");
        ASSERT_FALSE(r.ok());
        // Only the start is compared, because the JSON parser's own wording follows the last
        // case's text.
        EXPECT_EQ(r.error().substr(0, c.error.size()), c.error);
        // Of these cases just the 404 ends in a bracket; it is compared whole, to show that no
        // colon or empty text trails the status.
        if (c.error.back() == ')') {
            EXPECT_EQ(r.error(), c.error);
        }
        // The token is enough to post through the webhook, so it must not reach a message that may
        // be shown or logged.
        EXPECT_EQ(r.error().find("tok-en_1"), std::string::npos);
        // The count also shows that each scripted reply was used, so none is left over for the
        // next case.
        EXPECT_EQ(fake.posts().size() - before, c.requests) << c.error;
    }
}

TEST_F(WebhookTest, BadWebhooksAndEmptyLinksAreRefusedBeforeAnyRequest) {
    const std::string not_webhook =
        "That doesn't look like a Discord webhook URL. Create one in Server Settings \u2192 Integrations \u2192 "
        "Webhooks.";
    // The fixed part has 36 characters, so this URL has exactly 256; the case below adds one more
    // letter, and 257 is refused.
    const std::string padded = "https://discord.com/api/webhooks/77/" + std::string(256 - 36, 't');
    ASSERT_EQ(padded.size(), 256u);
    struct Case {
        std::string url, share, error;
    };
    // The beginning is compared exactly: capitals in the scheme or host, plain http, and a host
    // that merely starts with discord.com all fail. A good webhook with an empty link gets its own
    // message.
    const std::vector<Case> cases = {
        {"https://Discord.com/api/webhooks/77/tok", "https://vantle.test/c/s1", not_webhook},
        {"HTTPS://discord.com/api/webhooks/77/tok", "https://vantle.test/c/s1", not_webhook},
        {"http://discord.com/api/webhooks/77/tok", "https://vantle.test/c/s1", not_webhook},
        {"https://discord.com.evil.test/api/webhooks/77/tok", "https://vantle.test/c/s1", not_webhook},
        {padded + "t", "https://vantle.test/c/s1", not_webhook},
        {"", "https://vantle.test/c/s1", not_webhook},
        {url, "", "Share the clip first. The webhook posts the vantle.test link."},
    };
    for (const auto& c : cases) EXPECT_EQ(post_clip_to_discord_webhook(c.url, "t", c.share).error(), c.error);
    // Checked once after the loop, as a single request from any of the cases would show here.
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(WebhookTest, TheShareRecordKeepsTheWebhookWithoutItsToken) {
    const fs::path clip = shared_clip("A.mp4");
    const std::string before = read_file(sidecar_path(clip, "share.json"));
    // The spaces and the slash are deliberate: the share record must end up with the bare webhook,
    // without either, while the private record below keeps the slash.
    discord::record_discord_post_in_sidecar(clip, "  " + url + "/ ", "1001");
    const auto rec = share_sidecar_read(clip);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->discord_webhook_url, "https://discord.com/api/webhooks/77");
    EXPECT_EQ(rec->discord_message_id, "1001");
    EXPECT_EQ(read_file(sidecar_path(clip, "share.json")).find("tok-en_1"), std::string::npos);
    EXPECT_NE(before, read_file(sidecar_path(clip, "share.json")));

    // The whole URL goes into a second record, which only its owner may read and write. The URL
    // without its token is the key that finds it again.
    const fs::path record = discord::webhook_record_testing::record_path().value();
    struct stat st {};
    ASSERT_EQ(::stat(record.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The spaces were trimmed and the slash was kept, so the remembered URL is the one given and
    // not a rebuilt one.
    EXPECT_EQ(discord::remembered_webhook("https://discord.com/api/webhooks/77"), url + "/");

    // No share record: nothing is written anywhere.
    const fs::path bare = root.path() / "B.mp4";
    write_file(bare, "x");
    discord::record_discord_post_in_sidecar(bare, url, "1002");
    EXPECT_FALSE(fs::exists(sidecar_path(bare, "share.json")));
}

TEST_F(WebhookTest, DeletesTheNamedPostOnlyWhenWebhookAndIdPass) {
    ASSERT_TRUE(post_clip_to_discord_webhook(url, "t", "https://vantle.test/c/s1").ok());
    // This stores the whole URL for webhook 77, which the second case needs, as it names the
    // webhook without its token.
    discord::record_discord_post_in_sidecar(shared_clip("A.mp4"), url, "1001");
    struct Case {
        std::string webhook, id;
        std::string deleted;  // empty: nothing sent
    };
    // A URL with a token is used directly, and its last slash is not doubled. One without a token
    // is looked up among the remembered ones, and nothing is sent if it is not there. The id must
    // be made of digits, not empty, and shorter than 33 characters.
    const std::vector<Case> cases = {
        {"https://discord.com/api/webhooks/1/abc/", "42", "/api/webhooks/1/abc/messages/42"},
        {" https://discord.com/api/webhooks/77 ", "1001", "/api/webhooks/77/tok-en_1/messages/1001"},
        {"https://discord.com/api/webhooks/1/abc", "4a2", ""},
        {"https://discord.com/api/webhooks/1/abc", "", ""},
        {"https://discord.com/api/webhooks/1/abc", std::string(33, '1'), ""},
        {"https://evil.test/api/webhooks/1/abc", "42", ""},
        {"https://discord.com/api/webhooks/78", "42", ""},  // no whole URL known
    };
    for (const auto& c : cases) {
        const std::size_t before = fake.deletes().size();
        discord::delete_discord_post(c.webhook, c.id);
        const auto deletes = fake.deletes();
        ASSERT_EQ(deletes.size() - before, c.deleted.empty() ? 0u : 1u) << c.webhook << " " << c.id;
        if (!c.deleted.empty()) {
            EXPECT_EQ(deletes.back().path, c.deleted);
        }
    }
}

TEST(WebhookText, TokenIsCutFromTheKeptUrlAndFromTexts) {
    // All the closing slashes go first; otherwise an empty last part would be taken for the token
    // and "abc" would stay.
    EXPECT_EQ(discord::webhook_without_token("https://discord.com/api/webhooks/1/abc//"),
              "https://discord.com/api/webhooks/1");
    // Only the token's part of the path is cut; the query after it stays and still names the
    // thread.
    EXPECT_EQ(discord::webhook_without_token("https://discord.com/api/webhooks/1/abc?thread_id=5"),
              "https://discord.com/api/webhooks/1?thread_id=5");
    // A URL that has no token gives an empty result, not the URL back.
    EXPECT_EQ(discord::webhook_without_token("https://discord.com/api/webhooks/1"), "");
    // In a text just the token is starred out, so the message still shows which webhook failed.
    EXPECT_EQ(discord::redact_webhook_token("at https://discord.com/api/webhooks/1/abc: no",
                                            "https://discord.com/api/webhooks/1/abc"),
              "at https://discord.com/api/webhooks/1/***: no");
}

}  // namespace
}  // namespace vantle::testing
