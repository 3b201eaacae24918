// Importing other recorders' clips: the game each file is given, the names in the clip
// folder, copy and move, the remux through the ffmpeg program and the job's refusals.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include <sys/stat.h>

#include "core/folders.h"
#include "e2e/harness.h"
#include "encoder/program_lookup.h"
#include "library/clip_list.h"
#include "library/import_fixture.h"
#include "library/import_job.h"
#include "pipeline/save_fixture.h"

namespace vantle {
namespace {

using testing::RecordingSink;
using testing::TempDir;
using testing::write_file;

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";

class ImportJob : public ::testing::Test {
protected:
    // The variables are set before the reset, so folders looked up afterwards belong to this
    // test's temporary folder and not to the user's home.
    void SetUp() override {
        ::setenv("VANTLE_SANDBOX", t.path().c_str(), 1);
        ::setenv("HOME", home().c_str(), 1);
        ::unsetenv("XDG_VIDEOS_DIR");
        config_dir_testing::reset_for_tests();
        settings.output_dir = clips().native();
        settings.output_per_game = true;
        settings.clip_name_date_format = ClipDateFormat::Ymd;
    }
    fs::path home() const { return t.path() / "home"; }
    fs::path movies() const { return home() / "Videos"; }
    fs::path clips() const { return t.path() / "clips"; }

    // Loads the keys from disk before the import and saves them after it, so two calls in one test
    // behave like two separate imports that share just the keys file.
    ImportResult run(const std::vector<Pick>& picks, ImportMode mode = ImportMode::Copy,
                     const std::string& encoder = kFfmpeg) {
        keys = load_imported_keys(imports_file_path());
        ImportResult r = run_import(settings, encoder, picks, mode, keys, sink);
        save_imported_keys(keys);
        return r;
    }
    // Collects from the whole life of `sink`, so a second `run` in the same test adds to the
    // events of the first.
    std::vector<json::Json> progress() const {
        std::vector<json::Json> out;
        for (const auto& [name, payload] : sink.events())
            if (name == "import-progress") out.push_back(payload);
        return out;
    }

