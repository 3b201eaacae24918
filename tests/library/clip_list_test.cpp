// The clip list: which files are clips, the records' games and flags, the order, the
// header cache, and the moment list.
#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "game_fixes/catalog.h"

#include "e2e/harness.h"
#include "library/clip_list.h"
#include "library/game_names.h"
#include "mp4/mp4_fixtures.h"

namespace vantle {
namespace {

using testing::TempDir;
using testing::write_file;

// Writes small clips and sidecars into a temporary folder, scans them and checks the records,
// their order, both reply forms and the moment list. The ClipList fixture empties the caches
// before each of its tests, so a first scan is cold and a repeated one warm; the read counters
// show which it was. Two tables at the side check name parsing and local times without a folder.
// The rename catalog and the TZ variable belong to the whole process, so a test that changes one
// puts it back at its end.
std::string header_clip(double seconds, const std::string& description = "") {
    testing::MovieSpec m;
    // A timescale of 1000 makes the duration count milliseconds, so the fraction in 2.999 seconds
    // reaches the file and the clip list has to cut it down to 2.
    m.timescale = 1000;
    m.duration = static_cast<std::uint64_t>(seconds * 1000);
    m.description = description;
    return testing::build_mp4(m);
}

// Gives each test an empty clip folder and cold caches.
class ClipList : public ::testing::Test {
protected:
    void SetUp() override {
        // The caches and their counters outlive a test object. Without this reset the exact read
        // counts expected below would include the scans of earlier tests.
        clip_list_testing::reset();
        c = t.path() / "clips";
        fs::create_directories(c);
    }
    std::vector<ClipRecord> list(ClipDateFormat order = ClipDateFormat::Ymd) {
        return scan_clip_folders({c}, order);
    }
    // The result points into rs, so the vector must outlive it, and it is null when no record has
    // the name. File names can repeat between folders; the first record in list order wins. Tests
    // that dereference the result directly rely on the clip being listed.
    const ClipRecord* find(const std::vector<ClipRecord>& rs, const std::string& filename) {
        for (const auto& r : rs)
            if (r.filename == filename) return &r;
        return nullptr;
    }
    TempDir t;
    fs::path c;
};

// Each file gets the same valid header, so the name and the folder alone decide. The folder itself
// and two levels below it are walked: Game/Sub/two.mp4 is listed, Game/Sub/Deep/three.mp4 is not.
TEST_F(ClipList, WhichFilesAreListed) {
    // Four of these fifteen are expected: top, one, two and upper. The others fail by depth, by a
    // hidden or system folder in whatever letter case, by a camera or temporary suffix, or by the
    // extension; ".mp4" has no stem in front of it.
    for (const char* p : {"top.mp4", "Game/one.mp4", "Game/Sub/two.mp4", "Game/Sub/Deep/three.mp4",
                          ".hidden/h.mp4", "$RECYCLE.BIN/r.mp4", "System Volume Information/s.mp4",
                          "sYSTEM vOLUME iNFORMATION/s2.mp4", "x.cam.mp4", "x__tmp.mp4", "x__video.mp4",
                          "x.MP4.part", "upper.MP4", ".mp4", "notes.txt"})
        write_file(c / p, header_clip(1));
    // A folder named like a clip is walked, not listed.
    write_file(c / "folder.mp4" / "inner.mp4", header_clip(1));
    std::vector<std::string> names;
    for (const auto& r : list()) names.push_back(r.filename);
    // The scan orders by creation time, which this test is not about. Sorting by name takes that
    // out of the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"inner.mp4", "one.mp4", "top.mp4", "two.mp4", "upper.MP4"}));

    // A folder that does not exist is skipped; the others still list.
    EXPECT_EQ(scan_clip_folders({t.path() / "nope", c}, ClipDateFormat::Ymd).size(), 5u);
}

TEST_F(ClipList, RecordFields) {
    // The name carries a game, a date, a time and a copy number, and the game must come out
    // without the rest. The 2.999 seconds show that the duration is cut, not rounded.
    write_file(c / "Game" / "Apex Legends 2024.05.01 - 14.03.22 (2).mp4", header_clip(2.999));
    const auto rs = list();
    ASSERT_EQ(rs.size(), 1u);
    const ClipRecord& r = rs[0];
    // The native path text serves as both path and id, so a clip that moves gets another id.
    const std::string path = (c / "Game" / "Apex Legends 2024.05.01 - 14.03.22 (2).mp4").native();
    EXPECT_EQ(r.path, path);
    EXPECT_EQ(r.id, path);
    EXPECT_EQ(r.filename, "Apex Legends 2024.05.01 - 14.03.22 (2).mp4");
    EXPECT_EQ(r.duration_seconds, 2u);
    EXPECT_EQ(r.size_bytes, fs::file_size(path));
    EXPECT_EQ(r.game, "Apex Legends");
    const auto j = clip_record_json(r);
    // Always-written keys; the share and auto keys only when known.
    for (const char* k : {"id", "filename", "path", "duration_seconds", "size_bytes", "created_at", "game",
                          "has_inputs", "has_cam", "has_moment", "starred", "shared"})
        EXPECT_TRUE(j.contains(k)) << k;
    for (const char* k : {"auto_label", "share_id", "guest_link", "share_visibility"})
        EXPECT_FALSE(j.contains(k)) << k;

    // An unreadable header still lists, with no duration.
    write_file(c / "broken.mp4", "not a movie");
    // The vector is kept in a variable because b points into it; passing list() straight to find
    // would leave b dangling.
    const auto again = list();
    const ClipRecord* b = find(again, "broken.mp4");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->duration_seconds, 0u);
}

// Gives the clips different hints about their game and checks which hint is used. A name beginning
// with "Vantle" names no game, so for those clips the folders are asked.
TEST_F(ClipList, GameSources) {
    const std::string named = "Apex Legends 2024.05.01 - 14.03.22 (2).mp4";
    write_file(c / named, header_clip(1));
    write_file(c / "Vantle 2024.05.01 - 14.03.22.mp4", header_clip(1));
    write_file(c / "Valorant" / "Vantle 2024.05.01 - 14.03.23.mp4", header_clip(1));
    // Two rules meet here: the generic folder "Clips" is passed over in favour of its parent, and
    // the parent's " (3)" is dropped, which leaves "Valorant".
    write_file(c / "Valorant (3)" / "Clips" / "Vantle 2024.05.01 - 14.03.24.mp4", header_clip(1));
    // Above this "Clips" there is just the clip folder, itself called "clips", so no game is
    // found.
    write_file(c / "Clips" / "Vantle 2024.05.01 - 14.03.25.mp4", header_clip(1));
    write_file(c / "tagged.mp4", header_clip(1, "vantle_game:Old Name"));
    write_file(c / "both.mp4", header_clip(1, "vantle_game:Old Name"));
    write_file(c / "both.vantle-game", "Old Name");
    // The catalog keys are lower case, and the tag "Old Name" still finds "old name". The catalog
    // must be stored before the scan, since the renamed game is part of the records.
    game_fixes::store_game_fixes(game_fixes::GameFixes{.renames = {{"old name", "New Name"}}});

    auto rs = list();
    // rs is captured by reference, so after the second scan assigns to it the same lambda reads
    // the new records.
    auto game = [&](const std::string& f) { return find(rs, f)->game; };
    EXPECT_EQ(game(named), "Apex Legends");
    EXPECT_EQ(game("Vantle 2024.05.01 - 14.03.22.mp4"), std::nullopt);
    EXPECT_EQ(game("Vantle 2024.05.01 - 14.03.23.mp4"), "Valorant");
    EXPECT_EQ(game("Vantle 2024.05.01 - 14.03.24.mp4"), "Valorant");  // "Clips" says nothing
    EXPECT_EQ(game("Vantle 2024.05.01 - 14.03.25.mp4"), std::nullopt);
    EXPECT_EQ(game("tagged.mp4"), "New Name");  // the tag goes through the renames
    EXPECT_EQ(game("both.mp4"), "Old Name");    // the sidecar wins, unrenamed
    game_fixes::store_game_fixes({});

    // With the day-first date order the name gives no game.
    rs = list(ClipDateFormat::Dmy);
    // "2024.05.01" does not fit day.month.year, so the name no longer parses, and the folder
    // "clips" offers no game either.
    EXPECT_EQ(game(named), std::nullopt);
}

// Six clips with different sets of sidecars. Some flags need just the file to exist, others need
// content that parses, and the pairs below show which is which.
TEST_F(ClipList, SidecarFlags) {
    for (const char* s : {"a", "b", "c", "d", "e", "f"}) write_file(c / (std::string(s) + ".mp4"), header_clip(1));
    // A camera needs the .cam.mp4 as well, and an empty one is enough here; b has the JSON alone
    // and gets no camera.
    write_file(c / "a.cam.json", "{}");
    write_file(c / "a.cam.mp4", "");
    write_file(c / "b.cam.json", "{}");  // no camera video: no camera
    write_file(c / "a.moment.json", "x");
    write_file(c / "a.star", "");
    // These 300 bytes are not JSON, yet they count as inputs: above some size the file is taken to
    // have content. The small files below are judged by what they hold, so empty keys count as
    // nothing unless burned_in is set.
    write_file(c / "a.inputs.json", std::string(300, '#'));            // big: content without reading
    write_file(c / "b.inputs.json", R"({"keys":[]})");                 // empty
    write_file(c / "c.inputs.json", R"({"keys":[],"burned_in":true})");
    write_file(c / "d.inputs.json", R"({"keys":["W"]})");
    // The presence of the file makes a clip shared, even when it cannot be parsed. The id, the
    // visibility and the guest link then stay unset, and their keys are left out of the JSON.
    write_file(c / "a.share.json", "not json");
    write_file(c / "b.share.json", R"({"share_id":"s1","share_url":"https://vantle.gg/c/s1",
        "video_url":"https://cdn.vantle.gg/v.mp4","visibility":"unlisted","uploaded_at":"2024-05-01T00:00:00Z",
        "guest":{"expires_at":"x","claim_token":"t","keep_url":"https://vantle.gg/keep"}})");
    // The label is taken from a complete auto file. The one for b has a label but lacks the other
    // fields, and so gives none.
    write_file(c / "a.auto.json", R"({"v":1,"game":"cs2","event":"cs2_multikill","label":"Triple kill",
        "labels":["Triple kill"],"events":[{"kind":"cs2_multikill","label":"Triple kill","at_ms":5}],"at_ms":5})");
    write_file(c / "b.auto.json", R"({"label":"missing the rest"})");
    // A star must lead to something that exists: "nowhere" was not created, while the link for f
    // reaches the real a.star.
    fs::create_symlink(c / "nowhere", c / "e.star");  // a dangling link is no star
    fs::create_symlink(c / "a.star", c / "f.star");

    const auto rs = list();
    // These references point into rs, which is not changed again in this test.
    const ClipRecord& a = *find(rs, "a.mp4");
    const ClipRecord& b = *find(rs, "b.mp4");
    EXPECT_TRUE(a.has_cam);
    EXPECT_FALSE(b.has_cam);
    EXPECT_TRUE(a.has_moment);
    EXPECT_TRUE(a.starred);
    EXPECT_FALSE(find(rs, "e.mp4")->starred);
    EXPECT_TRUE(find(rs, "f.mp4")->starred);
    EXPECT_TRUE(a.has_inputs);
    EXPECT_FALSE(b.has_inputs);
    EXPECT_TRUE(find(rs, "c.mp4")->has_inputs);
    EXPECT_TRUE(find(rs, "d.mp4")->has_inputs);
    EXPECT_TRUE(a.shared);
    EXPECT_FALSE(a.share_id);
    const auto aj = clip_record_json(a);
    EXPECT_FALSE(aj.contains("share_id") || aj.contains("share_visibility") || aj.contains("guest_link"));
    EXPECT_TRUE(b.shared);
    EXPECT_EQ(b.share_id, "s1");
    EXPECT_EQ(b.share_visibility, "unlisted");
    EXPECT_TRUE(b.guest_link);
    EXPECT_EQ(a.auto_label, "Triple kill");
    EXPECT_FALSE(b.auto_label);
}

