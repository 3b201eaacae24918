// The screen-target listing of the running daemon over a simulated machine, and the
// machine's control socket.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "e2e/harness.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// A count of zero or less gives an empty string. The count is of copies, not bytes: 300 copies of
// the two-byte "ü" make 600 bytes but 300 characters, which is how the title cut below is shown to
// count characters.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Keeps the order of the reply, so a comparison with a list of titles checks the order of the
// windows as well as which ones are listed.
std::vector<std::string> titles(const Json& reply) {
    std::vector<std::string> out;
    for (const auto& w : reply["data"]["windows"]) out.push_back(w["title"].get<std::string>());
    return out;
}

TEST(CaptureScreenTargets, ListsDisplaysAndWindowsOfTheMachine) {
    TempDir root;
    // Started before the scenario is written. The scenario names this process as owner of the
    // "Fake Game" window and gives no pid, so the listing has to find the real one. The temporary
    // folder is declared first and therefore outlives the game and the daemon.
    FakeGame game(root.path() / "games", "fakegame");
    ASSERT_GT(game.pid, 0);
    // Fixed pids lie above the kernel's largest pid, so no real process owns them.
    const Json scenario{
        {"displays",
         Json::array({Json{{"id", 1}, {"bounds", {0, 0, 1512, 982}}, {"scale", 2}, {"main", true},
                           {"builtin", true}},
                      Json{{"id", 2}, {"bounds", {-1920, 0, 1920, 1080}}}})},
        {"windows",
         Json::array({
             Json{{"pid", 4194390}, {"owner_name", "Dock"}, {"title", "Dock"}, {"layer", 0}, {"bounds", {0, 900, 1512, 82}}},
             Json{{"owner", "fakegame"}, {"title", "Fake Game"}, {"bounds", {100, 100, 1280, 720}}},
             Json{{"pid", 4194391}, {"owner_name", "Tiny"}, {"title", "Tiny"}, {"bounds", {0, 0, 120, 90}}},
             Json{{"pid", 4194392}, {"owner_name", "Chat"}, {"title", "\u200BChat\u200D room\uFEFF"},
                  {"bounds", {0, 0, 400, 300}}},
             Json{{"pid", 4194393}, {"owner_name", "Notes"}, {"title", repeat("\u00FC", 300)}, {"bounds", {0, 0, 800, 600}}},
             Json{{"owner", "$parent"}, {"title", "Vantle"}, {"bounds", {0, 0, 1000, 700}}},
         })}};
    // The file must be complete before the daemon starts, because the daemon is pointed to it
    // through its environment.
    write_file(root.path() / "scenario.json", json::dump(scenario));

    Daemon::Options opts;
    opts.root = root.path();
    opts.env["VANTLE_SIM_WORLD"] = (root.path() / "scenario.json").string();
    Daemon d(opts);
    ASSERT_TRUE(d.wait_event("daemon-ready"));

    const Json reply = d.request(1, "screen_targets");
    ASSERT_EQ(reply["ok"], true) << json::dump(reply);
    const Json& data = reply["data"];
    EXPECT_EQ(data["portal"], false);
    EXPECT_EQ(data["regions"], true);
    ASSERT_EQ(data["monitors"].size(), 2u);
    // Width and height are the bounds as given, not multiplied by the scale: the display with
    // scale 2 is still 1512 × 982, not 3024 × 1964. The whole object is compared, so an extra or
    // missing key fails too.
    EXPECT_EQ(data["monitors"][0],
              (Json{{"id", "1"}, {"name", "Display 1"}, {"model", "Built-in display"}, {"width", 1512},
                    {"height", 982}, {"left", 0}, {"top", 0}, {"primary", true}, {"under_cursor", true}}));
    // A display left of the main one keeps its negative left edge. It is not built in, and the
    // reply then has no "model" key at all rather than an empty one.
    EXPECT_EQ(data["monitors"][1],
              (Json{{"id", "2"}, {"name", "Display 2"}, {"width", 1920}, {"height", 1080}, {"left", -1920},
                    {"top", 0}, {"primary", false}, {"under_cursor", false}}));
    // Dock, the tiny window and the window of the program that started the daemon are
    // left out; titles are cleaned and cut to 120 characters.
    EXPECT_EQ(titles(reply), (std::vector<std::string>{"Fake Game", "Chat room", repeat("\u00FC", 120)}));
    // The listing keeps the scenario's order, so after the Dock entry is dropped the game's window
    // comes first.
    const Json& fake = data["windows"][0];
    EXPECT_EQ(fake["exe"], "fakegame");
    EXPECT_EQ(fake["pid"], game.pid);
    EXPECT_EQ(fake["width"], 1280);
    EXPECT_EQ(fake["minimized"], false);

    // The machine's control socket: private, and it drives the same world.
    const fs::path sock = root.path() / "sim.sock";
    // lstat does not follow a symbolic link, so a link to a socket elsewhere would fail the
    // S_ISSOCK check.
    struct stat st {};
    ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The listing gives the window id as a string, while the control request takes a number, so
    // the digits are spliced in without quotes. Index 1 is "Chat room".
    const std::string chat = data["windows"][1]["id"].get<std::string>();
    EXPECT_EQ(control(sock, R"({"op":"window.close","number":)" + chat + "}"), R"({"ok":true})");
    EXPECT_EQ(control(sock, R"({"op":"display.remove","id":2})"), R"({"ok":true})");
    EXPECT_EQ(control(sock, R"({"op":"nope"})"), R"({"error":"unknown op `nope`","ok":false})");
    // A second request to the same daemon must show both changes, so the listing is read from the
    // live world and not kept from the first reply.
    const Json after = d.request(2, "screen_targets");
    EXPECT_EQ(titles(after), (std::vector<std::string>{"Fake Game", repeat("\u00FC", 120)}));
    EXPECT_EQ(after["data"]["monitors"].size(), 1u);

    // The game's window goes with its process.
    game.kill();
    // No control request closes this window. Ending the process that owns it is enough, and the
    // other windows stay.
    EXPECT_EQ(titles(d.request(3, "screen_targets")), (std::vector<std::string>{repeat("\u00FC", 120)}));

    d.send(std::string(R"({"id":9,"cmd":"quit"})"));
    EXPECT_EQ(d.wait_exit(), 0);
}

TEST(CaptureScreenTargets, DefaultMachineAndABadScenario) {
    TempDir root;
    // The bounds hold two numbers instead of four, so the file is valid JSON but not a valid
    // scenario.
    write_file(root.path() / "bad.json", R"({"windows": [{"bounds": [1, 2]}]})");
    Daemon::Options opts;
    opts.root = root.path();
    opts.env["VANTLE_SIM_WORLD"] = (root.path() / "bad.json").string();
    Daemon d(opts);
    // An unusable scenario does not stop the start: the daemon still becomes ready and answers
    // requests.
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    const Json reply = d.request(1, "screen_targets");
    ASSERT_EQ(reply["ok"], true);
    // The default machine: one 1920 × 1080 display and no windows.
    ASSERT_EQ(reply["data"]["monitors"].size(), 1u);
    EXPECT_EQ(reply["data"]["monitors"][0]["width"], 1920);
    EXPECT_TRUE(reply["data"]["windows"].empty());
    // The message gives the path of the bad value inside the file, here windows[0], so that a
    // mistake in a long scenario can be found.
    EXPECT_TRUE(d.wait_stderr("sim: the scenario " + (root.path() / "bad.json").string() +
                              " cannot be used (windows[0]: window.bounds: expected [x, y, width, height]); "
                              "using the default machine"));
}

}  // namespace
}  // namespace vantle::testing
