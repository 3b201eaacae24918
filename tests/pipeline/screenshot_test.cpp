// Saving a screenshot in process: the folder and name rules, the safe write and its
// error sentences, and the worker's outcomes with the capture's side played by the
// test (a frame, a wrong one, none, a newer request).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "capture/sim_helpers.h"
#include "core/folders.h"
#include "e2e/harness.h"
#include "library/screenshot_fixture.h"
#include "library/screenshots.h"
#include "pipeline/screenshot.h"
#include "platform/clock.h"

namespace vantle {
namespace {

using testing::EventRecorder;
using testing::TempDir;
using testing::write_file;

TEST(ScreenshotSave, FolderAndNameRules) {
    Settings s;
    s.output_dir = "/clips";
    // With no screenshot folder set, pictures go into a "screenshots" folder under output_dir, and
    // output_per_game changes nothing there, as the repeat with the flag on shows.
    EXPECT_EQ(screenshot_folder(s, "Counter-Strike 2"), fs::path("/clips/screenshots"));
    s.output_per_game = true;
    EXPECT_EQ(screenshot_folder(s, "Counter-Strike 2"), fs::path("/clips/screenshots"));
    // Once screenshot_dir is set it replaces the default, after the spaces at both ends are
    // trimmed, and only then does output_per_game add a subfolder named for the game.
    s.screenshot_dir = "  /Users/a/Shots ";
    EXPECT_EQ(screenshot_folder(s, "Counter-Strike 2"), fs::path("/Users/a/Shots/Counter-Strike 2"));
    EXPECT_EQ(screenshot_folder(s, "Screen"), fs::path("/Users/a/Shots/Screen"));
    // "Screen" gets a subfolder like a game's, but "Vantle" does not: its pictures stay directly
    // in the chosen folder even with output_per_game on.
    EXPECT_EQ(screenshot_folder(s, "Vantle"), fs::path("/Users/a/Shots"));
    s.output_per_game = false;
    EXPECT_EQ(screenshot_folder(s, "Screen"), fs::path("/Users/a/Shots"));

    // A colon becomes an underscore. A name with nothing usable left, such as "...", falls back
    // like a missing one, and the flag picks the fallback: "Screen" for true, "Vantle" for false.
    EXPECT_EQ(screenshot_name(std::string("Half: Life"), false), "Half_ Life");
    EXPECT_EQ(screenshot_name(std::string("..."), true), "Screen");
    EXPECT_EQ(screenshot_name(std::string("..."), false), "Vantle");
    EXPECT_EQ(screenshot_name(std::nullopt, true), "Screen");
}

TEST(ScreenshotSave, AnExistingNameGetsACounter) {
    TempDir t;
    EXPECT_EQ(unique_screenshot_path(t.path(), "G 2024", "png"), t.path() / "G 2024.png");
    write_file(t.path() / "G 2024.png", "x");
    write_file(t.path() / "G 2024 (1).png", "x");
    // The counter goes up until a name is free: the plain name and (1) are taken, so (2) comes
    // back.
    EXPECT_EQ(unique_screenshot_path(t.path(), "G 2024", "png"), t.path() / "G 2024 (2).png");
    // Only a file with the same extension counts as taken, so the existing PNGs do not push the
    // JPG to a counter.
    EXPECT_EQ(unique_screenshot_path(t.path(), "G 2024", "jpg"), t.path() / "G 2024.jpg");
}

TEST(ScreenshotSave, WriteErrorSentences) {
    const fs::path f("/shots");
    EXPECT_EQ(screenshot_write_error_text(f, ENOSPC), "Couldn't save the screenshot: the drive is full.");
    EXPECT_EQ(screenshot_write_error_text(f, ENOENT), "Couldn't save the screenshot: the folder /shots is not there.");
    EXPECT_EQ(screenshot_write_error_text(f, EACCES),
              "Couldn't save the screenshot: the system refused to write to /shots.");
    // An error without a sentence of its own gets the system's text and its number, and the folder
    // is still named.
    EXPECT_EQ(screenshot_write_error_text(f, EIO),
              "Couldn't save the screenshot to /shots: Input/output error (os error 5)");
}

TEST(ScreenshotSave, AFailedWriteLeavesNoPartFile) {
    TempDir t;
    // The target is a folder with something in it: the rename at the end fails.
    write_file(t.path() / "shot.png" / "inside", "x");
    // A file cannot be renamed over a folder, so the bytes reach the part file and only the last
    // step fails. That is the case where a part file could be left over.
    EXPECT_NE(write_screenshot_file(t.path() / "shot.png", "bytes"), 0);
    EXPECT_FALSE(fs::exists(t.path() / ".shot.png.part"));
    // A missing folder fails before anything is made.
    EXPECT_EQ(write_screenshot_file(t.path() / "missing" / "a.png", "bytes"), ENOENT);
    EXPECT_EQ(write_screenshot_file(t.path() / "ok.png", "bytes"), 0);
    EXPECT_EQ(testing::read_file(t.path() / "ok.png"), "bytes");
    // The two entries are the shot.png folder and ok.png. The listing does not go into subfolders,
    // and a third entry would mean a leftover part file or a "missing" folder made on the way.
    EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 2);
}

// The part file is made afresh: a link (or a file) already at its name is replaced,
// never written through.
TEST(ScreenshotSave, APartFileAlreadyThereIsReplacedNotWrittenThrough) {
    TempDir t;
    const fs::path outside = t.path() / "outside.txt";
    write_file(outside, "keep");
    fs::create_directories(t.path() / "shots");
    // The writer's part name is a dot, the picture's name and ".part", so this link sits exactly
    // where the part file for link.png goes. Writing through it would overwrite outside.txt, which
    // is read back at the end.
    fs::create_symlink(outside, t.path() / "shots" / ".link.png.part");
    write_file(t.path() / "shots" / ".stale.png.part", "half a picture from before");
    for (const char* name : {"link.png", "stale.png"}) {
        SCOPED_TRACE(name);
        const fs::path shot = t.path() / "shots" / name;
        ASSERT_EQ(write_screenshot_file(shot, "bytes"), 0);
        // If the old link had been kept and renamed into place, the picture itself would be a
        // link.
        EXPECT_FALSE(fs::is_symlink(shot));
        EXPECT_EQ(testing::read_file(shot), "bytes");
    }
    EXPECT_EQ(testing::read_file(outside), "keep");
    EXPECT_EQ(std::distance(fs::directory_iterator(t.path() / "shots"), fs::directory_iterator()), 2);
}

// The capture's side: answers every request placed in the slot with `picture`, or
// replaces it with a newer one (`replace`), or leaves it alone (`silent`).
class ScreenshotWorker : public ::testing::Test {
protected:
    enum class Capture { Answer, Replace, Silent };