    TempDir t;
    Settings settings;
    ImportedKeys keys;
    RecordingSink sink;
};

// Underscores count as spaces and the ends are trimmed before the generic check, so `_Clips_` is
// seen as the generic word "Clips" and gives no game, as an empty prefix does.
TEST(ImportGameName, PrefixesAreGamesUnlessGeneric) {
    EXPECT_EQ(game_from_name_prefix("Apex_Legends"), "Apex Legends");
    EXPECT_EQ(game_from_name_prefix(" Rocket League "), "Rocket League");
    EXPECT_EQ(game_from_name_prefix("_Clips_"), std::nullopt);
    EXPECT_EQ(game_from_name_prefix(""), std::nullopt);
}

TEST_F(ImportJob, EachSourceNamesTheGameItsOwnWay) {
    const fs::path steam = home() / ".local" / "share" / "Steam" / "steamapps";
    // The name for app id 730 can come just from this manifest; the Steam paths below carry the
    // number alone.
    write_file(steam / "appmanifest_730.acf", "\"AppState\"\n{\n\t\"appid\"\t\t\"730\"\n\t\"name\"\t\t\"Counter-Strike 2\"\n}\n");
    const fs::path r = "/r";
    struct Case {
        ImportSource source;
        fs::path path;
        const char* game;
    };
    // A generic prefix such as `Clip_` or `Replay` falls back to "Vantle", while underscores
    // inside a real name turn into spaces. Folder names are trimmed, so " My Game " gives "My
    // Game", and the colon of "Halo: Reach" becomes an underscore. For Steam the id is read from
    // the clip folder, and `clip_+730` still counts as 730.
    const Case cases[] = {
        {ImportSource::Outplayed, r / "Valorant_05-01-2024_14-03-22.mp4", "Valorant"},
        {ImportSource::Outplayed, r / "Apex_Legends_05-01-2024_14-03-22.mp4", "Apex Legends"},
        {ImportSource::Discord, r / "Apex_Legends_1714572202123.mp4", "Apex Legends"},
        {ImportSource::Discord, r / "Clip_1714572202123.mp4", "Vantle"},
        {ImportSource::Nvidia, r / "Fortnite 2024.05.01 - 14.03.22.12.mp4", "Fortnite"},
        {ImportSource::Obs, r / "Replay 2024-05-01 14-03-22.mp4", "Vantle"},
        {ImportSource::Medal, r / "Clips" / "Valorant" / "MedalTVValorant20240501140322.mp4", "Valorant"},
        {ImportSource::Folder, r / " Replays " / " My Game " / "x.mkv", "My Game"},
        {ImportSource::Folder, r / "Halo: Reach - 2024-05-01.mp4", "Halo_ Reach"},
        {ImportSource::Steam, r / "clip_730_20240501_140322" / "video" / "session.mpd", "Counter-Strike 2"},
        {ImportSource::Steam, r / "clip_+730" / "session.mpd", "Counter-Strike 2"},
        // No manifest for the app: the fallback, never the folders.
        {ImportSource::Steam, r / "Dota" / "clip_570_20240501" / "session.mpd", "Vantle"},
    };
    for (const Case& c : cases) {
        ImportFile f;
        f.path = c.path;
        f.root = r.native();
        f.source = c.source;
        EXPECT_EQ(import_game_name(f), c.game) << c.path;
    }
}

// Two of the three sources share one modification time, so they compete for the same destination
// name. The second import then checks that the saved keys, and not the names in the clip folder,
// decide what is already there.
TEST_F(ImportJob, CopiesUnderTheDaemonsNamesAndSkipsWhatWasImported) {
    const fs::path nvidia = movies() / "NVIDIA";
    const std::int64_t at = testing::local_seconds(2024, 5, 1, 14, 3, 22);
    // The names differ just in the last number, 12 against 13, which the destination name does not
    // hold. Both therefore ask for 14.03.22, and the one that comes later moves on to 14.03.23.
    for (const char* n : {"Fortnite 2024.05.01 - 14.03.22.12.mp4", "Fortnite 2024.05.01 - 14.03.22.13.mp4"}) {
        // Both files hold the same bytes, as the test does not fix which of them gets the first
        // name.
        write_file(nvidia / "Fortnite" / n, "clip bytes");
        testing::set_file_time(nvidia / "Fortnite" / n, at);
    }
    write_file(movies() / "Replay 2024-05-01 14-03-22.mp4", "replay");
    testing::set_file_time(movies() / "Replay 2024-05-01 14-03-22.mp4", at);

    const ImportResult first =
        run({{ImportSource::Nvidia, nvidia.native()}, {ImportSource::Obs, movies().native()}});
    EXPECT_EQ(first.imported, 3u);
    EXPECT_EQ(first.failed, std::vector<std::string>{});
    const fs::path game = clips() / "Clips" / "Fortnite";
    for (const char* n : {"Fortnite 2024.05.01 - 14.03.22.mp4", "Fortnite 2024.05.01 - 14.03.23.mp4"}) {
        ASSERT_TRUE(fs::exists(game / n)) << n;
        struct stat st {};
        ASSERT_EQ(::stat((game / n).c_str(), &st), 0);
        // The file named 14.03.23 keeps 14:03:22 as its time too: stepping to a free name changes
        // the name alone.
        EXPECT_EQ(st.st_mtime, at) << n;  // the source's time
    }
    // A clip with the fallback name lies directly in `Clips`, without a game folder of its own.
    EXPECT_EQ(testing::read_file(clips() / "Clips" / "Vantle 2024.05.01 - 14.03.22.mp4"), "replay");
    EXPECT_TRUE(fs::exists(movies() / "Replay 2024-05-01 14-03-22.mp4"));  // copied, not moved
    const auto events = progress();
    // Three files give four events: one for each file, with `done` at 0, 1 and 2, and a closing
    // one with `done` at 3 and an empty name.
    ASSERT_EQ(events.size(), 4u);
    // A set, because the order in which the files are taken is not part of what is checked.
    std::set<std::string> names;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i]["done"], i);
        EXPECT_EQ(events[i]["total"], 3);
        names.insert(events[i]["name"].get<std::string>());
    }
    EXPECT_EQ(names, (std::set<std::string>{"Fortnite 2024.05.01 - 14.03.22.12.mp4",
                                            "Fortnite 2024.05.01 - 14.03.22.13.mp4", "Replay 2024-05-01 14-03-22.mp4"}));
    EXPECT_EQ(events[3], (json::Json{{"done", 3}, {"total", 3}, {"name", ""}}));

    // Without a per-game folder the clip folder itself; a second run finds nothing new
    // and names no file.
    settings.output_per_game = false;
    const ImportResult second =
        run({{ImportSource::Nvidia, nvidia.native()}, {ImportSource::Obs, movies().native()}});
    EXPECT_EQ(second.imported, 0u);
    EXPECT_EQ(second.already, 3u);
    // The four events of the first import plus the closing event of this one, since the sink is
    // shared.
    EXPECT_EQ(progress().size(), 5u);
    EXPECT_EQ(progress().back(), (json::Json{{"done", 0}, {"total", 0}, {"name", ""}}));
}

