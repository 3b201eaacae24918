// The Counter-Strike 2 and Dota 2 rules, driven by the payload sequences in
// gsi_fixtures/: each step changes the previous payload ("set" by JSON pointer,
// "unset") and names the events it must produce, in order.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "autoclip/sources/gsi_rules.h"
#include "json/reader.h"
#include "test_paths.h"

namespace vantle::autoclip {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Added to each step's "at", so fixtures can use small offsets: an "at" of 5 becomes
// 1700000000005.
constexpr std::uint64_t kFixtureEpoch = 1'700'000'000'000;

Json read_gsi_fixture(const fs::path& p) {
    std::ifstream in(p);
    return Json::parse(in);
}

// Each fixture file gets its own GsiShared, which lives through all its steps, so a step's result
// depends on those before it. The files may run in any order, since the directory listing promises
// none.
TEST(GsiRules, PayloadSequences) {
    const fs::path dir = fs::path(vantle::testing::source_dir()) / "tests" / "autoclip" / "gsi_fixtures";
    int files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        ++files;
        const Json fx = read_gsi_fixture(entry.path());
        SCOPED_TRACE(entry.path().filename().string() + ": " + fx.value("about", ""));
        GsiShared shared;
        Json payload = fx["base"];
        // Read once from the base payload. It picks the title whose status is checked, so a
        // fixture stays with one title.
        const bool dota = payload["provider"]["appid"] == 570;
        int step = 0;
        for (const auto& s : fx["steps"]) {
            SCOPED_TRACE("step " + std::to_string(step++));
            // "set" comes before "unset", so a pointer named in both ends up removed.
            if (s.contains("set"))
                for (const auto& [ptr, v] : s["set"].items()) payload[Json::json_pointer(ptr)] = v;
            if (s.contains("unset"))
                for (const auto& ptr : s["unset"]) {
                    // Removal works from the parent: "/a/b" erases the key "b" from the object at
                    // "/a".
                    Json::json_pointer p(ptr.get<std::string>());
                    payload[p.parent_pointer()].erase(p.back());
                }
            const std::uint64_t at = kFixtureEpoch + s["at"].get<std::uint64_t>();
            const auto events = gsi_apply_payload(shared, payload, at);
            Json got = Json::array();
            for (const auto& ev : events) {
                got.push_back(Json::array({ev.label, kind_name(ev.kind), ev.priority, ev.count}));
                EXPECT_EQ(ev.at_ms, at);
                // Dota 2 kills, multikills and rampages are held for 19000 ms and its other events
                // for 0. For Counter-Strike 2 the order of the kinds decides: those before Cs2Mvp
                // get 8000 and those from Cs2Mvp on get 0, so where a new kind is placed matters.
                EXPECT_EQ(ev.hold_ms, kind_title(ev.kind) == Dota2 ? (ev.kind == Dota2Kill || ev.kind == Dota2Multikill ||
                                                                              ev.kind == Dota2Rampage
                                                                          ? 19000u
                                                                          : 0u)
                                                                    : (ev.kind >= Cs2Mvp ? 0u : 8000u))
                    << ev.label;
            }
            // The arrays are compared whole, so an extra, missing or swapped event fails. A step
            // that should produce nothing needs an empty "events" list.
            EXPECT_EQ(got, s["events"]);
            if (s.contains("status")) {
                // A step may list just the fields it cares about. A key other than the three below
                // is passed over without a check.
                const GsiTitleStatus st = dota ? shared.state.dota2 : shared.state.cs2;
                for (const auto& [k, v] : s["status"].items()) {
                    if (k == "local_seen") {
                        EXPECT_EQ(st.local_seen, v.get<bool>());
                    } else if (k == "received") {
                        EXPECT_EQ(st.received, v.get<bool>());
                    } else if (k == "last_received_ms") {
                        EXPECT_EQ(st.last_received_ms, kFixtureEpoch + v.get<std::uint64_t>());
                    }
                }
            }
        }
    }
    // An empty folder would otherwise pass with nothing checked. New fixture files are picked up
    // without a change here.
    EXPECT_GE(files, 9);
}

// The events go to the sink in rule order, after the state's lock is let go.
TEST(GsiRules, HandlerSendsEventsInOrder) {
    auto ch = std::make_shared<EngineChannel>();
    AutoEventSink sink(ch);
    GsiShared shared;
    Json p = Json::parse(R"({"provider":{"appid":730,"steamid":"1"},"map":{"mode":"competitive","phase":"live","round":1},
        "player":{"steamid":"1","state":{"round_kills":0,"round_killhs":0}}})");
    gsi_handle_payload(shared, sink, p, 5);
    // Kills and headshot kills both rise from 0 to 1 against the baseline of the first payload, so
    // this one payload gives two events.
    p["player"]["state"]["round_kills"] = 1;
    p["player"]["state"]["round_killhs"] = 1;
    gsi_handle_payload(shared, sink, p, 6);
    std::vector<EngineMessage> got;
    ch->receive(got, std::chrono::steady_clock::now());
    // Two in all also shows that the first payload, the baseline, sent nothing.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].event.label, "Kill");
    EXPECT_EQ(got[1].event.label, "Headshot");
    // Succeeds only if the handler has let go of the lock; having taken it, the test must release
    // it again.
    EXPECT_TRUE(shared.mu.try_lock());
    shared.mu.unlock();
}

}  // namespace
}  // namespace vantle::autoclip
