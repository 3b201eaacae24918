// Compatibility wrappers in process: the sidecar, the payload search, eligibility and
// status, install with its backups and rollback, uninstall with its cleanup, the list
// and the dismissals, and the offer made when a game starts.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "games/games_fixture.h"
#include "games/wrapper_files.h"
#include "games/wrapper_install.h"
#include "games/wrapper_status.h"
#include "games/wrapper_uninstall.h"
#include "util/sha256.h"

namespace vantle::games {
namespace {

namespace fs = std::filesystem;
using testing::log_lines_holding;
using testing::read_file;
using testing::write_file;

// The bundle holds short texts in place of real libraries, which is enough because installing
// copies and hashes the bytes without loading them. The game folder starts empty, and each test
// adds the files its case needs.
class Wrappers : public testing::GamesRoot {
protected:
    void SetUp() override {
        // The base class must run first, since it points the config folder at this test's root.
        GamesRoot::SetUp();
        bundle = root.path() / "app";
        write_file(bundle / "binaries/dxvk/d3d9.dll", "dxvk d3d9 payload");
        write_file(bundle / "binaries/dxvk/d3d8.dll", "dxvk d3d8 payload");
        // The blank and the newline are there to be trimmed: the record must say "2.5.1". The
        // empty version.txt below must turn into "unknown".
        write_file(bundle / "binaries/dxvk/version.txt", " 2.5.1\n");
        write_file(bundle / "binaries/cnc-ddraw/ddraw.dll", "cnc ddraw payload");
        write_file(bundle / "binaries/cnc-ddraw/version.txt", "");
        game = root.path() / "games" / "G";
        fs::create_directories(game);
    }
    Status install(const std::string& exe, const fs::path& dir = {}) {
        const fs::path d = dir.empty() ? game : dir;
        return handle_wrapper_install_at_path(bundle, *state, sink, exe, d.string(), "Game");
    }
    Sidecar sidecar() {
        // Reads the record in `game`, so it does not serve for an install made into another
        // folder. An unreadable one fails the test without stopping it.
        auto s = read_wrapper_sidecar(game);
        EXPECT_TRUE(s.has_value());
        return s.value_or(Sidecar{});
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(game)) out.push_back(e.path().filename().string());
        // A directory is listed in no fixed order, so the names are sorted before they are
        // compared.
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path bundle, game;
};

TEST(WrapperFiles, OverrideTextAndSidecarReading) {
    EXPECT_EQ(kGodotOverrideCfg.size(), 437u);
    EXPECT_TRUE(kGodotOverrideCfg.ends_with("[display]\n\nwindow/size/mode=3\n"));

    // For a text that must not read, `files` and `dxvk_version` are left empty and are not looked
    // at.
    struct Case {
        std::string text;
        bool reads;
        std::vector<InstalledFile> files;
        std::string dxvk_version;
    };
    const std::string head = R"("version":2,"vantle_version":"0.7.51","installed_at":"2026-01-01T00:00:00+00:00")";
    // A record without a file list falls back to d3d9.dll for dxvk and to no files for cnc-ddraw.
    // A missing installed_at, text after the object or a byte that is not UTF-8 makes the record
    // unreadable, while an unknown key is ignored. The list form carries the same fields by
    // position.
    const std::vector<Case> cases = {
        {"{" + head + R"(,"wrapper":"dxvk","backed_up_original":true})", true, {{"d3d9.dll", true, std::nullopt}},
         "unknown"},
        {"{" + head + R"(,"wrapper":"cnc-ddraw","backed_up_original":true})", true, {}, "unknown"},
        {R"({"version":2,"wrapper":"dxvk","vantle_version":"x"})", false, {}, ""},
        {"{" + head + R"(,"wrapper":"dxvk","dxvk_version":"2.5","installed_files":[{"filename":"a.dll","backed_up":false,"hash_sha256":"AB"}],"extra":1})",
         true, {{"a.dll", false, "AB"}}, "2.5"},
        {R"([2,"cnc-ddraw","1.0","0.7.51","t",false,[{"filename":"ddraw.dll","backed_up":true}]])", true,
         {{"ddraw.dll", true, std::nullopt}}, "1.0"},
        {"{" + head + R"(,"wrapper":"dxvk"} x)", false, {}, ""},
        {"{" + head + ",\"wrapper\":\"\xff\"}", false, {}, ""},
    };
    for (const auto& c : cases) {
        const auto s = parse_wrapper_sidecar(c.text);
        ASSERT_EQ(s.has_value(), c.reads) << c.text;
        if (!s) continue;
        EXPECT_EQ(sidecar_installed_files(*s), c.files) << c.text;
        EXPECT_EQ(s->dxvk_version, c.dxvk_version) << c.text;
    }
}

TEST_F(Wrappers, BundleFolderAndPayloadSearch) {
    // The search climbs from the program through c, b and a until it meets a folder with
    // `binaries` in it.
    write_file(bundle / "a/b/c/vantled", "");
    EXPECT_EQ(find_wrapper_bundle_dir_from(bundle / "a/b/c/vantled").value_or(""), bundle);
    // A plain file of that name does not count, so the search from here finds nothing.
    write_file(root.path() / "lone/binaries", "a file, not a folder");
    auto none = find_wrapper_bundle_dir_from(root.path() / "lone/vantled");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "could not find the bundled wrapper files");

