// `export_trimmed_clip` and `cancel_export` through the running daemon and the real
// ffmpeg: refusals, an edited copy with speed, cuts and chapters, stream copy, the
// size budget, a vertical export with the face-centred camera panel, cancel, and an
// encoder that is gone or fails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/harness.h"
#include "image/picture_fixture.h"
#include "mp4/mp4_fixtures.h"
#include "platform/processes.h"
#include "pipeline/media_fixture.h"
#include "util/text.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

const FfmpegClip kAceClip{10, "30", 1920, 1080, true, 3, {"Game", "Desktop", "Microphone"}, "vantle_game:Apex"};

struct ExportDaemon {
    explicit ExportDaemon(Daemon::Options opts = {}, const std::string& faces = "bright")
        : d(with_scenario(std::move(opts), scenario_dir, faces)) {}

    static Daemon::Options with_scenario(Daemon::Options opts, const TempDir& dir, const std::string& faces) {
        write_file(dir.path() / "scenario.json", fmt::format(R"({{"face_detector":"{}"}})", faces));
        opts.env["VANTLE_SIM_WORLD"] = (dir.path() / "scenario.json").string();
        return opts;
    }

    TempDir scenario_dir;
    Daemon d;
    int id = 1;

    fs::path clips() const { return d.root() / "videos" / "vantle"; }
    fs::path work() const { return d.root() / "cache" / "work"; }

    // Ace.mp4 with its game tag and camera; Bare.mp4 without a camera.
    void make_clips() {
        write_ffmpeg_clip(clips() / "Ace.mp4", kAceClip);
        write_file(clips() / "Ace.vantle-game", "Apex");
        write_ffmpeg_clip(clips() / "Bare.mp4", FfmpegClip{4, "30", 640, 360, true, 1, {"Game"}, ""});
        ASSERT_TRUE(make_with_ffmpeg({"-f", "lavfi", "-i",
                                      "color=c=black:s=640x360:r=30:d=10,drawbox=x=300:y=120:w=80:h=100:color=white:t=fill",
                                      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"},
                                     clips() / "Ace.cam.mp4"));
        write_file(clips() / "Ace.cam.json",
                   R"({"v":1,"offset_ms":0,"width":640,"height":360,"device":"Cam","placement":null})");
    }

    Json export_clip(Json args, std::chrono::milliseconds timeout = 180s) {
        Json reply = d.request(id++, "export_trimmed_clip", std::move(args), timeout);
        reply.erase("id");
        return reply;
    }
};

Json probe_all(const fs::path& file) {
    auto out = run_program({"/usr/bin/ffprobe", "-v", "error", "-show_format", "-show_streams", "-show_chapters", "-of", "json",
                            file.string()});
    if (!out) return Json();
    auto parsed = json::parse_json(*out);
    return parsed.ok() ? *parsed : Json();
}

// How often `needle` occurs in `text`.
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

double number_of(const Json& v) { return v.is_string() ? std::stod(v.get<std::string>()) : v.get<double>(); }

std::vector<std::string> work_entries(const fs::path& work) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(work, ec))
        if (e.path().filename().string().rfind("vantle-", 0) == 0) out.push_back(e.path().filename().string());
    return out;
}

