// The passing files of a save: what a save cut short leaves is removed at the next
// start, and nothing the daemon did not write.
#include "pipeline/passing_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/folders.h"
#include "e2e/harness.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> n;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
}

class PassingFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VANTLE_SANDBOX", dir.path().c_str(), 1);
        config_dir_testing::reset_for_tests();
        fs::create_directories(clips);
    }
    void TearDown() override {
        ::unsetenv("VANTLE_SANDBOX");
        config_dir_testing::reset_for_tests();
    }
    testing::TempDir dir;
    const fs::path clips = dir.path() / "clips";
};

TEST_F(PassingFilesTest, TheNextStartRemovesWhatSavesCutShortLeftAndNothingElse) {
    const fs::path records = passing_files_records_folder();
    EXPECT_EQ(records, dir.path() / "config" / "vantle" / "unfinished-saves");
    auto work = work_dir();
    ASSERT_TRUE(work.ok()) << work.error();
    const fs::path job = *work / "mux" / "X-1-2";
    fs::create_directories(job);
    testing::write_file(job / "X__game.wav", "RIFF");

    // A save cut short: its video, its mux output and its sound job are left.
    PassingFiles cut({clips / "X__video.mp4", clips / "X__tmp.mp4", clips / "X__faststart.mp4"});
    PassingFiles cut_job({job});
    testing::write_file(clips / "X__video.mp4", "video");
    testing::write_file(clips / "X__tmp.mp4", "muxed");
    // A save still running, in this daemon or another one.
    auto running = std::make_unique<PassingFiles>(std::vector<fs::path>{clips / "Y__tmp.mp4"});
    testing::write_file(clips / "Y__tmp.mp4", "running");
    // Names a record may hold but the daemon never leaves: a clip, another kind of
    // file, a link where a passing file would be, a folder outside the mux work folder.
    PassingFiles odd({clips / "Clip.mp4", clips / "notes.txt", clips / "L__tmp.mp4", clips / "D__video.mp4"});
    testing::write_file(clips / "Clip.mp4", "clip");
    testing::write_file(clips / "notes.txt", "notes");
    testing::write_file(dir.path() / "target__tmp.mp4", "not ours");
    fs::create_symlink(dir.path() / "target__tmp.mp4", clips / "L__tmp.mp4");
    fs::create_directories(clips / "D__video.mp4");
    // The user's own file with a passing-looking name, named by no record.
    testing::write_file(clips / "Mine__tmp.mp4", "mine");
    EXPECT_EQ(entries_of(records).size(), 4u);

    passing_files_testing::abandon(cut);
    passing_files_testing::abandon(cut_job);
    passing_files_testing::abandon(odd);
    remove_unfinished_save_files();

    EXPECT_EQ(entries_of(clips), (std::vector<std::string>{"Clip.mp4", "D__video.mp4", "L__tmp.mp4",
                                                           "Mine__tmp.mp4", "Y__tmp.mp4", "notes.txt"}));
    EXPECT_TRUE(fs::exists(dir.path() / "target__tmp.mp4"));
    EXPECT_FALSE(fs::exists(job));
    // Only the running save's record is left, until that save ends.
    EXPECT_EQ(entries_of(records).size(), 1u);
    running.reset();
    EXPECT_TRUE(entries_of(records).empty());
    EXPECT_TRUE(fs::exists(clips / "Y__tmp.mp4"));
}

}  // namespace
}  // namespace vantle
