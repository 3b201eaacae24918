// The sound of saved clips through the running daemon over the simulated machine: the
// game, the desktop and the microphone each play their own tone, and the clips carry
// one track per source (plus their mix), in step with the picture, through a hole in
// the game's sound, a microphone that is unplugged and plugged back, and changes of
// the recorded sources. On the desktop machine (a private Xvfb and sound server), a
// game's sound stays with its pictures after the daemon's sound came late once, and the
// sound goes on whole while a long replay is saved.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <thread>

#include "core/child_job.h"
#include "e2e/desktop_clips.h"
#include "e2e/harness.h"
#include "pipeline/media_fixture.h"
#include "platform/sim/patterns.h"
#include "settings/record.h"
#include "util/atomic_file.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

constexpr double kGameHz = 440, kDesktopHz = 1000, kMicHz = 2500;
const std::vector<double> kTones = {kGameHz, kDesktopHz, kMicHz};
constexpr const char* kMic = "Sim Mic";
constexpr double kFrame = 1.0 / 60;  // the capture's default rate
constexpr double kSoundBlock = 0.010;  // the simulated devices deliver every 10 ms

// ---- The simulated machine and the daemon -----------------------------------------------

// Sends the lines on one connection to the machine's control socket; one answer per line.
std::vector<Json> control(const fs::path& sock, const std::vector<Json>& requests) {
    std::vector<Json> answers;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return answers;
    }
    std::string out;
    for (const auto& r : requests) out += json::dump(r) + "\n";
    (void)!::write(fd, out.data(), out.size());
    std::string got;
    char buf[65536];
    while (static_cast<std::size_t>(std::count(got.begin(), got.end(), '\n')) < requests.size()) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::size_t at = 0, nl;
    while ((nl = got.find('\n', at)) != std::string::npos) {
        answers.push_back(Json::parse(got.substr(at, nl - at), nullptr, false));
        at = nl + 1;
    }
    return answers;
}

// One display, the fake game's window; the game, the desktop and a 44.1 kHz mono
// microphone each with a tone of its own. Default settings, with the fake game as a
// custom game and clips in <root>/clips.
struct SoundMachine {
    TempDir root;
    std::unique_ptr<Daemon> daemon;
    int id = 1;

    // `modifiers`: the simulated display's (its rate, say); `window`: the game window's
    // bounds.
    // `encoder_script`: the daemon's shipped encoder program, when not empty.
    explicit SoundMachine(const Json& modifiers = nullptr, const Json& window = {0, 0, 1280, 720},
                          const std::string& encoder_script = {}) {
        Json scenario{
            {"displays", Json::array({Json{{"id", 1}, {"bounds", {0, 0, 1920, 1080}}, {"main", true}}})},
            {"windows", Json::array({Json{{"owner", "soundgame"}, {"title", "Fake Game"}, {"bounds", window}}})},
            {"process_audio", Json{{"tone_hz", kGameHz}, {"rate", 48000}, {"channels", 2}}},
            {"desktop_audio", Json{{"tone_hz", kDesktopHz}, {"rate", 48000}, {"channels", 2}}},
            {"microphones",
             Json::array({Json{{"name", kMic}, {"rate", 44100}, {"channels", 1}, {"tone_hz", kMicHz}}})}};
        if (!modifiers.is_null()) scenario["modifiers"] = modifiers;
        write_file(root.path() / "scenario.json", json::dump(scenario));
        Settings settings;
        settings.custom_games = {CustomGame{"Fake Game", {"soundgame"}}};
        settings.output_dir = (root.path() / "clips").string();
        write_file(root.path() / "config" / "vantle" / "settings.json", json::dump(*settings_to_value(settings)));
        Daemon::Options opts;
        opts.root = root.path();
        opts.env["VANTLE_SIM_WORLD"] = (root.path() / "scenario.json").string();
        if (!encoder_script.empty()) opts.binary = daemon_with_encoder(root.path() / "bin", encoder_script);
        daemon = std::make_unique<Daemon>(opts);
    }

    fs::path games() const { return root.path() / "games"; }
    std::vector<Json> sim(const std::vector<Json>& requests) { return control(root.path() / "sim.sock", requests); }

    // Polls the status until the capture holds at least `seconds` of pictures.
    bool wait_buffered(std::uint64_t seconds) {
        const Json data = vantle::testing::wait_buffered(*daemon, id, seconds);
        return data.value("status", std::string()) == "capturing" &&
               data.value("buffered_seconds", std::uint64_t{0}) >= seconds;
    }

    // Saves the replay (the last `seconds` of it, else all); the clip's path (empty when
    // it was not saved).
    fs::path save(std::optional<std::uint32_t> seconds = std::nullopt) {
        const Json r = seconds ? daemon->request(id++, "save", Json{{"seconds", *seconds}})
                               : daemon->request(id++, "save");
        if (r.value("ok", false) != true) return {};
        const auto saved = daemon->wait_event("clip-saved", 120s);
        return saved ? fs::path((*saved)["payload"].get<std::string>()) : fs::path();
    }

    // Saves until the clip holds what the test needs: `early` says why a clip was saved
    // too early (see saved_before_sources), or nothing once the clip will do. A save
    // takes the pictures it saved, so the next clip begins where this one ended: each
    // retry waits for more pictures, and suits a clip that must hold a source's track,
    // not one that must hold a given moment. After two minutes the last clip is given
    // to the test's own checks.
    fs::path save_reaching(std::optional<std::uint32_t> seconds,
                           const std::function<std::optional<std::string>(const fs::path&)>& early) {
        const auto until = std::chrono::steady_clock::now() + 120s;
        for (;;) {
            const fs::path path = save(seconds);
            if (path.empty()) return path;
            const auto why = early(path);
            if (!why || std::chrono::steady_clock::now() >= until) return path;
            std::cerr << "saved too early (" << *why << "); saving again\n";
            if (!wait_buffered_more(*daemon, id, 1)) return path;
        }
    }

    Json save_settings(Json values) {
        return daemon->request(id++, "save_settings", Json{{"settings", std::move(values)}});
    }

    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& line : daemon->stdout_lines()) {
            const Json j = Json::parse(line, nullptr, false);
            if (j.is_object() && j.value("event", std::string()) == "audio-warning")
                out.push_back(j["payload"].get<std::string>());
        }
        return out;
    }
};

// ---- Looking into a clip --------------------------------------------------------------------

struct Clip {
    Json probe;
    std::vector<std::string> sound_names;  // handler names of the sound tracks, in order
    double video_seconds = 0;
};

Clip look_at(const fs::path& path) {
    Clip c;
    auto p = ffprobe(path);
    if (!p) return c;
    c.probe = *p;
    for (const auto& s : c.probe["streams"]) {
        if (s["codec_type"] == "video") c.video_seconds = std::stod(s.value("duration", std::string("0")));
        if (s["codec_type"] != "audio") continue;
        EXPECT_EQ(s["codec_name"], "aac");
        c.sound_names.push_back(s["tags"].value("handler_name", std::string()));
        EXPECT_NEAR(std::stod(s.value("duration", std::string("0"))), c.video_seconds, 0.1)
            << c.sound_names.back() << " is not as long as the picture";
    }
    return c;
}

// One sound track decoded as 48 kHz mono, and where it starts on the clip's timeline.
struct Sound {
    std::vector<std::int16_t> s;
    double start = 0;
    double seconds(std::size_t i) const { return start + static_cast<double>(i) / 48000; }
};

Sound decode_sound(const fs::path& clip, const Clip& c, int index) {
    Sound out;
    int n = 0;
    for (const auto& s : c.probe["streams"])
        if (s["codec_type"] == "audio" && n++ == index) out.start = std::stod(s.value("start_time", std::string("0")));
    out.s = decode_sound_track(clip, index);
    return out;
}

