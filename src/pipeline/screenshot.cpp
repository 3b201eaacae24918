/*
 * Saves one picture of the running capture as an image file. The caller's thread only checks that
 * something is being recorded; a worker then leaves a reply slot in the shared state, waits for
 * the capture to fill it, and encodes and writes the picture with the state unlocked. The file is
 * built under a temporary name and renamed when complete, so a half-written picture does not
 * appear under the final name. Success and failure are reported as events, and a thumbnail that
 * fails changes neither.
 */
#include "pipeline/screenshot.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/log.h"
#include "library/clip_list.h"
#include "library/clip_paths.h"
#include "library/screenshot_image.h"
#include "library/screenshots.h"
#include "pipeline/naming.h"
#include "pipeline/neighbours.h"
#include "pipeline/save.h"
#include "pipeline/writer.h"
#include "platform/user_texts.h"
#include "util/atomic_file.h"
#include "util/fd_io.h"
#include "util/file_name.h"
#include "util/text.h"
#include "util/threads.h"

namespace vantle {

namespace fs = std::filesystem;
using json::Json;

namespace {

// Besides naming the file, this value tells the folder choice that there is no game, so such
// pictures get no subfolder.
constexpr const char* kShotNoGameName = "Vantle";
constexpr const char* kShotScreenName = "Screen";

// Creates the folder and its parents (0777 before the umask); 0 or the errno.
int make_screenshot_dirs(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Only the error code counts: create_directories also returns false when the folder is already
    // there, which is no failure.
    return ec ? ec.value() : 0;
}

void fail_screenshot(EventSink& sink, const std::string& reason) {
    write_log_line("screenshot: failed " + reason);
    (void)emit_json(sink, "screenshot-save-failed", reason);
}

// The thumbnail never fails the save: its troubles go to standard error only.
void save_screenshot_thumbnail(const BgraFrame& frame, const fs::path& picture) {
    auto jpeg = encode_screenshot_thumbnail(frame);
    if (!jpeg.ok()) {
        write_stderr_line("[vantle/screenshot] thumbnail encode failed (non-fatal): " + jpeg.error());
        return;
    }
    const fs::path dir = screenshot_thumb_cache_dir();
    if (const int err = make_screenshot_dirs(dir); err != 0) {
        write_stderr_line("[vantle/screenshot] thumbnail write failed (non-fatal): " + errno_text(err));
        return;
    }
    if (const int err = write_screenshot_file(screenshot_thumb_cache_path(picture), *jpeg); err != 0)
        write_stderr_line("[vantle/screenshot] thumbnail write failed (non-fatal): " + errno_text(err));
}

std::string screenshot_date_text(ClipDateFormat order) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now_wall());
    std::tm local{};
    // The reentrant form fills a local struct, since this runs on a worker thread and localtime
    // shares one buffer.
    localtime_r(&t, &local);
    return clip_date_time_text(order, local);
}

}  // namespace

// A set folder is trimmed first. With "/shots", per-game output on and the name "Foo", the result
// is /shots/Foo. A blank setting gives "screenshots" under the clip folder, with no per-game
// level.
fs::path screenshot_folder(const Settings& settings, std::string_view name) {
    const std::string dir(text::trim(text::lossy_utf8(settings.screenshot_dir)));
    if (dir.empty()) return clip_folder_or_default(settings) / "screenshots";
    fs::path folder(dir);
    if (settings.output_per_game && name != kShotNoGameName) folder /= std::string(name);
    return folder;
}

// Tries the plain name, then numbers 1 to 999. If "Foo.png" and "Foo (1).png" exist, the result is
// "Foo (2).png". With all 1000 names taken, the Unix time in seconds goes into the name. Nothing
// is created here; the path is only chosen.
fs::path unique_screenshot_path(const fs::path& folder, std::string_view base, std::string_view ext) {
    struct stat st {};
    for (int n = 0; n <= 999; ++n) {
        const std::string file = n == 0 ? fmt::format("{}.{}", base, ext) : fmt::format("{} ({}).{}", base, n, ext);
        const fs::path p = folder / file;
        if (::stat(p.c_str(), &st) != 0) return p;
    }
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return folder / fmt::format("{}.{}.{}", base, secs, ext);
}