TEST(ExportE2E, BadRequestsAreAnsweredAtOnceWithoutWork) {
    ExportDaemon x;
    const auto png = [](std::uint32_t w, std::uint32_t h) {
        std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
        for (std::uint32_t v : {w, h})
            for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
        s += std::string("\x08\x06\0\0\0\0\0\0\0", 9);
        return text::base64_encode(s);
    };
    const Json range{{"start_seconds", 1}, {"end_seconds", 5}, {"source_path", (x.clips() / "Ace.mp4").string()}};
    auto with = [&](Json extra) {
        Json r = range;
        for (auto& [k, v] : extra.items()) r[k] = v;
        return r;
    };
    const struct {
        Json args;
        std::string error;
    } cases[] = {
        {Json{{"start_seconds", 1}}, "export needs start_seconds and end_seconds"},
        {with({{"crop", {{"x", 0}, {"y", 0}, {"w", 0.5}, {"h", 0.5}}}, {"reframe", {{"layout", "fill"}}}}),
         "A crop and a vertical export can't be combined. Pick one."},
        {with({{"captions",
                {{"items",
                  Json::array({{{"png_base64", png(800, 60)}, {"start", 0}, {"end", 1}},
                               {{"png_base64", png(801, 60)}, {"start", 1}, {"end", 2}}})}}}}),
         "The caption images must all be one size."},
        {with({{"cam", {{"mirror", "yes"}}}, {"texts", 3}}), "cam.mirror must be true or false"},
    };
    for (const auto& c : cases) {
        const Json reply = x.export_clip(c.args, 10s);
        EXPECT_EQ(reply, (Json{{"ok", false}, {"error", c.error}})) << c.args.dump().substr(0, 200);
    }
    // The range and the clip are checked by the work: no event, no file either.
    const struct {
        Json args;
        std::string error;
    } work_cases[] = {
        {Json{{"start_seconds", 5}, {"end_seconds", 5}}, "Invalid trim range."},
        {Json{{"start_seconds", 5}, {"end_seconds", 5.1}}, "Trim range is too short."},
        {with({{"overlay_sequence", (x.work() / "vantle-overlay-x" / "overlay-frames.txt").string()}}),
         "The selected clip no longer exists."},
    };
    for (const auto& c : work_cases) EXPECT_EQ(x.export_clip(c.args, 10s)["error"], c.error);
    for (const std::string& line : x.d.stdout_lines()) {
        if (line.find("\"event\"") == std::string::npos) continue;
        EXPECT_EQ(line.find("export"), std::string::npos) << line;
        EXPECT_EQ(line.find("trim-"), std::string::npos) << line;
    }
    EXPECT_FALSE(fs::exists(x.clips()));
}

TEST(ExportE2E, SpeedCutsAndBookmarksMakeAnEditedCopyBesideTheClip) {
    ExportDaemon x;
    x.make_clips();
    const std::string ace = (x.clips() / "Ace.mp4").string();
    const Json reply = x.export_clip({{"source_path", ace},
                                      {"start_seconds", 1},
                                      {"end_seconds", 10},
                                      {"speed", 2},
                                      {"cuts", Json::array({Json::array({3, 4})})},
                                      {"bookmarks", Json::array({5})}});
    const fs::path out = x.clips() / "Ace (trim).mp4";
    ASSERT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["data"]["filename"], "Ace (trim).mp4");
    EXPECT_EQ(reply["data"]["path"], out.string());
    EXPECT_TRUE(reply["data"]["fit"].is_null());
    EXPECT_EQ(reply["data"]["size_bytes"], fs::file_size(out));
    // Progress never falls and never passes 1; the event comes before the reply.
    double last = 0;
    std::size_t progress = 0;
    bool exported = false;
    for (const std::string& line : x.d.stdout_lines()) {
        auto j = json::parse_json(line);
        if (!j.ok() || !j->contains("event")) continue;
        if ((*j)["event"] == "export-progress") {
            EXPECT_EQ((*j)["payload"]["path"], ace);
            const double pct = (*j)["payload"]["pct"].get<double>();
            EXPECT_GE(pct, last);
            EXPECT_LE(pct, 1.0);
            last = pct;
            ++progress;
            EXPECT_FALSE(exported);
        }
        if ((*j)["event"] == "trim-exported") {
            EXPECT_EQ((*j)["payload"], out.string());
            exported = true;
        }
    }
    EXPECT_GT(progress, 0u);
    EXPECT_TRUE(exported);

    const Json probe = probe_all(out);
    ASSERT_TRUE(probe.is_object());
    std::size_t audio = 0;
    for (const Json& s : probe["streams"]) {
        EXPECT_NEAR(number_of(s["duration"]), 4.0, 0.05) << s["codec_type"];
        if (s["codec_type"] == "audio") {
            ++audio;
            EXPECT_EQ(s["tags"]["handler_name"], "Main");
        }
    }
    EXPECT_EQ(audio, 1u);
    ASSERT_EQ(probe["chapters"].size(), 2u) << probe["chapters"];
    EXPECT_EQ(probe["chapters"][0]["tags"]["title"], "Start");
    EXPECT_EQ(probe["chapters"][1]["tags"]["title"], "Bookmark 1");
    EXPECT_NEAR(number_of(probe["chapters"][1]["start_time"]), 1.5, 0.01);
    EXPECT_EQ(probe["format"]["tags"]["description"], "vantle_game:Apex");
    EXPECT_EQ(read_file(x.clips() / "Ace (trim).vantle-game"), "Apex");
    EXPECT_TRUE(work_entries(x.work()).empty());

    const Json again = x.export_clip({{"source_path", ace}, {"start_seconds", 1}, {"end_seconds", 3}});
    EXPECT_EQ(again["data"]["filename"], "Ace (trim 2).mp4") << again;
}

