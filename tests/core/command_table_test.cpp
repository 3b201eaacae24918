// The command table: one handler per name across both levels, found at its own level.
#include "core/command_table.h"

#include <gtest/gtest.h>

namespace vantle {
namespace {

using json::Json;

// The two stubs have the two handler shapes: this one returns its answer at once, while `no_work`
// returns a function that is run later with a reply.
Result<Json> answer_one(const Json&, CommandContext&) { return Json(1); }
CommandWork no_work(const Json&, CommandContext&) { return [](CommandReply&) {}; }

// Keeps what a worker answered.
struct KeptReply final : CommandReply {
    void ok(Json data) override { answer = std::move(data); }
    void ok_text(std::string text) override { answer = text; }
    void err(std::string_view message) override { error = std::string(message); }
    Json answer;
    std::string error;
};

TEST(CommandTable, FindsEachNameAtItsOwnLevelOnly) {
    CommandTable table;
    table.add_level1("long", &no_work);
    table.add_level2("quick", &answer_one);
    EXPECT_NE(table.find_level1("long"), nullptr);
    EXPECT_EQ(table.find_level2("long"), nullptr);
    ASSERT_NE(table.find_level2("quick"), nullptr);
    EXPECT_EQ(table.find_level1("quick"), nullptr);
    // Names are matched exactly.
    EXPECT_EQ(table.find_level2("Quick"), nullptr);
    EXPECT_EQ(table.find_level2("quick "), nullptr);
    // An empty context is enough because `answer_one` never reads it. In the next line the inner
    // star follows the pointer from the lookup and the outer one opens the Result.
    CommandContext ctx;
    EXPECT_EQ(*(*table.find_level2("quick"))(Json::object(), ctx), Json(1));
}

TEST(CommandTableDeathTest, ASecondRegistrationOfANameStopsTheDaemon) {
    // The threadsafe style re-runs the test binary for the death statement instead of only
    // forking, so threads already in the process cannot upset the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        void (*second)(CommandTable&);
    };
    const Case cases[] = {
        {"level 2 twice", [](CommandTable& t) { t.add_level2("save", &answer_one); }},
        {"level 1 over level 2", [](CommandTable& t) { t.add_level1("save", &no_work); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CommandTable table;
        table.add_level2("save", &answer_one);
        EXPECT_DEATH(c.second(table), "the command `save` is registered twice");
    }
    // The opposite order to the second case: level 1 holds the name first and level 2 asks for it,
    // so both sides must look across levels.
    CommandTable table;
    table.add_level1("list_clips", &no_work);
    EXPECT_DEATH(table.add_level2("list_clips", &answer_one),
                 "the command `list_clips` is registered twice");
}

TEST(CommandTable, StateWorkerAnswersWithTheBodysResult) {
    auto state = std::make_shared<SharedState>(settings_default());
    CommandContext ctx;
    ctx.state = state;
    const Level1Handler handler = state_worker([&](const Json& request, const StateHandle& st) -> Result<Json> {
        EXPECT_EQ(st, state);
        if (request.contains("fail")) return Err("refused");
        return Json{{"seen", request.at("n")}};
    });

    KeptReply good;
    // The first call binds request and context and yields the work, the second runs it against the
    // reply. Here n is 3, so the body's {"seen": 3} lands in `answer`.
    handler(Json{{"n", 3}}, ctx)(good);
    EXPECT_EQ(good.answer, (Json{{"seen", 3}}));
    EXPECT_TRUE(good.error.empty());

    KeptReply bad;
    handler(Json{{"fail", true}}, ctx)(bad);
    EXPECT_EQ(bad.error, "refused");
    EXPECT_TRUE(bad.answer.is_null());
}

}  // namespace
}  // namespace vantle
