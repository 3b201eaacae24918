// War Thunder: name keys, the kill-feed rules with streaks, the quiet-poll reset, the
// HTTP poll against a loopback server and the source's status.
#include <gtest/gtest.h>

#include <cstdlib>

#include "autoclip/game_servers.h"
#include "autoclip/recording_sink.h"
#include "autoclip/sources/warthunder.h"

namespace vantle::autoclip {
namespace {

using json::Json;

// Covers War Thunder from comparing names up to the source's status. wt_poll_once asks for the
// messages after the last id seen, compares the names in them with the player's key and appends
// events; WtWatcher carries the id, the streak and the count of quiet polls to the next call, and
// WtStatus takes what the source reports. In most tests WtFeed stands in for the HTTP request and
// times are plain numbers, so nothing has to wait. wt_get is tried on its own against a loopback
// server.
TEST(WtNames, KeysAndPlayerTest) {
    EXPECT_EQ(wt_name_key("[TAG] Pilot"), "pilot");
    // The key loses outer spaces and the part from the @ on, and lower case reaches beyond ASCII:
    // Ä becomes ä.
    EXPECT_EQ(wt_name_key("  ÄRNE@psn "), "ärne");
    EXPECT_EQ(wt_name_key(""), "");
    // The vehicle's bracket may hold another one, so the name has to end before the outer bracket,
    // not the inner "(G-6)".
    EXPECT_TRUE(wt_names_player(" Pilot (Bf 109 (G-6))", "pilot"));
    EXPECT_TRUE(wt_names_player("=TAG= PILOT@live (Yak-3)", "pilot"));
    EXPECT_TRUE(wt_names_player("Pilot)", "pilot)"));  // no opening bracket: all of it
    EXPECT_FALSE(wt_names_player("Copilot (Bf 109)", "pilot"));
}

// A feed the test fills: each poll answers the current list.
struct WtFeed {
    std::vector<Json> damage;
    std::vector<std::string> asked;
    bool down = false;
    WtFetch fetch() {
        // The function keeps a pointer to this feed, so the feed must outlive it. In return,
        // changes to damage and down take effect on the next poll.
        return [this](std::string_view path) -> Result<HttpResponse> {
            asked.emplace_back(path);
            if (down) return Err("Connection refused");
            // The whole list is sent whatever lastDmg asks for, so the poll itself has to skip the
            // ids it has already seen.
            return HttpResponse{200, Json{{"events", Json::array()}, {"damage", damage}}.dump()};
        };
    }
    void add(std::uint64_t id, const std::string& msg) { damage.push_back(Json{{"id", id}, {"msg", msg}}); }
};

std::string wt_labels(std::vector<AutoEvent>& out) {
    std::string s;
    for (const auto& e : out) s += (s.empty() ? "" : ",") + e.label;
    out.clear();
    return s;
}

TEST(WtPoll, KillsStreaksDeathsAndCrashes) {
    WtFeed feed;
    feed.add(1, "Pilot (Bf 109) shot down Enemy (Spitfire)");  // history: never reported
    WtWatcher w;
    w.player_key = wt_name_key("[TAG] Pilot");
    WtStatus st;
    std::vector<AutoEvent> out;
    wt_poll_once(w, st, feed.fetch(), 100000, out);
    EXPECT_EQ(wt_labels(out), "");
    EXPECT_EQ(w.last_id, 1u);
    EXPECT_TRUE(st.connected);

    struct Step {
        std::uint64_t at_ms;
        std::string msg;
        std::string want;
    };
    // The streak runs from kill to kill: gaps of 10, 5 and 5 s carry it to four although 20 s pass
    // in all, while a gap of 13 s starts a new one. A kill in a streak gives two events, the kill
    // and the streak's label.
    const std::vector<Step> steps = {
        {110000, "Pilot (Bf 109) shot down Enemy (Spitfire)", "Kill"},
        {120000, "Pilot@psn (Bf 109) destroyed Tank (T-34)", "Kill,Double kill"},
        {125000, "pilot (Bf 109) shot down A (Yak)", "Kill,Triple kill"},
        {130000, "PILOT (Bf 109) shot down B (Yak)", "Kill,4 kills"},
        {143000, "Pilot (Bf 109) shot down C (Yak)", "Kill"},  // 13 s later
        {144000, "Enemy (Spitfire) shot down Pilot (Bf 109)", "Destroyed"},
        {145000, "Pilot (Bf 109) has crashed.", "Crashed"},
        {146000, "Other (Yak) shot down Someone (Bf 109)", ""},
    };
    std::uint64_t id = 2;
    for (const auto& s : steps) {
        feed.add(id++, s.msg);
        wt_poll_once(w, st, feed.fetch(), s.at_ms, out);
        if (s.want == "Kill,4 kills") {
            ASSERT_EQ(out.size(), 2u);
            EXPECT_EQ(out[1].priority, 24u);
            EXPECT_EQ(out[1].count, 4u);
            EXPECT_EQ(out[1].kind, WtMultikill);
        }
        if (s.want == "Kill,Double kill") {
            EXPECT_EQ(out[1].priority, 22u);
        }
        EXPECT_EQ(wt_labels(out), s.want) << s.msg;
    }
    // The eight steps have ids 2 to 9. The last request went out when 8 was the newest id, and the
    // message about other players still moves last_id to 9.
    EXPECT_EQ(feed.asked.back(), "/hudmsg?lastEvt=0&lastDmg=8");
    EXPECT_TRUE(st.local_seen);

    // A poll that fails changes only `connected`.
    feed.down = true;
    // last_id stays at 9, so the next good poll goes on from there and neither repeats nor loses
    // messages.
    wt_poll_once(w, st, feed.fetch(), 150000, out);
    EXPECT_FALSE(st.connected);
    EXPECT_EQ(w.last_id, 9u);
}

TEST(WtPoll, ThirtyQuietPollsAskForTheWholeListAndNoticeRenumbering) {
    WtFeed feed;
    for (std::uint64_t i = 1; i <= 50; ++i) feed.add(i, "x shot down y");
    WtWatcher w;
    w.player_key = "pilot";
    WtStatus st;
    std::vector<AutoEvent> out;
    // The first poll takes the 50 messages as history, and the next 30 bring nothing new, which
    // makes 30 quiet polls. The 31st request, asked[30], still asks from 50; the one after it asks
    // from 0.
    for (int i = 0; i < 31; ++i) wt_poll_once(w, st, feed.fetch(), 1000, out);
    EXPECT_EQ(w.quiet_polls, 30u);
    EXPECT_EQ(feed.asked[30], "/hudmsg?lastEvt=0&lastDmg=50");
    // The game restarted: a short list with small ids.
    feed.damage.clear();
    feed.add(1, "Pilot (Bf 109) shot down Z (Yak)");
    // The highest id in the full list is 1, below the 50 remembered, so the numbering began again.
    // The list is taken as history, without an event, and id 2 is then the first to count.
    wt_poll_once(w, st, feed.fetch(), 2000, out);
    EXPECT_EQ(feed.asked.back(), "/hudmsg?lastEvt=0&lastDmg=0");
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(w.last_id, 1u);
    feed.add(2, "Pilot (Bf 109) shot down Q (Yak)");
    wt_poll_once(w, st, feed.fetch(), 3000, out);
    EXPECT_EQ(wt_labels(out), "Kill");
}

TEST(WtClient, AsksTheLoopbackServerOnTheConfiguredPort) {
    testing::RawHttpServer server(false, [](const std::string& path) -> testing::RawReply {
        if (path.starts_with("/hudmsg")) return {testing::http_reply(200, R"({"damage":[{"id":3,"msg":"a"}]})"), true};
        return {testing::http_reply(404, ""), true};
    });
    ::setenv("VANTLE_AUTOCLIP_WT_PORT", std::to_string(server.port()).c_str(), 1);
    auto r = wt_get("/hudmsg?lastEvt=0&lastDmg=0");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(Json::parse(r->body)["damage"][0]["id"], 3);
    ::setenv("VANTLE_AUTOCLIP_WT_PORT", "word", 1);
    // Text that is no number and a port above 65535 both lead to the default.
    EXPECT_EQ(wt_port(), 8111);
    ::setenv("VANTLE_AUTOCLIP_WT_PORT", "70000", 1);
    EXPECT_EQ(wt_port(), 8111);
    ::unsetenv("VANTLE_AUTOCLIP_WT_PORT");
}

TEST(WtSourceTest, NeedsANameAndReportsTheGameDown) {
    WtFeed feed;
    feed.down = true;
    RecordingSink rec;
    WtSource source(feed.fetch());
    std::optional<RunningGame> g = RunningGame{std::nullopt, 9, Wt};
    // A name of nothing but spaces counts as no name. The context holds a pointer to this string,
    // so the new value below reaches the next poll without setting the context again.
    std::string name = "  ";
    AutoContext ctx;
    ctx.sink = rec.sink();
    ctx.game = &g;
    ctx.wt_name = &name;
    ctx.on[Wt] = true;
    auto status = [&] {
        std::vector<SourceStatus> out;
        std::size_t used = 0;
        source.status(0, out, used);
        return out[0].to_json();
    };
    source.poll(ctx);
    EXPECT_EQ(status(), Json::parse(R"({"needs_name":true,"polling":false,"connected":false,"receiving":false,"local_seen":false})"));
    name = "Pilot";
    source.poll(ctx);
    EXPECT_EQ(status()["polling"], true);
    // The feed is down, so this holds whether or not the first request has been made by now.
    EXPECT_EQ(status()["connected"], false);
    source.stop();
}

}  // namespace
}  // namespace vantle::autoclip