std::vector<std::string> video_packet_hashes(const fs::path& file) {
    auto out = run_program({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-i", file.string(), "-map", "0:v", "-c",
                            "copy", "-f", "framemd5", "-"});
    std::vector<std::string> hashes;
    if (!out) return hashes;
    std::istringstream in(*out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // size and hash: the packet itself, whatever its time stamps.
        const auto last = line.rfind(',');
        const auto before = line.rfind(',', last - 1);
        hashes.push_back(line.substr(before + 1));
    }
    return hashes;
}

TEST(ExportE2E, APlainTrimFromTheStartIsAStreamCopy) {
    ExportDaemon x;
    x.make_clips();
    const Json reply = x.export_clip(
        {{"source_path", (x.clips() / "Ace.mp4").string()}, {"start_seconds", 0}, {"end_seconds", 5}});
    ASSERT_EQ(reply["ok"], true) << reply;
    const auto copied = video_packet_hashes(x.clips() / "Ace (trim).mp4");
    const auto source = video_packet_hashes(x.clips() / "Ace.mp4");
    ASSERT_GE(copied.size(), 140u);
    ASSERT_GE(source.size(), copied.size());
    for (std::size_t i = 0; i < copied.size(); ++i) ASSERT_EQ(copied[i], source[i]) << i;
}

TEST(ExportE2E, ASizeBudgetCapsTheHeightOrRefusesTheClip) {
    ExportDaemon x;
    x.make_clips();
    const std::string ace = (x.clips() / "Ace.mp4").string();
    const Json reply =
        x.export_clip({{"source_path", ace}, {"start_seconds", 1}, {"end_seconds", 7}, {"max_bytes", 1000000}});
    ASSERT_EQ(reply["ok"], true) << reply;
    const Json probe = probe_all(reply["data"]["path"].get<std::string>());
    EXPECT_EQ(probe["streams"][0]["height"], 540);
    EXPECT_EQ(reply["data"]["fit"], reply["data"]["size_bytes"].get<std::uint64_t>() <= 1000000);
    const Json refused =
        x.export_clip({{"source_path", ace}, {"start_seconds", 1}, {"end_seconds", 7}, {"max_bytes", 100000}});
    EXPECT_EQ(refused["error"], "This clip is too long to fit in 0.1 MB; shorten it or raise the limit");
    EXPECT_EQ(x.d.wait_event("trim-export-failed", 5s).value_or(Json())["payload"], refused["error"]);
}

