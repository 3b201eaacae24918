// Automatic clipping end to end: Counter-Strike 2 (a process named cs2) posts its game
// state over loopback, a double kill becomes a clip with its `.auto.json`, and the
// settings switch the listener, the game's configuration file and the engine.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "autoclip/loopback_client.h"
#include "e2e/harness.h"
#include "json/writer.h"
#include "library/auto_file.h"
#include "pipeline/media_fixture.h"
#include "settings/record.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// POSTs the body as the game does; the answer's status line.
std::string autoclip_post(std::uint16_t port, const std::string& body) {
    // Content-Length has to be the exact byte count of the body, because the receiver takes from
    // it where the request ends.
    const std::string req = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body;
    const std::string out = loopback_exchange(port, req);
    // If the answer has no line break, find gives npos and the whole text is returned, so an empty
    // answer simply fails the comparison.
    return out.substr(0, out.find("\r\n"));
}

// Index of the first output line that carries the event, or the number of lines if there is none,
// which sorts after any real index. The search is by text and needs the key and value written
// without a space between them.
std::size_t autoclip_line_of(const Daemon& d, const std::string& event) {
    const auto lines = d.stdout_lines();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find("\"event\":\"" + event + "\"") != std::string::npos) return i;
    return lines.size();
}

TEST(AutoclipEndToEnd, ACs2DoubleKillBecomesAClipWithItsSidecar) {
    TempDir root;
    // The window's owner has the same name as the process started later and as the executable in
    // custom_games. The three have to agree for the window to be taken as the game's.
    const Json scenario{
        {"displays", Json::array({Json{{"id", 1}, {"bounds", {0, 0, 1920, 1080}}, {"main", true}}})},
        {"windows", Json::array({Json{{"owner", "cs2"}, {"title", "Counter-Strike 2"}, {"bounds", {0, 0, 1280, 720}}}})}};
    write_file(root.path() / "scenario.json", json::dump(scenario));
    Settings settings;
    settings.output_dir = (root.path() / "clips").string();
    write_file(root.path() / "config" / "vantle" / "settings.json", json::dump(*settings_to_value(settings)));
    Daemon::Options opts;
    opts.root = root.path();
    opts.env["VANTLE_SIM_WORLD"] = (root.path() / "scenario.json").string();
    // Points the setup at a directory of the test, so no real installation of the game is looked
    // for or changed.
    opts.env["VANTLE_AUTOCLIP_CS2_CFG_DIR"] = (root.path() / "cs2cfg").string();
    Daemon d(opts);
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();

    int id = 1;
    // Sends just the keys to change; the others keep their values, which is why the later calls
    // can pass a single one. A failed assertion leaves the lambda, not the test.
    auto save_settings = [&](Json s) {
        const Json r = d.request(id++, "save_settings", {{"settings", std::move(s)}}, 60s);
        ASSERT_EQ(r["ok"], true) << json::dump(r);
    };
    const std::uint16_t port = free_loopback_port();
    const std::string token = "0123456789abcdef0123";
    save_settings({{"auto_clips_enabled", true},
                   {"auto_clips_cs2", true},
                   {"auto_clips_gsi_port", port},
                   {"auto_clips_gsi_token", token},
                   {"custom_games", Json::array({Json{{"name", "Counter-Strike 2"}, {"executables", {"cs2"}}}})}});
    const fs::path cfg = root.path() / "cs2cfg" / "gamestate_integration_vantle.cfg";
    // Read without waiting, so the file must be complete by the time save_settings answers.
    const std::string cfg_text = read_file(cfg);
    EXPECT_NE(cfg_text.find("\"http://127.0.0.1:" + std::to_string(port) + "/\""), std::string::npos) << cfg_text;
    EXPECT_NE(cfg_text.find("\"token\"\t\"" + token + "\""), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
    // The file holds the token, so only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(d.wait_stderr("autoclip: on"));

    FakeGame game(root.path() / "games", "cs2");
    ASSERT_TRUE(d.wait_event("game-started", 60s)) << d.stderr_text();
    // Wait for the listener before posting, or the connection could be refused.
    ASSERT_TRUE(d.wait_stderr("autoclip: GSI listener on 127.0.0.1:" + std::to_string(port), 60s)) << d.stderr_text();
    EXPECT_EQ(d.stderr_text().find(token), std::string::npos);  // the token is never logged
    // The clip reaches back to before the kill, so the buffer needs some footage before the kills
    // are posted.
    wait_buffered(d, id, 10);

    // The ids under provider and player are the same, which marks the kills as the local player's
    // own. The game also sends the state of a player being watched, and there the two differ.
    Json payload = Json::parse(R"({"provider":{"appid":730,"steamid":"76561198000000001"},
        "map":{"mode":"competitive","phase":"live","round":2},"round":{"phase":"live"},
        "player":{"steamid":"76561198000000001","team":"T","state":{"health":100,"round_kills":0,"round_killhs":0}}})");
    // The same token as in the settings and the configuration file; it is how the listener knows
    // the game's posts.
    payload["auth"] = {{"token", token}};
    // The first post sets the starting point of no kills. The second raises the count to 2 in the
    // same round, and that rise is what becomes "2K".
    EXPECT_EQ(autoclip_post(port, payload.dump()), "HTTP/1.1 200 OK");
    payload["player"]["state"]["round_kills"] = 2;
    EXPECT_EQ(autoclip_post(port, payload.dump()), "HTTP/1.1 200 OK");

    ASSERT_TRUE(d.wait_event("clip-saving", 60s)) << d.stderr_text();
    const auto auto_saved = d.wait_event("auto-clip-saved", 120s);
    ASSERT_TRUE(auto_saved) << d.stderr_text();
    const Json p = (*auto_saved)["payload"];
    EXPECT_EQ(p["game"], "cs2");
    EXPECT_EQ(p["event"], "cs2_multikill");
    EXPECT_EQ(p["label"], "2K");
    EXPECT_EQ(p["labels"], Json::array({"2K"}));
    ASSERT_TRUE(d.wait_event("clip-saved", 60s));
    // The automatic clip is announced before the general event, so a reader of the output already
    // knows the clip's origin when clip-saved arrives.
    EXPECT_LT(autoclip_line_of(d, "auto-clip-saved"), autoclip_line_of(d, "clip-saved"));

    const fs::path clip = p["path"].get<std::string>();
    fs::path sidecar = clip;
    sidecar.replace_extension("auto.json");
    const std::string text = read_file(sidecar);
    // Compared as text and not as parsed JSON, because the order of the keys and the indent of two
    // spaces are part of the format. The file ends at the closing brace, without a line break.
    EXPECT_TRUE(text.starts_with("{\n  \"v\": 1,\n  \"game\": \"cs2\",\n  \"event\": \"cs2_multikill\",\n  \"label\": \"2K\",\n  \"labels\": ["))
        << text;
    EXPECT_TRUE(text.ends_with("}"));
    auto parsed = parse_auto_text(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    // Going from 0 to 2 kills in one post is one event, not two.
    ASSERT_EQ(parsed->events.size(), 1u);
    EXPECT_EQ(parsed->events[0].kind, "cs2_multikill");
    // 8 s of hold (a turn later: 9) and 10 s before the kill, capped at what the buffer
    // holds, which a busy machine fills slower than the clock runs.
    const std::string err = d.stderr_text();
    EXPECT_TRUE(err.find("autoclip: saving 2K (18 s)") != std::string::npos ||
                err.find("autoclip: saving 2K (19 s)") != std::string::npos)
        << err;
    auto probe = ffprobe(clip);
    ASSERT_TRUE(probe);
    const double secs = std::stod((*probe)["format"]["duration"].get<std::string>());
    // The lower bound is loose because a slow machine may have buffered little. The upper one is
    // 19 seconds of clip plus 1 for the keyframe, with half a second to spare.
    EXPECT_GT(secs, 5.0);
    // A clip starts at the keyframe at or before its start, up to a second earlier.
    EXPECT_LT(secs, 20.5);

    Json status = d.request(id++, "autoclip_status")["data"];
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["game"], "cs2");
    EXPECT_EQ(status["session"]["clips"], 1);
    EXPECT_EQ(status["last_clip"]["label"], "2K");
    const Json cs2 = status["games"]["cs2"];
    EXPECT_EQ(cs2["on"], true);
    EXPECT_EQ(cs2["listening"], true);
    EXPECT_EQ(cs2["port"], port);
    EXPECT_EQ(cs2["receiving"], true);
    EXPECT_EQ(cs2["local_seen"], true);
    EXPECT_EQ(cs2["setup"], "installed");
    EXPECT_EQ(cs2["dirs"], Json::array({(root.path() / "cs2cfg").string()}));
    EXPECT_EQ(cs2["needs_restart"], false);

    // With a session limit of one, the next qualifying batch is skipped once, told once.
    save_settings({{"auto_clips_session_limit", 1}});
    // The earlier clip counts towards the limit set afterwards, so the session is already full.
    // The label becomes "3K" although one kill is new, since it goes by the count for the round.
    payload["player"]["state"]["round_kills"] = 3;
    EXPECT_EQ(autoclip_post(port, payload.dump()), "HTTP/1.1 200 OK");
    const auto limit = d.wait_event("auto-clip-limit", 60s);
    ASSERT_TRUE(limit) << d.stderr_text();
    EXPECT_EQ((*limit)["payload"], Json::parse(R"({"limit":1})"));
    status = d.request(id++, "autoclip_status")["data"];
    EXPECT_EQ(status["last_skip"]["reason"], "session_limit");
    EXPECT_EQ(status["last_skip"]["labels"], Json::array({"3K"}));
    EXPECT_EQ(status["session"]["limit_reached"], true);

    // Counter-Strike 2 off: the listener stops and the file comes back out.
    save_settings({{"auto_clips_cs2", false}});
    // The game is still running at this point; the change of the setting alone stops the listener
    // and removes the file.
    EXPECT_TRUE(d.wait_stderr("autoclip: GSI listener stopped"));
    EXPECT_TRUE(d.wait_stderr("autoclip: took cs2's setup back out of " + (root.path() / "cs2cfg").string()));
    EXPECT_FALSE(fs::exists(cfg));
    // Turning off the one game and turning off the whole engine are separate steps, each with its
    // own line in the log. After this one the status no longer reports it as running.
    save_settings({{"auto_clips_enabled", false}});
    EXPECT_TRUE(d.wait_stderr("autoclip: off"));
    EXPECT_EQ(d.request(id++, "autoclip_status")["data"]["running"], false);
}

}  // namespace
}  // namespace vantle::testing