TEST_F(ClipList, NewestFirst) {
    // File times tick coarsely; a pause keeps the three creation times apart.
    write_file(c / "old.mp4", header_clip(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // The middle clip lies in a subfolder, so a list ordered folder by folder would put it in the
    // wrong place. The order has to run across all folders.
    write_file(c / "Sub" / "mid.mp4", header_clip(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    write_file(c / "new.mp4", header_clip(1));
    const auto rs = list();
    ASSERT_EQ(rs.size(), 3u);
    EXPECT_EQ(rs[0].filename, "new.mp4");
    EXPECT_EQ(rs[1].filename, "mid.mp4");
    EXPECT_EQ(rs[2].filename, "old.mp4");
}

// Clips with the same creation time (hard links of one file here; clips saved close
// together on a file system with coarse times) keep the walk order: the folders' order,
// then each folder's listing order. Also when a warm listing takes the last order
// again, and when the same records come in another walk order. Forty of them, so a
// sort that is not stable would show it.
TEST_F(ClipList, EqualCreationTimesKeepTheWalkOrder) {
    const fs::path other = t.path() / "other";
    fs::create_directories(other);
    write_file(c / "first.mp4", header_clip(1));
    // Hard links share one inode and so one creation time exactly. Odd numbers go to c and even
    // ones to other: c holds first.mp4 and 20 links, other holds 20, which makes 41 equal times.
    for (int i = 0; i < 40; ++i)
        fs::create_hard_link(c / "first.mp4", (i % 2 ? c : other) / fmt::format("link {:02}.mp4", i));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    write_file(c / "newer.mp4", header_clip(1));

    // Reads the folder with the same kind of iterator as the expected walk. The order is whatever
    // the file system gives, so it is asked for here instead of being written down. The newer clip
    // is left out because its time puts it first.
    auto listing_order = [](const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) {
            const std::string n = e.path().filename().native();
            if (n != "newer.mp4") names.push_back(n);
        }
        return names;
    };
    auto listed = [](const std::vector<fs::path>& folders) {
        std::vector<std::string> names;
        for (const auto& r : scan_clip_folders(folders, ClipDateFormat::Ymd)) names.push_back(r.filename);
        return names;
    };
    // The third round repeats the first after the folders were swapped. An order remembered from
    // the round before would show up here, because the same records are expected in another
    // sequence.
    for (const auto& folders : {std::vector{c, other}, std::vector{other, c}, std::vector{c, other}}) {
        std::vector<std::string> expected{"newer.mp4"};
        for (const auto& f : folders)
            for (const auto& n : listing_order(f)) expected.push_back(n);
        EXPECT_EQ(listed(folders), expected);
        // The second call finds nothing changed and must give the same order from the caches.
        EXPECT_EQ(listed(folders), expected) << "warm";
    }
}

// The UI lists often: an unchanged clip's header and sidecars are read once.
TEST_F(ClipList, UnchangedFilesAreReadOnce) {
    write_file(c / "a.mp4", header_clip(1));
    write_file(c / "b.mp4", header_clip(2));
    write_file(c / "a.vantle-game", "Game");
    write_file(c / "a.inputs.json", R"({"keys":["W"]})");
    list();
    // Two clips give two header reads. Clip a has two sidecars whose content matters and b has
    // none, which gives two sidecar reads.
    EXPECT_EQ(clip_list_testing::header_reads(), 2u);
    EXPECT_EQ(clip_list_testing::sidecar_reads(), 2u);
    list();
    EXPECT_EQ(clip_list_testing::header_reads(), 2u);
    EXPECT_EQ(clip_list_testing::sidecar_reads(), 2u);

    // Rewriting a clip reads its header again, and only its.
    write_file(c / "a.mp4", header_clip(5));
    auto rs = list();
    // From 2 to 3: the header of b still comes from the cache.
    EXPECT_EQ(clip_list_testing::header_reads(), 3u);
    EXPECT_EQ(find(rs, "a.mp4")->duration_seconds, 5u);
    // A changed sidecar is read again.
    write_file(c / "a.vantle-game", "Other game");
    rs = list();
    EXPECT_EQ(find(rs, "a.mp4")->game, "Other game");
    // Again one more read, for the changed game sidecar; the inputs sidecar of the same clip is
    // not read again.
    EXPECT_EQ(clip_list_testing::sidecar_reads(), 3u);
    // Three headers were read but two entries remain, so the rewritten clip replaced its entry
    // instead of adding one.
    EXPECT_EQ(clip_list_testing::probe_cache_size(), 2u);
}

// A warm listing takes the records of unchanged clips whole from the cache: after each
// change the warm listing shows it, byte for byte as a listing with empty caches does.
TEST_F(ClipList, WarmListingFollowsEveryChange) {
    write_file(c / "Valorant" / "Vantle 2024.05.01 - 14.03.22.mp4", header_clip(1));
    // This name alone would give "Apex Legends". The rename step below must change the listing,
    // which it can do just because the tag wins over the name.
    write_file(c / "Apex Legends 2024.05.01 - 14.03.23.mp4", header_clip(2, "vantle_game:Old Name"));
    // Nothing but the name gives this clip its game, so the change to the day-first order shows up
    // here.
    write_file(c / "Dota 2 2024.05.01 - 14.03.24.mp4", header_clip(2));
    write_file(c / "b.mp4", header_clip(3));
    write_file(c / "b.vantle-game", "Game");
    write_file(c / "b.inputs.json", R"({"keys":["W"]})");
    const char* old_tz = std::getenv("TZ");
    // The text is copied because setenv may invalidate the pointer that getenv returned.
    // Afterwards old_tz is used just to tell whether the variable was set.
    const std::string saved_tz = old_tz ? old_tz : "";
    // The table below stores a pointer to one of these vectors, so they must outlive it.
    const std::vector<fs::path> all{c}, valorant{c / "Valorant"};
    // One step: a label for messages, the change itself, and the order and folders to list with.
    // Null folders stand for the whole clip folder.
    struct Change {
        const char* what;
        std::function<void()> make;
        ClipDateFormat order = ClipDateFormat::Ymd;
        const std::vector<fs::path>* folders = nullptr;
    };
    // The steps build on each other and each is compared with the listing before it, so their
    // order matters. Listing the whole folder again differs just because the step before listed
    // one folder. "Gamf" is as long as "Game", so a check by size alone would miss it.
    const Change changes[] = {
        {"a star", [&] { write_file(c / "b.star", ""); }},
        {"a game sidecar of the same size", [&] { write_file(c / "b.vantle-game", "Gamf"); }},
        {"an inputs sidecar gone", [&] { fs::remove(c / "b.inputs.json"); }},
        {"a rename in the catalog",
         [] { game_fixes::store_game_fixes(game_fixes::GameFixes{.renames = {{"old name", "New Name"}}}); }},
        {"the time zone", [] { ::setenv("TZ", "XXX-5", 1), ::tzset(); }},
        {"a rewritten clip", [&] { write_file(c / "b.mp4", header_clip(7)); }},
        {"the game's folder listed on its own", [] {}, ClipDateFormat::Ymd, &valorant},
        {"the whole folder again", [] {}},
        {"the date order", [] {}, ClipDateFormat::Dmy},
    };
    // This first listing fills the caches that the first step then has to see through.
    std::string before = list_clips_text(all, ClipDateFormat::Ymd);
    for (const Change& k : changes) {
        k.make();
        const auto& folders = k.folders ? *k.folders : all;
        const std::string warm = list_clips_text(folders, k.order);
        // Makes sure the step has a visible effect; one that changed nothing would prove nothing
        // about the caches.
        EXPECT_NE(warm, before) << k.what;
        // The warm text is already taken, so the caches can be emptied now. The listing that
        // follows is the cold reference, and it fills the caches again for the next step.
        clip_list_testing::reset();
        EXPECT_EQ(warm, list_clips_text(folders, k.order)) << k.what;
        before = warm;
    }
    game_fixes::store_game_fixes({});
    // A TZ that was not set is removed, since unset and empty are different states. The tzset call
    // below makes the C library take up the restored value.
    if (old_tz) {
        ::setenv("TZ", saved_tz.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

// The reply is rendered as text; it must be the bytes the channel writes for the same
// records as a value.
TEST_F(ClipList, TextReplyMatchesTheValue) {
    // The names hold what a JSON writer must escape or repair: a quote, a backslash, control
    // characters and a byte that is not UTF-8, and next to them ordinary text beyond ASCII.
    write_file(c / "quote\"back\\slash.mp4", header_clip(1));
    write_file(c / "tab\tnew\nline\x01.MP4", header_clip(1));
    write_file(c / "bad \xff byte.mp4", header_clip(1));
    write_file(c / "\xc3\xa9t\xc3\xa9 \u2014 ok.mp4", header_clip(1, "vantle_game:G\"ame"));
    write_file(c / "s.mp4", header_clip(1));
    // In the raw string the label is the JSON escape for L\1, so it is read as a single backslash
    // and must be escaped once more in the reply. With the share file this clip also fills the
    // optional keys.
    write_file(c / "s.auto.json", R"({"v":1,"game":"cs2","event":"e","label":"L\\1","labels":[],"events":[],"at_ms":1})");
    write_file(c / "s.share.json", R"({"share_id":"s1","share_url":"https://vantle.gg/c","video_url":"https://cdn.vantle.gg/v",
        "visibility":"public","uploaded_at":"t","guest":{"expires_at":"x","claim_token":"t","keep_url":"https://vantle.gg/k"}})");
    write_file(c / "s.star", "");
    EXPECT_EQ(list_clips_text({c}, ClipDateFormat::Ymd), json::dump(list_clips_json({c}, ClipDateFormat::Ymd)));
    EXPECT_EQ(list_clips_text({t.path() / "none"}, ClipDateFormat::Ymd), "[]");
}

TEST(ClipName, Patterns) {
    using F = ClipDateFormat;
    // A match and a game are separate answers: "Vantle" and "Screen" names match but give no game.
    // A name and a blank must stand before the date, and the month needs two digits. The date is
    // kept as written, not turned into one order. Rows that do not match leave it empty, as it is
    // not compared.
    const struct {
        const char* stem;
        F order;
        bool matches;
        std::optional<std::string> game;
        const char* date;
    } cases[] = {
        {"Apex Legends 2024.05.01 - 14.03.22", F::Ymd, true, "Apex Legends", "2024.05.01"},
        {"Apex Legends 2024.05.01 - 14.03.22 (2)", F::Ymd, true, "Apex Legends", "2024.05.01"},
        {"Apex Legends 2024.05.01 - 14.03.22 (x)", F::Ymd, false, std::nullopt, ""},
        {"Apex Legends 2024.05.01 - 14.03.22", F::Dmy, false, std::nullopt, ""},
        {"Apex 01.05.2024 - 14.03.22", F::Dmy, true, "Apex", "01.05.2024"},
        {"Apex 05.01.2024 - 14.03.22", F::Mdy, true, "Apex", "05.01.2024"},
        {"Vantle 2024.05.01 - 14.03.22", F::Ymd, true, std::nullopt, "2024.05.01"},
        {"Screen 2024.05.01 - 14.03.22", F::Ymd, true, std::nullopt, "2024.05.01"},
        {"x2024.05.01 - 14.03.22", F::Ymd, false, std::nullopt, ""},
        {" 2024.05.01 - 14.03.22", F::Ymd, false, std::nullopt, ""},
        {"Éclair 2024.05.01 - 14.03.22", F::Ymd, true, "Éclair", "2024.05.01"},
        {"Game 2024.5.01 - 14.03.22", F::Ymd, false, std::nullopt, ""},
    };
    for (const auto& k : cases) {
        const auto p = parse_clip_name(k.stem, k.order);
        // This must stop the test on a mismatch, because p is dereferenced below.
        ASSERT_EQ(p.has_value(), k.matches) << k.stem;
        if (!p) continue;
        EXPECT_EQ(p->game, k.game) << k.stem;
        EXPECT_EQ(p->date, k.date) << k.stem;
        EXPECT_EQ(p->time, "14.03.22") << k.stem;
    }
}

TEST(ClipTimes, Rfc3339InLocalTime) {
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    ::setenv("TZ", "XXX-2", 1);  // two hours east of UTC
    ::tzset();
    // A fraction is written with as few groups of three digits as it needs: none for 0, three for
    // 5,000,000 nanoseconds, six for 5,000 and nine for 5.
    EXPECT_EQ(rfc3339_local(0, 0), "1970-01-01T02:00:00+02:00");
    EXPECT_EQ(rfc3339_local(0, 5'000'000), "1970-01-01T02:00:00.005+02:00");
    EXPECT_EQ(rfc3339_local(0, 5'000), "1970-01-01T02:00:00.000005+02:00");
    EXPECT_EQ(rfc3339_local(0, 5), "1970-01-01T02:00:00.000000005+02:00");
    ::setenv("TZ", "YYY+3:30", 1);
    ::tzset();
    // The sign in TZ is the reverse of the one in the result: +3:30 lies west of UTC, so midnight
    // becomes 20:30 on the day before, with the offset -03:30.
    EXPECT_EQ(rfc3339_local(0, 0), "1969-12-31T20:30:00-03:30");
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    // One day after the epoch; a zero offset is written as +00:00, not as Z.
    EXPECT_EQ(rfc3339_local(86400, 0), "1970-01-02T00:00:00+00:00");
    if (old) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST_F(ClipList, Moments) {
    // Doubled braces are literal ones for fmt. A null session leaves the key out altogether, which
    // is how d gets a moment without one.
    auto moment = [](int score, std::uint64_t at, const char* session) {
        return fmt::format(R"({{"source":"chat","score":{},"at_ms":{}{}}})", score, at,
                           session ? fmt::format(R"(,"session":"{}")", session) : "");
    };
    for (const char* s : {"a", "b", "c", "d", "e", "f"}) write_file(c / (std::string(s) + ".mp4"), header_clip(1));
    write_file(c / "a.moment.json", moment(50, 100, "s1"));
    write_file(c / "b.moment.json", moment(80, 100, "s2"));
    write_file(c / "c.moment.json", moment(50, 200, "s1"));
    write_file(c / "d.moment.json", moment(90, 1, nullptr));
    write_file(c / "e.moment.json", R"({"source":"chat","at_ms":1})");  // no score: not a moment
    // f has none.
    auto names = [](const json::Json& arr) {
        std::vector<std::string> out;
        for (const auto& i : arr) out.push_back(i["filename"].get<std::string>());
        return out;
    };
    // The higher score comes first and equal scores go by the later at_ms: d with 90, b with 80,
    // then c before a, both with 50 but at 200 and 100. An empty session filters nothing, just as
    // nullopt does below.
    const auto all = list_moments_json(c, ClipDateFormat::Ymd, std::string(""));
    EXPECT_EQ(names(all), (std::vector<std::string>{"d.mp4", "b.mp4", "c.mp4", "a.mp4"}));
    // The file for d holds the source, the score and the time; the other fields are the defaults
    // filled in on reading.
    EXPECT_EQ(all[0]["moment"], (json::Json{{"v", 1}, {"source", "chat"}, {"sources", json::Json::array()},
                                            {"score", 90}, {"at_ms", 1}, {"session", ""},
                                            {"reasons", json::Json::array()}, {"reviewed", false}}));
    EXPECT_EQ(names(list_moments_json(c, ClipDateFormat::Ymd, std::string("s1"))),
              (std::vector<std::string>{"c.mp4", "a.mp4"}));
    EXPECT_TRUE(list_moments_json(c, ClipDateFormat::Ymd, std::string("none")).empty());
    EXPECT_EQ(list_moments_json(c, ClipDateFormat::Ymd, std::nullopt).size(), 4u);
}

}  // namespace
}  // namespace vantle
