// The import scan and the import through the running daemon, with the user's videos
// folder under a home folder of the test's own.
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "json/writer.h"
#include "library/import_fixture.h"
#include "mp4/mp4_fixtures.h"
#include "pipeline/media_fixture.h"
#include "settings/record.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// Covers the scan alone: what it finds by itself, what it says of a folder named by the caller,
// and the two folders it refuses.
TEST(ImportEndToEnd, ScanReportsNewAndAlreadyImportedFiles) {
    TempDir root;
    const fs::path medal = root.path() / "home" / "Videos" / "Medal";
    // Five files of 100 bytes make the 500 bytes expected below. Their content is no video, so the
    // scan must count them without reading them as one, and the upper-case endings must match too.
    for (const char* n : {"a.mp4", "b.mp4", "c.mp4", "d.MKV", "e.MKV"}) write_file(medal / n, std::string(100, 'x'));
    Daemon::Options opts;
    opts.root = root.path();
    opts.env["HOME"] = (root.path() / "home").string();
    // With no value here the videos folder has to follow from HOME, which keeps the scan inside
    // the test's root.
    opts.env["XDG_VIDEOS_DIR"] = std::nullopt;
    Daemon d(opts);
    ASSERT_TRUE(d.wait_event("daemon-ready"));

    const Json all = d.request(1, "import_scan");
    ASSERT_EQ(all["ok"], true) << json::dump(all);
    // The five files form one source, since they lie in one program's folder.
    ASSERT_EQ(all["data"]["sources"].size(), 1u) << json::dump(all);
    EXPECT_EQ(all["data"]["sources"][0]["files"], 5);
    EXPECT_EQ(all["data"]["sources"][0]["bytes"], 500);
    EXPECT_TRUE(all["data"]["free_bytes"].is_number());

    // A folder picked by hand is labelled as a plain folder, even though the scan above finds the
    // same one by itself.
    const Json one = d.request(2, "import_scan_folder", Json{{"dir", medal.string()}});
    EXPECT_EQ(one["data"]["app"], "folder") << json::dump(one);
    EXPECT_EQ(one["data"]["label"], "Folder");
    const Json own = d.request(3, "import_scan", Json{{"dir", (root.path() / "videos" / "vantle").string()}});
    EXPECT_EQ(own["error"], "That is Vantle's own clip folder.");
    // The test creates no such folder, and the reply is the same as for one without clips.
    const Json empty = d.request(4, "import_scan", Json{{"dir", (root.path() / "home").string() + "/nothing"}});
    EXPECT_EQ(empty["error"], "No MP4 or MKV clips in that folder.");
}

// A daemon on a fresh root whose home is `<root>/home`, clips in their game's folder.
struct ImportDaemon {
    // Declared before the daemon so that it is destroyed after it: members go in reverse order,
    // and the daemon must end before its folder is removed.
    TempDir root;
    std::unique_ptr<Daemon> d;
    int id = 1;

    ImportDaemon() {
        Settings settings;
        // With this setting clips land in the folder that game_folder builds. The file is written
        // before the daemon starts, so that it applies from the first import.
        settings.output_per_game = true;
        write_file(root.path() / "config" / "vantle" / "settings.json", json::dump(*settings_to_value(settings)));
        Daemon::Options opts;
        opts.root = root.path();
        opts.env["HOME"] = home().string();
        opts.env["XDG_VIDEOS_DIR"] = std::nullopt;
        d = std::make_unique<Daemon>(opts);
    }
    fs::path home() const { return root.path() / "home"; }
    fs::path game_folder(const std::string& game) const { return root.path() / "videos" / "vantle" / "Clips" / game; }
    // Null picks leave the argument out altogether, which is how the refusal test sends a request
    // without it. The long limit allows for remuxing, as the reply comes with the job's final
    // counts.
    Json import(const Json& picks, const std::string& mode = "copy") {
        Json args{{"mode", mode}};
        if (!picks.is_null()) args["picks"] = picks;
        return d->request(id++, "import_clips", std::move(args), 120s);
    }
};