    auto missing = resolve_wrapper_payload(root.path() / "lone", "binaries/dxvk/d3d9.dll");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(),
              "Compatibility file not bundled with this install (looked for binaries/dxvk/d3d9.dll). Reinstall Vantle "
              "or contact support.");
    // A test recorder run from a checkout also looks under the working folder.
    write_file(root.path() / "native/binaries/dxvk/d3d9.dll", "dev");
    // The working folder belongs to the whole process, so it is saved here and put back at the end
    // for the tests that follow.
    const fs::path cwd = fs::current_path();
    fs::current_path(root.path());
    // "lone" has no payload, so the copy under native/ in the working folder is the one found.
    EXPECT_EQ(resolve_wrapper_payload(root.path() / "lone", "binaries/dxvk/d3d9.dll").value_or(""),
              root.path() / "native/binaries/dxvk/d3d9.dll");
    // Outside test-recorder mode the working folder is never a source of libraries.
    ::unsetenv("VANTLE_SANDBOX");
    // The mode is remembered, so it has to be reset after the variable is gone. The same call as
    // above then fails, though the file is still there.
    config_dir_testing::reset_for_tests();
    EXPECT_FALSE(resolve_wrapper_payload(root.path() / "lone", "binaries/dxvk/d3d9.dll").ok());
    fs::current_path(cwd);
}

TEST_F(Wrappers, CatalogAndStatus) {
    // The lookup ignores letter case but wants the full file name: "cnc3" without .exe finds
    // nothing.
    const auto cnc = catalog_lookup("CNC3.EXE");
    ASSERT_TRUE(cnc);
    EXPECT_EQ(cnc->kind, WrapperKind::Dxvk9);
    EXPECT_EQ(catalog_lookup("Neon Striker.exe")->kind, WrapperKind::GodotOverrideCfg);
    EXPECT_FALSE(catalog_lookup("cnc3"));

    // The JSON fields hold either a string or null, so one table covers games with and without an
    // entry.
    struct Case {
        std::string exe;
        json::Json eligibility, kind, hint;
        bool bundle, modded;
    };
    // An unsupported or blocked game has no wrapper kind but keeps its launch flag hint. For a
    // game outside the catalog these fields are null and not missing.
    const std::vector<Case> cases = {
        {"CNC3.EXE", "safe", "dxvk", "-win -fullscreen -xres 1920 -yres 1080", true, false},
        {"quake4.exe", "unsupported", nullptr, "+set r_fullscreen 0", true, false},
        {"csgo.exe", "anti-cheat-blocked", nullptr, "-windowed -noborder", true, false},
        {"oblivion.exe", "safe", "dxvk", nullptr, true, true},
        {"generals.exe", "safe", "dxvk", "-win -xres 1920 -yres 1080", true, false},
        {"unknown.exe", nullptr, nullptr, nullptr, true, false},
    };
    for (const auto& c : cases) {
        const json::Json j = wrapper_status_json(compute_wrapper_status(bundle, c.exe, game.string(), {"oblivion.exe"}));
        // The page gets the same 13 keys in each case, also for an unknown game.
        EXPECT_EQ(j.size(), 13u);
        EXPECT_EQ(j["eligibility"], c.eligibility) << c.exe;
        EXPECT_EQ(j["wrapper_kind"], c.kind) << c.exe;
        EXPECT_EQ(j["launch_flag_hint"], c.hint) << c.exe;
        EXPECT_EQ(j["wrapper_bundle_available"], c.bundle) << c.exe;
        EXPECT_EQ(j["commonly_modded"], c.modded) << c.exe;
        // oblivion.exe is the one name passed in the dismissed list.
        EXPECT_EQ(j["dismissed"], c.exe == "oblivion.exe") << c.exe;
        EXPECT_EQ(j["game_dir"], game.string());
        EXPECT_EQ(j["vulkan_available"], false);
        EXPECT_EQ(j["requires_admin"], false);
    }
    EXPECT_EQ(names(), std::vector<std::string>{}) << "no probe file is left behind";

    // No d3d8 payload: the Dxvk8 kind cannot be offered.
    fs::remove(bundle / "binaries/dxvk/d3d8.dll");
    EXPECT_FALSE(compute_wrapper_status(bundle, "generals.exe", std::nullopt, {}).wrapper_bundle_available);
    // Without a folder nothing about the folder is known.
    const auto bare = compute_wrapper_status(bundle, "cnc3.exe", std::nullopt, {});
    // These answers need a folder to look at. Without one they stay false or empty instead of
    // being guessed.
    EXPECT_FALSE(bare.installed || bare.needs_reinstall || bare.requires_admin || bare.heuristic || bare.game_dir);
}

