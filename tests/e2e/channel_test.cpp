// The daemon's command channel, end to end through the real binary.
#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace vantle::testing {
namespace {

// Compared as text, so the key order (alphabetical) and the compact spacing are part of what is
// checked.
const char* kReady =
    R"({"event":"daemon-ready","payload":{"buffer_seconds":60,"buffered_seconds":0,"game":null,"hotkey":"F8","status":"idle"}})";

// Only the lines after daemon-ready (start-up may emit other events first).
std::vector<std::string> after_ready(const std::vector<std::string>& lines) {
    // The ready line itself is kept as the first element, so an expected list starts with kReady
    // and a session with one reply has two lines.
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find("\"daemon-ready\"") != std::string::npos)
            return {lines.begin() + static_cast<long>(i), lines.end()};
    // Without a ready line the result is empty, which fails the callers' comparisons instead of
    // passing unnoticed.
    return {};
}

TEST(Channel, ScriptedSessionAnswersInOrderAndStopsAtQuit) {
    Daemon d;
    // Seven lines go out in one write. The blank one gets no reply, a numeric "cmd" counts as an
    // empty name, and a request without an id gets a reply without one. The status after quit must
    // stay unanswered even though it was already sent.
    d.send_raw(
        "{\"id\":7,\"cmd\":\"status\"}\n"
        "{\"cmd\":\"nope\"}\n"
        "not json\n"
        "\n"
        "{\"id\":\"a\",\"cmd\":42}\n"
        "{\"id\":1,\"cmd\":\"quit\"}\n"
        "{\"id\":2,\"cmd\":\"status\"}\n");
    ASSERT_EQ(d.wait_exit(), 0);
    const std::vector<std::string> want = {
        kReady,
        R"({"data":{"buffer_seconds":60,"buffered_seconds":0,"game":null,"hotkey":"F8","status":"idle"},"id":7,"ok":true})",
        R"({"error":"unknown command: nope","ok":false})",
        R"({"error":"not JSON","ok":false})",
        R"({"error":"unknown command: ","id":"a","ok":false})",
        R"({"data":{"bye":true},"id":1,"ok":true})",
    };
    // An exact comparison of the whole list checks the order of the replies and also that nothing
    // follows the reply to quit.
    EXPECT_EQ(after_ready(d.stdout_lines()), want);

    const std::string log = read_file(d.log_file());
    // find returns the first match, so position 13 places this message on the first line of the
    // log, behind a prefix of 13 characters before the closing bracket.
    EXPECT_EQ(log.find("] log: vantle 0.7.51 starting, "), 13u) << log;
    EXPECT_NE(log.find("vantled: reading commands"), std::string::npos);
    EXPECT_NE(log.find("daemon: request failed: unknown command: nope"), std::string::npos);
    EXPECT_NE(log.find("vantled: shutting down"), std::string::npos);
}

TEST(Channel, LineShapesAndIds) {
    Daemon d;
    // Blanks, CR-LF, a null id, an array, a capitalised name, trailing blank in name.
    d.send_raw("   \t  \r\n");
    d.send_raw("  {\"cmd\":\"status\",\"id\":7}  \r\n");
    auto r = d.wait_reply(7);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["ok"], true);
    EXPECT_EQ((*r)["data"]["status"], "idle");

    d.send(R"({"id":null,"cmd":"nothing"})");
    // A null id is sent back as null, whereas a request without an id gets no "id" key in its
    // reply.
    r = d.wait_reply(nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(json::dump(*r), R"({"error":"unknown command: nothing","id":null,"ok":false})");

    // Command names are matched exactly: neither the case nor a trailing blank is forgiven, and
    // the error repeats the name unchanged.
    d.send(R"({"id":3,"cmd":"Save"})");
    EXPECT_EQ((*d.wait_reply(3))["error"], "unknown command: Save");
    d.send(R"({"id":4,"cmd":"status "})");
    EXPECT_EQ((*d.wait_reply(4))["error"], "unknown command: status ");

    d.send("[1,2]");
    // The array carries no id to wait for. Replies come in the order of the requests, so once id 5
    // is answered the reply to the array must already be among the lines.
    d.send(R"({"id":5,"cmd":"status"})");
    ASSERT_TRUE(d.wait_reply(5));
    const auto lines = after_ready(d.stdout_lines());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        std::string(R"({"error":"unknown command: ","ok":false})")),
              lines.end());

    // Duplicate keys and over-deep nesting are not JSON requests.
    d.send(R"({"id":6,"cmd":"status","cmd":"status"})");
    // The nesting limit lies between these two lines: 129 levels are refused as not JSON, while
    // 128 are parsed and then fail for want of a command name.
    d.send(std::string(129, '[') + std::string(129, ']'));
    d.send(std::string(128, '[') + std::string(128, ']'));
    d.send(R"({"id":8,"cmd":"status"})");
    ASSERT_TRUE(d.wait_reply(8));
    const auto all = after_ready(d.stdout_lines());
    std::size_t not_json = 0, empty_name = 0;
    for (const auto& l : all) {
        // Each comparison adds 0 or 1, so both kinds of error are counted in one pass over the
        // session.
        not_json += l == R"({"error":"not JSON","ok":false})";
        empty_name += l == R"({"error":"unknown command: ","ok":false})";
    }
    EXPECT_EQ(not_json, 2u);    // the duplicate key and the 129 levels
    EXPECT_EQ(empty_name, 2u);  // [1,2] and the 128 levels
    d.close_stdin();
    EXPECT_EQ(d.wait_exit(), 0);
}