// Returns 0 or an errno. Steps run in the order write, sync, close, rename, and the first error is
// the one kept, so a later step cannot hide the cause.
int write_screenshot_file(const fs::path& path, std::string_view bytes) {
    const fs::path folder = path.parent_path();
    // The temporary file sits in the target folder because rename cannot cross file systems. For
    // "a.png" it is ".a.png.part".
    const fs::path part = folder / ("." + path.filename().string() + ".part");
    int fd = open_new_file(part);
    if (fd < 0 && errno == EEXIST) {
        // Left by a write that was cut short, or put there by someone else: never
        // written through (it may be a link), only replaced.
        (void)::unlink(part.c_str());
        fd = open_new_file(part);
    }
    if (fd < 0) return errno;
    int err = 0;
    // A write that stops short without an error code becomes EIO; otherwise err would stay 0 and
    // the short file would be renamed into place.
    if (const WriteOutcome w = write_all(fd, bytes); !w.ok()) err = w.error != 0 ? w.error : EIO;
    if (err == 0) {
        // The data is synced before the rename, so that after a crash the final name does not
        // stand for contents that never reached the disk. An interrupted sync is tried again.
        while (::fsync(fd) != 0) {
            if (errno != EINTR) {
                err = errno;
                break;
            }
        }
    }
    // Runs after a failed write too, so the descriptor is not leaked. Its own error counts only if
    // nothing failed earlier.
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    // The rename replaces a file of that name in one step.
    if (err == 0 && ::rename(part.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        (void)::unlink(part.c_str());
        return err;
    }
    // The new name is made lasting with its folder.
    if (const int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        (void)::fsync(dfd);
        (void)::close(dfd);
    }
    return 0;
}

// A full drive is tested first, then a missing folder and refused access, so the user gets advice
// that fits; other errors show the system's own text.
std::string screenshot_write_error_text(const fs::path& folder, int err) {
    if (disk_error_kind_of_errno(err) == DiskErrorKind::Full) return "Couldn't save the screenshot: the drive is full.";
    if (err == ENOENT) return fmt::format("Couldn't save the screenshot: the folder {} is not there.", folder.native());
    if (err == EACCES || err == EPERM)
        return fmt::format(
            fmt::runtime(platform::system_text("Couldn't save the screenshot: Windows refused to write to {}.")),
            folder.native());
    return fmt::format("Couldn't save the screenshot to {}: {}", folder.native(), errno_text(err));
}

// A game whose name has nothing left after sanitizing is treated like no game, so the file name is
// not left empty.
std::string screenshot_name(const std::optional<std::string>& game, bool screen_recording) {
    if (game) {
        std::string n = sanitize_file_name(*game);
        if (!n.empty()) return n;
    }
    return screen_recording ? kShotScreenName : kShotNoGameName;
}

// Each way out before the end reports one failure, and the chime, overlay and saved event come
// only once the picture is on disk.
void screenshot_worker(const StateHandle& state, const SinkHandle& sink, std::optional<ChimePreset> chime,
                       const platform::Clock& clock) {
    Settings settings;
    std::optional<std::string> game;
    bool screen = false;
    {
        auto st = lock_or_recover(*state);
        // The worker uses its own copy from here on, so settings changed during the wait do not
        // mix into this save, and encoding needs no lock.
        settings = clone_settings(st->settings);
        if (st->game) game = st->game->name;
        screen = st->screen.has_value();
    }

    // Ask the capture for its next frame.
    ScreenshotSlot slot;
    // Taken before the lock, so time spent waiting for the state counts towards the limit.
    const auto deadline = clock.now() + kScreenshotFrameWait;
    {
        auto st = lock_or_recover(*state);
        // Checked again because capture may have stopped since the request was accepted. The slot
        // is installed under the same lock.
        if (st->status != StatusName::Capturing) {
            // Released before the failure is reported, so the sink is not called with the state
            // locked.
            st.unlock();
            fail_screenshot(*sink, "Capture is not running.");
            return;
        }
        // A pending request of another save is dropped: its waiter hears the channel close.
        st->screenshot_request = slot.sender();
    }
    ScreenshotPicture picture;
    switch (slot.wait(clock, deadline, picture)) {
        case ScreenshotSlot::Outcome::Answered:
            break;
        case ScreenshotSlot::Outcome::Gone:
            fail_screenshot(*sink, "Capture stopped before the screenshot frame arrived.");
            return;
        case ScreenshotSlot::Outcome::TimedOut: {
            // The request is withdrawn so that capture does not fill a slot nobody waits on. It is
            // moved out under the lock and let go of after it, which keeps its cleanup out of the
            // locked section.
            std::shared_ptr<ScreenshotReply> dropped;
            {
                auto st = lock_or_recover(*state);
                dropped = std::move(st->screenshot_request);
            }
            fail_screenshot(*sink, "No frame arrived in time. Bring the game window to focus and try again.");
            return;
        }
    }

    const std::string name = screenshot_name(game, screen);
    const fs::path folder = screenshot_folder(settings, name);
    // The folder has to exist before the file is written, since the writer does not create it.
    if (const int err = make_screenshot_dirs(folder); err != 0) {
        fail_screenshot(*sink, screenshot_write_error_text(folder, err));
        return;
    }
    const std::string base = name + " " + screenshot_date_text(settings.clip_name_date_format);
    const char* ext = settings.screenshot_format == ScreenshotFormat::Jpg ? "jpg" : "png";
    const fs::path path = unique_screenshot_path(folder, base, ext);

    // The frame only points into the picture's bytes, so the picture must stay alive and unchanged
    // until the thumbnail is made as well.
    const BgraFrame frame{picture.bgra.data(), picture.bgra.size(), picture.width, picture.height};
    auto bytes = encode_screenshot(frame, settings.screenshot_format);
    if (!bytes.ok()) {
        fail_screenshot(*sink, "Screenshot encode failed: " + bytes.error());
        return;
    }
    if (const int err = write_screenshot_file(path, *bytes); err != 0) {
        fail_screenshot(*sink, screenshot_write_error_text(folder, err));
        return;
    }
    save_screenshot_thumbnail(frame, path);

    if (chime) save_neighbours()->play_chime_preset(*chime);
    sink->overlay_show();
    write_log_line("screenshot: saved " + path.native());
    Json payload = Json::object();
    payload["path"] = text::lossy_utf8(path.native());
    payload["filename"] = text::lossy_utf8(path.filename().native());
    // Without a game the field is still present, as JSON null.
    payload["game"] = game ? Json(*game) : Json();
    (void)emit_json(*sink, "screenshot-saved", payload);
}

void start_screenshot_save(const StateHandle& state, const SinkHandle& sink) {
    bool recording = false;
    std::optional<ChimePreset> chime;
    {
        auto st = lock_or_recover(*state);
        recording = st->status == StatusName::Capturing && (st->game.has_value() || st->screen.has_value());
        // Read at the moment of the request; an empty value means the worker plays no sound.
        if (st->settings.sound_screenshot) chime = st->settings.chime_preset;
    }
    if (!recording) {
        emit_not_recording_reason(*state, *sink, "screenshot-save-failed");
        return;
    }
    // Captures by value, because the thread is detached and outlives this call.
    auto body = [state, sink, chime] { screenshot_worker(state, sink, chime, *platform::system_clock()); };
    auto t = spawn_named_thread("vantle-screenshot", body);
    if (t.ok()) {
        t->detach();
        return;
    }
    // No thread to spare: the save runs here, at most half a second of waiting.
    write_log_line("screenshot: could not start a thread (" + t.error() + "); saving in place");
    body();
}

Result<Json> cmd_save_screenshot(const Json&, CommandContext& ctx) {
    start_screenshot_save(ctx.state, ctx.sink);
    Json data = Json::object();
    // Says only that the request was taken; how it ended arrives as an event.
    data["queued"] = true;
    return data;
}

}  // namespace vantle
