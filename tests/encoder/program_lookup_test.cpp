/*
 * Builds a small tree of fake program folders and checks which file the encoder lookup picks from
 * it. The search goes by name first and folder second: vantle-encoder anywhere wins over ffmpeg,
 * and for one name the order is the program folder's binaries, the program folder, then the system
 * folders as passed. The tests add files step by step to one tree, so the order of the steps
 * matters.
 */
#include "encoder/program_lookup.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vantle {
namespace {

namespace fs = std::filesystem;

class EncoderLookup : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "vantle-enc-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        program_ = root_ / "app";
        sys1_ = root_ / "usr-local-bin";
        sys2_ = root_ / "usr-bin";
        for (const auto& d : {program_, sys1_, sys2_}) fs::create_directories(d);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // The explicit chmod makes the mode exact, whatever the process's umask took away when the
    // file was created.
    static void program_at(const fs::path& p, mode_t mode = 0755) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\n";
        ::chmod(p.c_str(), mode);
    }
    std::string find() const { return find_encoder_program_in(program_, {sys1_, sys2_}); }

    fs::path root_, program_, sys1_, sys2_;
};

TEST_F(EncoderLookup, NothingFoundGivesTheMarker) {
    EXPECT_EQ(find(), "VantleEncoder.exe-not-bundled");
    EXPECT_EQ(find_encoder_program_in(std::nullopt, {}), "VantleEncoder.exe-not-bundled");
}

TEST_F(EncoderLookup, ShippedNameInAnyFolderBeatsFfmpegEverywhere) {
    // Candidates are added from the lowest rank to the highest and none is removed, so each new
    // result shows the newcomer beating those already there.
    program_at(program_ / "binaries" / "ffmpeg");
    program_at(sys2_ / "vantle-encoder");
    EXPECT_EQ(find(), (sys2_ / "vantle-encoder").string());
    program_at(program_ / "vantle-encoder");
    EXPECT_EQ(find(), (program_ / "vantle-encoder").string());
    program_at(program_ / "binaries" / "vantle-encoder");
    EXPECT_EQ(find(), (program_ / "binaries" / "vantle-encoder").string());
}

TEST_F(EncoderLookup, OnlyRegularExecutableFilesMatch) {
    fs::create_directories(program_ / "binaries" / "vantle-encoder");  // a folder
    program_at(program_ / "vantle-encoder", 0644);                      // not executable
    fs::create_directories(program_ / "binaries" / "ffmpeg.exe");       // Windows names are not looked for
    program_at(program_ / "ffmpeg.exe");
    program_at(sys2_ / "ffmpeg");
    EXPECT_EQ(find(), (sys2_ / "ffmpeg").string());

    // A link to a program counts as that program.
    fs::create_symlink(sys2_ / "ffmpeg", sys1_ / "ffmpeg");
    // sys1_ comes before sys2_, and the result is the link's own path, not its target.
    EXPECT_EQ(find(), (sys1_ / "ffmpeg").string());
}

TEST_F(EncoderLookup, UnknownProgramFolderSearchesOnlyTheSystemFolders) {
    // This file would win if the program folder were known, so finding ffmpeg shows the folder was
    // left out.
    program_at(program_ / "binaries" / "vantle-encoder");
    program_at(sys1_ / "ffmpeg");
    EXPECT_EQ(find_encoder_program_in(std::nullopt, {sys1_, sys2_}), (sys1_ / "ffmpeg").string());
}

TEST(EncoderSystemFolders, InstallFolderThenUsrLocalThenUsr) {
    const auto folders = encoder_system_folders();
    // The first folder is only counted; its value is not checked.
    ASSERT_EQ(folders.size(), 3u);
    EXPECT_EQ(folders[1], fs::path("/usr/local/bin"));
    EXPECT_EQ(folders[2], fs::path("/usr/bin"));
}

}  // namespace
}  // namespace vantle