    void SetUp() override {
        ::setenv("VANTLE_SANDBOX", t.path().c_str(), 1);
        config_dir_testing::reset_for_tests();
        Settings s;
        s.output_dir = (t.path() / "clips").native();
        state = std::make_shared<SharedState>(std::move(s));
        auto st = lock_or_recover(*state);
        // The worker asks for a frame only while the status is Capturing; the last failure test
        // sets Idle to get the refusal.
        st->status = StatusName::Capturing;
        // With a screen as the target there is no game, so the saved name starts with "Screen "
        // and the event's game is null.
        st->screen = ScreenTarget{};
    }

    void run(Capture mode, ScreenshotPicture picture = {}) {
        std::atomic<bool> done{false};
        std::thread capture([&] {
            while (!done.load()) {
                std::shared_ptr<ScreenshotReply> reply;
                {
                    // The lock is held only while the slot is looked at. The reply is sent and the
                    // pause taken after it is released, so the worker can reach the state in
                    // between.
                    auto st = lock_or_recover(*state);
                    if (mode == Capture::Replace && st->screenshot_request) {
                        ScreenshotSlot newer;
                        // Overwriting the slot drops its hold on the worker's request without an
                        // answer, which the worker reports as capture having stopped.
                        st->screenshot_request = newer.sender();
                        continue;
                    }
                    // Moving the reply out empties the slot, so a request is answered once.
                    if (mode == Capture::Answer) reply = std::move(st->screenshot_request);
                }
                if (reply) reply->send(picture);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        screenshot_worker(state, sink, std::nullopt, *platform::system_clock());
        done = true;
        capture.join();
    }

    // Returns the text of the failure event. A missing or different event gives an empty string,
    // so the caller's comparison fails instead of reading past an empty list.
    std::string failure() const {
        EXPECT_EQ(recorder->events.size(), 1u);
        if (recorder->events.empty() || recorder->events[0].first != "screenshot-save-failed") return "";
        return recorder->events[0].second.get<std::string>();
    }

    TempDir t;
    StateHandle state;
    std::shared_ptr<EventRecorder> recorder = std::make_shared<EventRecorder>();
    // The sink and the recorder are the same object, so recorder has to be declared first: members
    // are initialised in the order they are declared.
    SinkHandle sink = recorder;
};

TEST_F(ScreenshotWorker, AFrameIsSavedWithItsThumbnail) {
    ScreenshotPicture pic{testing::gradient_bgra(640, 360), 640, 360};
    run(Capture::Answer, pic);
    ASSERT_EQ(recorder->events.size(), 1u);
    EXPECT_EQ(recorder->events[0].first, "screenshot-saved");
    const auto& payload = recorder->events[0].second;
    const fs::path path = payload["path"].get<std::string>();
    EXPECT_EQ(path.parent_path(), t.path() / "clips" / "screenshots");
    EXPECT_EQ(payload["filename"], path.filename().native());
    EXPECT_EQ(path.filename().native().rfind("Screen ", 0), 0u);
    EXPECT_EQ(payload["game"], nullptr);
    const auto back = testing::decode_png_bgra(testing::read_file(path));
    ASSERT_TRUE(back);
    // PNG loses nothing, so the decoded pixels must match the frame byte for byte.
    EXPECT_EQ(back->bgra, pic.bgra);
    // The thumbnail keeps the shape of the picture: 640x360 is halved to 320x180.
    EXPECT_EQ(testing::jpeg_size(testing::read_file(screenshot_thumb_cache_path(path))), std::make_pair(320u, 180u));
}

TEST_F(ScreenshotWorker, FailuresAreReportedAndWriteNothing) {
    {
        // A 4x4 picture at 4 bytes a pixel needs 64 bytes; this one carries 10.
        ScreenshotPicture wrong{std::vector<std::uint8_t>(10), 4, 4};
        run(Capture::Answer, wrong);
        EXPECT_EQ(failure(), "Screenshot encode failed: BGRA size mismatch: expected 64 bytes for 4x4, got 10");
    }
    // The recorder is shared by the runs in this test and failure() expects exactly one event, so
    // it is cleared before each new run.
    recorder->events.clear();
    run(Capture::Replace);
    EXPECT_EQ(failure(), "Capture stopped before the screenshot frame arrived.");
    recorder->events.clear();
    run(Capture::Silent);
    EXPECT_EQ(failure(), "No frame arrived in time. Bring the game window to focus and try again.");
    // Nobody took the request in this mode, so an empty slot shows that the worker withdrew it
    // when it gave up waiting.
    EXPECT_FALSE(lock_or_recover(*state)->screenshot_request);
    recorder->events.clear();
    lock_or_recover(*state)->status = StatusName::Idle;
    run(Capture::Answer);
    EXPECT_EQ(failure(), "Capture is not running.");
    // (The folder is made before the frame is encoded; it stays empty.)
    EXPECT_TRUE(fs::is_empty(t.path() / "clips" / "screenshots"));
}

}  // namespace
}  // namespace vantle
