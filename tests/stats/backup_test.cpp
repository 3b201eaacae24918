// The settings backup document, the checks of a backup brought back and the reply of
// an outcome computed before the worker.
#include "stats/settings_backup.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/command_table.h"

namespace vantle::stats {
namespace {

using json::Json;

TEST(SettingsBackup, TheDocumentLeavesOutTheMachineBoundKeys) {
    const Settings s = settings_default();
    auto doc = build_settings_backup(s);
    ASSERT_TRUE(doc.ok()) << doc.error();
    EXPECT_EQ((*doc)["kind"], "vantle-settings");
    EXPECT_EQ((*doc)["format"], 1);
    EXPECT_EQ((*doc)["app_version"], "0.7.51");
    const std::string saved = (*doc)["saved_at"];
    EXPECT_TRUE(saved.ends_with("+00:00")) << saved;
    // The fifth member, next to the four read above, is settings.
    EXPECT_EQ(doc->size(), 5u);

    const Json all = *settings_to_value(s);
    const Json& kept = (*doc)["settings"];
    for (auto key : excluded_backup_keys) EXPECT_FALSE(kept.contains(std::string(key))) << key;
    // The sizes add up only if each excluded key is a real setting and nothing else was dropped; a
    // misspelt key in the exclusion list would fail here.
    EXPECT_EQ(kept.size() + excluded_backup_keys.size(), all.size());

    // Brought back, it gives every key it carries.
    auto patch = settings_backup_apply(*doc, s);
    ASSERT_TRUE(patch.ok()) << patch.error();
    EXPECT_EQ(*patch, kept);
}

TEST(SettingsBackup, TheChecksOfABackupInTheirOrder) {
    const Settings s = settings_default();
    const std::string not_backup = "That is not a Vantle settings backup.";
    const std::string newer = "This backup was made by a newer Vantle. Update Vantle, then try again.";
    const std::string no_settings = "This backup has no settings in it.";
    const std::string nothing = "This backup has nothing this version of Vantle can use.";
    // The checks run in the order kind, format, settings, usable keys, and the first failure
    // decides the message. A wrong kind with format 2 is therefore no backup, and format 2 without
    // settings is a newer one. The format must be the integer 1: 1.0, "1", null and a missing
    // format are all refused. In the last case output_dir and the unknown key are both ignored,
    // which leaves nothing to apply.
    const std::pair<const char*, std::string> cases[] = {
        {"null", not_backup},
        {"[]", not_backup},
        {R"("vantle-settings")", not_backup},
        {R"({"format":1,"settings":{}})", not_backup},
        {R"({"kind":"vantle-settings ","format":1,"settings":{"fps":30}})", not_backup},
        {R"({"kind":"Vantle-Settings","format":2})", not_backup},
        {R"({"kind":"vantle-settings","format":2,"settings":{"fps":30}})", newer},
        {R"({"kind":"vantle-settings","format":0,"settings":{"fps":30}})", newer},
        {R"({"kind":"vantle-settings","format":1.0,"settings":{"fps":30}})", newer},
        {R"({"kind":"vantle-settings","format":"1","settings":{"fps":30}})", newer},
        {R"({"kind":"vantle-settings","format":null,"settings":{"fps":30}})", newer},
        {R"({"kind":"vantle-settings","settings":{"fps":30}})", newer},
        {R"({"kind":"vantle-settings","format":2})", newer},
        {R"({"kind":"vantle-settings","format":1})", no_settings},
        {R"({"kind":"vantle-settings","format":1,"settings":null})", no_settings},
        {R"({"kind":"vantle-settings","format":1,"settings":[]})", no_settings},
        {R"({"kind":"vantle-settings","format":1,"settings":{"output_dir":"/x","no_such_key":1}})", nothing},
    };
    for (const auto& [text, expected] : cases) {
        auto r = settings_backup_apply(*json::parse_json(text), s);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error(), expected) << text;
    }
    // Values are taken over as they are; the UI's save checks them.
    auto r = settings_backup_apply(
        *json::parse_json(R"({"kind":"vantle-settings","format":1,"settings":{"fps":"sixty","hotkey":"F9",)"
                          R"("obs_ws_password":"p"},"saved_at":7})"),
        s);
    ASSERT_TRUE(r.ok()) << r.error();
    // The password key is dropped without an error because other keys remain, and the numeric
    // saved_at does not matter.
    EXPECT_EQ(json::dump(*r), R"({"fps":"sixty","hotkey":"F9"})");
}

TEST(SettingsBackup, SizeLimitOfTheCompactDocument) {
    const auto doc_of = [](std::size_t total) {
        // The length of the document around an empty string, 21 bytes, is taken off the total:
        // 65,536 needs 65,515 letters. Each letter is one unescaped byte, so the size comes out
        // exact.
        const std::size_t around = json::dump(Json{{"settings", {{"x", ""}}}}).size();
        return Json{{"settings", {{"x", std::string(total - around, 'a')}}}};
    };
    ASSERT_EQ(json::dump(doc_of(65'536)).size(), 65'536u);
    // The limit is inclusive: 65,536 bytes pass and one more fails.
    EXPECT_TRUE(backup_size_check(doc_of(65'536)).ok());
    auto r = backup_size_check(doc_of(65'537));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "These settings are too big to back up.");
}

// Keeps what a command answered. Text replies are parsed, so both ways of succeeding can be
// compared as JSON.
struct RecordedReply : CommandReply {
    std::optional<Json> data;
    std::optional<std::string> error;
    void ok(Json d) override { data = std::move(d); }
    void ok_text(std::string t) override { data = *json::parse_json(t); }
    void err(std::string_view m) override { error = std::string(m); }
};

TEST(ReplyOutcome, AnswersAValueAnErrorOrAPanic) {
    RecordedReply a, b, c;
    // outcome_of wraps the function's result, and reply_outcome makes of it a callable that is
    // given the reply to answer.
    reply_outcome(outcome_of([] { return Result<Json>(Json{{"x", 1}}); }))(a);
    EXPECT_EQ(a.data, (Json{{"x", 1}}));
    reply_outcome(outcome_of([]() -> Result<Json> { return Err("no"); }))(b);
    EXPECT_EQ(b.error, "no");
    // The exception must not escape to the caller; it arrives as an error, its text prefixed with
    // "vantled: ", unlike the plain "no" above.
    reply_outcome(outcome_of([]() -> Result<Json> { throw std::runtime_error("boom"); }))(c);
    EXPECT_EQ(c.error, "vantled: boom");
}

}  // namespace
}  // namespace vantle::stats
