// Health reporting and updates through the real daemon: first steps and capture health
// in test-recorder mode; release health, the update check and the command rows in
// normal mode against the fake service; the hand-off to an update stager beside a copy
// of the program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "e2e/harness.h"
#include "json/writer.h"
#include "updates/minisign_fixture.h"
#include "updates/update_check.h"
#include "web/fake_service.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// Waits until `done` holds (polling), at most `timeout`.
template <class F>
bool eventually(F done, std::chrono::milliseconds timeout = 30s) {
    // The deadline is read only after a failed poll, and `done` is asked again after each 20 ms
    // sleep. So `done` runs at least once, even with a zero timeout, and a condition met during
    // the last sleep still counts.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The placeholder is not valid JSON, so parsing the text of an absent file gives a result that is
// not ok, and a text comparison shows plainly what was wrong.
std::string file_or_missing(const fs::path& p) { return fs::exists(p) ? read_file(p) : std::string("<missing>"); }

// One daemon serves the whole test and its files build up from request to request, so the expected
// lists and counts depend on the order of the steps.
TEST(HealthEndToEnd, TestRecorderKeepsFirstStepsAndCaptureHealthButNoReleaseHealth) {
    Daemon d;
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    const fs::path steps = d.config_dir() / "first-steps.json";
    // Read without polling: the file has to be on disk by the time `daemon-ready` is out. The
    // comparison is with the exact bytes, so key order and spacing are pinned too.
    EXPECT_EQ(read_file(steps), R"({"counted":true,"done":["first_start"],"waiting":["first_start"]})");

    // The "ready" toast acts as a game start: besides the overlay event it yields `game-started`
    // for "debug.exe", the key under which capture health is looked up further down.
    auto r = d.request(1, "debug_fire_toast", {{"kind", "ready"}, {"game", "Test"}});
    EXPECT_EQ(r["data"], (Json{{"fired", "ready"}}));
    ASSERT_TRUE(d.wait_event("overlay-show"));
    auto started = d.wait_event("game-started");
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)["payload"], (Json{{"executable", "debug.exe"}, {"name", "Test"}}));
    EXPECT_EQ(read_file(steps),
              R"({"counted":true,"done":["first_start","first_game"],"waiting":["first_start","first_game"]})");

    // The second start, two seconds on, ends the first session with its whole seconds.
    const auto first = std::chrono::steady_clock::now();
    // Used as a plain two-second pause: the condition is the elapsed time, far below the 30 s
    // default, so the result needs no check.
    eventually([&] { return std::chrono::steady_clock::now() - first >= 2s; });
    (void)d.request(2, "debug_fire_toast", {{"kind", "ready"}, {"game", "Test"}});
    // Taken after the reply and cut to whole seconds. The session began slightly before `first`,
    // hence the + 1 below: a start 0.2 s before `first` and an end 2.9 s after it make 3.1 s,
    // stored as 3, while `between` is 2.
    const auto between = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - first);
    auto rows = json::parse_json(file_or_missing(d.config_dir() / "capture-health.json"));
    ASSERT_TRUE(rows.ok());
    const Json& row = (*rows)["debug.exe"];
    EXPECT_EQ(row["name"], "Test");
    // A session counts as soon as it starts, so the second one is included here although only the
    // first has ended and given its seconds.
    EXPECT_EQ(row["sessions"], 2);
    EXPECT_GE(row["seconds"].get<int>(), 2);
    EXPECT_LE(row["seconds"].get<int>(), between.count() + 1);

    EXPECT_EQ(d.request(3, "debug_fire_toast", {{"kind", "saved"}})["data"], (Json{{"fired", "saved"}}));
    EXPECT_NE(read_file(steps).find(R"("done":["first_start","first_game","first_clip"])"), std::string::npos);
    // Toast kinds are matched by exact case: "saved" was accepted just above.
    EXPECT_EQ(error_of(d.request(4, "debug_fire_toast", {{"kind", "Saved"}})), "Unknown toast kind: Saved");

    EXPECT_EQ(error_of(d.request(5, "check_for_update", {{"manual", true}})),
              "A test recorder does not look for updates.");
    EXPECT_EQ(error_of(d.request(6, "install_update")), "A test recorder does not install updates.");
    // Unlike the two commands before it, this one succeeds in a test recorder and answers that
    // nothing is being applied.
    EXPECT_EQ(d.request(7, "apply_staged_update")["data"], (Json{{"applying", nullptr}}));
    d.close_stdin();
    // Closing standard input is what ends the daemon. A time-out gives nullopt, which differs from
    // 0 and fails here too. The file check comes after the exit, so a write made while shutting
    // down would also be noticed.
    ASSERT_EQ(d.wait_exit(), 0);
    EXPECT_FALSE(fs::exists(d.config_dir() / "release-health.json"));
}