// The first pick already contains the Medal folder, and the third is the second spelled with `..`.
// Both files are reachable through all three picks, yet the count is 2, and the repeats do not
// show up as already imported.
TEST_F(ImportJob, OverlappingPicksImportEachFileOnce) {
    write_file(movies() / "Medal" / "Valorant" / "a.mp4", "a");
    write_file(movies() / "Medal" / "b.mp4", "b");
    const ImportResult r = run({{ImportSource::Folder, movies().native()},
                                {ImportSource::Medal, (movies() / "Medal").native()},
                                {ImportSource::Medal, (movies() / "Medal" / ".." / "Medal").native()}});
    EXPECT_EQ(r.imported, 2u);
    EXPECT_EQ(r.already, 0u);
}

TEST_F(ImportJob, PicksThatAreNoUsableFolderAreUnsupported) {
    write_file(t.path() / "a-file", "x");
    // A clip inside the output folder makes sure that the last two picks are refused for where
    // they are and not for being empty.
    write_file(clips() / "Clips" / "Old.mp4", "x");
    const ImportResult r = run({{ImportSource::Folder, "relative/folder"},
                                {ImportSource::Folder, (t.path() / "missing").native()},
                                {ImportSource::Folder, (t.path() / "a-file").native()},
                                {ImportSource::Folder, clips().native()},
                                {ImportSource::Folder, (clips() / "Clips").native()}});
    EXPECT_EQ(r.unsupported, 5u);
    EXPECT_EQ(import_result_json(r), (json::Json{{"imported", 0}, {"already", 0}, {"unsupported", 5}, {"hevc", 0},
                                                 {"failed", json::Json::array()}}));
    // Even with no usable pick the closing event is sent, so a listener still learns that the
    // import ended.
    EXPECT_EQ(progress(), std::vector<json::Json>{(json::Json{{"done", 0}, {"total", 0}, {"name", ""}})});
}

TEST_F(ImportJob, MoveRenamesTheFileAway) {
    const fs::path src = movies() / "Game 2024-05-01.mp4";
    write_file(src, "move me");
    // The source name has a date but no time of day, so the 09.00.00 expected below has to come
    // from this modification time.
    testing::set_file_time(src, testing::local_seconds(2024, 5, 1, 9, 0, 0));
    const ImportResult r = run({{ImportSource::Folder, movies().native()}}, ImportMode::Move);
    EXPECT_EQ(r.imported, 1u);
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(testing::read_file(clips() / "Clips" / "Game" / "Game 2024.05.01 - 09.00.00.mp4"), "move me");
}

// The import looks for a free name by stepping through later seconds and gives up after a limit.
// The file is then reported as failed and the old clips are left alone.
TEST_F(ImportJob, AFileWithAllItsNamesTakenFails) {
    const std::int64_t at = testing::local_seconds(2024, 5, 1, 14, 3, 22);
    write_file(movies() / "Game 2024-05-01.mp4", "new");
    testing::set_file_time(movies() / "Game 2024-05-01.mp4", at);
    // Without game folders the destination is the clip folder itself, so the blocking files can be
    // written there directly.
    settings.output_per_game = false;
    // Takes the names from 14.03.22 up to 14.05.21, which is 119 seconds later, so all the names
    // the import tries are in use.
    for (int k = 0; k < 120; ++k) {
        const std::time_t s = static_cast<std::time_t>(at + k);
        std::tm local{};
        ::localtime_r(&s, &local);
        // Uses the same date formatter and local time as the import's names; a different spelling
        // would block nothing.
        write_file(clips() / ("Game " + clip_date_time_text(ClipDateFormat::Ymd, local) + ".mp4"), "old");
    }
    const ImportResult r = run({{ImportSource::Folder, movies().native()}});
    EXPECT_EQ(r.failed, std::vector<std::string>{"Game 2024-05-01.mp4: no free name for it"});
    EXPECT_EQ(r.imported, 0u);
    // Nothing was recorded: the next import tries the file again.
    EXPECT_TRUE(load_imported_keys(imports_file_path()).keys.empty());
}

// An MP4 is taken as it is and needs no encoder, while an MKV has to be converted. The missing
// encoder therefore fails that one file and leaves the rest of the import running.
TEST_F(ImportJob, WithoutTheEncoderOnlyMp4FilesImport) {
    write_file(movies() / "a.mp4", "mp4");
    write_file(movies() / "b.mkv", "mkv");
    const ImportResult r = run({{ImportSource::Folder, movies().native()}}, ImportMode::Copy, ENCODER_NOT_FOUND_MARKER);
    EXPECT_EQ(r.imported, 1u);
    EXPECT_EQ(r.failed,
              std::vector<std::string>{"b.mkv: converting this clip needs the bundled encoder, which is missing"});
}