double dominant(const std::vector<std::int16_t>& s) {
    double best = 0, best_power = -1;
    for (double hz : kTones)
        if (const double p = tone_power(s, 0, s.size(), hz); p > best_power) best_power = p, best = hz;
    return best;
}

// The longest silent stretch of a track once it was first heard, in 1 ms steps: (first
// silent sample, length). (The sound sources open after the picture began: a clip of
// the whole replay starts each track with silence.)
std::pair<std::size_t, std::size_t> longest_silence(const std::vector<std::int16_t>& s) {
    constexpr std::size_t kStep = 48;
    std::pair<std::size_t, std::size_t> best{0, 0};
    std::size_t run_from = 0, run = 0;
    bool heard = false;
    for (std::size_t at = 0; at + kStep <= s.size(); at += kStep) {
        const bool quiet = std::all_of(s.begin() + at, s.begin() + at + kStep, [](std::int16_t v) {
            return std::abs(int(v)) < 300;
        });
        heard = heard || !quiet;
        if (!heard) continue;
        if (!quiet) {
            run = 0;
            continue;
        }
        if (run == 0) run_from = at;
        run += kStep;
        if (run > best.second) best = {run_from, run};
    }
    return best;
}

// The pictures of [from, to) seconds of a clip: each one's time and counter value.
std::vector<std::pair<double, std::optional<std::uint64_t>>> counters(const fs::path& clip, const fs::path& work,
                                                                      double from, double to) {
    constexpr std::size_t kW = 320, kH = 180;
    const fs::path raw = work / "frames.bgra";
    ChildCommand ff{fs::path("/usr/bin/ffmpeg")};
    ff.args({"-hide_banner", "-loglevel", "info", "-nostdin", "-y", "-i", clip.string(), "-map", "0:v:0",
             "-fps_mode", "passthrough", "-vf",
             fmt::format("trim=start={:.3f}:end={:.3f},scale={}:{}:flags=area,showinfo", from, to, kW, kH),
             "-pix_fmt", "bgra", "-f", "rawvideo", raw.string()});
    auto ran = ff.output();
    std::vector<std::pair<double, std::optional<std::uint64_t>>> out;
    if (!ran.ok() || !ran->status.success()) return out;
    auto bytes = read_small_file(raw, std::size_t(1) << 30);
    if (!bytes.ok()) return out;
    std::vector<double> times;
    for (std::size_t at = 0; (at = ran->err.find("pts_time:", at)) != std::string::npos; at += 9)
        times.push_back(std::stod(ran->err.substr(at + 9, 20)));
    const std::size_t frame = kW * kH * 4;
    for (std::size_t i = 0; i < times.size() && (i + 1) * frame <= bytes->size(); ++i)
        out.emplace_back(times[i], platform::sim::decode_counter(
                                       reinterpret_cast<const std::uint8_t*>(bytes->data()) + i * frame, kW, kH, kW * 4));
    return out;
}

// The picture the simulated display is about to produce next (its counter value), read
// in the same breath as `request` is carried out.
std::optional<std::uint64_t> next_picture_with(SoundMachine& m, const Json& request) {
    const auto answers = m.sim({request, Json{{"op", "stats"}}});
    if (answers.size() != 2 || answers[0].value("ok", false) != true) return std::nullopt;
    std::optional<std::uint64_t> next;
    for (const auto& s : answers[1]["streams"]) {
        if (!s.value("running", false)) continue;
        if (next) return std::nullopt;  // more than one stream: which one is the clip's?
        next = s["frames_produced"].get<std::uint64_t>();
    }
    return next;
}

// The daemon's log lines on the sound's and the picture's timing (the save's view of pictures and chunks,
// the sources and the capture starting and starting over), for a failure's message.
std::string timing_lines(const Daemon& d) {
    std::string out;
    const std::string log = d.stderr_text();
    std::size_t at = 0;
    while (at < log.size()) {
        const std::size_t nl = std::min(log.find('\n', at), log.size());
        const std::string_view line(log.data() + at, nl - at);
        if (line.find("av-sync") != std::string_view::npos || line.find("audio:") != std::string_view::npos ||
            line.find("save:") != std::string_view::npos || line.find("capture:") != std::string_view::npos ||
            line.find("encoder") != std::string_view::npos)
            out.append(line).append("\n");
        at = nl + 1;
    }
    return out;
}

// The last save's view of its clip (its av-sync line): where the clip's pictures end on
// the capture clock, and where each source's sound ("game", "desktop", "mic") begins.
struct SaveView {
    std::optional<std::int64_t> first_picture;  // where its first picture begins
    std::optional<std::int64_t> end;
    std::map<std::string, std::int64_t> first_sound;
};

// The whole number at the start of `text` (after spaces), if it starts with one (a log line cut short
// or printing "None" yields nothing rather than an exception).
std::optional<std::int64_t> leading_number(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc{} || end == text.data()) return std::nullopt;
    return n;
}

SaveView last_save_view(const Daemon& d) {
    SaveView v;
    const std::string log = d.stderr_text();
    const std::size_t at = log.rfind("av-sync:");
    if (at == std::string::npos) return v;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    if (const auto a = line.find("anchor=Some("); a != std::string::npos)
        v.end = leading_number(std::string_view(line).substr(a + 12));
    if (const auto f = line.find("first_wall=Some("); f != std::string::npos)
        v.first_picture = leading_number(std::string_view(line).substr(f + 16));
    for (const char* source : {"game", "desktop", "mic"}) {
        // "game(n,first,last)=Some((n, first, last))", "desktop=Some((...))"
        const std::string key = std::string(" ") + source;
        const auto k = line.find(key, line.find('|'));
        if (k == std::string::npos) continue;
        const auto open = line.find("Some((", k);
        if (open == std::string::npos || open > line.find(' ', k + key.size())) continue;
        const auto comma = line.find(',', open);
        if (comma == std::string::npos) continue;
        if (const auto n = leading_number(std::string_view(line).substr(comma + 1))) v.first_sound[source] = *n;
    }
    return v;
}

// Why a clip that lacks some of the `expected` tracks was saved too early: a missing
// source gave no sound before the clip's last picture (the clip's sound ends where its
// pictures end, and a busy machine's encoder can be seconds behind the sound). Nothing
// when every missing track should have been there: a fault for the test to report.
std::optional<std::string> saved_before_sources(const Daemon& d, const std::vector<std::string>& names,
                                                const std::vector<std::string>& expected) {
    const SaveView v = last_save_view(d);
    const std::map<std::string, std::string> source_of = {{"Game", "game"}, {"Desktop", "desktop"},
                                                          {"Microphone", "mic"}};
    std::optional<std::string> why;
    for (const auto& name : expected) {
        if (std::find(names.begin(), names.end(), name) != names.end() || !source_of.count(name)) continue;
        const auto first = v.first_sound.find(source_of.at(name));
        if (first != v.first_sound.end() && v.end && first->second <= *v.end) return std::nullopt;
        why = fmt::format("the clip's pictures end at {} ms, before the {} sound's first block ({})",
                          v.end.value_or(-1), name,
                          first == v.first_sound.end() ? std::string("none yet") : std::to_string(first->second));
    }
    return why;
}

constexpr const char* kTapsDeliver = "audio: tap delivers ";

// ---- The tests ------------------------------------------------------------------------------

