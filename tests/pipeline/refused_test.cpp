// A clip folder the daemon may not write to. Permission bits mean nothing to root, so
// as root the save runs in a child process that has become the unprivileged user
// "nobody"; otherwise the folder is made read-only. (A program of its own: the child is
// forked while no other thread runs.)
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pipeline/save_fixture.h"
#include "pipeline/cut.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;

TEST(ClipSave, AnUnwritableClipFolderIsRefusedAndTheReplayKept) {
    testing::SaveRig rig;
    rig.feed(4);
    const std::size_t before = rig.frame_count();
    fs::create_directories(rig.clips);
    ::chmod(rig.dir.path().c_str(), 0755);
    ::chmod(rig.clips.c_str(), 0555);
    rig.set_status(StatusName::Saving);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        const SaveOutcome o = save_clip_from_buffer(rig.state, std::nullopt, false, std::nullopt);
        const std::string report = o.message + "\n" + std::to_string(rig.frame_count()) + "\n" +
                                   std::to_string(static_cast<int>(rig.status()));
        (void)!::write(fds[1], report.data(), report.size());
        ::_exit(o.ok ? 1 : 0);
    }
    ::close(fds[1]);
    std::string report;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << report;
    EXPECT_EQ(report, "Couldn't save: the system refused to write to your clip folder (" + rig.clips.string() +
                          "). The replay is still in memory, so you can press save again after fixing it.\n" +
                          std::to_string(before) + "\n1");
    EXPECT_TRUE(fs::is_empty(rig.clips));
    rig.set_status(StatusName::Capturing);
}

}  // namespace
}  // namespace vantle
