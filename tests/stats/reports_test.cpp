// Feedback and bug reports: the request, the anonymiser, the screenshot checks, the
// feedback body and the pieces of the diagnostics.
#include "stats/reports.h"

#include <gtest/gtest.h>

#include "core/state.h"
#include "e2e/harness.h"
#include "stats/diagnostics.h"
#include "util/text.h"

namespace vantle::stats {
namespace {

using json::Json;

// Reports are built in stages, and the tests take them one at a time: JSON becomes a request, its
// note and screenshots are checked into a body, and logs, machine facts and daemon state become
// the diagnostics. Personal paths are replaced on the way, by the known home and login names in
// one routine and by the shape of the path in another. Size limits apply to notes, screenshots,
// log tails and whole texts, some refusing the input and others cutting it. The screenshots are
// fillers that merely open with the three bytes of a JPEG, so the helper needs a size of at least
// three.
std::string jpeg_base64(std::size_t bytes) {
    std::string raw(bytes, 'x');
    raw[0] = '\xFF';
    raw[1] = '\xD8';
    raw[2] = '\xFF';
    return text::base64_encode(raw);
}

TEST(ReportRequestKeys, KindsAndScreenshots) {
    // The number in the screenshot list is dropped and the text beside it kept, so one bad entry
    // does not spoil the request.
    auto r = read_report_request(*json::parse_json(R"({"kind":"Feedback","userNote":"x","screenshots":[1,"a"]})"));
    EXPECT_FALSE(r.kind);  // a bug report: the kind is exact
    EXPECT_EQ(r.screenshots, (std::vector<std::string>{"a"}));
    // An absent error message reads as empty text, while an absent note stays without a value, as
    // checked below.
    EXPECT_EQ(r.error_message, "");
    r = read_report_request(*json::parse_json(R"({"kind":"idea","errorMessage":5})"));
    EXPECT_EQ(r.kind, "idea");
    EXPECT_FALSE(r.user_note);
}

TEST(AnonymiseHomePaths, HomeAndLoginNamesGo) {
    HomeNames n;
    // The trailing slash is ignored in matching: "/home/ann" at the end of a line is replaced as
    // well.
    n.home = "/home/ann/";
    n.user = "ann";
    n.user_profile = "C:\\Users\\bob";
    n.user_name = "bob";
    // A home match has to end at a path boundary, which spares "/home/anna", but it may begin
    // inside a longer path, as under "/mnt". The Windows profile matches with either slash. Where
    // the home itself does not match, a login name after "Users" is still replaced, and there the
    // case of "Users" counts.
    const std::pair<const char*, const char*> cases[] = {
        {"open /home/ann/clips/x.mp4", "open [user-home]/clips/x.mp4"},
        {"at /home/ann", "at [user-home]"},
        {"at /home/anna/x", "at /home/anna/x"},
        {"mounted /mnt/home/ann/x", "mounted /mnt[user-home]/x"},
        {"at /Users/ann/Library/x", "at /Users/[user]/Library/x"},
        {"at /users/ann/x", "at /users/ann/x"},
        {"C:\\Users\\bob\\x and C:/Users/bob/x", "[user-home]\\x and [user-home]/x"},
        {"D:\\Users\\bob\\y", "D:\\Users\\[user]\\y"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(anonymise_home_paths(in, n), out) << in;
    HomeNames root_home;
    // A home of "/" is left out of the matching, otherwise the start of any absolute path would be
    // replaced.
    root_home.home = "/";
    EXPECT_EQ(anonymise_home_paths("/etc/x", root_home), "/etc/x");
}

TEST(AttachScreenshots, TheChecksInOrder) {
    const std::string ok = jpeg_base64(100);
    const std::string png = text::base64_encode("\x89PNG\r\n\x1a\nxxxx");
    struct Case {
        const char* what;
        std::vector<std::string> shots;
        const char* error;  // none: accepted
    };
    // The limit is 1.5 MiB of image: 1,572,864 bytes make exactly 2,097,152 base64 characters. The
    // long text of "A" decodes to zero bytes and is no JPEG, yet it is reported as too large, so
    // size is judged before content. Two correct opening bytes are not enough, as the third is
    // checked too.
    const Case cases[] = {
        {"none", {}, nullptr},
        {"three", {ok, ok, ok}, nullptr},
        {"four", {ok, ok, ok, ok}, "A report can carry 3 screenshots."},
        {"png", {png}, "A screenshot could not be read."},
        {"not base64", {"***"}, "A screenshot could not be read."},
        {"two bytes", {text::base64_encode("\xFF\xD8")}, "A screenshot could not be read."},
        {"1.5 MiB", {jpeg_base64(1'572'864)}, nullptr},
        {"a byte more", {jpeg_base64(1'572'865)}, "A screenshot is too large to send."},
        {"a long text", {std::string(2'097'160, 'A')}, "A screenshot is too large to send."},
    };
    for (const auto& c : cases) {
        // A fresh body per case keeps the screenshots of one case from showing up in the next.
        Json body = Json::object();
        auto r = attach_screenshots(body, c.shots);
        if (c.error) {
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_EQ(r.error(), c.error) << c.what;
        } else {
            ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
            // With no screenshots the member is left out altogether, not written as an empty list.
            EXPECT_EQ(body.contains("screenshots"), !c.shots.empty()) << c.what;
        }
    }
}

TEST(FeedbackBody, TheNoteIsCheckedAndTrimmed) {
    ReportRequest r;
    r.kind = "feedback";
    EXPECT_EQ(feedback_body(r).error(), "Write something first.");
    // U+3000 is a wide space outside ASCII; trimming removes it too, which leaves an empty note.
    r.user_note = " \u3000 ";
    EXPECT_EQ(feedback_body(r).error(), "Write something first.");
    std::string note;
    // The limit counts characters, not bytes: these 4000 bytes pass as 2000 characters, and one
    // more letter fails.
    for (int i = 0; i < 2000; ++i) note += "\u00e9";  // two bytes each
    r.user_note = note;
    EXPECT_TRUE(feedback_body(r).ok());
    r.user_note = note + "e";
    EXPECT_EQ(feedback_body(r).error(), "Your message is too long (max 2000 characters).");

    r.kind = "idea";
    r.user_note = " hi ";
    // Unlike the note, an overlong error message is not refused but cut to 200.
    r.error_message = std::string(500, 'e');
    auto body = feedback_body(r);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ((*body)["user_note"], "hi");
    EXPECT_EQ((*body)["kind"], "idea");
    EXPECT_EQ((*body)["error_message"], std::string(200, 'e'));
    EXPECT_EQ((*body)["os"], "Linux");
    EXPECT_FALSE(body->contains("screenshots"));
}

TEST(DiagnosticsText, CapScrubFitAndSections) {
    const std::string big(70'000, 'a');
    // The marker comes on top of the 65,536 bytes, so a capped text is slightly longer than the
    // cap.
    EXPECT_EQ(cap_report_text(big), std::string(65'536, 'a') + "\n[truncated by client]");
    // A three-byte character across byte 65,536 is cut before it.
    const std::string across = std::string(65'535, 'a') + "\u20ac" + "tail";
    EXPECT_EQ(cap_report_text(across), std::string(65'535, 'a') + "\n[truncated by client]");
    EXPECT_EQ(cap_report_text("short"), "short");

    // A drive path is replaced whole up to the next blank, while the Unix forms lose just the
    // name. "/home" has to start a path, so "foo/home/bob" stays, and its case counts, whereas the
    // backslash form of "USERS" matches in capitals. A blank leaves no name to replace, and a
    // quote ends one.
    const std::pair<const char*, const char*> scrubs[] = {
        {"open C:\\Games\\x y", "open <path> y"},
        {"/Users/bob/Movies", "/Users/<user>/Movies"},
        {"\\USERS\\bob\\x", "\\USERS\\<user>\\x"},
        {"/home/bob/x", "/home/<user>/x"},
        {"/run/media/bob/d", "/run/media/<user>/d"},
        {"foo/home/bob", "foo/home/bob"},
        {"/Home/bob", "/Home/bob"},
        {"/Users/ x", "/Users/ x"},
        {"'/home/bob' \"/media/x\"", "'/home/<user>' \"/media/<user>\""},
    };
    for (const auto& [in, out] : scrubs) EXPECT_EQ(scrub_log_paths(in), out) << in;

    std::string lines;
    for (int i = 0; i < 300; ++i) lines += "l" + std::to_string(i) + "\n";
    // The byte limit is far away here, so the line limit decides: the last 200 of 300 lines
    // remain, and the final newline goes.
    const std::string fitted = fit_log_tail(lines, 100'000);
    EXPECT_TRUE(fitted.starts_with("l100\n")) << fitted.substr(0, 10);
    EXPECT_TRUE(fitted.ends_with("\nl299"));
    // A line costs its length plus one for the newline: "defgh" needs 6, so a limit of 5 leaves
    // nothing rather than part of a line.
    EXPECT_EQ(fit_log_tail("abc\ndefgh", 5), "");
    EXPECT_EQ(fit_log_tail("abc\ndefgh", 6), "defgh");
    EXPECT_EQ(log_section("shell.log", " \n"), "--- shell.log (last 0 lines) ---\n(not available)");

    // Once one log has text, both sections appear, and the empty one says it is not available.
    EXPECT_EQ(stack_trace_text(std::string("E"), std::nullopt, "a\nb"),
              "E\n\n--- shell.log (last 0 lines) ---\n(not available)\n\n--- vantle.log (last 2 lines) ---\na\nb");
    // With both logs blank the sections are dropped and the error stands alone; with no error
    // either, the result below has no value at all.
    EXPECT_EQ(stack_trace_text(std::string("E"), std::string(" "), ""), "E");
    EXPECT_EQ(stack_trace_text(std::nullopt, std::nullopt, ""), std::nullopt);
    EXPECT_EQ(stack_trace_text(std::nullopt, std::string("s /home/bob/x"), ""),
              "--- shell.log (last 1 lines) ---\ns /home/<user>/x\n\n--- vantle.log (last 0 lines) ---\n(not available)");
}

TEST(DiagnosticsLogs, BreadcrumbsFromBothLogsOrTheRing) {
    testing::TempDir dir;
    const auto prev = dir.path() / "vantle.prev.log", cur = dir.path() / "vantle.log";
    std::string p, c;
    for (int i = 0; i < 300; ++i) p += "prev " + std::to_string(i) + "\n";
    for (int i = 0; i < 500; ++i) c += "cur " + std::to_string(i) + " /home/ann/x\n";
    testing::write_file(prev, p);
    testing::write_file(cur, c);
    HomeNames names;
    names.home = "/home/ann";
    LogSources logs{cur, prev, {"ring line"}};
    // The oldest 102 of 602 lines go: the first marker and "prev 100" to "prev 200". That puts
    // "prev 201" first and the session marker at index 99.
    auto lines = breadcrumb_lines(logs, names);
    // 200 previous lines, two markers and 400 current ones: the last 500 are kept.
    ASSERT_EQ(lines.size(), 500u);
    EXPECT_EQ(lines[0], "prev 201");
    EXPECT_EQ(lines[98], "prev 299");
    EXPECT_EQ(lines[99], "--- this session ---");
    EXPECT_EQ(lines[100], "cur 100 [user-home]/x");
    EXPECT_EQ(lines.back(), "cur 499 [user-home]/x");
    // The tail reader returns the raw text, home path included; the names are replaced later, in
    // `breadcrumb_lines`.
    auto tail = read_file_tail_lines(cur, 3, 1'000);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->back(), "cur 499 /home/ann/x");
    EXPECT_EQ(tail->size(), 3u);

    // Carriage returns are stripped, and a last line without a newline still counts.
    testing::write_file(prev, "p1\r\np2\n");
    testing::write_file(cur, "c1\nc2");
    EXPECT_EQ(breadcrumb_lines(logs, names),
              (std::vector<std::string>{"--- previous session ---", "p1", "p2", "--- this session ---", "c1", "c2"}));

    LogSources unreadable{dir.path() / "none.log", dir.path() / "none.prev.log", {"ring line"}};
    EXPECT_EQ(breadcrumb_lines(unreadable, names), (std::vector<std::string>{"ring line"}));
    // The ring stands in for the breadcrumbs only; the log tail stays empty when its file cannot
    // be read.
    EXPECT_EQ(daemon_log_tail(unreadable), "");
    LogSources no_files{std::nullopt, std::nullopt, {"only the ring"}};
    EXPECT_EQ(breadcrumb_lines(no_files, names), (std::vector<std::string>{"only the ring"}));

}

// Fixed facts make the device JSON the same on whatever machine runs the test.
class FixedSystem final : public platform::SystemInfo {
public:
    std::uint32_t self_pid() const override { return 1; }
    std::uint32_t parent_pid() const override { return 1; }
    std::optional<unsigned> available_processors() const override { return 4; }
    platform::MachineFacts machine_facts() const override {
        platform::MachineFacts f;
        f.os_name = "Linux";
        f.kernel_release = "6.1.0-test";
        f.arch = "x86_64";
        f.os_version = "12";
        f.cpu_brand = "  Test CPU  ";
        // This differs from the 4 available processors above; the CPU text is built from this
        // count and says 8 cores.
        f.cpu_count = 8;
        f.ram_total_bytes = 16ull << 30;
        // The 5 extra bytes vanish in the division to whole MiB: 3072, rounded down.
        f.ram_available_bytes = (3ull << 30) + 5;
        f.executable = "/usr/bin/vantled";
        return f;
    }
};

TEST(DiagnosticsDevice, TheMachineAsItsSystemTellsIt) {
    platform::Platform p;
    p.system = std::make_shared<FixedSystem>();
    const Json d = device_json(p);
    EXPECT_EQ(d["cpu"], "Test CPU (8 cores)");
    EXPECT_EQ(d["arch"], "x86_64");
    EXPECT_EQ(d["platform"], "linux");
    EXPECT_EQ(d["gpus"], Json::array());
    EXPECT_EQ(d["ram_total_mb"], 16384);
    EXPECT_EQ(d["ram_available_mb"], 3072);
    // The `macos` object is filled on Linux as well, with the kernel release as its build and the
    // distribution version as its version.
    const Json& m = d["macos"];
    EXPECT_EQ(m["build"], "6.1.0-test");
    EXPECT_EQ(m["version"], "12");
    EXPECT_EQ(m["chip"], "Test CPU");
    EXPECT_EQ(m["model"], nullptr);
    EXPECT_EQ(m["in_applications"], false);
    EXPECT_EQ(m["permissions"]["screen_recording"], "not allowed");  // no display server
    EXPECT_EQ(m["permissions"]["camera"], "allowed");
}

TEST(DiagnosticsApp, TheStateAndTheSettingsSummary) {
    DaemonState st(settings_default());
    // The summary turns this monitor name into a plain true under `overlay_monitor_pinned`.
    st.settings.overlay_monitor = std::string("DP-1");
    st.game = DetectedGame{"Fake Game", "fakegame", std::nullopt, 42};
    st.encoder_name = "libx264";
    platform::Platform machine;
    machine.capture_backend = "x11";
    machine.audio_backend = "pulseaudio";
    const Json a = app_json(st, machine);
    EXPECT_EQ(a["capture_backend"], "x11");
    EXPECT_EQ(a["audio_backend"], "pulseaudio");
    // The comparison covers the whole object, so the game's empty third field must not appear as a
    // member.
    EXPECT_EQ(a["active_game"], (Json{{"executable", "fakegame"}, {"name", "Fake Game"}, {"pid", 42}}));
    EXPECT_EQ(a["audio_split"], nullptr);
    EXPECT_EQ(a["capture_status"], "idle");
    EXPECT_EQ(a["selected_encoder"], "libx264");
    EXPECT_EQ(a["package"], nullptr);
    const std::string sha = a["git_sha"];
    EXPECT_EQ(sha.size(), 12u);
    // The count is exact: a setting added to or taken from the summary has to be matched here.
    EXPECT_EQ(a["settings"].size(), 19u);
    EXPECT_EQ(a["settings"]["overlay_monitor_pinned"], true);
    EXPECT_EQ(a["settings"]["quality"], "medium");
    // Only the start is compared; it holds the program's version, so this text has to move with
    // it.
    EXPECT_TRUE(std::string(a["user_agent"]).starts_with("Vantle/0.7.51 (linux; "));
}

}  // namespace
}  // namespace vantle::stats
