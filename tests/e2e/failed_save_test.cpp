// A save that fails after it took the replay puts the replay back, also when pictures
// keep arriving with uneven timing while the save runs; the save after the drive takes
// writes again holds the whole replay. A drive that fills while a save writes never
// yields a broken clip reported as saved.
//
// The drive refuses writes through the daemon's file-size limit, which binds root too
// (permission bits do not): the test lowers it to nothing on the running daemon, so every
// file the save writes fails as on a full drive, and raises it again afterwards. The
// daemon inherits an ignored SIGXFSZ from this process, so a write past the limit fails
// instead of ending it. Without sound tracks the save hands its frames to the encoder
// program first, which gives the capture time to push pictures while the failing save
// runs.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "pipeline/media_fixture.h"
#include "settings/record.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// Sets the soft file-size limit of a process (the hard limit stays).
bool set_file_size_limit(pid_t pid, rlim_t bytes) {
    rlimit now{};
    if (::prlimit(pid, RLIMIT_FSIZE, nullptr, &now) != 0) return false;
    now.rlim_cur = bytes;
    return ::prlimit(pid, RLIMIT_FSIZE, &now, nullptr) == 0;
}

// The daemon on the simulated machine under `root` (its scenario and settings written
// there) and the fake game it records.
struct RecordingFakeGame {
    explicit RecordingFakeGame(const fs::path& root)
        : d(options(root)), ready(d.wait_event("daemon-ready", 60s).has_value()), game(root / "games", "fakegame") {}
    // The daemon came up and records the game.
    bool recording() { return ready && game.pid > 0 && d.wait_event("game-started", 60s); }

    static Daemon::Options options(const fs::path& root) {
        Daemon::Options opts;
        opts.root = root;
        opts.env["VANTLE_SIM_WORLD"] = (root / "scenario.json").string();
        return opts;
    }
    Daemon d;
    bool ready;
    FakeGame game;
};

TEST(FailedSaveEndToEnd, EveryFailedSaveKeepsTheReplayWithUnevenPictureTiming) {
    TempDir root;
    Json scenario = fake_game_world();
    scenario["modifiers"] = Json{{"jitter_ms", 8}};
    write_file(root.path() / "scenario.json", json::dump(scenario));
    const fs::path clips = root.path() / "clips";
    Settings settings;
    settings.custom_games = {CustomGame{"Fake Game", {"fakegame"}}};
    settings.output_dir = clips.string();
    settings.desktop_audio_enabled = false;
    settings.microphone_enabled = false;
    // At 61 pictures a second the frame spacing (16 or 17 ms) follows no short pattern, so
    // the spacing of an earlier submission differs from a frame's own whatever the encoder
    // program's delay; at 60 a steady delay of three frames can hide the difference.
    settings.fps = 61;
    write_file(root.path() / "config" / "vantle" / "settings.json", json::dump(*settings_to_value(settings)));
    // The simulated game's picture barely changes: the frozen-picture watch would start the
    // capture over half a minute in, while the saves still run.
    write_file(root.path() / "config" / "vantle" / "game-fixes.json", R"({"flags":{"frozen_watch":0}})");

    ASSERT_NE(::signal(SIGXFSZ, SIG_IGN), SIG_ERR);
    RecordingFakeGame recording(root.path());
    Daemon& d = recording.d;
    ASSERT_TRUE(recording.recording()) << d.stderr_text();
    int id = 1;
    const Json before = wait_buffered(d, id, 6);
    ASSERT_EQ(before["status"], "capturing") << json::dump(before) << d.stderr_text();
    const std::uint64_t buffered = before["buffered_seconds"].get<std::uint64_t>();
    ASSERT_GE(buffered, 6u) << json::dump(before);

    ASSERT_TRUE(set_file_size_limit(d.pid(), 0)) << std::strerror(errno);
    // About one failed save in eight met a first new frame that the last taken one's
    // duration reached past.
    constexpr int kSaves = 40;
    for (int i = 0; i < kSaves; ++i) {
        SCOPED_TRACE("save " + std::to_string(i + 1));
        ASSERT_EQ(d.request(id++, "save")["data"], Json::parse(R"({"queued":true})"));
        const auto failed = d.wait_event("clip-save-failed", 120s);
        ASSERT_TRUE(failed) << d.stderr_text();
        const std::string message = (*failed)["payload"].get<std::string>();
        ASSERT_NE(message.find("The replay is still in memory."), std::string::npos) << message << d.stderr_text();
        ASSERT_TRUE(wait_stderr_count(d, "save: failed, the replay was put back in the buffer", i + 1, 60s))
            << d.stderr_text();
    }
    EXPECT_EQ(stderr_count(d, "the replay could not be put back"), 0u) << d.stderr_text();

    ASSERT_TRUE(set_file_size_limit(d.pid(), RLIM_INFINITY)) << std::strerror(errno);
    const Json now = d.request(id++, "status")["data"];
    const std::uint64_t held = now.value("buffered_seconds", std::uint64_t{0});
    ASSERT_GE(held, buffered) << json::dump(now);
    ASSERT_EQ(d.request(id++, "save")["data"], Json::parse(R"({"queued":true})"));
    const auto saved = d.wait_event("clip-saved", 120s);
    ASSERT_TRUE(saved) << d.stderr_text();
    const auto probe = ffprobe((*saved)["payload"].get<std::string>());
    ASSERT_TRUE(probe);
    // The clip holds the whole replay, up to the 60 s of the buffer: it starts at a
    // keyframe (one a second) and the status rounds to whole seconds.
    const double secs = std::stod((*probe)["format"]["duration"].get<std::string>());
    EXPECT_GE(secs, static_cast<double>(std::min<std::uint64_t>(held, 60)) - 2.0) << json::dump(*probe);

    d.send(R"({"id":999,"cmd":"quit"})");
    EXPECT_EQ(d.wait_exit(60s), 0);
}