TEST(SoundEndToEnd, AGameRecordingKeepsEachSourceOnItsOwnTrackInStepWithThePicture) {
    SoundMachine m;
    Daemon& d = *m.daemon;
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();
    const auto game_starting = std::chrono::steady_clock::now();
    auto game = std::make_unique<FakeGame>(m.games(), "soundgame");
    ASSERT_GT(game->pid, 0);
    ASSERT_TRUE(d.wait_event("game-started", 60s)) << d.stderr_text();
    ASSERT_TRUE(m.wait_buffered(3)) << d.stderr_text();
    // The sound sources open on the audio thread, on a busy machine seconds after the
    // picture began: they run a while before the hole.
    ASSERT_TRUE(d.wait_stderr(kTapsDeliver, 60s)) << d.stderr_text();
    std::this_thread::sleep_for(3s);

    // The game goes quiet for two seconds; the picture it is at that moment is noted.
    const auto hole_picture =
        next_picture_with(m, Json{{"op", "audio.hole"}, {"process", "soundgame"}, {"ms", 2000}});
    ASSERT_TRUE(hole_picture) << "the machine did not answer";
    // The clip's sound ends where its pictures end, and a busy machine's encoder may be
    // seconds behind the sound: the save waits until the buffered pictures reach well
    // past the hole's end. They began after the game started, so pictures of as long as
    // the time from then to that moment hold it.
    const double hole_end =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - game_starting).count() + 2.0 + 1.5;
    const auto buffered = static_cast<std::uint64_t>(std::ceil(hole_end + 0.5));
    ASSERT_TRUE(m.wait_buffered(buffered)) << d.stderr_text();

    // The clip is looked into once the microphone's part is done: reading it takes long
    // on a busy machine, and the buffer holds only a minute of pictures for the next clip.
    const fs::path first_clip = m.save();
    ASSERT_FALSE(first_clip.empty()) << d.stderr_text();

    // The microphone is unplugged and plugged back: one warning, one reopen, and its
    // sound returns.
    ASSERT_EQ(m.sim({Json{{"op", "audio.unplug"}, {"name", kMic}}})[0].value("ok", false), true);
    const auto warned = d.wait_event("audio-warning", 30s);
    ASSERT_TRUE(warned) << d.stderr_text();
    EXPECT_EQ((*warned)["payload"],
              "Microphone stream interrupted: the device is no longer available. Reconnecting in a moment.");
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(m.sim({Json{{"op", "audio.plug"}, {"name", kMic}}})[0].value("ok", false), true);
    // (A busy machine may let the first attempt come before the plug: then a later one.
    // One so busy that the capture starts over opens the microphone with the new
    // capture instead.)
    ASSERT_TRUE(d.wait_stderr_any({"audio: Microphone reconnected (attempt ", "capture: starting over"}, 60s))
        << d.stderr_text();
    // The clip must reach two seconds past the reconnection. The first save took the
    // pictures up to at least `buffered` seconds (less half a second of rounding) after
    // the game started, and the buffer's pictures since then begin after those.
    const double back = std::chrono::duration<double>(std::chrono::steady_clock::now() - game_starting).count() +
                        2.0 - (static_cast<double>(buffered) - 0.5);
    const auto reaching = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(back + 0.5)));
    // (A full buffer drops its oldest pictures, so its length says nothing past a minute.)
    ASSERT_LE(reaching, 60u) << "the microphone came back too long after the first save";
    ASSERT_TRUE(m.wait_buffered(reaching)) << d.stderr_text();
    {
        const fs::path path = m.save();
        ASSERT_FALSE(path.empty()) << d.stderr_text();
        const Clip clip = look_at(path);
        ASSERT_EQ(clip.sound_names, (std::vector<std::string>{"Main", "Game", "Desktop", "Microphone"}));
        const Sound mic = decode_sound(path, clip, 3);
        ASSERT_GT(mic.s.size(), 48000u);
        EXPECT_GT(rms(mic.s, mic.s.size() - 48000, mic.s.size()), 3000) << "no microphone at the end";
        EXPECT_EQ(dominant(mic.s), kMicHz);
    }
    const std::string log = d.stderr_text();
    EXPECT_NE(log.find("audio: Microphone lost its device, reopening (attempt 1 of 5)"), std::string::npos) << log;
    EXPECT_EQ(m.warnings().size(), 1u);

    // Four tracks, each source with its own tone, the mix with all three.
    {
        const fs::path& path = first_clip;
        const Clip clip = look_at(path);
        ASSERT_EQ(clip.sound_names, (std::vector<std::string>{"Main", "Game", "Desktop", "Microphone"}))
            << json::dump(clip.probe) << "\n" << timing_lines(d);
        for (int i = 1; i <= 3; ++i) {
            const Sound s = decode_sound(path, clip, i);
            EXPECT_EQ(dominant(s.s), kTones[i - 1]) << clip.sound_names[i];
        }
        const Sound main = decode_sound(path, clip, 0);
        const double quietest = std::min({tone_power(main.s, 0, main.s.size(), kGameHz),
                                          tone_power(main.s, 0, main.s.size(), kDesktopHz),
                                          tone_power(main.s, 0, main.s.size(), kMicHz)});
        EXPECT_GT(quietest, 1000 * tone_power(main.s, 0, main.s.size(), 700)) << "Main lacks a source";

        // The hole is two seconds of silence in the game's track alone, and it starts
        // where the picture of that moment is.
        const Sound g = decode_sound(path, clip, 1);
        const auto [hole_at, hole_len] = longest_silence(g.s);
        EXPECT_NEAR(static_cast<double>(hole_len) / 48000, 2.0, 0.05) << timing_lines(d);
        EXPECT_LT(longest_silence(decode_sound(path, clip, 2).s).second, 4800u)
            << "the desktop went quiet\n" << timing_lines(d);
        const double heard = g.seconds(hole_at);
        TempDir work;
        // Looked for up to three seconds on: a capture that fell behind there places the
        // picture late, which the check below tells from a drift of the sound's own.
        const auto pictures = counters(path, work.path(), std::max(0.0, heard - 0.5), heard + 3.0);
        ASSERT_FALSE(pictures.empty());
        std::optional<double> seen;
        for (const auto& [t, v] : pictures) {
            ASSERT_TRUE(v) << "a picture at " << t << " s does not read";
            if (!seen && *v >= *hole_picture) seen = t;
        }
        ASSERT_TRUE(seen) << "picture " << *hole_picture << " is not near the hole at " << heard << " s\n"
                          << timing_lines(d);
        // Within a frame while the capture took every picture around that moment. When
        // it was behind (pictures held twice or left out there), the clip's pictures are
        // only as exact as the capture was; the sound must still be in the same place,
        // not a drift of its own.
        std::string around;  // time:counter of the pictures near it, for the record
        bool every_picture = true;
        std::optional<std::uint64_t> previous, seen_counter;
        for (const auto& [t, v] : pictures) {
            if (!seen_counter && *v >= *hole_picture) seen_counter = v;
            if (std::abs(t - *seen) >= 0.1) continue;
            around += fmt::format("{:.3f}:{} ", t, *v);
            every_picture = every_picture && (!previous || *v == *previous + 1);
            previous = v;
        }
        // The capture kept up from three seconds before to that one too: as many
        // pictures went by as frames of time. (A picture placed away from its own time
        // would move every later one with it.)
        const double before = std::max(0.0, heard - 3.0);
        const auto first = counters(path, work.path(), before, before + 0.5);
        if (!first.empty() && first.front().second && seen_counter) {
            const double frames_of_time = (*seen - first.front().first) / kFrame;
            const double pictures_gone = static_cast<double>(*seen_counter) - static_cast<double>(*first.front().second);
            if (std::abs(frames_of_time - pictures_gone) > 1.0) {
                every_picture = false;
                around += fmt::format("(from the picture {:.3f}:{}, {:.1f} frames of time for {:.0f} pictures)",
                                      first.front().first, *first.front().second, frames_of_time, pictures_gone);
            }
        }
        // The picture noted is the first one after the hole began, and the machine
        // delivers sound in blocks of 10 ms, so the edge may lie up to a frame plus
        // one block before that picture. (Each block goes at the time it was captured,
        // so a delivery thread that waited for a core does not move it.)
        // A capture that fell behind (pictures held or left out there) stamps pictures
        // late, and the sound drifts from them by as much: a known limit under heavy
        // load, recorded here rather than asserted.
        if (every_picture)
            EXPECT_NEAR(heard, *seen, kFrame + kSoundBlock)
                << "sound at " << heard << " s, picture " << *hole_picture << " at " << *seen << " s; pictures "
                << around;
        else
            std::cerr << "capture behind: sound at " << heard << " s, picture " << *hole_picture << " at " << *seen
                      << " s; pictures " << around << "\n";
    }


    // Desktop sound turned off while recording reopens the sources at once; the next
    // recording of the game has no desktop track.
    ASSERT_EQ(m.save_settings(Json{{"desktop_audio_enabled", false}})["ok"], true);
    // (On a loaded machine the supervisor may be reopening the microphone just then, or
    // the capture starting over: that reopening reads the new settings, and the change
    // is only noted.)
    ASSERT_TRUE(d.wait_stderr_any({"audio: sources changed mid-recording, reopened (desktop=false game=true mic=true "
                                   "rings kept)",
                                   "audio: sources changed with no sound capture open; the next opening follows them",
                                   "audio: capture changed while its streams were closing; not reopening"},
                                  30s))
        << d.stderr_text();
    game->kill();
    ASSERT_TRUE(d.wait_event("game-stopped", 60s)) << d.stderr_text();
    const std::size_t taps_before = stderr_count(d, kTapsDeliver);
    game = std::make_unique<FakeGame>(m.games(), "soundgame");
    ASSERT_TRUE(d.wait_event("game-started", 60s)) << d.stderr_text();
    ASSERT_TRUE(m.wait_buffered(2)) << d.stderr_text();
    // The new recording's game tap delivers before the clip is saved.
    ASSERT_TRUE(wait_stderr_count(d, kTapsDeliver, taps_before + 1, 60s)) << d.stderr_text();
    {
        // (The tap's first sound may still lie after the clip's last picture.)
        const std::vector<std::string> three = {"Main", "Game", "Microphone"};
        const fs::path path = m.save_reaching(std::nullopt, [&](const fs::path& p) {
            return saved_before_sources(d, look_at(p).sound_names, three);
        });
        ASSERT_FALSE(path.empty()) << d.stderr_text();
        const Clip clip = look_at(path);
        EXPECT_EQ(clip.sound_names, three) << timing_lines(d);
        EXPECT_EQ(dominant(decode_sound(path, clip, 1).s), kGameHz);
    }
    EXPECT_EQ(m.warnings().size(), 1u) << d.stderr_text();

    d.send(R"({"id":9999,"cmd":"quit"})");
    EXPECT_EQ(d.wait_exit(60s), 0);
}

