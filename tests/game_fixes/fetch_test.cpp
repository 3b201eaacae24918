/*
 * Runs the game-fixes fetcher against an in-process fake web service and a manual clock, so hours
 * of waiting pass without real delay. A reply travels from the fake through the fetcher into the
 * stored catalog, the cache file and the log, and the tests look at those three places. Both the
 * catalog and the log ring are shared by the whole process: the fixture empties the catalog around
 * each test, and log lines are compared with a count taken beforehand.
 */
#include "game_fixes/fetch.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "game_fixes/lookups.h"
#include "web/fake_service.h"
#include "web/http_client.h"

namespace vantle::game_fixes {
namespace {

using testing::FakeReply;
using testing::FakeService;

constexpr const char* kPath = "/api/game-fixes";

// A file that can't be opened reads as an empty string.
std::string read_text(const std::filesystem::path& p) {
    std::string s;
    if (std::FILE* f = std::fopen(p.c_str(), "rb")) {
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

std::size_t changed_lines() {
    std::size_t n = 0;
    for (const auto& line : log_ring_snapshot()) n += line.find("game-fixes: list changed") != std::string::npos;
    return n;
}

class GameFixFetch : public ::testing::Test {
protected:
    void SetUp() override {
        fake.use_in_process();
        store_game_fixes({});
        // mkdtemp writes the final name into its argument, so this must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/vantle-fixes-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        dir = tmpl;
        cache = dir / "game-fixes.json";
    }
    void TearDown() override {
        store_game_fixes({});
        std::filesystem::remove_all(dir);
    }
    // Runs the thread body for `attempts` requests; the seconds since the start at which
    // each request came.
    std::vector<long> run(std::size_t attempts) {
        platform::ManualClock clock;
        const auto start = clock.now();
        std::vector<long> at;
        // The callback holds references to locals of this method, so it has to be cleared before
        // returning; a later request would otherwise write through dangling references.
        fake.on_request([&](const testing::FakeRequest&) {
            at.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count());
        });
        std::size_t n = 0;
        // The lambda counts how often it is asked to go on: with 2 attempts it answers true, true,
        // then false. Nothing here moves the clock, so the recorded times come from the waits
        // inside the thread body.
        run_game_fixes_thread(clock, cache, [&] { return n++ < attempts; });
        fake.on_request({});
        return at;
    }
    FakeService fake;
    std::filesystem::path dir, cache;
};

TEST_F(GameFixFetch, FetchesAfterThirtySecondsAndRewritesTheCacheOnChange) {
    const std::string doc =
        R"({"renames":[{"from":"Halo","to":"Halo MCC"},{"from":"a\tb","to":"x"}],"games":[],"flags":{"x":50.0}})";
    fake.script("GET", kPath, {FakeReply{200, doc}, FakeReply{200, doc}});
    const std::size_t before = changed_lines();
    const auto at = run(2);
    // The first request comes after 30 seconds and the next six hours (21600 seconds) after the
    // success.
    ASSERT_EQ(at, (std::vector<long>{30, 30 + 21600}));
    const auto log = fake.requests();
    EXPECT_EQ(log[0].header("user-agent"), web::daemon_user_agent());
    EXPECT_EQ(log[0].body, "");
    // The cache form keeps the dropped row and the invalid flag; one line for one change.
    EXPECT_EQ(read_text(cache), R"({"renames":[{"from":"Halo","to":"Halo MCC"},{"from":"a\tb","to":"x"}],)"
                                R"("games":[],"not_games":[],"flags":{"x":50.0}})");
    EXPECT_EQ(changed_lines(), before + 1);
    const auto ring = log_ring_snapshot();
    EXPECT_NE(std::find_if(ring.begin(), ring.end(),
                           [](const std::string& l) {
                               // The count is of rows in the list, not of built entries: the row
                               // with the tab is dropped from the tables but still makes it 2
                               // names.
                               return l.find("game-fixes: list changed (2 names, 0 games, 0 not games)") !=
                                      std::string::npos;
                           }),
              ring.end());
    EXPECT_EQ(game_fix_rename_for("halo").value_or(""), "Halo MCC");
}

TEST_F(GameFixFetch, AnUnchangedReplyWritesAndLogsNothing) {
    const std::string doc = R"({"renames":[{"from":"Halo","to":"Halo MCC"}]})";
    fake.reply("GET", kPath, FakeReply{200, doc});
    ASSERT_EQ(run(1).size(), 1u);
    // With the file gone, a second write would show up as the file existing again.
    std::filesystem::remove(cache);
    const std::size_t before = changed_lines();
    // Only a dropped entry differs: the tables are equal.
    fake.reply("GET", kPath, FakeReply{200, R"({"renames":[{"from":"Halo","to":"Halo MCC"}],"flags":{"y":-1}})"});
    EXPECT_EQ(game_fixes_attempt(cache), kFetchAfterSuccess);
    EXPECT_FALSE(std::filesystem::exists(cache));
    EXPECT_EQ(changed_lines(), before);
}

TEST_F(GameFixFetch, FailuresKeepTheCatalogAndRetryInFiveMinutes) {
    store_game_fixes(GameFixes{.renames = {{"halo", "Halo MCC"}}});
    // The opening text is 13 bytes and the closing brace 1, so the body is 13 + (2 MiB - 13) + 1,
    // one byte over the limit. It is valid JSON, so its size is the sole reason to refuse it. It
    // is sent both chunked and unchunked.
    FakeReply undeclared{200, "{\"renames\":[]" + std::string(2 * 1024 * 1024 - 13, ' ') + "}"};
    ASSERT_EQ(undeclared.body.size(), 2u * 1024 * 1024 + 1);
    undeclared.chunked = true;
    FakeReply declared = undeclared;
    declared.chunked = false;
    const std::vector<FakeReply> failures = {FakeReply{304, ""}, FakeReply{500, "{}"}, FakeReply{200, "not json"},
                                             undeclared, declared};
    fake.script("GET", kPath, failures);
    const auto at = run(failures.size());
    // After the first 30 seconds, each failure is followed by a wait of 300 seconds.
    EXPECT_EQ(at, (std::vector<long>{30, 330, 630, 930, 1230}));
    EXPECT_EQ(game_fix_rename_for("halo").value_or(""), "Halo MCC");
    EXPECT_FALSE(std::filesystem::exists(cache));
}

TEST_F(GameFixFetch, AReplyOfExactlyTwoMebibytesPasses) {
    // Here the opening text is 16 bytes: 16 + (2 MiB - 17) + 1 is exactly 2 MiB.
    FakeReply full{200, "{\"flags\":{\"z\":0}" + std::string(2 * 1024 * 1024 - 17, ' ') + "}"};
    ASSERT_EQ(full.body.size(), 2u * 1024 * 1024);
    full.chunked = true;
    fake.reply("GET", kPath, full);
    EXPECT_EQ(game_fixes_attempt(cache), kFetchAfterSuccess);
    // An absent flag reads as on, so an off answer proves that this reply reached the catalog.
    EXPECT_FALSE(game_fix_lookup("z"));
}

}  // namespace
}  // namespace vantle::game_fixes