TEST(Channel, InvalidUtf8EndsTheLoopWithoutReply) {
    Daemon d;
    // The byte FF can never occur in UTF-8. The input stays open and a valid request follows, so
    // the exit below comes from the bad byte and not from the end of the input.
    d.send_raw("{\"id\":1,\"cmd\":\"st\xff\"}\n{\"id\":2,\"cmd\":\"status\"}\n");
    ASSERT_EQ(d.wait_exit(), 0);
    // Each reply has an "ok" key and the start-up events do not, so this shows that neither line
    // was answered, not even the valid second one.
    for (const auto& l : d.stdout_lines()) EXPECT_EQ(l.find("\"ok\""), std::string::npos) << l;
    EXPECT_NE(read_file(d.log_file()).find("vantled: shutting down"), std::string::npos);
}

TEST(Channel, ClosedStdinStillReportsReadyThenShutsDown) {
    Daemon::Options o;
    o.stdin_closed = true;
    Daemon d(o);
    ASSERT_EQ(d.wait_exit(), 0);
    // The list is compared whole: the ready event is sent even when there is no input to read, and
    // nothing comes after it.
    EXPECT_EQ(after_ready(d.stdout_lines()), std::vector<std::string>{kReady});
}

TEST(Channel, LastLineWithoutLineFeedIsAnswered) {
    Daemon d;
    d.send_raw("{\"id\":9,\"cmd\":\"status\"}");
    // The end of the input takes the place of the missing line feed, so the pending text is still
    // handled as a request before the daemon shuts down.
    d.close_stdin();
    ASSERT_EQ(d.wait_exit(), 0);
    const auto lines = after_ready(d.stdout_lines());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("\"id\":9"), std::string::npos);
}

TEST(Channel, LongErrorIsRepliedWholeAndLoggedCut) {
    Daemon d;
    // The name makes the error longer than the log's limit of 300 characters. "unknown command: "
    // takes 17 of them, so the log keeps 283 of the 500 letters while the reply keeps all.
    const std::string name(500, 'x');
    const Json r = d.request(1, name);
    EXPECT_EQ(r["error"], "unknown command: " + name);
    d.close_stdin();
    ASSERT_EQ(d.wait_exit(), 0);
    const std::string log = read_file(d.log_file());
    const std::string message = "unknown command: " + name;
    // The line feed right after the cut text proves that nothing of the message follows the 300
    // characters. The command name in front of "failed" is not cut.
    const std::string logged = "daemon: " + name + " failed: " + message.substr(0, 300) + "\n";
    EXPECT_NE(log.find(logged), std::string::npos);
}

