// League of Legends: the event rules, the poller's bookkeeping and its failures, and
// the loopback TLS client against a server with the test certificate.
#include <gtest/gtest.h>

#include <cstdlib>

#include "autoclip/game_servers.h"
#include "autoclip/recording_sink.h"
#include "autoclip/sources/lol.h"

namespace vantle::autoclip {
namespace {

using json::Json;

std::string lol_labels(const std::vector<AutoEvent>& evs) {
    // Keeps the order of the events. No events give an empty string, which is what the cases that
    // expect nothing compare with.
    std::string s;
    for (const auto& e : evs) s += (s.empty() ? "" : ",") + e.label;
    return s;
}

TEST(LolRules, EachEventAndItsRecords) {
    struct Case {
        const char* events;
        const char* want;  // labels
    };
    // The first case infers first blood for id 5, the smallest kill, and not for id 9; a
    // FirstBlood element naming someone else stops that. A streak of 6 still counts as a pentakill
    // and a streak of 1 as nothing. "Stolen" may be a boolean or text, and "False" as text means
    // not stolen.
    const std::vector<Case> cases = {
        // The smallest kill id without a FirstBlood element is first blood.
        {R"([{"EventID":5,"EventName":"ChampionKill","KillerName":"me"},{"EventID":9,"EventName":"ChampionKill","KillerName":"Me"}])",
         "Kill,First blood,Kill"},
        {R"([{"EventID":4,"EventName":"FirstBlood","Recipient":"x"},{"EventID":5,"EventName":"ChampionKill","KillerName":"me"}])",
         "Kill"},
        {R"([{"EventID":5,"EventName":"FirstBlood","Recipient":"ME#EUW"}])", "First blood"},
        {R"([{"EventID":5,"EventName":"ChampionKill","KillerName":"x","Assisters":["y","me"]}])", "Assist"},
        {R"([{"EventID":5,"EventName":"ChampionKill","KillerName":""}])", ""},
        {R"([{"EventID":5,"EventName":"Multikill","KillerName":"me","KillStreak":2},{"EventID":6,"EventName":"Multikill","KillerName":"me","KillStreak":3},{"EventID":7,"EventName":"Multikill","KillerName":"me","KillStreak":6},{"EventID":8,"EventName":"Multikill","KillerName":"me","KillStreak":1}])",
         "Double kill,Triple kill,Pentakill"},
        {R"([{"EventID":5,"EventName":"Ace","Acer":"me"},{"EventID":6,"EventName":"TurretKilled","KillerName":"me"},{"EventID":7,"EventName":"InhibKilled","KillerName":"me"},{"EventID":8,"EventName":"GameEnd","Result":"WIN"}])",
         "Ace,Turret,Inhibitor,Victory"},
        {R"([{"EventID":5,"EventName":"DragonKill","KillerName":"me","DragonType":"Elder"},{"EventID":6,"EventName":"DragonKill","KillerName":"me","DragonType":"Fire","Stolen":true},{"EventID":7,"EventName":"HeraldKill","KillerName":"me"},{"EventID":8,"EventName":"HordeKill","KillerName":"me","Stolen":"False"},{"EventID":9,"EventName":"AtakhanKill","KillerName":"me"}])",
         "Elder dragon,Dragon steal,Rift Herald,Voidgrub,Atakhan"},
        // Old ids, elements without an integer id or a string name, and other events.
        {R"([{"EventID":1,"EventName":"ChampionKill","KillerName":"me"},{"EventID":"6","EventName":"ChampionKill","KillerName":"me"},{"EventID":7,"EventName":3},7,{"EventID":8,"EventName":"Nope","KillerName":"me"}])",
         ""},
    };
    for (const auto& c : cases) {
        std::vector<AutoEvent> out;
        // 2 is the last id already seen, so the kill with id 1 is skipped. The player's own tag
        // does not stand in the way of matching plain "me".
        lol_derive_events(Json::parse(c.events), 2, "Me#EUW", 1000, out);
        EXPECT_EQ(lol_labels(out), c.want) << c.events;
    }
    std::vector<AutoEvent> out;
    lol_derive_events(Json::parse(R"([{"EventID":5,"EventName":"Multikill","KillerName":"me","KillStreak":4},
        {"EventID":6,"EventName":"BaronKill","KillerName":"me","Stolen":"TRUE"}])"),
                      2, "Me#EUW", 1000, out);
    // A streak of 4 shows in the label and the count alike. The theft changes the baron event's
    // kind as well as its label.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].label, "Quadra kill");
    EXPECT_EQ(out[0].hold_ms, 31000u);
    EXPECT_EQ(out[0].count, 4u);
    EXPECT_EQ(out[0].priority, 60u);
    EXPECT_EQ(out[1].label, "Baron steal");
    EXPECT_EQ(out[1].kind, LolSteal);
    EXPECT_EQ(out[1].priority, 46u);
    EXPECT_EQ(out[1].at_ms, 1000u);
}

// Blanks at the ends, letter case and the part from "#" on do not count, so even two different
// tags match. An empty name matches nobody, which keeps kills without a killer's name from being
// clipped.
TEST(LolRules, NamesMatch) {
    EXPECT_TRUE(names_match(" me ", "ME"));
    EXPECT_TRUE(names_match("me", "Me#EUW"));
    EXPECT_TRUE(names_match("ME#x", "me#EUW"));
    EXPECT_FALSE(names_match("", "me"));
    EXPECT_FALSE(names_match("mee", "me#EUW"));
}

// A scripted game: each path's replies in turn (the last one repeats).
struct ScriptedLol {
    std::map<std::string, std::vector<Result<HttpResponse>>> replies;
    std::map<std::string, std::size_t> at;
    // The function keeps a pointer to this object, so the script must outlive whatever polls
    // through it. A path without replies acts like a game that is not running.
    LolFetch fetch() {
        return [this](std::string_view path) -> Result<HttpResponse> {
            auto& list = replies[std::string(path)];
            if (list.empty()) return Err("Connection refused");
            auto& i = at[std::string(path)];
            // The counter keeps growing while the index stops at the end: with two replies the
            // third call has i = 2 and reads index 1.
            const auto& r = list[std::min(i, list.size() - 1)];
            ++i;
            return r;
        };
    }
};

HttpResponse lol_ok(std::string body, std::uint16_t status = 200) { return HttpResponse{status, std::move(body)}; }

TEST(LolPoller, BaselineNewIdsRenumberingAndFailures) {
    ScriptedLol game;
    // The first poll fails on the name and so uses up no event reply; the event script below
    // starts with the second poll. The blanks inside the quotes are trimmed from the name.
    game.replies["/liveclientdata/activeplayername"] = {lol_ok("404 body", 404), lol_ok("\" Me#EUW \"")};
    game.replies["/liveclientdata/eventdata"] = {
        lol_ok(R"({"Events":[{"EventID":0,"EventName":"ChampionKill","KillerName":"Me"}]})"),
        lol_ok(R"({"Events":[{"EventID":0,"EventName":"ChampionKill","KillerName":"Me"},
                             {"EventID":1,"EventName":"ChampionKill","KillerName":"me"}]})"),
        // A new match: ids start again, nothing clipped, the new baseline.
        lol_ok(R"({"Events":[{"EventID":0,"EventName":"ChampionKill","KillerName":"Me"}]})"),
        lol_ok(R"({"Events":[{"EventID":0,"EventName":"ChampionKill","KillerName":"Me"},
                             {"EventID":1,"EventName":"Multikill","KillerName":"me","KillStreak":2}]})"),
        lol_ok("not json"),
    };
    LolPoller p;
    LolStatus st;
    std::vector<AutoEvent> out;
    const std::string line = "autoclip: League not answering yet: the game answered 404";
    // Earlier tests in the same process may have logged this line too, so the count before is
    // taken and the rise is checked.
    const auto before = log_lines_with(line);
    lol_poll_once(p, st, game.fetch(), 1, out);
    EXPECT_EQ(st.error, "the game answered 404");
    EXPECT_FALSE(st.connected);
    EXPECT_EQ(log_lines_with(line), before + 1);

    // The first events read only set the last seen id, so what happened before polling began is
    // not clipped.
    lol_poll_once(p, st, game.fetch(), 2, out);  // baseline
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(st.connected);
    EXPECT_EQ(st.player, "Me#EUW");
    EXPECT_EQ(st.error, std::nullopt);
    lol_poll_once(p, st, game.fetch(), 3, out);
    EXPECT_EQ(lol_labels(out), "Kill");  // id 0 was the smallest kill: already seen
    out.clear();
    // The highest id falls from 1 to 0, which can only mean that the numbering began again.
    // Without this step the new match's events would stay hidden until their ids passed the old
    // ones.
    lol_poll_once(p, st, game.fetch(), 4, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(p.last_event_id, 0);
    lol_poll_once(p, st, game.fetch(), 5, out);
    // Id 1 was used in the match before too, but it is above the new baseline of 0 and so counts
    // as new.
    EXPECT_EQ(lol_labels(out), "Double kill");

    // Ten failed polls log once; after a success the next failure logs again.
    const std::string bad = "autoclip: League not answering yet: unreadable events: ";
    const auto bad_before = log_lines_with(bad);
    for (int i = 0; i < 10; ++i) lol_poll_once(p, st, game.fetch(), 6, out);
    EXPECT_EQ(log_lines_with(bad), bad_before + 1);
    // Only the start is compared, because the rest is the JSON reader's own wording.
    EXPECT_TRUE(st.error->starts_with("unreadable events: ")) << *st.error;
    EXPECT_EQ(p.last_event_id, 1);  // a failed poll keeps the bookkeeping
    game.replies["/liveclientdata/eventdata"] = {lol_ok(R"({"Events":[]})"), lol_ok("still not json")};
    // The counter for this path is already past the new list's end. Without rewinding it, the poll
    // would go straight to the last reply and the success between the two failures would be
    // skipped.
    game.at.clear();
    lol_poll_once(p, st, game.fetch(), 7, out);
    lol_poll_once(p, st, game.fetch(), 8, out);
    // One line for the ten failures and one for the failure after the success make two.
    EXPECT_EQ(log_lines_with(bad), bad_before + 2);
}

