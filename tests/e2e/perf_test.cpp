// Performance instrumentation through the real binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "e2e/harness.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// Runs daemons with different values of the two performance variables and checks what they print
// to standard error. perf_env sets the variables before the start, and perf_lines picks the report
// lines out of the captured text, dropping other log output. The tests cover the exact report
// layout, the fallback interval and the values that leave reporting off.
std::vector<std::string> perf_lines(const std::string& err) {
    std::vector<std::string> out;
    std::stringstream ss(err);
    for (std::string line; std::getline(ss, line);)
        if (line.rfind("[vantle/perf]", 0) == 0) out.push_back(line);
    return out;
}

// An empty optional stands for a variable that is unset in the daemon, which is a different case
// from one set to some text.
Daemon::Options perf_env(std::optional<std::string> on, std::optional<std::string> interval) {
    Daemon::Options o;
    o.env["VANTLE_PERF"] = std::move(on);
    o.env["VANTLE_PERF_INTERVAL"] = std::move(interval);
    return o;
}

const char* kOnLine1 =
    "[vantle/perf] instrumentation ON, reporting every 1s (CPU figures are per wall-second; "
    "1000 ms/s == one full core)";

TEST(Perf, ReportsEverySecondInTheExactLayout) {
    Daemon d(perf_env("1", "1"));
    // The first line, then two whole reports (the second shows a full window).
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::vector<std::string> lines;
    while (std::chrono::steady_clock::now() < deadline) {
        lines = perf_lines(d.stderr_text());
        // A report is 13 lines, one window line plus the 12 in `rest`, so the opening line and two
        // reports make 27.
        if (lines.size() >= 1 + 2 * 13) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(lines.size(), 1u + 2 * 13) << d.stderr_text();
    EXPECT_EQ(lines[0], kOnLine1);
    // The line-drawing character takes several bytes in a narrow string, so it is grouped to make
    // {22} count characters and not just repeat the last byte.
    const std::regex window(
        "\\[vantle/perf\\] \u2500\u2500 [0-9]+\\.[0-9]s window (\u2500){22}");
    // The per-stage heading directly follows the per-thread one: an idle daemon is expected to
    // list no threads or stages and to show zero in the counters.
    const std::vector<std::string> rest = {
        "[vantle/perf] PROCESS CPU     0.0 ms/s  (0.0% of one core)",
        "[vantle/perf]   per-thread CPU:",
        "[vantle/perf]   per-stage WALL time (not CPU \u2014 see module docs):",
        "[vantle/perf]   frames:",
        "[vantle/perf]     delivered by WGC                  0  (  0.0/s)",
        "[vantle/perf]     dropped by fps gate               0  (  0.0/s)",
        "[vantle/perf]     submitted to encoder              0  (  0.0/s)",
        "[vantle/perf]     CFR duplicates                    0  (  0.0/s)",
        "[vantle/perf]     encoded frames out                0  (  0.0/s)",
        "[vantle/perf]     DROPPED: pool exhausted           0  (  0.0/s)",
        "[vantle/perf]     gpu handles received              0  (  0.0/s)",
        "[vantle/perf]     gpu handles recycled              0  (  0.0/s)",
    };
    for (std::size_t report = 0; report < 2; ++report) {
        // The reports start at index 1 and index 14, after the opening line at index 0.
        const std::size_t at = 1 + report * 13;
        EXPECT_TRUE(std::regex_match(lines[at], window)) << lines[at];
        for (std::size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(lines[at + 1 + i], rest[i]);
    }
    EXPECT_THAT(thread_names(d.pid()), ::testing::Contains("vantle-perf"));
}

TEST(Perf, UnusableIntervalsFallBackToFiveSeconds) {
    // Negative, zero, fractional and unset intervals all give 5 s. The switch is "yes" here, a
    // further value that turns reporting on.
    for (std::optional<std::string> interval :
         std::vector<std::optional<std::string>>{"-1", "0", "1.5", std::nullopt}) {
        Daemon d(perf_env("yes", interval));
        EXPECT_TRUE(d.wait_stderr("[vantle/perf] instrumentation ON, reporting every 5s (", 10s))
            << interval.value_or("(unset)") << "\n"
            << d.stderr_text();
    }
}

TEST(Perf, OnlyTheExactSwitchValuesTurnItOn) {
    // The daemons start together; by the time the switched-on one has reported, the others
    // would have written their first line long ago.
    Daemon on(perf_env("true", "1"));
    // "on" is not one of the accepted switch values, so this daemon must stay as silent as the one
    // without the variable.
    Daemon word(perf_env("on", "1"));
    Daemon unset(perf_env(std::nullopt, "1"));
    ASSERT_TRUE(word.wait_event("daemon-ready"));
    ASSERT_TRUE(unset.wait_event("daemon-ready"));
    ASSERT_TRUE(on.wait_stderr("[vantle/perf]   frames:", 30s)) << on.stderr_text();
    for (Daemon* d : {&word, &unset}) {
        EXPECT_THAT(perf_lines(d->stderr_text()), ::testing::IsEmpty());
        EXPECT_THAT(thread_names(d->pid()), ::testing::Not(::testing::Contains("vantle-perf")));
    }
}

}  // namespace
}  // namespace vantle::testing