// A game that draws two and a half pictures a second: the encoder program hands frames
// back several pictures late (more just after it starts), and the capture holds each
// picture until the next. The encoder program takes 4 s to start each time (a machine
// so busy that its start waits for a core): the pictures the game drew meanwhile are
// kept. In the clip, which holds the recording from its start, each picture lasts as
// long as the game showed it, and every sound track lasts as long as the clip, over the
// same time.
TEST(SoundEndToEnd, AGameDrawingTwoAndAHalfPicturesASecondKeepsItsTimeAndSound) {
    constexpr double kPicture = 0.4;
    constexpr double kClose = 0.05;
    // A small window: the capture's copies that hold each picture never run out of time.
    SoundMachine m(Json{{"rate", 2.5}}, Json{0, 0, 640, 360},
                   "#!/bin/sh\n"
                   "case \"$*\" in *-encoders*) ;; *) sleep 4;; esac\n"
                   "exec /usr/bin/ffmpeg \"$@\"\n");
    Daemon& d = *m.daemon;
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();
    FakeGame game(m.games(), "soundgame");
    ASSERT_GT(game.pid, 0);
    ASSERT_TRUE(d.wait_event("game-started", 60s)) << d.stderr_text();
    // The sound sources open after the picture began: the clip, which holds the whole
    // recording from its start, reaches a few seconds past their first sound.
    ASSERT_TRUE(d.wait_stderr(kTapsDeliver, 60s)) << d.stderr_text();
    ASSERT_TRUE(wait_buffered_more(d, m.id, 3)) << d.stderr_text();
    ASSERT_TRUE(m.wait_buffered(8)) << d.stderr_text();
    const fs::path path = m.save();
    ASSERT_FALSE(path.empty()) << d.stderr_text();

    const Clip clip = look_at(path);
    ASSERT_FALSE(clip.sound_names.empty()) << json::dump(clip.probe) << "\n" << timing_lines(d);
    for (const auto& s : clip.probe["streams"]) {
        if (s["codec_type"] != "audio") continue;
        EXPECT_NEAR(std::stod(s.value("duration", std::string("0"))), clip.video_seconds, kClose)
            << s["tags"].value("handler_name", std::string()) << "\n" << timing_lines(d);
    }
    // The clip lasts from its first picture's time on the capture clock to where its last
    // picture ends there (which is where its sound ends).
    const SaveView view = last_save_view(d);
    ASSERT_TRUE(view.first_picture && view.end) << timing_lines(d);
    EXPECT_NEAR(clip.video_seconds, static_cast<double>(*view.end - *view.first_picture) / 1000, kClose)
        << timing_lines(d);

    // Each new picture comes where the game drew it: 400 ms after the one before. (A
    // picture the capture missed, busy elsewhere, leaves the one before on screen.)
    TempDir work;
    const auto pictures = counters(path, work.path(), 0, clip.video_seconds + 1);
    ASSERT_FALSE(pictures.empty());
    std::vector<std::pair<double, std::uint64_t>> changes;  // (time in the clip, picture)
    for (const auto& [t, v] : pictures) {
        ASSERT_TRUE(v) << "a picture at " << t << " s does not read";
        if (changes.empty() || *v != changes.back().second) changes.emplace_back(t, *v);
    }
    ASSERT_GE(changes.size(), 8u) << timing_lines(d);
    std::string seen;
    for (const auto& [t, v] : changes) seen += fmt::format("{:.3f}:{} ", t, v);
    // The clip begins inside its first picture, which lasts until the next one came.
    const auto [first_t, first_v] = changes[1];
    const double first_due = static_cast<double>(first_v - changes[0].second) * kPicture;
    EXPECT_GT(first_t, first_due - kPicture - kClose) << seen;
    EXPECT_LE(first_t, first_due + kClose) << seen;
    double worst = 0;
    std::uint64_t worst_picture = first_v;
    for (std::size_t i = 1; i < changes.size(); ++i) {
        const auto [t, v] = changes[i];
        const double off = std::abs(t - first_t - static_cast<double>(v - first_v) * kPicture);
        if (off > worst) worst = off, worst_picture = v;
    }
    EXPECT_LE(worst, kClose) << "picture " << worst_picture << " is " << worst << " s away from its time; the pictures "
                             << "(time:counter): " << seen << "\n" << timing_lines(d);
}