TEST_F(Wrappers, GodotDetection) {
    // The bare name and the versioned one count as the editor. "godot_vx" has no digit after the
    // "v" and does not.
    EXPECT_TRUE(is_godot_editor_exe("godot.exe"));
    EXPECT_TRUE(is_godot_editor_exe("godot_v4.3-stable_win64.exe"));
    EXPECT_FALSE(is_godot_editor_exe("godot_vx.exe"));

    // The marker starts 4 + 1000 = 1,004 bytes before the end, well inside the last 65,536 bytes.
    write_file(game / "game.exe", std::string(200'000, 'x') + "GDPC" + std::string(1000, 'y'));
    EXPECT_TRUE(looks_like_godot_game(game / "game.exe"));
    // Here it starts 70,004 bytes before the end and is out of reach.
    write_file(game / "game.exe", "GDPC" + std::string(70'000, 'x'));
    EXPECT_FALSE(looks_like_godot_game(game / "game.exe")) << "only the last 64 KiB count";
    // A .pck file in the folder is enough by itself. Its name need not match the program's, and
    // a.b.exe does not even exist.
    write_file(game / "a.pck", "");
    EXPECT_TRUE(looks_like_godot_game(game / "a.b.exe"));

    // game.exe is not in the catalog, so the kind comes from the folder's contents. `heuristic` is
    // set and eligibility stays empty.
    const auto s = compute_wrapper_status(bundle, "game.exe", game.string(), {});
    EXPECT_TRUE(s.heuristic);
    EXPECT_EQ(wrapper_status_json(s)["wrapper_kind"], "godot-override-cfg");
    EXPECT_EQ(s.launch_flag_hint.value_or(""), "--windowed");
    EXPECT_FALSE(s.eligibility);
    // The folder still holds the .pck file, so without the check of the editor's name both would
    // be taken for a game.
    for (const std::string editor : {"godot_v4.3-stable_win64.exe", "godot.exe"}) {
        EXPECT_FALSE(compute_wrapper_status(bundle, editor, game.string(), {}).heuristic);
        sink.events.clear();
        announce_wrapper_eligible(sink, editor, (game / editor).string(), {});
        EXPECT_TRUE(sink.events.empty());
    }
}

TEST_F(Wrappers, Dxvk8InstallBacksUpHashesAndRecords) {
    write_file(game / "generals.exe", "exe");
    // The game has its own d3d9.dll but no d3d8.dll, so one file needs a backup and the other does
    // not.
    write_file(game / "d3d9.dll", "the game's own d3d9");
    ASSERT_TRUE(install("generals.exe").ok());
    EXPECT_EQ(names(), (std::vector<std::string>{"d3d8.dll", "d3d9.dll", "d3d9.dll.vantle-backup", "generals.exe",
                                                 "vantle-wrapper.json"}));
    EXPECT_EQ(read_file(game / "d3d9.dll.vantle-backup"), "the game's own d3d9");
    const Sidecar s = sidecar();
    EXPECT_EQ(s.version, 2u);
    EXPECT_EQ(s.wrapper, "dxvk");
    EXPECT_EQ(s.dxvk_version, "2.5.1");
    // What was backed up is told by the flag of each file below, where d3d9.dll has true; this
    // older field stays false.
    EXPECT_FALSE(s.backed_up_original);
    // The hashes are those of the payloads. They are what a later intact check compares the files
    // in the folder with.
    EXPECT_EQ(s.installed_files,
              (std::vector<InstalledFile>{{"d3d9.dll", true, sha256_hex("dxvk d3d9 payload")},
                                          {"d3d8.dll", false, sha256_hex("dxvk d3d8 payload")}}));
    const std::string text = read_file(game / "vantle-wrapper.json");
    EXPECT_TRUE(text.starts_with("{\n  \"version\": 2,\n  \"wrapper\": \"dxvk\",")) << text;
    EXPECT_FALSE(text.ends_with("\n"));
    EXPECT_TRUE(wrapper_is_intact(game));
    ASSERT_EQ(sink.named("wrapper-installed").size(), 1u);
    EXPECT_EQ(sink.named("wrapper-installed")[0],
              (json::Json{{"executable", "generals.exe"}, {"game_dir", game.string()}}));
    EXPECT_EQ(log_lines_holding("wrapper: installed dxvk for generals.exe at " + game.string()), 1u);

    // A reinstall keeps the recorded backups and makes none; the folder keeps one record.
    ASSERT_TRUE(install("generals.exe").ok());
    // The d3d9.dll in place is now the wrapper's own. Backing it up again would write the payload
    // over the game's original, and uninstall could no longer bring that back.
    EXPECT_EQ(sidecar().installed_files[0].backed_up, true);
    EXPECT_EQ(read_file(game / "d3d9.dll.vantle-backup"), "the game's own d3d9");
    EXPECT_EQ(saved_settings().installed_wrappers.size(), 1u);

    // Status: a changed file leaves the wrapper not intact, so it needs a reinstall.
    write_file(game / "d3d8.dll", "changed");
    // The changed file no longer has its recorded hash. The record is still there, so the status
    // says "reinstall" and not "never installed".
    const auto st = compute_wrapper_status(bundle, "generals.exe", game.string(), {});
    EXPECT_FALSE(st.installed);
    EXPECT_TRUE(st.needs_reinstall);
    // An upper-case stored hash still matches.
    write_file(game / "d3d8.dll", "dxvk d3d8 payload");
    // Just the spelling of the hashes changes; the files match them again since the line above.
    Sidecar upper = sidecar();
    for (auto& f : upper.installed_files) {
        std::string h = *f.hash_sha256;
        std::transform(h.begin(), h.end(), h.begin(), ::toupper);
        f.hash_sha256 = h;
    }
    ASSERT_EQ(write_wrapper_sidecar(game, upper), 0);
    EXPECT_TRUE(wrapper_is_intact(game));
}

TEST_F(Wrappers, InstallEdgesOfBackupsAndFolders) {
    write_file(game / "ra2.exe", "exe");
    write_file(game / "ddraw.dll", "current");
    // A backup without a record, as an earlier install may leave behind. It is kept, the payload
    // replaces the current file, and the new record says that a backup exists.
    write_file(game / "ddraw.dll.vantle-backup", "old backup");
    ASSERT_TRUE(install("ra2.exe").ok());
    EXPECT_EQ(read_file(game / "ddraw.dll.vantle-backup"), "old backup");
    EXPECT_EQ(read_file(game / "ddraw.dll"), "cnc ddraw payload");
    EXPECT_TRUE(sidecar().installed_files[0].backed_up);
    EXPECT_EQ(sidecar().dxvk_version, "unknown") << "an empty version.txt";
    // The same folder spelled in other letter case keeps one record.
    {
        // The block ends the lock before the next install, which works on the same state.
        auto st = lock_or_recover(*state);
        // Two records are set up: one for another folder, and one for this folder in swapped
        // letter case. The install must replace the second and leave the first, so two remain and
        // the last has the real spelling.
        st->settings.installed_wrappers[0].game_dir = game.string() + "-OTHER";
        st->settings.installed_wrappers.push_back({"ra2.exe", testing::iequal_spelling(game.string()), "", "t"});
    }
    ASSERT_TRUE(install("ra2.exe").ok());
    const auto list = saved_settings().installed_wrappers;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].game_dir, game.string());

    // Unreadable sidecar: the folder counts as fresh, so the files in place are kept.
    write_file(game / "vantle-wrapper.json", "not json");
    // With no readable record the install cannot tell that ddraw.dll is its own payload. It treats
    // it as the game's file and backs it up, as the next check shows.
    fs::remove(game / "ddraw.dll.vantle-backup");
    ASSERT_TRUE(install("ra2.exe").ok());
    EXPECT_EQ(read_file(game / "ddraw.dll.vantle-backup"), "cnc ddraw payload");

    // A Godot game gets the override byte for byte.
    const fs::path godot = root.path() / "games" / "godot";
    write_file(godot / "game.exe", "exe");
    // The empty .pck file makes the folder pass as a Godot game.
    write_file(godot / "game.pck", "");
    ASSERT_TRUE(handle_wrapper_install_heuristic_at_path(bundle, *state, sink, "game.exe", godot.string(), "",
                                                         "godot-override-cfg")
                    .ok());
    EXPECT_EQ(read_file(godot / "override.cfg"), kGodotOverrideCfg);
    // This kind has no wrapper version, so the field is empty and not "unknown".
    EXPECT_EQ(read_wrapper_sidecar(godot)->dxvk_version, "");
    EXPECT_EQ(read_wrapper_sidecar(godot)->installed_files[0].hash_sha256, sha256_hex(kGodotOverrideCfg));
}

TEST_F(Wrappers, RefusalsChangeNothing) {
    write_file(game / "cnc3.exe", "exe");
    write_file(game / "generals.exe", "exe");
    write_file(game / "godot_v4.3-stable_win64.exe", "exe");
    write_file(game / "game.exe", "exe");
    // A folder with the program's name does not count as the program.
    fs::create_directories(game / "ra3.exe");
    write_file(game / "d3d9.dll", "mine");
    // Takes away one of the two files generals.exe needs, while its d3d9.dll payload is still
    // there.
    fs::remove(bundle / "binaries/dxvk/d3d8.dll");
    const std::string g = game.string();
    struct Case {
        std::function<Status()> run;
        std::string error;
    };
    // csgo.exe and quake4.exe are not in the folder either, yet their errors come from the
    // catalog, so that decision is made before the program is looked for. The generals.exe case
    // fails before a copy starts: no d3d9 backup appears among the names.
    const std::vector<Case> cases = {
        {[&] { return install("csgo.exe"); },
         "Refusing to install: this game uses anti-cheat that scans game-folder files. Use the game's built-in "
         "windowed mode instead."},
        {[&] { return install("quake4.exe"); },
         "Refusing to install: this game is catalogued as incompatible with our compatibility wrappers. Follow the "
         "prompt's guidance instead."},
        {[&] { return install("Nope.exe"); }, "No catalog entry for nope.exe; can't pick a wrapper kind."},
        {[&] { return install("ra3.exe"); }, "ra3.exe is not in " + g + ", so there is nothing there to wrap."},
        {[&] { return install("swkotor.exe"); }, "swkotor.exe is not in " + g + ", so there is nothing there to wrap."},
        {[&] { return install("generals.exe"); },
         "Compatibility file not bundled with this install (looked for binaries/dxvk/d3d8.dll). Reinstall Vantle or "
         "contact support."},
        {[&] {
             // The kind is compared exactly, so a capital letter makes it unknown.
             return handle_wrapper_install_heuristic_at_path(bundle, *state, sink, "game.exe", g, "",
                                                             "Godot-override-cfg");
         },
         "Unknown heuristic wrapper kind: Godot-override-cfg. The only currently supported heuristic kind is "
         "'godot-override-cfg'."},
        {[&] {
             // The editor file is in the folder, so it is its name that gets it refused.
             return handle_wrapper_install_heuristic_at_path(bundle, *state, sink, "godot_v4.3-stable_win64.exe", g,
                                                             "", "godot-override-cfg");
         },
         "Refusing to install: that looks like the Godot editor, not an exported game. The compatibility config would "
         "override the editor's own window settings."},
        {[&] {
             // The file is there, but it holds no marker and the folder has no .pck file. The
             // check is repeated at install time because the game may have changed since the
             // offer.
             return handle_wrapper_install_heuristic_at_path(bundle, *state, sink, "game.exe", g, "",
                                                             "godot-override-cfg");
         },
         "This game no longer looks like a Godot game \u2014 refusing to install the Godot compatibility config. If "
         "you've recently updated the game, try the launch-flag fallback instead."},
        {[&] { return handle_wrapper_install_for_active_game(bundle, *state, sink); }, "no game currently detected"},
        {[&] { return handle_wrapper_uninstall_for_active_game(*state, sink); }, "no game currently detected"},
        {[&] { return handle_wrapper_dismiss_for_active_game(*state); }, "no game currently detected"},
    };
    // The folder is compared with this list after each refusal, so a stray backup, payload or
    // record would show.
    const auto before = names();
    for (const auto& c : cases) {
        const Status s = c.run();
        ASSERT_FALSE(s.ok()) << c.error;
        EXPECT_EQ(s.error(), c.error);
        EXPECT_EQ(names(), before) << c.error;
    }
    {
        auto st = lock_or_recover(*state);
        // The game is detected but its path is unknown, which gives another error than having no
        // game at all.
        st->game = DetectedGame{"Cnc", "cnc3.exe", std::nullopt, 5};
    }
    EXPECT_EQ(handle_wrapper_install_for_active_game(bundle, *state, sink).error(),
              "can't resolve game's install folder");
    {
        auto st = lock_or_recover(*state);
        // A bare file name has no folder part, so there is nowhere to install to or remove from.
        st->game->path = "cnc3.exe";
    }
    EXPECT_EQ(handle_wrapper_uninstall_for_active_game(*state, sink).error(), "game executable has no parent directory");
    EXPECT_TRUE(sink.events.empty());
}

TEST_F(Wrappers, AFailedSecondCopyRollsBack) {
    write_file(game / "generals.exe", "exe");
    write_file(game / "d3d9.dll", "mine");
    // A payload that cannot be read as a file fails its copy.
    fs::remove(bundle / "binaries/dxvk/d3d8.dll");
    // A folder in the payload's place is found by the search but fails when it is copied. By then
    // d3d9.dll is already backed up and replaced, and that is the state the rollback has to undo.
    fs::create_directories(bundle / "binaries/dxvk/d3d8.dll");
    const Status s = install("generals.exe");
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().starts_with("copy compatibility file d3d8.dll: ")) << s.error();
    // Neither the d3d9 backup nor a record is left, and the next check shows that the original is
    // back in place.
    EXPECT_EQ(names(), (std::vector<std::string>{"d3d9.dll", "generals.exe"}));
    EXPECT_EQ(read_file(game / "d3d9.dll"), "mine");
    EXPECT_TRUE(sink.events.empty());
}

TEST_F(Wrappers, UninstallRestoresAndCleansUp) {
    write_file(game / "generals.exe", "exe");
    write_file(game / "d3d9.dll", "mine");
    ASSERT_TRUE(install("generals.exe").ok());
    // These are the traces the wrapper leaves while a game runs: a cache folder, a cache file and
    // a log, found here in capitals as well. keep.log is not one of them and must stay.
    fs::create_directories(game / "dxvk-cache/sub");
    write_file(game / "Game.dxvk-cache", "");
    write_file(game / "D3D9.LOG", "");
    write_file(game / "keep.log", "");
    // Called with a capital letter: the saved record is still found and the event has the
    // lower-case name, while the log line keeps the name as given.
    ASSERT_TRUE(wrapper_uninstall_dir(*state, sink, "Generals.exe", game.string()).ok());
    EXPECT_EQ(names(), (std::vector<std::string>{"d3d9.dll", "generals.exe", "keep.log"}));
    EXPECT_EQ(read_file(game / "d3d9.dll"), "mine");
    EXPECT_TRUE(saved_settings().installed_wrappers.empty());
    EXPECT_EQ(sink.named("wrapper-uninstalled").back(),
              (json::Json{{"executable", "generals.exe"}, {"game_dir", game.string()}}));
    EXPECT_EQ(log_lines_holding("wrapper: uninstalled DXVK for Generals.exe at " + game.string()), 1u);

    // cnc-ddraw: its log goes, the `Shaders` folder (never placed by the install) stays.
    write_file(game / "ra2.exe", "exe");
    ASSERT_TRUE(install("ra2.exe").ok());
    write_file(game / "Shaders/x.glsl", "");
    write_file(game / "ddraw.log", "");
    ASSERT_TRUE(wrapper_uninstall_dir(*state, sink, "ra2.exe", game.string()).ok());
    EXPECT_TRUE(fs::exists(game / "Shaders/x.glsl"));
    EXPECT_FALSE(fs::exists(game / "ddraw.log"));
    EXPECT_EQ(log_lines_holding("wrapper: uninstalled cnc-ddraw for ra2.exe at " + game.string()), 1u);

    // Suspicious names are skipped; the rest is handled; a vanished backup restores nothing.
    write_file(game / "x.dll", "placed");
    write_file(root.path() / "games/evil.dll", "outside");
    // A record written by hand, with names an install does not produce. Names with a slash or
    // backslash are skipped, so uninstall cannot reach a file outside the game folder.
    Sidecar odd;
    odd.wrapper = "dxvk";
    odd.vantle_version = "0.7.51";
    odd.installed_at = "t";
    odd.installed_files = {{"../evil.dll", false, std::nullopt},
                           {"sub\\x.dll", false, std::nullopt},
                           {"x.dll", true, std::nullopt}};
    ASSERT_EQ(write_wrapper_sidecar(game, odd), 0);
    // x.dll is recorded with a backup that does not exist. The placed file is removed, nothing
    // takes its place, and the uninstall still succeeds.
    ASSERT_TRUE(wrapper_uninstall_dir(*state, sink, "x.exe", game.string()).ok());
    EXPECT_TRUE(fs::exists(root.path() / "games/evil.dll"));
    EXPECT_FALSE(fs::exists(game / "x.dll"));
    EXPECT_FALSE(fs::exists(game / "vantle-wrapper.json"));
}

TEST_F(Wrappers, ListAndDismissals) {
    write_file(game / "cnc3.exe", "exe");
    ASSERT_TRUE(install("cnc3.exe").ok());
    const fs::path other = root.path() / "games/H";
    write_file(other / "cnc3.exe", "exe");
    ASSERT_TRUE(install("cnc3.exe", other).ok());
    // The second game's folder is gone, as after the game was deleted by hand.
    fs::remove_all(other);
    // Listing also tidies up: the record of the missing folder is dropped and the shorter list is
    // saved.
    const auto list = handle_wrapper_list_installed(*state);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].game_dir, game.string());
    EXPECT_EQ(saved_settings().installed_wrappers.size(), 1u);
    const json::Json j = installed_wrappers_json(list);
    EXPECT_EQ(j[0]["display_name"], "Game");
    EXPECT_EQ(j[0]["executable"], "cnc3.exe");

    // Without a sidecar the record still goes.
    fs::remove(game / "vantle-wrapper.json");
    // The folder is given in swapped letter case and still matches its saved record. With no
    // sidecar the kind is unknown, so the log line speaks of "the compatibility wrapper".
    ASSERT_TRUE(wrapper_uninstall_dir(*state, sink, "cnc3.exe", testing::iequal_spelling(game.string())).ok());
    EXPECT_TRUE(saved_settings().installed_wrappers.empty());
    EXPECT_EQ(log_lines_holding("wrapper: uninstalled the compatibility wrapper for cnc3.exe"), 1u);

    {
        auto st = lock_or_recover(*state);
        st->game = DetectedGame{"Cnc", "cnc3.exe", (game / "cnc3.exe").string(), 5};
    }
    ASSERT_TRUE(handle_wrapper_dismiss_for_active_game(*state).ok());
    // A second dismissal succeeds but adds no second entry. The undismiss below finds the name in
    // other letter case.
    ASSERT_TRUE(handle_wrapper_dismiss_for_active_game(*state).ok());
    EXPECT_EQ(saved_settings().wrapper_dismissed_games, StringList{"cnc3.exe"});
    ASSERT_TRUE(handle_wrapper_undismiss(*state, "CNC3.EXE").ok());
    EXPECT_TRUE(saved_settings().wrapper_dismissed_games.empty());
}

