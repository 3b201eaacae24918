// The save's folder choice: room estimate, recycle bin, spare folder, refusals.
#include "pipeline/folder.h"

#include <gtest/gtest.h>

#include <map>

#include "e2e/harness.h"
#include "pipeline/neighbours.h"
#include "settings/record.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t MiB = 1024 * 1024;

// Free space per folder as the test says; removing a bin entry frees its bytes.
struct RoomNeighbours : SaveNeighbours {
    std::map<fs::path, std::optional<std::uint64_t>> free;
    std::map<std::string, std::uint64_t> entry_bytes;
    std::vector<RecycleEntry> entries;
    std::vector<std::string> cleanup;
    std::vector<SoundCue> cues;
    fs::path clips;

    std::optional<std::uint64_t> free_disk_bytes(const fs::path& folder) override {
        auto it = free.find(folder);
        if (it == free.end() || !it->second) return std::nullopt;
        std::uint64_t f = *it->second;
        if (folder == clips)
            for (const auto& [id, bytes] : entry_bytes)
                if (!fs::exists(clips / ".vantle-recycle" / id)) f += bytes;
        return f;
    }
    std::vector<RecycleEntry> list_recycle_entries(const fs::path&) override { return entries; }
    void append_cleanup_log(const std::string& line) override { cleanup.push_back(line); }
    void play_cue(SoundCue cue) override { cues.push_back(cue); }
};

TEST(SaveFolder, SpaceEstimateAndRoomCheck) {
    // 8000 kbps for 30 s: 60 MB of video; one track adds 0.72 MB compressed and
    // 5.76 MB of WAV.
    EXPECT_EQ(save_space_estimate(8000, 30, 0, "/c", "/tmp"), 60'000'000u);
    EXPECT_EQ(save_space_estimate(8000, 30, 1, "/c", "/tmp"), 60'000'000u + 720'000u + 5'760'000u);
    EXPECT_EQ(save_space_estimate(8000, 30, 2, "/c", "/tmp"), 60'000'000u + 30u * 72'000u + 30u * 384'000u);
    // Different drive prefixes leave the WAV files out; a path without one counts as the
    // same drive.
    EXPECT_EQ(save_space_estimate(8000, 30, 1, "D:/c", "c:/tmp"), 60'720'000u);
    EXPECT_EQ(save_space_estimate(8000, 30, 1, "D:/c", "d:/tmp"), 66'480'000u);
    EXPECT_EQ(save_space_estimate(0xFFFFFFFFu, 0xFFFFFFFFFFFFull, 3, "/c", "/t"), 0xFFFFFFFFFFFFFFFFull);

    EXPECT_FALSE(room_check(std::nullopt, 1ull << 60));
    EXPECT_FALSE(room_check(350 * MiB, 150 * MiB));
    EXPECT_EQ(room_check(100 * MiB, 150 * MiB),
              "Couldn't save: only 100 MB is free on the drive your clips go to, and this clip needs about 350 MB. "
              "Free up some space or pick another clip folder in Settings, then press the key again.");
}

struct Fixture {
    testing::TempDir dir;
    Settings s = settings_default();
    RoomNeighbours n;
    Fixture() {
        s.output_dir = (dir.path() / "clips").string();
        n.clips = dir.path() / "clips";
    }
    // About `video_mib` of estimate (kbps * seconds * 250 bytes, no sound).
    static std::uint64_t secs(std::uint64_t video_mib) { return video_mib * MiB / 250 / 1000; }
    static std::uint64_t estimate(std::uint64_t video_mib) { return save_space_estimate(1000, secs(video_mib), 0, "/", "/"); }
    Result<fs::path> choose(std::uint64_t video_mib) { return choose_save_folder(s, secs(video_mib), 1000, 0, n); }
};

TEST(SaveFolder, EmptiesTheRecycleBinOldestFirstUntilThereIsRoom) {
    Fixture f;
    const fs::path bin = f.n.clips / ".vantle-recycle";
    auto entry = [](std::string id, std::string original) {
        RecycleEntry e;
        e.id = std::move(id);
        e.original = std::move(original);
        return e;
    };
    // Newest deletion first, as the library lists them.
    for (const char* id : {"new", "mid", "old", "oldest"}) {
        fs::create_directories(bin / id);
        testing::write_file(bin / id / "clip.mp4", "x");
        f.n.entries.push_back(entry(id, std::string("/orig/") + id));
        f.n.entry_bytes[id] = 30 * MiB;
    }
    // The oldest entry names no folder of the bin: it is skipped.
    f.n.entries.push_back(entry("../../outside", "/orig/evil"));
    f.n.free[f.n.clips] = 300 * MiB;
    auto r = f.choose(150);  // needs 350 MiB
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, f.n.clips);
    EXPECT_FALSE(fs::exists(bin / "oldest"));
    EXPECT_FALSE(fs::exists(bin / "old"));
    EXPECT_TRUE(fs::exists(bin / "mid"));
    EXPECT_TRUE(fs::exists(bin / "new"));
    EXPECT_EQ(f.n.cleanup, (std::vector<std::string>{"emptied from the bin to make room for a save: /orig/oldest",
                                                     "emptied from the bin to make room for a save: /orig/old"}));
}

TEST(SaveFolder, StillTooFullGoesToTheSpareFolderOrIsRefused) {
    Fixture f;
    const fs::path spare = f.dir.path() / "spare";
    f.s.low_disk_folder = spare.string();
    f.n.free[f.n.clips] = 100 * MiB;
    f.n.free[spare] = 1000 * MiB;
    auto r = f.choose(150);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, spare);
    EXPECT_TRUE(f.n.cues.empty());

    // A spare folder whose free space is unknown is not trusted after the clip folder
    // ran out of room.
    f.n.free[spare] = std::nullopt;
    auto refused = f.choose(150);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), *room_check(100 * MiB, Fixture::estimate(150)));
    EXPECT_EQ(f.n.cues, (std::vector<SoundCue>{SoundCue::DiskFull}));

    f.s.sound_disk_full = false;
    f.s.low_disk_folder.clear();
    EXPECT_FALSE(f.choose(150).ok());
    EXPECT_EQ(f.n.cues.size(), 1u);
    // The bin folder is left alone when there is none.
    EXPECT_FALSE(fs::exists(f.n.clips / ".vantle-recycle"));
}

TEST(SaveFolder, AMissingClipFolderUsesTheSpareFolder) {
    Fixture f;
    // The clip folder cannot be made: a file stands where its parent should be.
    testing::write_file(f.dir.path() / "drive", "");
    f.s.output_dir = (f.dir.path() / "drive" / "clips").string();
    auto refused = f.choose(10);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Couldn't save: the clip folder " + f.s.output_dir +
                                   " is not there. If it is on a drive that was unplugged, plug it back in and "
                                   "press the key again. The replay is still in memory.");

    const fs::path spare = f.dir.path() / "spare";
    f.s.low_disk_folder = spare.string();
    auto r = f.choose(10);  // an unknown free size passes here
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, spare);

    f.n.free[spare] = 1 * MiB;  // too small
    EXPECT_FALSE(f.choose(10).ok());
}

}  // namespace
}  // namespace vantle