TEST(Channel, RepeatedFailureIsLoggedOnce) {
    Daemon d;
    d.request(1, "nope");
    d.request(2, "nope");
    // A different failure must still be logged, so the daemon cannot simply stop logging after the
    // first one.
    d.request(3, "other");
    d.close_stdin();
    ASSERT_EQ(d.wait_exit(), 0);
    const std::string log = read_file(d.log_file());
    auto count = [&](const std::string& s) {
        std::size_t n = 0;
        // Restarts one character after each match, so overlapping matches would count too. The
        // loop ends when find reports npos.
        for (auto p = log.find(s); p != std::string::npos; p = log.find(s, p + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("daemon: nope failed: unknown command: nope"), 1u);
    EXPECT_EQ(count("daemon: other failed: unknown command: other"), 1u);
}

TEST(Channel, SecondRunKeepsThePreviousLog) {
    TempDir root;
    // Both runs share one root. The daemon lives inside the loop body, so the first process is
    // gone before the second one starts and takes over the log folder.
    for (int run = 0; run < 2; ++run) {
        Daemon::Options o;
        o.root = root.path();
        Daemon d(o);
        d.request(1, run == 0 ? "first_run_marker" : "second_run_marker");
        d.close_stdin();
        ASSERT_EQ(d.wait_exit(), 0);
    }
    const auto logs = root.path() / "config/vantle/logs/vantled";
    // At its start the second run sets the first run's log aside under this name and begins a
    // fresh one, so each marker must be found in its own file.
    EXPECT_NE(read_file(logs / "vantle.prev.log").find("first_run_marker"), std::string::npos);
    const std::string cur = read_file(logs / "vantle.log");
    EXPECT_NE(cur.find("second_run_marker"), std::string::npos);
    EXPECT_EQ(cur.find("first_run_marker"), std::string::npos);
}

TEST(Channel, DeepLinks) {
    Daemon d;
    struct Case {
        // A null here means that the request is sent without a "url" argument.
        Json url;
        std::string want;  // the reply's compact data or error
    };
    const std::vector<Case> cases = {
        {"vantle://oauth/callback?code=1&state=2", R"({"route":"oauth"})"},
        {nullptr, "malformed deep link"},
        {"https://oauth/callback", "not a vantle:// URL"},
        {"vantle://me@oauth/callback", "deep link carries userinfo or a port"},
        {"vantle://oauth:8080/callback", "deep link carries userinfo or a port"},
        {"vantle:oauth", "unknown deep-link host None"},
        {"vantle://other/x", "unknown deep-link host Some(\"other\")"},
        {"VANTLE://oauth/x", R"({"route":"oauth"})"},
        {"vantle://OAuth/x", "unknown deep-link host Some(\"OAuth\")"},
    };
    int id = 0;
    for (const auto& c : cases) {
        Json args = Json::object();
        if (!c.url.is_null()) args["url"] = c.url;
        const Json r = d.request(++id, "deep_link", args);
        // Folds success and failure into one string so that a single column of the table can hold
        // either outcome.
        const std::string got = r["ok"] == true ? json::dump(r["data"]) : r["error"].get<std::string>();
        EXPECT_EQ(got, c.want) << json::dump(c.url);
    }
}

TEST(Channel, WindowsOnlySwitches) {
    {
        Daemon::Options o;
        // With both switches given, the helper's message is the whole error output, so the
        // registration is not attempted as well.
        o.args = {"--register-hotkey-helper-task", "--hotkey-helper"};
        Daemon d(o);
        EXPECT_EQ(d.wait_exit(), 1);
        EXPECT_EQ(d.stderr_text(), "hotkey helper is Windows-only\n");
        // The refusal comes before the daemon announces itself: no ready event is printed.
        EXPECT_TRUE(d.stdout_lines().empty());
    }
    for (auto [flag, label, text] :
         {std::tuple{"--register-hotkey-helper-task", "register-helper-task",
                     "FAILED: helper task registration is Windows-only"},
          std::tuple{"--unregister-hotkey-helper-task", "unregister-helper-task",
                     "FAILED: helper task unregistration is Windows-only"}}) {
        Daemon::Options o;
        o.args = {flag};
        Daemon d(o);
        EXPECT_EQ(d.wait_exit(), 1);
        EXPECT_EQ(d.stderr_text(), std::string("[vantle/") + label + "] " + text + "\n");
        const std::string log = read_file(d.root() / "run" / "vantle-elevation.log");
        // The same text goes to a log file in the run folder, here tagged with the process id,
        // which must be that of the process just started.
        EXPECT_NE(log.find(std::string("] [") + label + "] [pid=" + std::to_string(d.pid()) +
                           "] " + text + "\n"),
                  std::string::npos)
            << log;
    }
}

}  // namespace
}  // namespace vantle::testing