TEST(HealthEndToEnd, AnInstallThatExistedBeforeIsNotCounted) {
    TempDir root;
    // Has to be written before the daemon starts, since its presence marks the install as an older
    // one. The start then leaves `done` empty instead of listing "first_start".
    write_file(root.path() / "config" / "vantle" / "hours.json", "{}");
    Daemon::Options o;
    o.root = root.path();
    Daemon d(o);
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    EXPECT_EQ(read_file(d.config_dir() / "first-steps.json"), R"({"counted":false,"done":[],"waiting":[]})");
}

TEST(HealthEndToEnd, NormalModeCountsReleaseHealthAndAnswersTheUpdateRows) {
    FakeService svc;
    // 0.7.52 is one step above the running 0.7.51, so the check reports an update. The manifest
    // has no `pub_date`, which is why the reply further down carries null for it.
    svc.reply("GET", "/downloads/latest.json",
              {200, json::dump(Json{{"version", "0.7.52"},
                                    {"notes", "n"},
                                    {"platforms",
                                     {{updates::kUpdatePlatformKey,
                                       {{"signature", "s"}, {"url", "https://vantle.test/v.zip"}}}}}})});
    TempDir root;
    // The desktop opener: a fake xdg-open first on PATH notes what it was given.
    const fs::path bin = root.path() / "bin";
    // `printf '%s'` adds no line feed, so the noted text can be compared directly with the
    // folder's path.
    write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + (root.path() / "opened").string() + "\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    Daemon::Options o;
    o.normal_mode = true;
    o.root = root.path();
    o.test_network = svc.write_hook_file(root.path());
    o.env["PATH"] = bin.string() + ":" + std::getenv("PATH");
    Daemon d(o);
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    const fs::path release = d.config_dir() / "release-health.json";
    // Reads the file afresh on every call, so each expectation sees the counts as they stand after
    // the request before it.
    auto counts = [&] { return json::parse_json(file_or_missing(release)); };
    const std::string text = file_or_missing(release);
    EXPECT_EQ(text.rfind(R"({"0.7.51":{"starts":1,"page_boots":0,"saves":0,)", 0), 0u) << text;
    ASSERT_TRUE(counts().ok());
    // Pins the number of fields in a version's row; adding or dropping a counter means changing
    // this number.
    EXPECT_EQ((*counts())["0.7.51"].size(), 14u);
    EXPECT_EQ((*counts())["0.7.51"]["encoders"], Json::object());

    EXPECT_EQ(d.request(1, "page_booted")["data"], nullptr);
    // A second `page_booted` in the same run is answered the same way but not counted:
    // `page_boots` stays at 1.
    EXPECT_EQ(d.request(2, "page_booted")["data"], nullptr);
    EXPECT_EQ((*counts())["0.7.51"]["page_boots"], 1);
    (void)d.request(3, "debug_fire_toast", {{"kind", "saved"}});
    EXPECT_EQ((*counts())["0.7.51"]["saves"], 1);

    // `url` is the download page, not the archive named in the manifest, in line with
    // `can_install` being false and with the refusal of `install_update` below.
    EXPECT_EQ(json::dump(d.request(4, "check_for_update")["data"]),
              R"({"available":true,"can_install":false,"current":"0.7.51","held_back":false,"latest":"0.7.52",)"
              R"("notes":"n","pub_date":null,"url":"https://vantle.test/download"})");
    // Requests are looked up by position: 0 is the check just made and 1 the one after the setting
    // is changed. Another check slipped in between would shift them.
    EXPECT_EQ(svc.requests_to("GET", "/downloads/latest.json").at(0).headers.count("x-vantle-channel"), 0u);
    EXPECT_EQ(error_of(d.request(5, "install_update")), "Download the new version from vantle.test/download.");
    // The beta channel's header goes out only with the setting on.
    EXPECT_EQ(d.request(51, "save_settings", {{"settings", {{"beta_channel", true}}}})["ok"], true);
    // `manual` is given as a string here and the request still succeeds. The ids 51 and 52 only
    // need to be unused, as replies are matched by id.
    EXPECT_EQ(d.request(52, "check_for_update", {{"manual", "true"}})["ok"], true);
    EXPECT_EQ(svc.requests_to("GET", "/downloads/latest.json").at(1).header("x-vantle-channel"), "beta");
    EXPECT_EQ(d.request(6, "apply_staged_update", {{"hidden", true}})["data"], (Json{{"applying", nullptr}}));
    // With no marker present the two take commands differ: the relaunch one answers false, the
    // failure one null.
    EXPECT_EQ(d.request(7, "take_update_relaunch")["data"], false);
    EXPECT_EQ(d.request(8, "take_update_failure")["data"], nullptr);

    EXPECT_EQ(d.request(9, "debug_open_config_dir")["data"], nullptr);
    // The shell creates the file before `printf` fills it, so its existence is not enough; the
    // second wait goes on until the whole path is there.
    ASSERT_TRUE(eventually([&] { return fs::exists(root.path() / "opened"); }));
    EXPECT_TRUE(eventually([&] { return read_file(root.path() / "opened") == d.config_dir().string(); }));

    // Sharing off: both health files go and nothing waits to be reported.
    EXPECT_EQ(d.request(10, "save_settings", {{"settings", {{"share_capture_health", false}}}})["ok"], true);
    EXPECT_FALSE(fs::exists(release));
    EXPECT_FALSE(fs::exists(d.config_dir() / "capture-health.json"));
    // Only the waiting list is emptied; the steps already done are kept. "first_game" is absent
    // because this test never fires a "ready" toast.
    EXPECT_EQ(read_file(d.config_dir() / "first-steps.json"),
              R"({"counted":true,"done":["first_start","first_clip"],"waiting":[]})");
    (void)d.request(11, "debug_fire_toast", {{"kind", "saved"}});
    EXPECT_FALSE(fs::exists(release));
}

// A copy of the program beside a stand-in update stager and the update key.
struct HandOffRig {
    TempDir root;
    fs::path app, cache, config, stager_out;
    HandOffRig() {
        app = root.path() / "app";
        fs::create_directories(app);
        fs::copy_file(vantled_binary(), app / "vantled");
        fs::permissions(app / "vantled", fs::perms::owner_all);
        make_minisign_key(root.path(), "update");
        fs::copy_file(root.path() / "update.pub", app / "vantle-update.pub");
        // The script fills a ".tmp" file and renames it to this path as its last step, so once the
        // path exists its content is complete.
        stager_out = root.path() / "stager.txt";
        // The stand-in tells what it was given and found, and writes to standard error.
        write_file(app / "uninstall.exe",
                   "#!/bin/sh\n"
                   "out=\"$STAGER_OUT\"\n"
                   "{ echo \"args: $*\"\n"
                   "  echo \"relaunch: $(cat \"$XDG_CONFIG_HOME/vantle/.update-relaunch\")\"\n"
                   "  test -f \"$XDG_CACHE_HOME/vantle/updates/attempt.json\" && echo attempt\n"
                   "} > \"$out.tmp\"\n"
                   "echo 'stager: installing' >&2\n"
                   "mv \"$out.tmp\" \"$out\"\n");
        fs::permissions(app / "uninstall.exe", fs::perms::owner_all);
        cache = root.path() / "home" / ".cache" / "vantle" / "updates";
        config = normal_mode_config_dir(root.path());
        // The version is carried by the file name alone; the content is arbitrary. The payload is
        // left unsigned so that each test decides on its signature.
        write_file(cache / "vantle-payload-0.8.0.zip", "payload");
    }
    std::unique_ptr<Daemon> start() {
        Daemon::Options o;
        o.normal_mode = true;
        o.root = root.path();
        o.binary = app / "vantled";
        o.env["STAGER_OUT"] = stager_out.string();
        auto d = std::make_unique<Daemon>(o);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns one.
        EXPECT_TRUE(d->wait_event("daemon-ready"));
        return d;
    }
};

TEST(UpdateHandOff, ASignedPayloadGoesToTheStagerWithItsMarkers) {
    HandOffRig rig;
    minisign_file(rig.root.path() / "update.sec", rig.cache / "vantle-payload-0.8.0.zip");
    // Declared after `rig`, so the daemon is destroyed before the temporary folder it runs from is
    // removed.
    auto d = rig.start();
    EXPECT_EQ(d->request(1, "apply_staged_update", {{"hidden", true}})["data"], (Json{{"applying", "0.8.0"}}));
    ASSERT_TRUE(eventually([&] { return fs::exists(rig.stager_out); }));
    // The last two lines show the order of the hand-off: the relaunch marker, holding "hidden"
    // from the request, and `attempt.json` were both on disk when the stager looked.
    EXPECT_EQ(read_file(rig.stager_out), "args: --update --payload " + (rig.cache / "vantle-payload-0.8.0.zip").string() +
                                             "\nrelaunch: hidden\nattempt\n");
    EXPECT_TRUE(eventually([&] {
        return file_or_missing(rig.config / "logs" / "update.log") == "stager: installing\n";
    }));
    const auto attempt = json::parse_json(read_file(rig.cache / "attempt.json"));
    ASSERT_TRUE(attempt.ok());
    EXPECT_EQ((*attempt)["version"], "0.8.0");

    // The payload is still in the cache, but the recorded attempt at 0.8.0 keeps it from being
    // handed over a second time.
    EXPECT_EQ(d->request(2, "apply_staged_update", {{"hidden", true}})["data"], (Json{{"applying", nullptr}}));
    // Taking the marker uses it up, so the same question gets false the next time.
    EXPECT_EQ(d->request(3, "take_update_relaunch")["data"], "hidden");
    EXPECT_EQ(d->request(4, "take_update_relaunch")["data"], false);
    write_file(rig.config / ".update-failed", R"({"message":"x"})");
    EXPECT_EQ(d->request(5, "take_update_failure")["data"], (Json{{"message", "x"}}));
    EXPECT_EQ(d->request(6, "take_update_failure")["data"], nullptr);
    // `late` sets a missed deadline apart from the plain null given to the second request.
    EXPECT_EQ(d->request(7, "apply_staged_update", {{"deadline_ms", 1}})["data"],
              (Json{{"applying", nullptr}, {"late", true}}));
    const auto counts = json::parse_json(read_file(rig.config / "release-health.json"));
    ASSERT_TRUE(counts.ok());
    // Each count is 1 although apply was requested three times and each take command twice: only a
    // real hand-off or a marker actually taken counts.
    EXPECT_EQ((*counts)["0.7.51"]["update_applied"], 1);
    EXPECT_EQ((*counts)["0.7.51"]["update_landed"], 1);
    EXPECT_EQ((*counts)["0.7.51"]["update_failed"], 1);
}

TEST(UpdateHandOff, APayloadWithoutAValidSignatureIsNotStarted) {
    HandOffRig rig;
    write_file(rig.cache / "vantle-payload-0.8.0.zip.sig", "untrusted comment: no\nRUQ=\n");
    auto d = rig.start();
    const std::string err = error_of(d->request(1, "apply_staged_update"));
    // Only the start of the message is compared, leaving the reason in brackets free to vary.
    EXPECT_EQ(err.rfind("The update's signature does not verify (", 0), 0u) << err;
    // The signature is checked before any marker is written, so a refused payload leaves no trace
    // that a later start could act on.
    EXPECT_FALSE(fs::exists(rig.config / ".update-relaunch"));
    EXPECT_FALSE(fs::exists(rig.stager_out));
    // Nothing was handed over, so nothing holds the next try back: once the payload is
    // signed, it goes at once.
    EXPECT_FALSE(fs::exists(rig.cache / "attempt.json"));
    // The same daemon keeps running, so the second request succeeds only if the signature is read
    // again on each try.
    minisign_file(rig.root.path() / "update.sec", rig.cache / "vantle-payload-0.8.0.zip");
    EXPECT_EQ(d->request(2, "apply_staged_update")["data"], (Json{{"applying", "0.8.0"}})) << d->stderr_text();
    ASSERT_TRUE(eventually([&] { return fs::exists(rig.stager_out); }));
    EXPECT_TRUE(fs::exists(rig.cache / "attempt.json"));
}

TEST(UpdateHandOff, AStagerThatCannotStartLeavesNoRelaunchMarker) {
    HandOffRig rig;
    minisign_file(rig.root.path() / "update.sec", rig.cache / "vantle-payload-0.8.0.zip");
    // Not executable: found beside the program, but it cannot be started (even as root).
    fs::permissions(rig.app / "uninstall.exe", fs::perms::owner_read | fs::perms::owner_write);
    auto d = rig.start();
    const std::string err = error_of(d->request(1, "apply_staged_update"));
    EXPECT_EQ(err.rfind("starting " + (rig.app / "uninstall.exe").string() + ": ", 0), 0u) << err;
    // The markers are on disk before a stager runs, so a failed start has to leave neither behind:
    // the first would announce a relaunch that never came, the second would block the next try.
    EXPECT_FALSE(fs::exists(rig.config / ".update-relaunch"));
    EXPECT_FALSE(fs::exists(rig.cache / "attempt.json"));
    EXPECT_EQ(d->request(2, "take_update_relaunch")["data"], false);
}

}  // namespace
}  // namespace vantle::testing