TEST_F(ImportJob, MkvFilesAreRemuxedAndHevcCounted) {
    ASSERT_TRUE(testing::make_import_mkv(movies() / "H264" / "a.mkv", testing::ImportFixture::H264Mkv));
    ASSERT_TRUE(testing::make_import_mkv(movies() / "HEVC" / "b.mkv", testing::ImportFixture::HevcMkv));
    // The PCM sound is what makes this one fail: the conversion to MP4 cannot take it over.
    ASSERT_TRUE(testing::make_import_mkv(movies() / "PCM" / "c.mkv", testing::ImportFixture::PcmMkv));
    const ImportResult r = run({{ImportSource::Folder, movies().native()}}, ImportMode::Move);
    EXPECT_EQ(r.imported, 2u);
    // The HEVC clip is counted twice, once among the two imported and once here, so `hevc` is a
    // part of `imported` and not an addition to it.
    EXPECT_EQ(r.hevc, 1u);
    ASSERT_EQ(r.failed.size(), 1u);
    EXPECT_TRUE(r.failed[0].starts_with("c.mkv: could not convert it to MP4: ")) << r.failed[0];
    // ffmpeg ends this failure with an empty line; the reason is its last line with text.
    EXPECT_TRUE(r.failed[0].ends_with(": Error initializing output stream 0:1 --")) << r.failed[0];
    // The moved MKV files are gone; the failed one stays, and no half MP4 is left.
    EXPECT_FALSE(fs::exists(movies() / "H264" / "a.mkv"));
    EXPECT_TRUE(fs::exists(movies() / "PCM" / "c.mkv"));
    std::size_t pcm_files = 0;
    // A clip from the PCM folder would get "PCM" as its game and land in a folder of that name.
    // The comparison adds 1 for an entry whose parent has that name, so an empty PCM folder would
    // not count.
    for (const auto& e : fs::recursive_directory_iterator(clips())) pcm_files += e.path().parent_path().filename() == "PCM";
    EXPECT_EQ(pcm_files, 0u);
}

// Blocks the first job in its first progress event, so a second one finds it running.
class HoldingSink final : public RecordingSink {
public:
    // Records the event before blocking, so it is in the list while the job is held. The wait
    // gives up `mu_`, which lets the test thread enter `wait_held` and `release`. Once `released_`
    // is set it stays set, so later progress events pass straight through.
    Status emit(std::string_view name, const json::Json& payload) override {
        (void)RecordingSink::emit(name, payload);
        if (name != "import-progress") return Ok();
        std::unique_lock lk(mu_);
        held_ = true;
        cv_.notify_all();
        cv_.wait(lk, [&] { return released_; });
        return Ok();
    }
    // The condition is a stored flag, so this returns at once if the job reached its first event
    // before the test got here.
    void wait_held() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return held_; });
    }
    void release() {
        std::lock_guard lk(mu_);
        released_ = true;
        cv_.notify_all();
    }

private:
    // Guards both flags. The two waits share one condition variable, which is why both sides wake
    // with `notify_all`.
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false, released_ = false;
};

TEST_F(ImportJob, OneImportAtATime) {
    write_file(movies() / "a.mp4", "a");
    HoldingSink holding;
    // A thread of its own is required: a deferred call would start no earlier than `first.get()`,
    // and `wait_held` would block for good.
    auto first = std::async(std::launch::async, [&] {
        return import_clips_task(settings, kFfmpeg, {{ImportSource::Folder, movies().native()}}, ImportMode::Copy,
                                 holding);
    });
    holding.wait_held();
    RecordingSink other;
    // The empty pick list does not matter, because the refusal comes before any work and before
    // any event reaches `other`.
    auto second = import_clips_task(settings, kFfmpeg, {}, ImportMode::Copy, other);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "An import is already running.");
    EXPECT_TRUE(other.events().empty());
    // Has to come before `first.get()`, which would otherwise wait for a job that is itself
    // waiting for this call.
    holding.release();
    auto done = first.get();
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ((*done)["imported"], 1);
    EXPECT_EQ(holding.names().back(), "import-finished");
    // The last event carries the same JSON as the task's return value, so a listener and the
    // caller see equal counts.
    EXPECT_EQ(holding.events().back().second, *done);
    // The flag is clear again, and the key was saved.
    auto again = import_clips_task(settings, kFfmpeg, {{ImportSource::Folder, movies().native()}}, ImportMode::Copy,
                                   other);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again)["already"], 1);
}

}  // namespace
}  // namespace vantle