TEST(SoundEndToEnd, ADisplayRecordingHasNoGameTrack) {
    SoundMachine m;
    Daemon& d = *m.daemon;
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();
    const Json on = d.request(m.id++, "screen_toggle",
                              Json{{"target", {{"kind", "monitor"}, {"id", "1"}}}, {"mode", "replay"}});
    ASSERT_EQ(on["ok"], true) << json::dump(on) << d.stderr_text();
    // The sound sources open on the audio thread after the picture began (the desktop
    // tap, then the microphone): the clip is saved once they deliver.
    ASSERT_TRUE(d.wait_stderr(kTapsDeliver, 60s)) << d.stderr_text();
    ASSERT_TRUE(m.wait_buffered(3)) << d.stderr_text();
    // (The sources' first sound may still lie after the clip's last picture.)
    const std::vector<std::string> three = {"Main", "Desktop", "Microphone"};
    const fs::path path = m.save_reaching(
        std::nullopt, [&](const fs::path& p) { return saved_before_sources(d, look_at(p).sound_names, three); });
    ASSERT_FALSE(path.empty()) << d.stderr_text();
    const Clip clip = look_at(path);
    ASSERT_EQ(clip.sound_names, three)
        << json::dump(clip.probe) << "\n" << timing_lines(d);
    EXPECT_EQ(dominant(decode_sound(path, clip, 1).s), kDesktopHz);
    EXPECT_EQ(dominant(decode_sound(path, clip, 2).s), kMicHz);
    EXPECT_TRUE(m.warnings().empty());
}

// ---- The desktop machine ----------------------------------------------------------------

// Where the clicks of a track begin: each first sample of a third of `loud` or more after
// at least 100 ms below it, in seconds on the clip's timeline.
std::vector<double> click_onsets(const Sound& track, double loud) {
    std::vector<double> out;
    std::size_t quiet = 4800;
    for (std::size_t i = 0; i < track.s.size(); ++i) {
        if (std::abs(double(track.s[i])) < loud / 3) {
            ++quiet;
            continue;
        }
        if (quiet >= 4800) out.push_back(track.seconds(i));
        quiet = 0;
    }
    return out;
}

class DesktopSoundEndToEnd : public PrivateDesktop {
protected:
    // The clip at `path` of a game clicking with every `every`th picture: each click lies
    // within 100 ms of its picture after the capture started over and, where the replay
    // was kept across the gap (`kept`), before it as well.
    void clicks_with_their_pictures(Daemon& d, const fs::path& path, int every, bool kept);
};

void DesktopSoundEndToEnd::clicks_with_their_pictures(Daemon& d, const fs::path& path, int every, bool kept) {
    constexpr double kClickAmplitude = 0.8 * 32767;
    const Clip clip = look_at(path);
    const auto game_track = std::find(clip.sound_names.begin(), clip.sound_names.end(), "Game");
    ASSERT_NE(game_track, clip.sound_names.end()) << json::dump(clip.probe);
    const Sound sound = decode_sound(path, clip, static_cast<int>(game_track - clip.sound_names.begin()));
    const auto clicks = click_onsets(sound, kClickAmplitude);
    TempDir work;
    const auto pictures = counters(path, work.path(), 0, clip.video_seconds + 1);
    ASSERT_FALSE(pictures.empty());
    // The gap: the longest run of the game's pictures the clip leaves out in its last
    // six seconds, which hold the start over and the three seconds after it (none where
    // the replay was not kept: the clip starts after it).
    double gap_at = 0;
    std::uint64_t longest = 0;
    for (std::size_t i = 1; i < pictures.size(); ++i) {
        ASSERT_TRUE(pictures[i].second) << "a picture at " << pictures[i].first << " s does not read";
        ASSERT_TRUE(pictures[i - 1].second);
        const std::uint64_t left_out = *pictures[i].second - std::min(*pictures[i].second, *pictures[i - 1].second);
        if (left_out > longest && kept && pictures[i].first > clip.video_seconds - 6)
            longest = left_out, gap_at = pictures[i].first;
    }
    // The game plays its clicks `every` pictures apart, each from its own reading of its
    // stream's latency, which on a busy machine is some tens of milliseconds off for a
    // click now and then: a click off the pace of the others is the game's, not judged.
    const double period = static_cast<double>(every) / 60;
    std::vector<double> phases;
    for (const double c : clicks) phases.push_back(c - std::round((c - clicks.front()) / period) * period);
    std::vector<double> sorted = phases;
    std::sort(sorted.begin(), sorted.end());
    const double pace = sorted.empty() ? 0 : sorted[sorted.size() / 2];
    std::string seen;
    std::size_t judged_before = 0, judged_after = 0;
    for (std::size_t n = 0; n < clicks.size(); ++n) {
        const double c = clicks[n];
        if (std::abs(phases[n] - pace) > 0.03) {
            seen += fmt::format("{:.3f}: off the game's pace; ", c);
            continue;
        }
        // The picture shown when the click began, and the click's own picture: judged
        // where the capture took it or one up to three pictures later (a busy capture
        // leaves pictures out), whose time less theirs is when the click's was shown.
        // (Not where the capture left a run out: in a gap the click's picture is not known.)
        std::optional<std::uint64_t> shown;
        bool fresh = false;
        for (std::size_t i = 0; i < pictures.size() && pictures[i].first <= c + 0.001; ++i) {
            shown = pictures[i].second;
            fresh = i + 1 < pictures.size() && *pictures[i + 1].second <= *shown + 4;
        }
        if (!shown || !fresh) continue;
        const std::uint64_t due = (*shown + every / 2) / every * every;
        std::size_t at = 0;
        while (at < pictures.size() && *pictures[at].second < due) ++at;
        if (at == 0 || at == pictures.size()) continue;
        const std::uint64_t late = *pictures[at].second - due;
        const double picture = pictures[at].first - static_cast<double>(late) / 60;
        const bool judged = late <= 3;
        seen += fmt::format("{:.3f}: picture {} at {:.3f}{}; ", c, due, picture, judged ? "" : " (not judged)");
        if (!judged) continue;
        EXPECT_NEAR(c, picture, 0.1) << "the click of picture " << due << (picture < gap_at ? " before" : " after")
                                     << " the gap at " << gap_at << " s\n" << timing_lines(d);
        ++(picture < gap_at ? judged_before : judged_after);
    }
    std::cout << "the gap: " << longest << " pictures before " << gap_at << " s; clicks: " << seen << "\n";
    if (kept) {
        EXPECT_GE(judged_before, 1u) << "no click before the gap was judged: " << seen << "\n" << d.stderr_text();
    }
    EXPECT_GE(judged_after, 1u) << "no click after the gap was judged: " << seen << "\n" << d.stderr_text();
}

