/*
 * Makes MP4 input for tests in two ways. The box functions return big-endian byte strings, and
 * nesting is plain concatenation: an inner box is finished first and handed over as payload, so
 * each size is computed from bytes that already exist. build_mp4 joins them into a whole file from
 * a MovieSpec. The clip functions run the ffmpeg program instead and keep its output in a
 * process-wide map behind a mutex, so equal clips are encoded once.
 */
#include "mp4/mp4_fixtures.h"

#include <fcntl.h>

#include <map>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/harness.h"

// Handed to posix_spawnp so that ffmpeg runs with the environment of the test process.
extern char** environ;

namespace vantle::testing {

namespace fs = std::filesystem;

// The braces list the characters, so zero bytes are kept: 0x0102 gives the bytes 01 02, and 0
// still gives two bytes.
std::string be16(std::uint16_t v) {
    return {static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string be32(std::uint32_t v) { return be16(static_cast<std::uint16_t>(v >> 16)) + be16(static_cast<std::uint16_t>(v)); }
std::string be64(std::uint64_t v) { return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v)); }

// The size counts the 8 header bytes too, so an empty payload gives 8. `type` must be exactly four
// characters, or the size no longer matches the bytes.
std::string box(std::string_view type, std::string_view payload) {
    return be32(static_cast<std::uint32_t>(8 + payload.size())) + std::string(type) + std::string(payload);
}

// With the size field at 1, the real size follows the type as 64 bits. The header is then 16 bytes
// long, which is where the count starts.
std::string box64(std::string_view type, std::string_view payload) {
    return be32(1) + std::string(type) + be64(16 + payload.size()) + std::string(payload);
}

// Version and flags go in as payload, so box() counts them: an empty payload gives size 12.
std::string full_box(std::string_view type, std::uint8_t version, std::string_view payload) {
    return box(type, std::string(1, static_cast<char>(version)) + std::string(3, '\0') + std::string(payload));
}

std::string ftyp() { return box("ftyp", "isom" + be32(512) + "isomiso2mp41"); }

std::string mvhd(std::uint32_t timescale, std::uint64_t duration, std::uint8_t version) {
    std::string p;
    if (version == 1) {
        p = be64(0) + be64(0) + be32(timescale) + be64(duration);
    } else {
        // Version 0 keeps only the low 32 bits of the duration: 5'000'000'000 would be stored as
        // 705'032'704, so longer values need version 1.
        p = be32(0) + be32(0) + be32(timescale) + be32(static_cast<std::uint32_t>(duration));
    }
    p += be32(0x00010000) + be16(0x0100) + std::string(10, '\0') + std::string(36, '\0') +
         std::string(24, '\0') + be32(2);
    return full_box("mvhd", version, p);
}

std::string tkhd(std::uint32_t track_id, std::uint64_t duration, std::uint32_t width,
                 std::uint32_t height, std::uint8_t version) {
    std::string p;
    if (version == 1) {
        p = be64(0) + be64(0) + be32(track_id) + be32(0) + be64(duration);
    } else {
        p = be32(0) + be32(0) + be32(track_id) + be32(0) + be32(static_cast<std::uint32_t>(duration));
    }
    // Width and height are 16.16 fixed point, hence the shift: 1280 is stored as 0x05000000.
    p += std::string(8, '\0') + be16(0) + be16(0) + be16(0) + be16(0) + std::string(36, '\0') +
         be32(width << 16) + be32(height << 16);
    return full_box("tkhd", version, p);
}

std::string mdhd(std::uint32_t timescale, std::uint64_t duration, std::uint8_t version) {
    std::string p;
    if (version == 1) {
        p = be64(0) + be64(0) + be32(timescale) + be64(duration);
    } else {
        p = be32(0) + be32(0) + be32(timescale) + be32(static_cast<std::uint32_t>(duration));
    }
    // The language is "und", packed as three 5-bit letters counted from 0x60: 21, 14 and 4 give
    // 0x55c4.
    p += be16(0x55c4) + be16(0);
    return full_box("mdhd", version, p);
}

std::string hdlr(std::string_view handler, std::string_view name) {
    return full_box("hdlr", 0, be32(0) + std::string(handler) + std::string(12, '\0') + std::string(name) + '\0');
}

std::string stsd_visual(std::string_view format, std::uint16_t width, std::uint16_t height) {
    // The fixed fields take 78 bytes, with the width at offset 24. No codec configuration box
    // follows, so the entry describes a picture but cannot be decoded.
    const std::string entry = box(format, std::string(6, '\0') + be16(1) + std::string(16, '\0') +
                                              be16(width) + be16(height) + std::string(50, '\0'));
    return full_box("stsd", 0, be32(1) + entry);
}

std::string stsd_audio(std::string_view format) {
    // The sample rate is 16.16 fixed point. The unsigned suffix matters, because 48000 << 16 does
    // not fit a signed 32-bit int.
    const std::string entry = box(format, std::string(6, '\0') + be16(1) + std::string(8, '\0') + be16(2) +
                                              be16(16) + be32(0) + be32(48000u << 16));
    return full_box("stsd", 0, be32(1) + entry);
}

std::string stsz(std::uint32_t sample_count) {
    // The leading zero says that sizes are listed per sample. The count field holds the full
    // number, but at most 64 zero entries are written: 120 samples give a count of 120 and a
    // 256-byte table.
    return full_box("stsz", 0, be32(0) + be32(sample_count) + std::string(4 * std::min<std::uint32_t>(sample_count, 64), '\0'));
}

std::string trak(const TrackSpec& t) {
    // Every handler other than "vide" gets a sound sample entry and a zero picture size in tkhd,
    // since TrackSpec defaults to 1920x1080 even for sound.
    const bool video = t.handler == "vide";
    const std::string stbl = box("stbl", (video ? stsd_visual("avc1", static_cast<std::uint16_t>(t.width),
                                                             static_cast<std::uint16_t>(t.height))
                                                 : stsd_audio(t.audio_format)) +
                                             stsz(t.samples));
    const std::string minf = box("minf", stbl);
    const std::string mdia = box("mdia", mdhd(t.media_timescale, t.media_duration) + hdlr(t.handler, t.name) + minf);
    return box("trak", tkhd(t.id, t.media_duration, video ? t.width : 0, video ? t.height : 0) + mdia);
}

std::string udta_desc(std::string_view text) {
    const std::string data = box("data", be32(1) + be32(0) + std::string(text));
    const std::string ilst = box("ilst", box("desc", data));
    // This meta box carries version and flags, unlike the QuickTime form, whose children start at
    // once.
    const std::string meta = full_box("meta", 0, hdlr("mdir", "") + ilst);
    return box("udta", meta);
}

std::string build_mp4(const MovieSpec& m) {
    std::string moov = mvhd(m.timescale, m.duration, m.mvhd_version);
    for (const auto& t : m.tracks) moov += trak(t);
    if (!m.description.empty()) moov += udta_desc(m.description);
    return ftyp() + box("moov", moov) + box("mdat", std::string(m.mdat_bytes, '\x5a'));
}

namespace {

// Finds the program through PATH and waits for it. Gives its exit code, or -1 when it could not be
// started or did not exit normally. Standard error is left connected, so ffmpeg's messages reach
// the test output.
int run_program(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each field of FfmpegClip has to be part of the key; a new field left out would make two
// different clips share bytes.
std::string key_of(const FfmpegClip& c) {
    std::string k = fmt::format("{}|{}|{}x{}|{}|{}|{}", c.seconds, c.rate, c.width, c.height, c.video,
                                c.audio_tracks, c.description);
    for (const auto& n : c.audio_names) k += "|" + n;
    return k;
}

}  // namespace

// The lock is held while ffmpeg runs, so two threads asking for one clip do not encode it twice.
// The returned reference stays valid, because map entries do not move and none are erased.
const std::string& ffmpeg_clip_bytes(const FfmpegClip& c) {
    static std::mutex mu;
    static std::map<std::string, std::string> made;
    std::lock_guard lk(mu);
    const std::string key = key_of(c);
    if (auto it = made.find(key); it != made.end()) return it->second;

    // The bytes are kept in memory; the file goes with its folder at once.
    const TempDir dir;
    const fs::path out = dir.path() / "fixture.mp4";
    // The arguments go to the program without a shell, so names and descriptions with spaces need
    // no quoting.
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    if (c.video) {
        args.insert(args.end(), {"-f", "lavfi", "-i",
                                 fmt::format("testsrc2=size={}x{}:rate={}", c.width, c.height, c.rate)});
    }
    for (int i = 0; i < c.audio_tracks; ++i)
        args.insert(args.end(), {"-f", "lavfi", "-i", fmt::format("sine=frequency={}:sample_rate=48000", 220 + 110 * i)});
    // Inputs are numbered in the order of the -i options above: picture first, then the tones.
    // With a picture and two sound tracks the maps are 0:v, 1:a, 2:a; without one, sound starts at
    // 0. Without explicit maps ffmpeg would pick just one sound stream.
    int input = 0;
    if (c.video) args.insert(args.end(), {"-map", fmt::format("{}:v", input++)});
    for (int i = 0; i < c.audio_tracks; ++i) args.insert(args.end(), {"-map", fmt::format("{}:a", input++)});
    // The generated sources have no end of their own, so this limit is what stops ffmpeg.
    args.insert(args.end(), {"-t", fmt::format("{}", c.seconds)});
    if (c.video) args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    if (c.audio_tracks > 0) args.insert(args.end(), {"-c:a", "aac", "-b:a", "64k"});
    for (std::size_t i = 0; i < c.audio_names.size(); ++i)
        args.insert(args.end(), {fmt::format("-metadata:s:a:{}", i), "handler_name=" + c.audio_names[i]});
    if (!c.description.empty()) args.insert(args.end(), {"-metadata", "description=" + c.description});
    args.push_back(out.native());

    std::string bytes;
    if (run_program(args) != 0) {
        // A non-fatal failure, because the fatal assertions cannot be used in a function that
        // returns a value.
        ADD_FAILURE() << "ffmpeg could not make the fixture " << key;
    } else {
        bytes = read_file(out);
    }
    return made.emplace(key, std::move(bytes)).first->second;
}

void write_ffmpeg_clip(const fs::path& path, const FfmpegClip& clip) {
    write_file(path, ffmpeg_clip_bytes(clip));
}

}  // namespace vantle::testing