// A drive of its own for the clip folder: a tmpfs in a mount namespace private to this
// test's thread (the daemon and its encoder program, started from it, see the same),
// whose room the test takes away at a chosen moment of a save. Every open of a file on
// it waits for the test's answer (a fanotify permission event), so the room runs out
// right when the chosen file is opened, before a byte of it is written (or after the
// little the test leaves), and stays out for every file opened after it, until the test
// gives the room back.
class SmallDrive {
public:
    explicit SmallDrive(fs::path dir) : dir_(std::move(dir)) {
        fs::create_directories(dir_);
        if (::unshare(CLONE_NEWNS) != 0) {
            unusable_ = std::string("no mount namespace of its own: ") + std::strerror(errno);
            return;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, kRoomy) != 0) {
            unusable_ = std::string("no tmpfs of its own: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
        // A page the drive always holds: its size is never 0, which would mean no limit.
        write_file(dir_ / "ballast", std::string(4096, 'b'));
        fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
        if (fan_ < 0 || ::fanotify_mark(fan_, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM, AT_FDCWD, dir_.c_str()) != 0) {
            unusable_ = std::string("no fanotify permission events: ") + std::strerror(errno);
            return;
        }
        watcher_ = std::thread([this] { watch(); });
    }
    ~SmallDrive() {
        stop_ = true;
        if (watcher_.joinable()) watcher_.join();
        if (fan_ >= 0) ::close(fan_);
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallDrive(const SmallDrive&) = delete;
    SmallDrive& operator=(const SmallDrive&) = delete;

    // Why the drive cannot be made here; empty when it can.
    const std::string& unusable() const { return unusable_; }

    // From the `nth` open of a file whose name ends with `suffix` on, the drive has only
    // `room` bytes left at every open.
    void fill_at(const std::string& suffix, int nth, std::uint64_t room) {
        std::lock_guard lock(mu_);
        suffix_ = suffix;
        left_ = nth;
        room_ = room;
        filling_ = false;
    }
    // Gives the room back and stops filling.
    void give_room_back() {
        std::lock_guard lock(mu_);
        suffix_.clear();
        filling_ = false;
        ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT, kRoomy);
    }

private:
    // Room for the daemon's estimate of a clip with the margin it keeps; tmpfs takes
    // memory only for what is written.
    static constexpr const char* kRoomy = "size=4g";

    void watch() {
        alignas(fanotify_event_metadata) char buf[4096];
        while (!stop_) {
            pollfd p{fan_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::read(fan_, buf, sizeof buf);
            if (n <= 0) continue;
            auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
            for (ssize_t len = n; FAN_EVENT_OK(m, len); m = FAN_EVENT_NEXT(m, len)) {
                if (m->fd < 0) continue;
                char name[PATH_MAX] = {};
                (void)!::readlink(fmt::format("/proc/self/fd/{}", m->fd).c_str(), name, sizeof name - 1);
                opened(name);
                fanotify_response r{m->fd, FAN_ALLOW};
                (void)!::write(fan_, &r, sizeof r);
                ::close(m->fd);
            }
        }
    }

    void opened(const std::string& path) {
        std::lock_guard lock(mu_);
        if (!filling_ && !suffix_.empty() && path.size() >= suffix_.size() &&
            path.compare(path.size() - suffix_.size(), suffix_.size(), suffix_) == 0)
            filling_ = --left_ == 0;
        if (filling_) fill();
    }

    // Shrinks the drive to what it holds and the room.
    void fill() {
        for (int tries = 0; tries < 100; ++tries) {
            struct statvfs st {};
            if (::statvfs(dir_.c_str(), &st) != 0) return;
            const std::uint64_t size = (st.f_blocks - st.f_bfree) * st.f_bsize + room_;
            if (::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT, fmt::format("size={}", size).c_str()) == 0) return;
        }
    }

    fs::path dir_;
    std::string unusable_;
    bool mounted_ = false;
    int fan_ = -1;
    std::atomic<bool> stop_{false};
    std::thread watcher_;
    std::mutex mu_;
    std::string suffix_;
    int left_ = 0;
    std::uint64_t room_ = 0;
    bool filling_ = false;
};

// Where the room runs out.
struct FullAt {
    const char* where;
    // The file whose `nth` open fills the drive: the encoder program opens its output a
    // second time to move the index to the front.
    const char* suffix;
    int nth;
    // What is left then: nothing, or a little, so the file gets its start and the room
    // runs out amid what follows.
    std::uint64_t room;
};

class FullDriveEndToEnd : public ::testing::TestWithParam<bool> {};

// Every file of the clip folder: the clips only, nothing half-written.
std::vector<std::string> clip_folder_files(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) names.push_back(e.path().filename().string());
    return names;
}