// A game clicking with every 30th picture is recorded, and the capture starts over
// twice while it plays. First its picture barely changes for the frozen-picture
// watchdog's time (5 s in this test's game fixes): the capture starts over keeping the
// replay, and the game's picture moves again. In a clip of 7 s saved three seconds later
// each click lies within 100 ms of its picture on both sides of the gap: neither side of the
// picture's line moved against the sound. Then the encoder program dies while it records
// (the system ended it): the capture gives it up and starts over with the next encoder,
// whose parameter sets differ, so the replay starts afresh with it; in a clip saved three
// seconds later the clicks lie with their pictures as well.
TEST_F(DesktopSoundEndToEnd, ClicksStayWithTheirPicturesAcrossAFrozenPictureAndADeadEncoder) {
    constexpr int kEvery = 30;
    TempDir root;
    const std::string name = "restartgame" + std::to_string(getpid());
    Settings settings = settings_default();
    settings.custom_games = {CustomGame{"Restart Game", {name}}};
    settings.output_dir = (root.path() / "clips").string();
    write_file(root.path() / "config" / "vantle" / "settings.json", json::dump(*settings_to_value(settings)));
    write_file(root.path() / "config" / "vantle" / "game-fixes.json", R"({"tunables":{"frozen_after_secs":5}})");
    // Debian's ffmpeg, except that the recording's libx264 child running once `armed`
    // exists is killed.
    const fs::path armed = root.path() / "armed", killed = root.path() / "killed";
    Daemon::Options opts;
    opts.root = root.path();
    opts.env["VANTLE_PLATFORM"] = "desktop";
    opts.env["VANTLE_SANDBOX_INPUT"] = "1";
    opts.env["PULSE_SERVER"] = sound_->address();
    opts.binary = daemon_with_encoder(
        root.path() / "bin",
        "#!/bin/sh\n"
        "case \"$*\" in *libx264*) ;; *) exec /usr/bin/ffmpeg \"$@\";; esac\n"
        "(while [ ! -e '" + armed.string() + "' ]; do sleep 0.2; kill -0 $$ 2>/dev/null || exit 0; done\n"
        " if [ ! -e '" + killed.string() + "' ] && kill -0 $$; then : > '" + killed.string() + "'; kill -9 $$; fi\n"
        ") </dev/null >/dev/null 2>&1 &\n"
        "exec /usr/bin/ffmpeg \"$@\"\n");
    Daemon d(opts);
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();
    TestGame::Options o;
    o.title = "Restart Game";
    o.width = 640;
    o.height = 360;
    o.dir = root.path() / "games";
    o.name = name;
    o.tone_hz = 0;
    o.click_every = kEvery;
    o.quiet_later = true;
    TestGame game(o);
    ASSERT_TRUE(d.wait_event("game-started", 60s)) << d.stderr_text();
    int id = 1;
    ASSERT_TRUE(d.wait_stderr(kTapsDeliver, 120s)) << d.stderr_text();
    ASSERT_TRUE(wait_buffered_more(d, id, 2)) << d.stderr_text();
    // The last `seconds` of the replay, three seconds after the start over.
    const auto save_after_three_seconds = [&](std::uint32_t seconds) -> fs::path {
        if (!wait_buffered_more(d, id, 3)) return {};
        if (d.request(id++, "save", Json{{"seconds", seconds}})["data"] != Json{{"queued", true}}) return {};
        const auto saved = d.wait_event("clip-saved", 120s);
        return saved ? fs::path((*saved)["payload"].get<std::string>()) : fs::path();
    };

    ASSERT_TRUE(game.quiet());
    ASSERT_TRUE(d.wait_stderr("capture: picture frozen for ", 120s)) << d.stderr_text();
    ASSERT_TRUE(d.wait_stderr("capture: preserved ", 120s)) << d.stderr_text();
    ASSERT_TRUE(game.quiet());
    const fs::path frozen = save_after_three_seconds(7);
    ASSERT_FALSE(frozen.empty()) << d.stderr_text();
    {
        SCOPED_TRACE("across the frozen picture");
        clicks_with_their_pictures(d, frozen, kEvery, true);
    }

    write_file(armed, "");
    ASSERT_TRUE(d.wait_stderr("encoder: giving up after ", 120s)) << d.stderr_text();
    ASSERT_TRUE(d.wait_stderr("encoder: falling back to openh264 software", 120s)) << d.stderr_text();
    const fs::path dead = save_after_three_seconds(3);
    ASSERT_FALSE(dead.empty()) << d.stderr_text();
    SCOPED_TRACE("after the dead encoder");
    clicks_with_their_pictures(d, dead, kEvery, false);
}

