// A clip folder the daemon may not write to, and a replay kept in segment files it may
// not read. Permission bits mean nothing to root, so as root the save runs in a child
// process that has become the unprivileged user "nobody"; otherwise the permission bits
// alone refuse. (The child is forked while no other thread of the test runs.)
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "buffer/replay_buffer.h"
#include "buffer/spill_writer.h"
#include "pipeline/save_fixture.h"
#include "pipeline/cut.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;

// Runs a save in a child that, as root, became "nobody"; its message, the frames the
// buffer holds after it and its status, one a line.
std::string save_as_nobody(testing::SaveRig& rig) {
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid < 0) return "no child";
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
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return "the child did not end: " + report;
    if (WEXITSTATUS(status) != 0) return "the child exited with " + std::to_string(WEXITSTATUS(status)) + ": " + report;
    return report;
}

TEST(ClipSave, AnUnwritableClipFolderIsRefusedAndTheReplayKept) {
    testing::SaveRig rig;
    rig.feed(4);
    const std::size_t before = rig.frame_count();
    fs::create_directories(rig.clips);
    ::chmod(rig.dir.path().c_str(), 0755);
    ::chmod(rig.clips.c_str(), 0555);
    rig.set_status(StatusName::Saving);
    EXPECT_EQ(save_as_nobody(rig), "Couldn't save: the system refused to write to your clip folder (" +
                                       rig.clips.string() +
                                       "). The replay is still in memory, so you can press save again after fixing "
                                       "it.\n" +
                                       std::to_string(before) + "\n1");
    EXPECT_TRUE(fs::is_empty(rig.clips));
    rig.set_status(StatusName::Capturing);
}

// The segment files are there and long enough, but opening them is refused: the save
// says that the recording could not be read from the drive (not that its pictures
// cannot be played, nor that writing was refused), and the replay stays as it was.
// Either the keyframes lie in those files, or only the frames after a keyframe kept in
// memory (spilling began later), which the clip's writer meets.
TEST(ClipSave, AReplayOnTheDriveThatCannotBeReadBackIsRefusedAsSuch) {
    for (const bool spill_from_start : {true, false}) {
        SCOPED_TRACE(spill_from_start ? "keyframes on the drive" : "the newer frames on the drive");
        testing::SaveRig rig;
        auto spill = [&] {
            auto st = lock_or_recover(*rig.state);
            st->settings.long_buffer_minutes = 10;
            st->buffer->set_spill(rig.clips, 60);
            SpillEnv env;
            env.free_bytes = [](const fs::path&) { return std::optional<std::uint64_t>(std::uint64_t(1) << 40); };
            st->buffer->set_spill_env(env);
        };
        if (spill_from_start) spill();
        rig.feed(4);
        if (!spill_from_start) {
            spill();
            rig.feed(4);
        }
        spill_writer_drain();
        const std::size_t before = rig.frame_count();
        {
            auto st = lock_or_recover(*rig.state);
            ASSERT_TRUE(st->buffer->any_spilled());
            EXPECT_EQ(st->buffer->frames().front().spilled(), spill_from_start);
            for (const auto& f : st->buffer->frames()) {
                if (f.spilled()) {
                    ASSERT_EQ(f.spill->segment->written(), f.spill->segment->bytes.load());
                }
            }
        }
        std::size_t segments = 0;
        ::chmod(rig.dir.path().c_str(), 0755);
        ::chmod(rig.clips.c_str(), 0777);  // only reading fails
        for (auto it = fs::recursive_directory_iterator(rig.clips); it != fs::recursive_directory_iterator(); ++it) {
            if (it->is_directory()) {
                ::chmod(it->path().c_str(), 0755);
            } else if (it->path().extension() == ".seg") {
                ::chmod(it->path().c_str(), 0);
                ++segments;
            }
        }
        ASSERT_GT(segments, 0u);
        rig.set_status(StatusName::Saving);
        EXPECT_EQ(save_as_nobody(rig), "Couldn't save: the recording could not be read from the drive with your "
                                       "clip folder (" + rig.clips.string() +
                                           "). Nothing was taken out of the replay, so you can press the key again "
                                           "once the drive can be read.\n" +
                                           std::to_string(before) + "\n1");
        rig.set_status(StatusName::Capturing);
    }
}

}  // namespace
}  // namespace vantle
