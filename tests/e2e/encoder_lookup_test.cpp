// Where the daemon finds the encoder program, through the real binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/child_job.h"
#include "e2e/harness.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// stat follows links, so a link to a program counts. A folder can carry the execute bit too, hence
// the check for a regular file; st is read only once stat has succeeded.
bool is_program(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

TEST(EncoderLookup, ShippedEncoderBesideTheDaemonIsUsed) {
    TempDir dir;
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin / "binaries");
    // The search starts beside the running daemon, so the daemon is copied too; the stub encoder
    // can then be placed without touching the build folder.
    fs::copy_file(vantled_binary(), bin / "vantled");
    write_file(bin / "binaries" / "vantle-encoder", "#!/bin/sh\nexit 0\n");
    ::chmod((bin / "binaries" / "vantle-encoder").c_str(), 0755);

    // With no input to read the daemon ends by itself, which lets output() return with its exit
    // status and everything it printed.
    auto run = ChildCommand(bin / "vantled")
                   .env("VANTLE_SANDBOX", (dir.path() / "root").string())
                   .env_remove("VANTLE_PERF")
                   .env_remove("VANTLE_CHILD_GUARD")
                   .set_stdin(ChildStdio::null())
                   .output();
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_TRUE(run->status.success()) << run->status.describe() << "\n" << run->err;
    // The newline closes the match, so a longer path that merely begins like this one does not
    // pass.
    EXPECT_THAT(run->err,
                HasSubstr("vantled: ffmpeg = " + (bin / "binaries" / "vantle-encoder").string() + "\n"));
}

TEST(EncoderLookup, DebiansFfmpegWhenNothingIsShipped) {
    const fs::path here = fs::path(vantled_binary()).parent_path();
    // These places are searched before /usr/bin/ffmpeg. A program in one of them would rightly be
    // chosen, so the test is skipped instead of failing on such a machine.
    for (const fs::path& p : {here / "binaries" / "vantle-encoder", here / "vantle-encoder",
                              fs::path(VANTLE_INSTALL_BINDIR) / "vantle-encoder",
                              fs::path("/usr/local/bin/vantle-encoder"),
                              fs::path("/usr/bin/vantle-encoder"), here / "binaries" / "ffmpeg",
                              here / "ffmpeg", fs::path(VANTLE_INSTALL_BINDIR) / "ffmpeg",
                              fs::path("/usr/local/bin/ffmpeg")}) {
        if (is_program(p)) GTEST_SKIP() << p << " comes before /usr/bin/ffmpeg on this machine";
    }
    if (!is_program("/usr/bin/ffmpeg")) GTEST_SKIP() << "no /usr/bin/ffmpeg on this machine";
    Daemon::Options opts;
    opts.stdin_closed = true;
    Daemon d(opts);
    // The closed input ends the daemon. Waiting for its exit first means the log is complete when
    // it is read.
    ASSERT_EQ(d.wait_exit(), 0);
    EXPECT_THAT(read_file(d.log_file()), HasSubstr("vantled: ffmpeg = /usr/bin/ffmpeg\n"));
}

}  // namespace
}  // namespace vantle::testing