TEST(ImportEndToEnd, ImportsCopiesAndRemuxesWithProgressThenFindsThemImported) {
    ImportDaemon t;
    const fs::path medal = t.home() / "Videos" / "Medal";
    write_ffmpeg_clip(medal / "Valorant" / "MedalTVValorant20240501140322.mp4", FfmpegClip{});
    ASSERT_TRUE(make_import_mkv(medal / "Valorant" / "Valorant 2024-05-02.MKV", ImportFixture::H264Mkv));
    ASSERT_TRUE(make_import_mkv(medal / "Apex" / "clip.mkv", ImportFixture::HevcMkv));
    // All three sources get the same file time, so the expected names are known and two Valorant
    // clips compete for one name. The MKV's own name says 2 May, yet it lands under 1 May: the
    // file time decides there.
    const std::int64_t at = local_seconds(2024, 5, 1, 14, 3, 22);
    for (const auto& e : fs::recursive_directory_iterator(medal))
        if (e.is_regular_file()) set_file_time(e.path(), at);
    ASSERT_TRUE(t.d->wait_event("daemon-ready"));

    const Json reply = t.import(Json::array({Json::array({"medal", medal.string()})}));
    ASSERT_EQ(reply["ok"], true) << json::dump(reply);
    // The HEVC clip counts twice, once among the 3 imported and once under hevc.
    const Json summary{{"imported", 3}, {"already", 0}, {"unsupported", 0}, {"hevc", 1}, {"failed", Json::array()}};
    EXPECT_EQ(reply["data"], summary);
    std::vector<Json> progress;
    // Three files give four events: done is 0, 1 and 2 as the files are taken up, then a closing
    // event with 3 of 3 and an empty name.
    for (int i = 0; i < 4; ++i) {
        auto e = t.d->wait_event("import-progress", 5s);
        ASSERT_TRUE(e) << i;
        progress.push_back((*e)["payload"]);
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(progress[i]["done"], i);
        EXPECT_EQ(progress[i]["total"], 3);
    }
    EXPECT_EQ(progress[3], (Json{{"done", 3}, {"total", 3}, {"name", ""}}));
    auto finished = t.d->wait_event("import-finished", 5s);
    ASSERT_TRUE(finished);
    EXPECT_EQ((*finished)["payload"], summary);

    // The second Valorant clip finds 14.03.22 taken and moves on by one second to 14.03.23. Apex
    // has a folder of its own, so its clip keeps 14.03.22.
    const std::string date = " 2024.05.01 - 14.03.22.mp4", next = " 2024.05.01 - 14.03.23.mp4";
    EXPECT_TRUE(fs::exists(t.game_folder("Valorant") / ("Valorant" + date)));
    EXPECT_TRUE(fs::exists(t.game_folder("Valorant") / ("Valorant" + next)));
    EXPECT_TRUE(fs::exists(t.game_folder("Apex") / ("Apex" + date)));
    // The remuxed copy is an MP4 with both streams.
    auto probe = ffprobe(t.game_folder("Apex") / ("Apex" + date));
    ASSERT_TRUE(probe);
    EXPECT_EQ((*probe)["streams"].size(), 2u);
    EXPECT_EQ((*probe)["streams"][0]["codec_name"], "hevc");

    // The pick is an object this time, where the first import sent a pair; both forms are
    // accepted. All three sources must be recognised, although two were remuxed and one was
    // renamed by a second.
    const Json again = t.import(Json::array({Json{{"app", "medal"}, {"dir", medal.string()}}}));
    EXPECT_EQ(again["data"]["already"], 3) << json::dump(again);
    EXPECT_EQ(again["data"]["imported"], 0);
    EXPECT_TRUE(fs::exists(medal / "Apex" / "clip.mkv"));  // a copy leaves the source
}

TEST(ImportEndToEnd, SteamRecordingsLandInTheirGamesFolderAndStayInPlace) {
    ImportDaemon t;
    const fs::path steamapps = t.home() / ".local" / "share" / "Steam" / "steamapps";
    // The manifest links app id 730 to the game's name. The recording's folders carry just the
    // number, so the name of the target folder has to come from here.
    write_file(steamapps / "appmanifest_730.acf", "\"AppState\"\n{\n\t\"appid\"\t\t\"730\"\n\t\"name\"\t\t\"Counter-Strike 2\"\n}\n");
    const fs::path clips = t.root.path() / "steam-clips";
    const fs::path session = clips / "clip_730_20240501_140322" / "video" / "bg_730_20240501_140322";
    ASSERT_TRUE(make_steam_recording(session));
    ASSERT_TRUE(t.d->wait_event("daemon-ready"));

    // Asks for a move on purpose: the check at the end shows that a Steam recording is left in
    // place even then.
    const Json reply = t.import(Json::array({Json::array({"steam", clips.string()})}), "move");
    ASSERT_EQ(reply["ok"], true) << json::dump(reply);
    EXPECT_EQ(reply["data"]["imported"], 1) << json::dump(reply);
    std::vector<fs::path> landed;
    for (const auto& e : fs::directory_iterator(t.game_folder("Counter-Strike 2"))) landed.push_back(e.path());
    ASSERT_EQ(landed.size(), 1u);
    // Just the start of the name is checked, because this test sets no file time.
    EXPECT_TRUE(landed[0].filename().string().starts_with("Counter-Strike 2 "));
    auto probe = ffprobe(landed[0]);
    ASSERT_TRUE(probe);
    EXPECT_EQ((*probe)["streams"].size(), 2u);
    EXPECT_TRUE(fs::exists(session / "session.mpd"));  // never moved
}

TEST(ImportEndToEnd, RequestsThatDoNotReadAreRefused) {
    ImportDaemon t;
    ASSERT_TRUE(t.d->wait_event("daemon-ready"));
    struct Case {
        Json picks;
        const char* error;
    };
    // The cases are no picks at all, a pair with one element, and an object without its folder.
    // Each must be refused with a message that names the exact fault.
    const Case cases[] = {
        {Json(), "bad import request: invalid type: null, expected a sequence"},
        {Json::array({Json::array({"medal"})}), "bad import request: invalid length 1, expected struct Pick with 2 elements"},
        {Json::array({Json{{"app", "medal"}}}), "bad import request: missing field `dir`"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(t.import(c.picks)), c.error) << json::dump(c.picks);
    // Read after the last refusal has been answered, so the output covers all three requests.
    for (const std::string& line : t.d->stdout_lines())
        EXPECT_EQ(line.find("import-progress"), std::string::npos) << line;  // no job started
}

}  // namespace
}  // namespace vantle::testing