TEST(LolClient, ReadsChunkedRepliesOverTlsAndTrustsOnlyTheLoopbackName) {
    // Ten bytes over the limit from the body alone, whatever the headers add.
    std::string big(kLolResponseLimit + 10, 'x');
    testing::RawHttpServer server(true, [&](const std::string& path) -> testing::RawReply {
        if (path == "/chunked") return {testing::http_reply(200, "[1,2,3]", 2), true};
        if (path == "/abrupt") return {testing::http_reply(200, "\"Me#EUW\""), false};
        if (path == "/big") return {"HTTP/1.1 200 OK\r\n\r\n" + big, true};
        return {testing::http_reply(404, ""), true};
    });
    auto r = lol_get_at(server.port(), "/chunked", "127.0.0.1");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "[1,2,3]");
    r = lol_get_at(server.port(), "/abrupt", "127.0.0.1");
    ASSERT_TRUE(r.ok()) << r.error();
    // The flag in this path's reply is false, unlike in the others, and the body must still arrive
    // whole.
    EXPECT_EQ(r->body, "\"Me#EUW\"");
    r = lol_get_at(server.port(), "/missing", "127.0.0.1");
    ASSERT_TRUE(r.ok()) << r.error();
    // A 404 is a reply like any other for the client; turning it into an error is left to the
    // poller.
    EXPECT_EQ(r->status, 404);
    r = lol_get_at(server.port(), "/big", "127.0.0.1");
    ASSERT_FALSE(r.ok());
    // A reply over the limit is an error, so a caller never gets a body cut short.
    EXPECT_EQ(r.error(), "response too large");
    // The same server and path worked above, so the name alone causes the refusal.
    r = lol_get_at(server.port(), "/chunked", "localhost");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "only the local League client is trusted this way");

    // The port variable picks the server; nothing listening is a transport error.
    ::setenv("VANTLE_AUTOCLIP_LOL_PORT", std::to_string(server.port()).c_str(), 1);
    // No port is passed here: it comes from the variable, which the call reads afresh.
    EXPECT_TRUE(lol_get("/chunked").ok());
    ::setenv("VANTLE_AUTOCLIP_LOL_PORT", " 3000", 1);
    // The leading blank makes this no port at all, so the default 2999 is used.
    EXPECT_EQ(lol_port(), 2999);
    ::unsetenv("VANTLE_AUTOCLIP_LOL_PORT");
}