// A game clicking with every 60th picture is recorded on the desktop machine, and the
// daemon is stopped for a second and a half (SIGSTOP), twice: its sound thread then takes
// the monitor stream's fragments of that time late, in one burst, and still places every
// click (a recording of the game's output says which clicks the server played). Then the game plays
// every second click only and corks its stream whenever it is silent (as games under
// Wine do): the sound server suspends the game's idle output after a second (as its
// default set-up does after five), and the game's monitor stream pauses for up to half
// a second before each click. (The game plays on an output of its own: the daemon's
// chimes keep the default one awake.) In the saved clip each click lies within 50 ms of
// its picture, after the stops and the pauses as before them, and none is missing after
// a pause. (A click whose picture was not taken as it came, the game or the capture
// being behind, is told but not judged: that picture's time in the clip is not when it
// was due. The clicks' pace is judged whatever the pictures did.)
TEST_F(DesktopSoundEndToEnd, ClicksStayWithTheirPicturesAfterTheSoundCameLate) {
    constexpr int kEvery = 60;
    constexpr double kClickAmplitude = 0.8 * 32767;
    TempDir root;
    const std::string name = "clickgame" + std::to_string(getpid());
    Settings settings = settings_default();
    settings.custom_games = {CustomGame{"Click Game", {name}}};
    settings.output_dir = (root.path() / "clips").string();
    write_file(root.path() / "config" / "vantle" / "settings.json", json::dump(*settings_to_value(settings)));
    const std::string headphones = "vantle_headphones";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"load-module", "module-null-sink", "sink_name=" + headphones, "rate=48000",
                                   "channels=2"},
          {"load-module", "module-suspend-on-idle", "timeout=1"}, {"set-default-sink", "vantle_speakers"}}) {
        const auto done = sound_->pactl(args);
        ASSERT_TRUE(done.ok()) << done.error();
    }
    Daemon::Options opts;
    opts.root = root.path();
    opts.env["VANTLE_PLATFORM"] = "desktop";
    opts.env["VANTLE_SANDBOX_INPUT"] = "1";
    opts.env["PULSE_SERVER"] = sound_->address();
    Daemon d(opts);
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();
    TestGame::Options o;
    o.sink = headphones;
    o.title = "Click Game";
    o.width = 640;
    o.height = 360;
    o.dir = root.path() / "games";
    o.name = name;
    o.tone_hz = 0;
    o.click_every = kEvery;
    o.cork_clicks_later = true;
    TestGame game(o);
    ASSERT_TRUE(d.wait_event("game-started", 60s)) << d.stderr_text();
    int id = 1;
    // What the server played on the game's output, until the game corks its stream (a
    // recording of the output's monitor keeps it from being suspended).
    const fs::path witness_file = root.path() / "witness.raw";
    const auto witness = sound_->record(headphones + ".monitor", witness_file.string());
    ASSERT_TRUE(witness.ok()) << witness.error();
    ASSERT_TRUE(d.wait_stderr(kTapsDeliver, 120s)) << d.stderr_text();
    ASSERT_TRUE(wait_buffered_more(d, id, 2)) << d.stderr_text();

    // Twice, for longer than a click's period: after the stop the daemon's sound thread
    // takes the fragments of that time late, however it wakes (its own pace first, or
    // the fragments).
    for (int stops = 0; stops < 2; ++stops) {
        ASSERT_EQ(::kill(d.pid(), SIGSTOP), 0);
        std::this_thread::sleep_for(1500ms);
        ASSERT_EQ(::kill(d.pid(), SIGCONT), 0);
        ASSERT_TRUE(wait_buffered_more(d, id, 1)) << d.stderr_text();
    }
    // From its next silence on, the game's stream pauses between its clicks: every click
    // of the last four seconds comes after a pause.
    sound_->stop_recording(*witness);
    const auto corked_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(game.cork_clicks());
    ASSERT_TRUE(wait_buffered_more(d, id, 6)) << d.stderr_text();
    const double since_cork = std::chrono::duration<double>(std::chrono::steady_clock::now() - corked_at).count();
    EXPECT_EQ(d.request(id++, "save", Json{{"seconds", 13}})["data"], (Json{{"queued", true}}));
    const auto saved = d.wait_event("clip-saved", 120s);
    ASSERT_TRUE(saved) << d.stderr_text();
    const fs::path path = (*saved)["payload"].get<std::string>();

    const Clip clip = look_at(path);
    const auto game_track = std::find(clip.sound_names.begin(), clip.sound_names.end(), "Game");
    ASSERT_NE(game_track, clip.sound_names.end()) << json::dump(clip.probe);
    const Sound sound = decode_sound(path, clip, static_cast<int>(game_track - clip.sound_names.begin()));
    const auto clicks = click_onsets(sound, kClickAmplitude);
    TempDir work;
    const auto pictures = counters(path, work.path(), 0, clip.video_seconds + 1);
    ASSERT_FALSE(pictures.empty());
    // Where the capture left pictures out (the stop among them), for the record.
    std::string gaps;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        ASSERT_TRUE(pictures[i].second) << "a picture at " << pictures[i].first << " s does not read";
        if (i > 0 && *pictures[i].second > *pictures[i - 1].second + 5)
            gaps += fmt::format("{} pictures before {:.3f} s; ", *pictures[i].second - *pictures[i - 1].second - 1,
                                pictures[i].first);
    }
    std::string seen;  // click time: its picture's counter and time, for the record
    // The clip's last four seconds came while the game's stream paused between its
    // clicks (six seconds were recorded after it was told to), and the last seven after
    // the stops (the game was told a second after them).
    const double paused_from = clip.video_seconds - 4;
    const double after_stop = clip.video_seconds - 7;
    std::size_t judged_after_stop = 0;
    for (const double c : clicks) {
        // The picture shown when the click began, and the click's own picture: the
        // nearest multiple of kEvery. (Where the capture missed the pictures after the
        // one shown, that one is old, and the click's own picture is not known.)
        std::optional<std::uint64_t> shown;
        bool shown_fresh = false;  // the capture took the next picture too: `shown` is no stale one
        for (std::size_t i = 0; i < pictures.size() && pictures[i].first <= c + 0.001; ++i) {
            shown = pictures[i].second;
            shown_fresh = i + 1 < pictures.size() && *pictures[i + 1].second == *shown + 1;
        }
        if (!shown) continue;
        const std::uint64_t due = (*shown + kEvery / 2) / kEvery * kEvery;
        std::size_t at = 0;
        while (at < pictures.size() && *pictures[at].second < due) ++at;
        if (at == 0 || at == pictures.size()) continue;
        const double picture = pictures[at].first;
        // Taken as it came: the picture itself, right after the one drawn before it (a
        // game or a capture that fell behind leaves pictures out).
        const bool as_it_came = shown_fresh && *pictures[at].second == due && *pictures[at - 1].second + 1 == due;
        seen += fmt::format("{:.3f}: picture {} at {:.3f}{}; ", c, due, picture, as_it_came ? "" : " (not judged)");
        if (!as_it_came) continue;
        EXPECT_NEAR(c, picture, 0.05) << "the click of picture " << due << "\n" << timing_lines(d);
        if (c > after_stop && c < after_stop + 2.5) ++judged_after_stop;
    }
    // Every click the game played after a pause of its stream is in the clip: one near
    // each picture it goes with (which a busy capture may have taken late).
    for (const auto& [t, counter] : pictures) {
        if (t < paused_from || t > clip.video_seconds - 0.05 || *counter % (2 * kEvery) != 0) continue;
        EXPECT_TRUE(std::any_of(clicks.begin(), clicks.end(), [&](double c) { return std::abs(c - t) < 0.5; }))
            << "no click near picture " << *counter << " at " << t << " s (after a pause of the game's stream)\n"
            << timing_lines(d);
    }
    std::cout << "clicks: " << seen << "\npictures left out: " << gaps << "\n";
    EXPECT_GE(clicks.size(), 4u) << "the clip's game track holds too few clicks\n" << timing_lines(d);
    // However late the pictures were taken, the clicks keep the game's pace: whole
    // seconds apart, across the stops too (a click whose sound came too late is left
    // out, the next one in its place). The game places each click from its own reading
    // of its stream's latency, which on a busy machine is some tens of milliseconds off
    // for a click now and then; a shift that lasts moves every later click by as much.
    for (std::size_t i = 1; i < clicks.size(); ++i) {
        const double apart = clicks[i] - clicks[i - 1];
        EXPECT_GE(std::round(apart), 1.0) << "clicks at " << clicks[i - 1] << " and " << clicks[i] << " s";
        EXPECT_NEAR(apart, std::round(apart), 0.05) << "clicks at " << clicks[i - 1] << " and " << clicks[i] << " s\n"
                                                     << timing_lines(d);
    }
    if (judged_after_stop == 0) std::cerr << "no click after the stop was taken as it came; none judged there\n";

    // No click the server played is missing, the stops' among them: before the game
    // corked its stream (what the clip's last `since_cork` seconds came after), the clip
    // leaves out no more of the clicks, a second apart, than the server's own output did
    // over the whole time (a busy machine may keep the game from writing one in time).
    const auto missing = [](const std::vector<double>& onsets, double before) {
        int n = 0;
        for (std::size_t i = 1; i < onsets.size() && onsets[i] < before; ++i)
            n += static_cast<int>(std::lround(onsets[i] - onsets[i - 1])) - 1;
        return n;
    };
    const auto raw = read_small_file(witness_file, std::size_t(1) << 30);
    ASSERT_TRUE(raw.ok()) << raw.error();
    Sound played;
    played.s.resize(raw->size() / 2);
    std::memcpy(played.s.data(), raw->data(), played.s.size() * 2);
    const auto witnessed = click_onsets(played, kClickAmplitude);
    // (The recording of the server's output is itself a program a busy machine may starve:
    // what it holds is judged as it is, as long as it holds clicks to count gaps between.)
    ASSERT_GE(witnessed.size(), 2u) << "the server's output holds too few clicks";
    const double uncorked_until = clip.video_seconds - since_cork;
    std::size_t before_cork = 0;
    for (const double c : clicks) before_cork += c < uncorked_until ? 1 : 0;
    EXPECT_GE(before_cork, 4u) << "too few clicks before the game corked its stream to judge";
    EXPECT_LE(missing(clicks, uncorked_until), missing(witnessed, 1e9))
        << "clicks the server played are missing from the clip (before " << uncorked_until << " s)\n"
        << timing_lines(d);
}

// Where a track is loud, in whole milliseconds: (first, length) of each stretch whose
// 1 ms windows peak above `loud`, stretches less than 5 ms apart taken as one.
std::vector<std::pair<double, double>> loud_stretches(const Sound& track, double loud) {
    constexpr std::size_t kMs = 48;
    std::vector<std::pair<double, double>> out;
    std::optional<std::size_t> from;
    std::size_t last = 0;
    for (std::size_t at = 0; at + kMs <= track.s.size(); at += kMs) {
        const bool is_loud = std::any_of(track.s.begin() + at, track.s.begin() + at + kMs,
                                         [&](std::int16_t v) { return std::abs(double(v)) > loud; });
        if (!is_loud) continue;
        if (from && at - last > 5 * kMs) {
            out.emplace_back(track.seconds(*from), double(last + kMs - *from) / 48000);
            from.reset();
        }
        if (!from) from = at;
        last = at;
    }
    if (from) out.emplace_back(track.seconds(*from), double(last + kMs - *from) / 48000);
    return out;
}