TEST_F(Wrappers, TheStartOfferFollowsEligibilityDismissalAndIntactWrappers) {
    write_file(game / "cnc3.exe", "exe");
    const std::string exe = (game / "cnc3.exe").string();
    // A null `expect` stands for no offer at all, which differs from an offer whose hint is null,
    // as for oblivion.exe.
    struct Case {
        std::string executable;
        StringList dismissed;
        json::Json expect;  // null: no event
    };
    // An unsupported game is still announced, since its launch flag can help the player. A game
    // blocked for anti-cheat is not, though it has a hint too. Dismissed games and games outside
    // the catalog stay silent.
    const std::vector<Case> cases = {
        {"cnc3.exe", {}, {{"executable", "cnc3.exe"}, {"heuristic", false}, {"launch_flag_hint", "-win -fullscreen -xres 1920 -yres 1080"}}},
        {"quake4.exe", {}, {{"executable", "quake4.exe"}, {"heuristic", false}, {"launch_flag_hint", "+set r_fullscreen 0"}}},
        {"oblivion.exe", {}, {{"executable", "oblivion.exe"}, {"heuristic", false}, {"launch_flag_hint", nullptr}}},
        {"csgo.exe", {}, nullptr},
        {"cnc3.exe", {"cnc3.exe"}, nullptr},
        {"other.exe", {}, nullptr},
    };
    for (const auto& c : cases) {
        sink.events.clear();
        // Of these programs just cnc3.exe is on disk: the offer for a catalogued game goes by its
        // name and does not need the file.
        announce_wrapper_eligible(sink, c.executable, (game / c.executable).string(), c.dismissed);
        const auto got = sink.named("wrapper-eligible");
        if (c.expect.is_null()) {
            EXPECT_TRUE(got.empty()) << c.executable;
        } else {
            ASSERT_EQ(got.size(), 1u) << c.executable;
            EXPECT_EQ(got[0], c.expect);
        }
    }
    // An intact wrapper needs no offer. Once d3d9.dll is removed below, the record no longer
    // matches the folder and the offer comes back.
    ASSERT_TRUE(install("cnc3.exe").ok());
    sink.events.clear();
    announce_wrapper_eligible(sink, "cnc3.exe", exe, {});
    EXPECT_TRUE(sink.named("wrapper-eligible").empty());
    fs::remove(game / "d3d9.dll");
    announce_wrapper_eligible(sink, "cnc3.exe", exe, {});
    EXPECT_EQ(sink.named("wrapper-eligible").size(), 1u);
    // A Godot game outside the catalog is offered the override.
    write_file(game / "x.pck", "");
    // Clears the offer for cnc3.exe, so that the count below is for game.exe alone.
    sink.events.clear();
    announce_wrapper_eligible(sink, "game.exe", (game / "game.exe").string(), {});
    ASSERT_EQ(sink.named("wrapper-eligible").size(), 1u);
    EXPECT_EQ(sink.named("wrapper-eligible")[0]["heuristic"], true);
    EXPECT_EQ(sink.named("wrapper-eligible")[0]["launch_flag_hint"], "--windowed");
}