TEST(LolSourceTest, StartsForLeagueAndReportsItsStatus) {
    ScriptedLol game;
    game.replies["/liveclientdata/activeplayername"] = {lol_ok("\"Me\"")};
    // The empty list is the baseline; the turret with id 3 in the next reply is then new and gets
    // sent.
    game.replies["/liveclientdata/eventdata"] = {
        lol_ok(R"({"Events":[]})"),
        lol_ok(R"({"Events":[{"EventID":3,"EventName":"TurretKilled","KillerName":"Me"}]})")};
    RecordingSink rec;
    // The source uses both the script and the sink, so it is declared after them and destroyed
    // before them.
    LolSource source(game.fetch());
    std::optional<RunningGame> g = RunningGame{std::nullopt, 7, Lol};
    AutoContext ctx;
    ctx.sink = rec.sink();
    ctx.game = &g;
    ctx.on[Lol] = true;
    source.poll(ctx);
    // The polling goes on outside this thread, so the test has to wait for the event before it
    // looks at labels and status.
    ASSERT_TRUE(rec.wait_for(1));
    EXPECT_EQ(rec.labels(), std::vector<std::string>{"Turret"});
    std::vector<SourceStatus> out;
    std::size_t used = 0;
    source.status(0, out, used);
    EXPECT_EQ(out[0].to_json(), Json::parse(R"({"polling":true,"connected":true,"local_seen":true,"error":null})"));
    // Switching the title off takes effect at the next poll, which stops the polling and clears
    // what was known about the game, the player included.
    ctx.on[Lol] = false;
    source.poll(ctx);
    // used marks the next slot to fill, so it goes back to 0 and the new status overwrites slot 0;
    // otherwise the check below would read the old one.
    used = 0;
    source.status(0, out, used);
    EXPECT_EQ(out[0].to_json(), Json::parse(R"({"polling":false,"connected":false,"local_seen":false,"error":null})"));
}

}  // namespace
}  // namespace vantle::autoclip