TEST(ExportE2E, AVerticalExportCropsTheCameraAroundTheFace) {
    ExportDaemon x;
    x.make_clips();
    // The face search has 8 s before the export goes on with a centred panel; on a
    // machine too busy for that it gives up and says so, and the export is asked again.
    const auto gave_up = [&] { return count_of(x.d.stderr_text(), "export: face crop gave up"); };
    const auto crop_lines = [&] { return count_of(x.d.stderr_text(), "export: face crop "); };
    Json reply;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::size_t lines_before = crop_lines(), gave_up_before = gave_up();
        reply = x.export_clip({{"source_path", (x.clips() / "Ace.mp4").string()},
                               {"start_seconds", 1},
                               {"end_seconds", 4},
                               {"reframe", {{"layout", "cam_top"}}}});
        ASSERT_EQ(reply["ok"], true) << reply;
        // Standard error is read apart from the replies: wait for this export's line.
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (crop_lines() == lines_before && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        if (gave_up() == gave_up_before) break;
    }
    const Json probe = probe_all(reply["data"]["path"].get<std::string>());
    EXPECT_EQ(probe["streams"][0]["width"], 1080);
    EXPECT_EQ(probe["streams"][0]["height"], 1920);
    // The box's centre is x 340 of 640: the 578 pixel wide crop starts near 340 - 289.
    const std::string log = x.d.stderr_text();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(export: face crop 578x360\+(\d+)\+0 of 640x360 in \d+ ms)")))
        << log;
    EXPECT_NEAR(std::stoi(m[1]), 50, 4);
    const Json bare = x.export_clip({{"source_path", (x.clips() / "Bare.mp4").string()},
                                     {"start_seconds", 0},
                                     {"end_seconds", 2},
                                     {"reframe", {{"layout", "cam_bottom"}}}});
    EXPECT_EQ(bare["error"], "This clip has no camera.");
}

TEST(ExportE2E, WithoutAFaceDetectorTheCameraPanelIsCentred) {
    ExportDaemon x({}, "none");
    x.make_clips();
    const Json reply = x.export_clip({{"source_path", (x.clips() / "Ace.mp4").string()},
                                      {"start_seconds", 0},
                                      {"end_seconds", 2},
                                      {"reframe", {{"layout", "cam_bottom"}}}});
    ASSERT_EQ(reply["ok"], true) << reply;
    // No crop is found (a busy machine may log that the search gave up, which is the
    // same centred panel).
    EXPECT_FALSE(std::regex_search(x.d.stderr_text(), std::regex(R"(export: face crop \d)"))) << x.d.stderr_text();
}