// Permission bits mean nothing to root: the folder is checked from a child that became
// "nobody".
TEST_F(Wrappers, AFolderTheUserMayNotWriteNeedsAdmin) {
    write_file(game / "cnc3.exe", "exe");
    ::chmod(root.path().c_str(), 0755);
    ::chmod((root.path() / "games").c_str(), 0755);
    ::chmod(game.c_str(), 0555);
    // Changing to another user needs root, so the test is skipped for anyone else.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
    // The child's results have to come back as text, because test checks made in a forked process
    // do not reach the parent's test run.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child works on its copy of the fixture and leaves through _exit, so it does not run the
    // remaining tests or the cleanup a second time.
    if (pid == 0) {
        ::close(fds[0]);
        // The order matters: once the user id is given up, the process may no longer change its
        // groups. Exit code 3 marks a failure here and is caught by the status check in the
        // parent.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const auto st = compute_wrapper_status(bundle, "cnc3.exe", game.string(), {});
        const Status s = install_wrapper_files(game, bundle, WrapperKind::Dxvk9);
        // The first line tells what the status said and the rest is the install error, so one
        // comparison in the parent checks both.
        const std::string report = std::string(st.requires_admin ? "admin" : "no") + "\n" + (s.ok() ? "" : s.error());
        (void)!::write(fds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buf[4096];
    // read returns 0 once no write end is open, which is why the parent closed its own copy first.
    // Reading comes before waitpid so that the child cannot hang on a full pipe.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that crashed or could not change user fails here, before its report is compared.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
    // The install turns the refused write into advice for the player and names the step that
    // failed, here the copy of the first file.
    EXPECT_EQ(report,
              "admin\nCouldn't write to the game folder (copy compatibility file d3d9.dll). The game lives in a folder "
              "the system protects (typically one your user account does not own). Restart Vantle as administrator "
              "to install the wrapper, or move the game to a folder your user account owns.");
    ::chmod(game.c_str(), 0755);
}

}  // namespace
}  // namespace vantle::games