// The answer of the save under way: the event's name and its payload.
std::optional<std::pair<std::string, Json>> save_answer(Daemon& d) {
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until)
        for (const std::string name : {"clip-saved", "clip-save-failed"})
            if (auto e = d.wait_event(name, 50ms)) return std::pair{name, (*e)["payload"]};
    return std::nullopt;
}

double clip_seconds(const Json& probe) { return std::stod(probe["format"]["duration"].get<std::string>()); }

// Most of the length in seconds of the picture the last save cut (its "video_dur=" log
// line): a busy machine's last picture can last a second or two, and the sound mux ends
// the clip where that picture starts.
double most_of_the_cut(const Daemon& d) {
    const std::string log = d.stderr_text();
    const std::size_t at = log.rfind("video_dur=");
    return at == std::string::npos ? 0.0 : std::stod(log.substr(at + 10)) / 1000.0 * 0.75;
}

TEST_P(FullDriveEndToEnd, NoBrokenClipIsReportedAsSavedAndEveryFailureKeepsTheReplay) {
    const bool sound = GetParam();
    TempDir root;
    SmallDrive drive(root.path() / "drive");
    const fs::path clips = root.path() / "drive" / "clips";
    if (!drive.unusable().empty()) GTEST_SKIP() << "the clip folder needs a drive of its own: " << drive.unusable();

    Json scenario = fake_game_world();
    if (sound) scenario["process_audio"] = Json{{"tone_hz", 440}, {"rate", 48000}, {"channels", 2}};
    write_file(root.path() / "scenario.json", json::dump(scenario));
    Settings settings;
    settings.custom_games = {CustomGame{"Fake Game", {"fakegame"}}};
    settings.output_dir = clips.string();
    settings.desktop_audio_enabled = sound;
    settings.microphone_enabled = false;
    write_file(root.path() / "config" / "vantle" / "settings.json", json::dump(*settings_to_value(settings)));
    RecordingFakeGame recording(root.path());
    Daemon& d = recording.d;
    ASSERT_TRUE(recording.recording()) << d.stderr_text();
    int id = 1;

    // The simulated game's picture barely changes: its clips hold a few kilobytes of
    // pictures and far more of sound. Where the room runs out decides whether a whole
    // clip can still be made (the video without its sound, or the program's index landing
    // in the last page the file already has); either way the answer must be true.
    constexpr std::uint64_t kPage = 4096, kLittle = 16 * 1024;
    // Without sound the encoder program writes the clip straight from the frames; with
    // sound the daemon writes the pictures and the program joins them with the sound.
    const std::vector<FullAt> table =
        sound ? std::vector<FullAt>{{"pictures", "__video.mp4", 1, kPage},
                                    {"sound mux", "__tmp.mp4", 1, kLittle},
                                    {"index", "__tmp.mp4", 2, 0}}
              : std::vector<FullAt>{{"pictures", "__faststart.mp4", 1, kPage}, {"index", "__faststart.mp4", 2, 0}};
    // A saved clip took the replay: what the buffer holds next starts where the picture
    // after it did, at the encoder's next keyframe, which a busy machine's sparse
    // pictures can put seconds later.
    bool taken = false;
    for (const FullAt& row : table) {
        SCOPED_TRACE(std::string("room runs out while writing the ") + row.where);
        const Json before = wait_buffered(d, id, 6);
        const std::uint64_t buffered = before.value("buffered_seconds", std::uint64_t{0});
        ASSERT_GE(buffered, 6u) << json::dump(before) << d.stderr_text();
        drive.fill_at(row.suffix, row.nth, row.room);
        ASSERT_EQ(d.request(id++, "save")["data"], Json::parse(R"({"queued":true})"));
        const auto answer = save_answer(d);
        drive.give_room_back();
        ASSERT_TRUE(answer) << d.stderr_text();
        const std::string payload = answer->second.get<std::string>();
        if (answer->first == "clip-saved") {
            const auto probe = ffprobe(payload);
            ASSERT_TRUE(probe) << "saved, but cannot be read: " << payload << d.stderr_text();
            EXPECT_GE(clip_seconds(*probe), most_of_the_cut(d)) << json::dump(*probe) << d.stderr_text();
            taken = true;
            EXPECT_EQ(clip_folder_files(clips), std::vector<std::string>{fs::path(payload).filename().string()});
            if (sound && (*probe)["streams"].size() == 1) {
                const auto warning = d.wait_event("audio-warning", 60s);
                ASSERT_TRUE(warning) << d.stderr_text();
                EXPECT_EQ((*warning)["payload"], "This clip was saved without sound because the audio could not be "
                                                 "added (the drive is full).");
            }
            fs::remove(payload);
        } else {
            EXPECT_EQ(payload, "Couldn't save: the drive with your clip folder is full. The replay is still in memory.")
                << d.stderr_text();
            EXPECT_EQ(clip_folder_files(clips), std::vector<std::string>{});
            const Json after = d.request(id++, "status")["data"];
            EXPECT_GE(after.value("buffered_seconds", std::uint64_t{0}), buffered) << json::dump(after);
        }
    }

    // With room again, the save holds the whole replay the failures kept.
    const Json now = wait_buffered(d, id, 6);
    const std::uint64_t held = now.value("buffered_seconds", std::uint64_t{0});
    // (Right after a clip that took the newest keyframe, a busy machine's capture may not
    // have made the next one yet: the save says to try again in a second or two, and the
    // player does.)
    std::optional<std::pair<std::string, Json>> saved;
    for (int tries = 0; tries < 10; ++tries) {
        ASSERT_EQ(d.request(id++, "save")["data"], Json::parse(R"({"queued":true})"));
        saved = save_answer(d);
        ASSERT_TRUE(saved) << d.stderr_text();
        if (saved->first == "clip-saved" ||
            saved->second.get<std::string>().find("can begin a clip yet") == std::string::npos)
            break;
        ASSERT_TRUE(wait_buffered_more(d, id, 1)) << d.stderr_text();
    }
    ASSERT_EQ(saved->first, "clip-saved") << json::dump(saved->second) << d.stderr_text();
    const auto probe = ffprobe(saved->second.get<std::string>());
    ASSERT_TRUE(probe) << d.stderr_text();
    EXPECT_EQ((*probe)["streams"].size() > 1, sound) << json::dump(*probe);
    EXPECT_GE(clip_seconds(*probe), most_of_the_cut(d)) << json::dump(*probe) << d.stderr_text();
    if (!taken) {
        EXPECT_GE(clip_seconds(*probe), static_cast<double>(std::min<std::uint64_t>(held, 60)) - 2.0)
            << json::dump(*probe) << d.stderr_text();
    }

    d.send(R"({"id":999,"cmd":"quit"})");
    EXPECT_EQ(d.wait_exit(60s), 0);
}

INSTANTIATE_TEST_SUITE_P(Sound, FullDriveEndToEnd, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithSound" : "WithoutSound"; });

}  // namespace
}  // namespace vantle::testing