// One frame of a video at `seconds` as RGB bytes (empty when ffmpeg fails).
std::string rgb_frame_at(const fs::path& file, double seconds) {
    return run_program({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-ss", fmt::format("{:.3f}", seconds),
                        "-i", file.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"})
        .value_or("");
}

// The colour of a pixel: 'r', 'g', 'b', 'w' for a clear red, green, blue or white, else '?'.
char colour_at(const std::string& rgb, int width, int x, int y) {
    const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
    if (at + 2 >= rgb.size()) return '?';
    const int r = static_cast<unsigned char>(rgb[at]), g = static_cast<unsigned char>(rgb[at + 1]),
              b = static_cast<unsigned char>(rgb[at + 2]);
    auto high = [](int v) { return v > 190; };
    auto low = [](int v) { return v < 70; };
    if (high(r) && high(g) && high(b)) return 'w';
    if (high(r) && low(g) && low(b)) return 'r';
    if (low(r) && high(g) && low(b)) return 'g';
    if (low(r) && low(g) && high(b)) return 'b';
    return '?';
}

TEST(ExportE2E, PictureLayersShowInTheirPlaceAndTimeAndLeaveNoWorkFiles) {
    ExportDaemon x;
    x.make_clips();
    TempDir files;
    auto solid = [&](const std::string& colour, int w, int h, const std::string& pix_fmt = "rgba") {
        const fs::path p = files.path() / (colour + ".png");
        EXPECT_TRUE(make_with_ffmpeg({"-f", "lavfi", "-i", fmt::format("color=c={}:s={}x{}", colour, w, h), "-frames:v",
                                      "1", "-pix_fmt", pix_fmt},
                                     p));
        return text::base64_encode(read_file(p));
    };
    const std::string overlay_list =
        x.d.request(100, "prepare_overlay_sequence",
                    {{"frames", Json::array({{{"png", solid("lime", 200, 100)}, {"duration_ms", 5000}}})}})["data"];
    write_file(x.clips() / "Ace.inputs.json", R"({"v":2,"keys":[],"watermark_burned_in":true})");
    const Json reply = x.export_clip(
        {{"source_path", (x.clips() / "Ace.mp4").string()},
         {"start_seconds", 0},
         {"end_seconds", 3},
         {"texts", Json::array({{{"png_base64", solid("red", 200, 100)}, {"anchor_x", 0.25}, {"anchor_y", 0},
                                 {"height_pct", 10}}})},
         {"captions", {{"anchor_x", 1}, {"anchor_y", 0}, {"height_pct", 10},
                       // An RGB caption before the RGBA blank: the other layers stay.
                       {"items", Json::array({{{"png_base64", solid("blue", 400, 100, "rgb24")}, {"start", 0},
                                               {"end", 1}}})}}},
         {"stickers", Json::array({{{"id", "b-gg"}, {"start", 0}, {"end", 3}}})},
         {"cam", {{"show", true}}},
         {"overlay_sequence", overlay_list},
         {"burn_in", true},
         {"overlay", {{"anchor_x", 0}, {"anchor_y", 1}}}});
    ASSERT_EQ(reply["ok"], true) << reply;
    const fs::path out = reply["data"]["path"].get<std::string>();
    const std::string early = rgb_frame_at(out, 0.5), late = rgb_frame_at(out, 2.0);
    ASSERT_EQ(early.size(), 1920u * 1080 * 3);
    ASSERT_EQ(late.size(), 1920u * 1080 * 3);
    // Text: 216x108 at x 433 of the top margin (over the clip's green bar); caption:
    // 432x108 at the top right (over the cyan bar), only in its first second; input
    // overlay: 200x100 at the bottom left (over the red bar); camera box 458x258 at the
    // bottom right with the white face at about (1691, 928).
    const struct {
        int x, y;
        char early, late;
    } samples[] = {{433 + 100, 14 + 54, 'r', 'r'},
                   {400, 14 + 54, 'g', 'g'},
                   {1800, 14 + 54, 'b', '?'},
                   {14 + 100, 1080 - 14 - 50, 'g', 'g'},
                   {1448 + 243, 808 + 120, 'w', 'w'}};
    for (const auto& s : samples) {
        EXPECT_EQ(colour_at(early, 1920, s.x, s.y), s.early) << s.x << "," << s.y;
        EXPECT_EQ(colour_at(late, 1920, s.x, s.y), s.late) << s.x << "," << s.y;
    }
    EXPECT_TRUE(work_entries(x.work()).empty()) << fmt::format("{}", fmt::join(work_entries(x.work()), " "));
    const Json inputs = *json::parse_json(read_file(fs::path(out).replace_extension("inputs.json")));
    EXPECT_EQ(inputs["burned_in"], true);
    EXPECT_EQ(inputs["watermark_burned_in"], true);

    // A vertical export carries the brand mark at the bottom centre.
    const Json vertical = x.export_clip({{"source_path", (x.clips() / "Ace.mp4").string()},
                                         {"start_seconds", 0},
                                         {"end_seconds", 2},
                                         {"brand", true},
                                         {"reframe", {{"layout", "fill"}}}});
    ASSERT_EQ(vertical["ok"], true) << vertical;
    const std::string brand = rgb_frame_at(vertical["data"]["path"].get<std::string>(), 1.0);
    ASSERT_EQ(brand.size(), 1080u * 1920 * 3);
    // The mark is 58 pixels high (3 % of 1920) and 223 wide, at x 428 and y 1782: its
    // white triangle and bars show there.
    int white = 0;
    for (int y = 1785; y < 1838; ++y)
        for (int x0 = 430; x0 < 650; ++x0) white += colour_at(brand, 1080, x0, y) == 'w';
    EXPECT_GT(white, 200);
    EXPECT_TRUE(work_entries(x.work()).empty());
}

TEST(ExportE2E, ExportsSideBySideNeverShareACopyAndOverlaysFromTheStartAreDrawn) {
    ExportDaemon x;
    x.make_clips();
    TempDir files;
    const fs::path frame = files.path() / "frame.png";
    ASSERT_TRUE(make_with_ffmpeg({"-f", "lavfi", "-i", "color=c=lime:s=200x100", "-frames:v", "1"}, frame));
    const std::string overlay_list =
        x.d.request(100, "prepare_overlay_sequence",
                    {{"frames", Json::array({{{"png", text::base64_encode(read_file(frame))}, {"duration_ms", 1000}}})}})
            ["data"];
    // Two copies at once: a plain one, and one from the start with only the input
    // overlay and a volume, whose sound is filtered and whose picture needs the filter
    // graph although nothing else asks for a re-encode.
    for (int i : {1, 2}) {
        Json req{{"id", 200 + i},
                 {"cmd", "export_trimmed_clip"},
                 {"source_path", (x.clips() / "Ace.mp4").string()},
                 {"start_seconds", 0},
                 {"end_seconds", 2}};
        if (i == 2) req.update({{"overlay_sequence", overlay_list}, {"burn_in", true}, {"game_volume", 0.5}});
        x.d.send_json(req);
    }
    std::set<std::string> names;
    for (int i : {1, 2}) {
        const auto reply = x.d.wait_reply(200 + i, 180s);
        ASSERT_TRUE(reply);
        ASSERT_EQ((*reply)["ok"], true) << *reply;
        names.insert((*reply)["data"]["filename"].get<std::string>());
    }
    EXPECT_EQ(names, (std::set<std::string>{"Ace (trim).mp4", "Ace (trim 2).mp4"}));
    for (const std::string& name : names) {
        const Json probe = probe_all(x.clips() / name);
        ASSERT_TRUE(probe.is_object()) << name;
        EXPECT_NEAR(number_of(probe["format"]["duration"]), 2.0, 0.1) << name;
    }
}

TEST(ExportE2E, CancelStopsTheRunningExportAndLeavesNoFile) {
    ExportDaemon x;
    write_ffmpeg_clip(x.clips() / "Long.mp4", FfmpegClip{30, "30", 1920, 1080, true, 1, {"Game"}, ""});
    EXPECT_EQ(x.d.request(900, "cancel_export")["data"], false);
    x.d.send_json({{"id", 901},
                   {"cmd", "export_trimmed_clip"},
                   {"source_path", (x.clips() / "Long.mp4").string()},
                   {"start_seconds", 1},
                   {"end_seconds", 30}});
    ASSERT_TRUE(x.d.wait_event("export-progress", 120s));
    EXPECT_EQ(x.d.request(902, "cancel_export")["data"], true);
    const auto reply = x.d.wait_reply(901, 60s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(error_of(*reply), "Export cancelled.");
    EXPECT_EQ(x.d.wait_event("trim-export-failed", 5s).value_or(Json())["payload"], "Export cancelled.");
    EXPECT_FALSE(fs::exists(x.clips() / "Long (trim).mp4"));
    EXPECT_EQ(x.d.request(903, "cancel_export")["data"], false);
}

// The processes whose parent is `parent`, zombies included.
std::vector<platform::ProcessInfo> children_of(pid_t parent) {
    std::vector<platform::ProcessInfo> out;
    for (auto& p : platform::system_process_table()->snapshot())
        if (p.parent == parent) out.push_back(std::move(p));
    return out;
}

std::uintmax_t size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

TEST(ExportE2E, ADaemonKilledMidExportLeavesNoEncoderRunning) {
    // This process inherits whatever the daemon leaves behind, so it can see and reap it.
    become_subreaper();
    // The export's encoder reads its input no faster than it plays (-re): the job runs
    // for about 100 s, long after the look below, so an encoder that ended by then was
    // ended by its guard, not by finishing its work.
    TempDir dir;
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin / "binaries");
    fs::copy_file(vantled_binary(), bin / "vantled");
    const fs::path wrapper = bin / "binaries" / "vantle-encoder";
    write_file(wrapper,
               "#!/bin/sh\n"
               "case \" $* \" in *\" -progress \"*) exec /usr/bin/ffmpeg -re \"$@\" ;; esac\n"
               "exec /usr/bin/ffmpeg \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
    Daemon::Options opts;
    opts.binary = bin / "vantled";
    ExportDaemon x(std::move(opts));
    // The encoder probe a daemon makes once it is ready is over: its program is not
    // taken for the export's below.
    ASSERT_TRUE(x.d.wait_stderr("encoder probe: done")) << x.d.stderr_text();
    write_ffmpeg_clip(x.clips() / "Long.mp4", FfmpegClip{120, "30", 320, 240, true, 1, {"Game"}, ""});
    x.d.send_json({{"id", 901},
                   {"cmd", "export_trimmed_clip"},
                   {"source_path", (x.clips() / "Long.mp4").string()},
                   {"start_seconds", 1},
                   {"end_seconds", 101}});
    ASSERT_TRUE(x.d.wait_event("export-progress", 120s)) << x.d.stderr_text();
    const auto job_started = std::chrono::steady_clock::now();
    // The encoder runs in a group of its own beside the guard that watches it.
    const auto running = children_of(x.d.pid());
    std::vector<pid_t> encoders;
    for (const auto& c : running)
        if (c.name == "ffmpeg") encoders.push_back(c.pid);
    ASSERT_EQ(encoders.size(), 1u) << "children: " << running.size();
    EXPECT_EQ(::getpgid(encoders[0]), encoders[0]);
    EXPECT_GE(running.size(), 2u) << "no guard beside the encoder";

    x.d.kill(SIGKILL);
    ASSERT_EQ(x.d.wait_exit(30s), 128 + SIGKILL);
    // Everything the daemon started ends and comes to us. The look may wait for a busy
    // machine, but never until the job could have ended by itself.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::vector<platform::ProcessInfo> left;
    for (;;) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        left = children_of(::getpid());
        if (left.empty() || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(20ms);
    }
    const auto looked = std::chrono::steady_clock::now() - job_started;
    for (const auto& c : left) ::kill(c.pid, SIGKILL);  // never leak
    EXPECT_TRUE(left.empty()) << left.front().name << " " << left.front().pid << " outlived the daemon";
    EXPECT_LT(looked, 90s) << "the look ended when the job could have ended by itself";

    // Nothing writes into the clip folder any more.
    const fs::path output = x.clips() / "Long (trim).mp4";
    const auto size = size_or_zero(output);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(size_or_zero(output), size);
}

TEST(ExportE2E, AnEncoderThatIsGoneOrFailsIsNamed) {
    TempDir dir;
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin / "binaries");
    fs::copy_file(vantled_binary(), bin / "vantled");
    const fs::path wrapper = bin / "binaries" / "vantle-encoder";
    write_file(wrapper, "#!/bin/sh\nexec /usr/bin/ffmpeg \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
    Daemon::Options opts;
    opts.binary = bin / "vantled";
    ExportDaemon x(std::move(opts));
    write_ffmpeg_clip(x.clips() / "Bare.mp4", FfmpegClip{2, "30", 320, 240, true, 1, {"Game"}, ""});
    const Json args{{"source_path", (x.clips() / "Bare.mp4").string()}, {"start_seconds", 0.5}, {"end_seconds", 1.5}};
    ASSERT_TRUE(x.d.wait_stderr("vantled: ffmpeg = " + wrapper.string(), 30s));

    // The copy reserved for the export is gone by the time the answer arrives.
    write_file(wrapper, "#!/bin/sh\necho 'Unrecognized option: bad' >&2\nexit 1\n");
    EXPECT_EQ(x.export_clip(args, 60s)["error"], "ffmpeg: Unrecognized option: bad");
    EXPECT_FALSE(fs::exists(x.clips() / "Bare (trim).mp4"));

    fs::remove(wrapper);
    EXPECT_EQ(x.export_clip(args, 60s)["error"], "ffmpeg not found. Install ffmpeg to export trimmed clips.");
    EXPECT_FALSE(fs::exists(x.clips() / "Bare (trim).mp4"));
}

}  // namespace
}  // namespace vantle::testing
