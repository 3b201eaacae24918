// The service's clip and account records, the user-name and page rules, and the
// presence checks that end a command before anything is sent.
#include <gtest/gtest.h>

#include "account/clip_records.h"
#include "account/profile.h"
#include "account/users.h"
#include "core/tap_sink_fixture.h"
#include "platform/clock.h"

namespace vantle::account {
namespace {

using json::Json;

// Feeds small JSON texts to the readers of clips, pages, patches, avatar answers and accounts,
// then compares the records, or the JSON written back from them, with exact results. The clip
// tests go through `clip_of`, where a syntax error and a refused field both come back as a failed
// `Result` with a message. The later tests pass plain strings and numbers to the user-name, query
// and page rules and to the presence checks. The tests share no state, so they can run in any
// order.
Result<ApiClip> clip_of(const std::string& text) { return json::from_text(text, &read_api_clip); }

TEST(ClipRecords, AClipWithOnlyItsIdsHasEveryKey) {
    auto c = clip_of(R"({"id":7,"share_id":"abc","user":{"x":1},"tags":[1]})");
    ASSERT_TRUE(c.ok()) << c.error();
    const Json j = api_clip_to_json(*c);
    // The written size is fixed: absent members appear as null. Here `id`, `share_id` and the two
    // texts that default to "" are set, which leaves 17 - 4 = 13 nulls, so the odd `user` and
    // `tags` values add nothing.
    EXPECT_EQ(j.size(), 17u);
    EXPECT_EQ(j["id"], 7);
    EXPECT_EQ(j["share_id"], "abc");
    EXPECT_EQ(j["title"], "");
    EXPECT_EQ(j["visibility"], "");
    int nulls = 0;
    for (const auto& [k, v] : j.items()) nulls += v.is_null();
    EXPECT_EQ(nulls, 13);
}

TEST(ClipRecords, RefusedClips) {
    // An absent title reads as "", but an explicit null is refused. Whole numbers must be written
    // as such, so 1920.0 fails for `width`, and a repeated `id` is an error rather than the last
    // one winning.
    for (const char* text : {R"({"id":7})", R"({"id":-1,"share_id":"a"})", R"({"id":7.5,"share_id":"a"})",
                             R"({"id":"7","share_id":"a"})", R"({"id":7,"share_id":"a","title":null})",
                             R"({"id":7,"share_id":"a","width":1920.0})", R"({"id":7,"id":8,"share_id":"a"})"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(clip_of(text).ok());
    }
    // The column points at the last character of the offending value: in `{"id":"7"` the closing
    // quote is the ninth character.
    EXPECT_EQ(clip_of(R"({"id":"7","share_id":"a"})").error(),
              "invalid type: string \"7\", expected u64 at line 1 column 9");
}

TEST(ClipRecords, LinksAndGames) {
    struct Case {
        const char* value;
        Json link, game;
    };
    // A link is a plain string or an object's address member, a game is a plain string or an
    // object's `name`, then `slug`. A plain "" becomes null, while an empty `url` inside an object
    // stays "". A `src` that is a number is passed over and `href` is used. Other shapes give null
    // without refusing the clip.
    const Case cases[] = {
        {R"("")", nullptr, nullptr},
        {R"("https://x/t.jpg")", "https://x/t.jpg", "https://x/t.jpg"},
        {R"({"url":"https://x/u"})", "https://x/u", nullptr},
        {R"({"src":5,"href":"h"})", "h", nullptr},
        {R"({"url":""})", "", nullptr},
        {R"({"name":"Doom","slug":"doom"})", nullptr, "Doom"},
        {R"({"slug":"doom"})", nullptr, "doom"},
        {R"({"id":3})", nullptr, nullptr},
        {"5", nullptr, nullptr},
        {"[\"a\"]", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The value is spliced in unquoted, as raw JSON, and lands in both fields, so each row
        // checks both readings of the same input.
        auto clip = clip_of(std::string(R"({"id":1,"share_id":"s","thumbnail_url":)") + c.value +
                            R"(,"game":)" + c.value + "}");
        ASSERT_TRUE(clip.ok()) << clip.error();
        const Json j = api_clip_to_json(*clip);
        EXPECT_EQ(j["thumbnail_url"], c.link);
        EXPECT_EQ(j["game"], c.game);
    }
    auto d = clip_of(R"({"id":1,"share_id":"s","duration":12})");
    // Compared as text because the form matters here: the integer 12 must be written as the
    // floating number 12.0.
    EXPECT_EQ(json::dump(api_clip_to_json(*d)["duration"]), "12.0");
    d = clip_of(R"({"id":1,"share_id":"s","duration":12.5})");
    EXPECT_EQ(api_clip_to_json(*d)["duration"], 12.5);
}

TEST(ClipRecords, Pages) {
    auto p = json::from_text(R"({"data":[]})", &read_raw_clips_page);
    ASSERT_TRUE(p.ok());
    EXPECT_TRUE(p->data.empty());
    // Without paging members the page leaves them all unset, which differs from the empty `meta`
    // below, whose record exists and is filled with zeros.
    EXPECT_FALSE(p->meta || p->current_page || p->last_page || p->per_page || p->total);
    // A missing field is noticed when the object closes, so the column is that of the final brace,
    // the eleventh character.
    EXPECT_EQ(json::from_text(R"({"meta":{}})", &read_raw_clips_page).error(),
              "missing field `data` at line 1 column 11");
    EXPECT_FALSE(json::from_text(R"({"data":null})", &read_raw_clips_page).ok());
    // One bad clip refuses the whole page: the second has no `share_id`, and the valid first one
    // is not returned alone.
    EXPECT_FALSE(json::from_text(R"({"data":[{"id":1,"share_id":"a"},{"id":2}]})", &read_raw_clips_page).ok());
    auto m = json::from_text(R"({"data":[],"meta":{}})", &read_raw_clips_page);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(json::dump(page_meta_to_json(*m->meta)), R"({"current_page":0,"last_page":0,"per_page":0,"total":0})");
}

TEST(ClipRecords, Patches) {
    // A patch holds just what is to change. An empty title is a change and is kept, a null
    // description counts as absent, and the unknown `color` is ignored.
    auto p = json::from_value(Json::parse(R"({"title":"","description":null,"color":"red"})"), &read_clip_patch);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(json::dump(clip_patch_to_json(*p)), R"({"title":""})");
    auto all = json::from_value(
        Json::parse(R"({"visibility":"v","game_vendor":"gv","game_id":9,"game":"g","description":"d","title":"t"})"),
        &read_clip_patch);
    EXPECT_EQ(json::dump(clip_patch_to_json(*all)),
              R"({"description":"d","game":"g","game_id":9,"game_vendor":"gv","title":"t","visibility":"v"})");
    // An array is read by position, with the title first, and may stop early.
    EXPECT_EQ(json::dump(clip_patch_to_json(*json::from_value(Json::parse(R"(["t"])"), &read_clip_patch))),
              R"({"title":"t"})");
    EXPECT_EQ(json::from_value(Json(nullptr), &read_clip_patch).error(),
              "invalid type: null, expected struct ClipPatch");
    // The last text fails on its first entry, a number where the title belongs, and also has seven
    // entries for six fields.
    for (const char* bad : {R"({"game_id":-1})", R"({"game_id":2.5})", R"({"title":5})", R"("x")",
                            R"([1,2,3,4,5,6,7])"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(json::from_value(Json::parse(bad), &read_clip_patch).ok());
    }
}

TEST(ClipRecords, AvatarAnswers) {
    auto a = json::from_text(R"({"upload_url":"u","object_key":"k"})", &read_avatar_presign);
    ASSERT_TRUE(a.ok());
    EXPECT_TRUE(a->headers.empty());
    // Headers may be absent, but a header value that is present must be a string.
    EXPECT_FALSE(json::from_text(R"({"upload_url":"u","object_key":"k","headers":{"a":1}})", &read_avatar_presign)
                     .ok());
    EXPECT_EQ(json::from_text(R"({"avatar_url":"x"})", &read_avatar_result)->avatar_url, "x");
}

TEST(AccountRecord, MeIsWrittenWithSeventeenKeys) {
    auto me = json::from_text(R"({"id":5})", &read_me);
    ASSERT_TRUE(me.ok());
    const Json j = me_to_json(*me);
    EXPECT_EQ(j.size(), 17u);
    EXPECT_EQ(j["name"], "");
    EXPECT_EQ(j["email"], "");
    int nulls = 0;
    for (const auto& [k, v] : j.items()) nulls += v.is_null();
    // `id` and the two texts that default to "" are the non-null values: 17 - 3 = 14.
    EXPECT_EQ(nulls, 14);

    // Partly filled groups are completed on writing: missing counts in `stats` become 0, missing
    // `supporter` texts become null. `progress` passes through unchanged with its inner null, and
    // a false `is_admin` must not turn into null.
    auto full = json::from_text(
        R"({"id":5,"stats":{"clips":4},"supporter":{"custom_rpc_text":"hi"},"progress":[1,{"a":null}],)"
        R"("badges":["b"],"is_admin":false,"extra":1})",
        &read_me);
    ASSERT_TRUE(full.ok()) << full.error();
    const Json f = me_to_json(*full);
    EXPECT_EQ(json::dump(f["stats"]), R"({"clips":4,"followers":0,"following":0})");
    EXPECT_EQ(json::dump(f["supporter"]),
              R"({"custom_rpc_button_label":null,"custom_rpc_button_url":null,"custom_rpc_large_image_text":null,)"
              R"("custom_rpc_text":"hi"})");
    EXPECT_EQ(json::dump(f["progress"]), R"([1,{"a":null}])");
    EXPECT_EQ(f["is_admin"], false);

    EXPECT_FALSE(json::from_text(R"({"id":5,"name":null})", &read_me).ok());
    EXPECT_EQ(json::from_text(R"({"name":"x"})", &read_me).error(), "missing field `id` at line 1 column 12");
}

TEST(UserRules, NamesQueriesAndPages) {
    EXPECT_EQ(*user_name_segment(" alice "), "alice");
    // The name becomes one path segment, so a slash inside it has to be escaped or it would split
    // the path.
    EXPECT_EQ(*user_name_segment("a b/c"), "a%20b%2Fc");
    EXPECT_EQ(*user_name_segment("\tbo\t"), "bo");
    EXPECT_EQ(*user_name_segment(std::string(64, 'a')), std::string(64, 'a'));
    std::string threes;
    for (int i = 0; i < 22; ++i) threes += "\u20ac";  // 66 bytes, 22 characters
    // The length limit is 64 bytes, not characters: the 22 euro signs take 66 bytes and are
    // refused. Controls are trimmed at the ends but refused inside, and a name of dots alone is
    // refused because "." and ".." have a meaning in a path.
    for (const std::string& bad : {std::string(), std::string("   "), std::string(65, 'a'), threes,
                                   std::string("a\tb"), std::string("a\x7f"), std::string("."),
                                   std::string(".."), std::string(" ... ")}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(user_name_segment(bad).error(), "That is not a user name.");
    }
    EXPECT_EQ(*user_name_segment(".a."), ".a.");

    EXPECT_EQ(search_query_param(" zo\u00eb "), "zo%C3%AB");
    EXPECT_EQ(search_query_param(""), "");
    // A long query is cut to 40, where a long name is an error.
    EXPECT_EQ(search_query_param(std::string(50, 'q')), std::string(40, 'q'));
    // The cut counts characters, not bytes: 39 letters and the emoji make 40, so its four bytes
    // stay whole and just the `x` goes.
    EXPECT_EQ(search_query_param(std::string(39, 'q') + "\U0001F600x"), std::string(39, 'q') + "%F0%9F%98%80");

    for (auto [in, out] : {std::pair<std::uint32_t, std::uint32_t>{0, 1}, {1, 1}, {7, 7}, {1000, 1000}, {1001, 1000}})
        EXPECT_EQ(clamp_page(in), out) << in;
}

TEST(CustomPresence, ChecksComeFirstAndInOrder) {
    auto clock = std::make_shared<platform::ManualClock>();
    // The empty session storage means nobody is signed in. A case that passes all the text checks
    // therefore ends with "not signed in", which tells it apart from one stopped earlier.
    web::AuthShared auth(web::SessionStorage{}, clock);
    testing::TapRunningSink sink;
    using O = std::optional<std::string>;
    struct Case {
        O text, label, url, image;
        std::string error;
    };
    std::string e40;
    // Forty characters but 80 bytes: the presence limits count characters, so this text is
    // accepted.
    for (int i = 0; i < 40; ++i) e40 += "\u00e9";
    // Several rows break more than one rule to fix the order. The first has a long text and a
    // label without a URL, and the length is reported. The third URL has 8 + 249 = 257 characters,
    // one too many. A label of spaces counts as empty, and the URL prefix is matched in lower
    // case. In the first valid row the text has 44 characters before trimming, so the trim must
    // come before the count.
    const Case cases[] = {
        {std::string(41, 't'), O("l"), std::nullopt, std::nullopt, "Discord text is too long (max 40 characters)."},
        {e40, std::string(33, 'l'), O("https://x"), std::nullopt, "Button label is too long (max 32 characters)."},
        {std::nullopt, O("l"), "https://" + std::string(249, 'u'), std::nullopt,
         "Button URL is too long (max 256 characters)."},
        {std::nullopt, std::nullopt, std::nullopt, std::string(65, 'i'),
         "Large image text is too long (max 64 characters)."},
        {std::nullopt, O("label"), std::nullopt, std::nullopt,
         "Set both the button label and the URL, or leave both empty."},
        {std::nullopt, O("   "), O("https://x"), std::nullopt,
         "Set both the button label and the URL, or leave both empty."},
        {std::nullopt, O("l"), O("HTTPS://x"), std::nullopt, "Button URL must start with https:// or http://"},
        // Valid texts reach the request, which needs a sign-in.
        {"  " + e40 + "  ", O("l"), O("http://x"), O("i"), "not signed in"},
        {std::nullopt, std::nullopt, std::nullopt, O(" i "), "not signed in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto r = custom_presence_update(auth, sink, c.text, c.label, c.url, c.image);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(trim_to_option(O(" a ")), O("a"));
    EXPECT_EQ(trim_to_option(O(" ")), std::nullopt);
}

}  // namespace
}  // namespace vantle::account