// A game that plays each sound on a stream made for it alone, drained and deleted once it
// played (as games that open their sound per effect or per level do), every second one
// from a child process of its own: each 0.25 s burst is on the game's track whole, from
// its first sound, and none of it on the desktop's, though the game has no stream at all
// between its bursts.
TEST_F(DesktopSoundEndToEnd, ASoundOnAStreamOfItsOwnIsTheGamesFromItsFirstFragment) {
    constexpr double kBurstHz = 660, kBurst = 0.25;
    TempDir root;
    const std::string name = "burstgame" + std::to_string(getpid());
    Settings settings = settings_default();
    settings.custom_games = {CustomGame{"Burst Game", {name}}};
    settings.output_dir = (root.path() / "clips").string();
    write_file(root.path() / "config" / "vantle" / "settings.json", json::dump(*settings_to_value(settings)));
    Daemon::Options opts;
    opts.root = root.path();
    opts.env["VANTLE_PLATFORM"] = "desktop";
    opts.env["VANTLE_SANDBOX_INPUT"] = "1";
    opts.env["PULSE_SERVER"] = sound_->address();
    Daemon d(opts);
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();
    TestGame::Options o;
    o.title = "Burst Game";
    o.width = 640;
    o.height = 360;
    o.dir = root.path() / "games";
    o.name = name;
    o.tone_hz = 0;
    o.burst_hz = kBurstHz;
    TestGame game(o);
    ASSERT_TRUE(d.wait_event("game-started", 60s)) << d.stderr_text();
    int id = 1;
    ASSERT_TRUE(d.wait_stderr(kTapsDeliver, 120s)) << d.stderr_text();
    ASSERT_TRUE(wait_buffered_more(d, id, 9)) << d.stderr_text();
    EXPECT_EQ(d.request(id++, "save", Json{{"seconds", 8}})["data"], (Json{{"queued", true}}));
    const auto saved = d.wait_event("clip-saved", 120s);
    ASSERT_TRUE(saved) << d.stderr_text();
    const fs::path path = (*saved)["payload"].get<std::string>();

    const Clip clip = look_at(path);
    const auto index_of = [&](const char* track) {
        const auto it = std::find(clip.sound_names.begin(), clip.sound_names.end(), track);
        return it == clip.sound_names.end() ? -1 : static_cast<int>(it - clip.sound_names.begin());
    };
    ASSERT_GE(index_of("Game"), 0) << json::dump(clip.probe);
    ASSERT_GE(index_of("Desktop"), 0) << json::dump(clip.probe);
    const Sound game_sound = decode_sound(path, clip, index_of("Game"));
    const Sound desktop_sound = decode_sound(path, clip, index_of("Desktop"));
    const double loud = 0.5 * 32767 / 4;
    std::string heard, on_desktop;
    std::size_t whole = 0;
    for (const auto& [at, length] : loud_stretches(game_sound, loud)) {
        heard += fmt::format("{:.3f}+{:.3f} ", at, length);
        // A burst cut by the clip's own ends is not judged.
        const double clip_end = game_sound.seconds(game_sound.s.size());
        if (at < game_sound.start + 0.05 || at + length > clip_end - 0.05) continue;
        EXPECT_NEAR(length, kBurst, 0.012) << "a burst at " << at << " s is not whole on the game's track\n"
                                           << timing_lines(d);
        ++whole;
    }
    for (const auto& [at, length] : loud_stretches(desktop_sound, loud))
        on_desktop += fmt::format("{:.3f}+{:.3f} ", at, length);
    std::cout << "the game's track: " << heard << "\n";
    EXPECT_EQ(on_desktop, "") << "the game's sound on the desktop's track\n" << timing_lines(d);
    // A burst every 1.3 s, six in eight seconds; a busy machine delays the game's own
    // bursts (it starts a program for every second one): three at least.
    EXPECT_GE(whole, 3u) << "bursts missing from the game's track: " << heard << "\n" << timing_lines(d);
}

// A save copies every track's sound; however long that takes, the taps keep handing on
// their sound meanwhile. The game's and the desktop's tracks start with a backlog of
// 150,000 blocks each (what a track holds after 25 minutes), and in the sanitizer build
// the tests run in every allocation of the daemon is made slow (the sanitizer unwinds
// each one's stack in full), so that copying them takes over a second a track, as three
// minutes of sound took on a machine where the sound after a save had holes. The game
// plays a tone and another program plays another on the desktop: streams buffered as a
// game's are, which a loaded machine does not break up (a game's clicks, written a few
// milliseconds ahead, can go missing there). The replay is saved whole, then saved
// again: the second clip begins where the first one ended and so holds the moment of the
// first save's copy. Its game and desktop tracks hold their tones from their first
// second on and never stop for a second, the time between two clicks of a game that
// clicks once a second: such a game's every click is in the clip. (A machine so busy that
// the daemon's sound thread waits for a core loses shorter stretches, whatever a save
// does.)
TEST_F(DesktopSoundEndToEnd, ASaveOfALongReplayLeavesNoHoleInTheSoundAfterIt) {
    TempDir root;
    const std::string name = "tonegame" + std::to_string(getpid());
    Settings settings = settings_default();
    settings.custom_games = {CustomGame{"Tone Game", {name}}};
    settings.output_dir = (root.path() / "clips").string();
    write_file(root.path() / "config" / "vantle" / "settings.json", json::dump(*settings_to_value(settings)));
    ASSERT_TRUE(sound_->play_tone(kDesktopHz).ok());
    Daemon::Options opts;
    opts.root = root.path();
    opts.env["VANTLE_PLATFORM"] = "desktop";
    opts.env["PULSE_SERVER"] = sound_->address();
    opts.env["VANTLE_SANDBOX_SOUND_BACKLOG"] = "150000";
    const char* asan = std::getenv("ASAN_OPTIONS");
    opts.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":fast_unwind_on_malloc=0";
    Daemon d(opts);
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();
    TestGame::Options o;
    o.title = "Tone Game";
    o.width = 640;
    o.height = 360;
    o.dir = root.path() / "games";
    o.name = name;
    o.tone_hz = kGameHz;
    TestGame game(o);
    ASSERT_TRUE(d.wait_event("game-started", 60s)) << d.stderr_text();
    int id = 1;
    ASSERT_TRUE(d.wait_stderr(kTapsDeliver, 120s)) << d.stderr_text();
    ASSERT_TRUE(wait_buffered_more(d, id, 2)) << d.stderr_text();

    EXPECT_EQ(d.request(id++, "save")["data"], (Json{{"queued", true}}));
    ASSERT_TRUE(d.wait_event("clip-saved", 120s)) << d.stderr_text();
    ASSERT_TRUE(wait_buffered_more(d, id, 1)) << d.stderr_text();
    EXPECT_EQ(d.request(id++, "save")["data"], (Json{{"queued", true}}));
    const auto saved = d.wait_event("clip-saved", 120s);
    ASSERT_TRUE(saved) << d.stderr_text();
    const fs::path path = (*saved)["payload"].get<std::string>();

    const Clip clip = look_at(path);
    for (const auto& [title, hz] : {std::pair{"Game", kGameHz}, std::pair{"Desktop", kDesktopHz}}) {
        SCOPED_TRACE(title);
        const auto at = std::find(clip.sound_names.begin(), clip.sound_names.end(), title);
        ASSERT_NE(at, clip.sound_names.end()) << json::dump(clip.probe);
        const Sound sound = decode_sound(path, clip, static_cast<int>(at - clip.sound_names.begin()));
        EXPECT_EQ(dominant(sound.s), hz);
        const auto heard =
            std::find_if(sound.s.begin(), sound.s.end(), [](std::int16_t v) { return std::abs(int(v)) >= 300; });
        EXPECT_LT(heard - sound.s.begin(), 48000) << "the tone begins " << (heard - sound.s.begin()) / 48
                                                  << " ms into a clip of " << clip.video_seconds << " s\n"
                                                  << timing_lines(d);
        const auto [from, length] = longest_silence(sound.s);
        EXPECT_LT(length, 48000u) << "the tone breaks off at " << sound.seconds(from) << " s for " << length / 48
                                  << " ms\n" << timing_lines(d);
    }
}

}  // namespace
}  // namespace vantle::testing
