// The sidecar records the clip library reads and writes: camera, moment, share, auto
// clip and bookmarks.
#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e/harness.h"
#include "library/auto_file.h"
#include "library/bookmarks.h"
#include "library/cam_meta.h"
#include "library/moment_file.h"
#include "library/share_sidecar.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The cases share one folder: read_text overwrites c.cam.json and reads it back through the path
// of c.mp4. That clip is never created, so the reader has to work from the sibling names alone.
TEST(CamMeta, ReadsOnlyValidRecordsBesideACameraVideo) {
    TempDir t;
    const fs::path clip = t.path() / "c.mp4";
    // An empty file will do, because the reader needs the camera video to exist and does not look
    // at what is in it.
    write_file(t.path() / "c.cam.mp4", "");
    auto read_text = [&](const std::string& text) {
        write_file(t.path() / "c.cam.json", text);
        return read_cam_meta(clip);
    };
    auto m = read_text(R"({"v":1,"offset_ms":-250,"width":1280,"height":720})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->offset_ms, -250);
    EXPECT_EQ(m->device, "");
    EXPECT_FALSE(m->placement);
    // A record may also be an array, with its fields taken by position: v, offset_ms, width,
    // height. Device and placement come last and may be left off.
    m = read_text(R"([1, -250, 1280, 720])");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->width, 1280u);
    // An empty placement object counts as present and takes the defaults, while the missing one
    // above stays unset. The unknown member is ignored.
    m = read_text(R"({"v":1,"offset_ms":0,"width":1,"height":1,"placement":{},"extra":true})");
    ASSERT_TRUE(m && m->placement);
    EXPECT_EQ(*m->placement, CamPlacement{});
    // One bad part refuses the whole record, even when it sits in the optional placement. A scale
    // of 24.0 fails although its value is whole, since the field takes integers written without a
    // fraction.
    for (const char* bad : {
             R"({"v":1,"offset_ms":0,"width":1})",                                            // no height
             R"({"v":1,"offset_ms":0,"width":1,"height":1} {})",                              // a second value
             R"({"v":1,"offset_ms":0,"width":1,"height":1,"placement":{"scale":24.0}})",     // fraction
             R"({"v":1,"offset_ms":0,"width":1,"height":1,"placement":{"anchor_x":null}})",  // null anchor
             R"({"v":1,"v":1,"offset_ms":0,"width":1,"height":1})",                           // repeated key
         })
        EXPECT_FALSE(read_text(bad)) << bad;

    // Without the camera video there is no camera.
    fs::remove(t.path() / "c.cam.mp4");
    // The same members were accepted above, so the refusal here can come only from the missing
    // video.
    EXPECT_FALSE(read_text(R"({"v":1,"offset_ms":0,"width":1,"height":1})"));
}

TEST(CamMeta, WritesPrettyWithShortestAnchors) {
    CamMeta m{.v = 1, .offset_ms = -5, .width = 640, .height = 480, .device = "Cam \"1\"", .placement = std::nullopt};
    // The text is compared byte for byte: two-space indent, no final newline, quotes in the device
    // name escaped. An unset placement is written as null rather than left out.
    EXPECT_EQ(serialize_cam_meta(m),
              "{\n  \"v\": 1,\n  \"offset_ms\": -5,\n  \"width\": 640,\n  \"height\": 480,\n"
              "  \"device\": \"Cam \\\"1\\\"\",\n  \"placement\": null\n}");
    m.placement = CamPlacement{.show = true, .anchor_x = 0.9f, .anchor_y = 1.0f, .scale = 30, .mirror = false,
                               .shape = "rect"};
    const std::string text = serialize_cam_meta(m);
    // The anchor is a float, and 0.9 is the shortest text that reads back to the same float. The
    // whole value keeps its ".0" so that it still looks like a fraction.
    EXPECT_NE(text.find("    \"anchor_x\": 0.9,\n    \"anchor_y\": 1.0,\n"), std::string::npos) << text;
    auto back = json::from_text(text, &read_cam_meta_record);
    ASSERT_TRUE(back.ok()) << back.error();
    // This holds only if the shortened anchors lose nothing on the way through text.
    EXPECT_EQ(*back, m);
    // The reply carries the float's double value.
    EXPECT_EQ(json::dump(cam_placement_json(*m.placement)["anchor_x"]), "0.8999999761581421");
}

TEST(CamMeta, PlacementReadingAndNormalising) {
    // Parsing accepts values that are out of range; bringing them into range is left to
    // normalize_camera_layout. Here scale 100 comes down to 60 and anchor_x -3 comes up to 0,
    // while the members left out take their defaults.
    auto p = parse_cam_placement(json::Json{{"scale", 100}, {"anchor_x", -3}});
    ASSERT_TRUE(p.ok());
    const CamPlacement n = normalize_camera_layout(*p);
    EXPECT_EQ(n, (CamPlacement{.show = false, .anchor_x = 0.0f, .anchor_y = 1.0f, .scale = 60, .mirror = false,
                               .shape = "rounded"}));
    // NaN needs a rule of its own, as every ordered comparison with it is false and a plain clamp
    // could let it through: it becomes 1.0. The anchor 2.0 is cut to 1.0, scale 2 is raised to 5,
    // and an unknown shape falls back to "rounded".
    EXPECT_EQ(normalize_camera_layout(CamPlacement{.anchor_x = NAN, .anchor_y = 2.0f, .scale = 2, .shape = "circle"}),
              (CamPlacement{.anchor_x = 1.0f, .anchor_y = 1.0f, .scale = 5, .shape = "rounded"}));
    // By position these are show, anchor_x and anchor_y; the scale that is left off becomes 24.
    auto arr = parse_cam_placement(json::Json::array({true, 0.5, 0.25}));
    ASSERT_TRUE(arr.ok());
    EXPECT_TRUE(arr->show);
    EXPECT_EQ(arr->anchor_y, 0.25f);
    EXPECT_EQ(arr->scale, 24u);
    EXPECT_EQ(parse_cam_placement(json::Json()).error(), "invalid type: null, expected struct CamPlacement");
    EXPECT_EQ(parse_cam_placement(json::Json("x")).error(),
              "invalid type: string \"x\", expected struct CamPlacement");
}

TEST(MomentFile, ReadingDefaultsAndWriting) {
    // The version is missing and reads as 1, and the unknown member "other" does not stop the
    // reading.
    auto m = parse_moment_text(R"({"source":"mic","score":70,"at_ms":5,"other":1})");
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->v, 1u);
    EXPECT_FALSE(m->reviewed);
    EXPECT_EQ(m->session, "");
    // A null session is a missing one.
    EXPECT_EQ(parse_moment_text(R"({"source":"mic","score":70,"at_ms":5,"session":null})")->session, "");
    EXPECT_TRUE(m->sources.empty());
    // A missing field is noticed only when the object closes. The closing brace is the 26th
    // character of this text, which gives the column in the message.
    EXPECT_EQ(parse_moment_text(R"({"source":"mic","at_ms":5})").error(), "missing field `score` at line 1 column 26");
    m->session = "2025-03-14T21-07";
    m->vod_offset_ms = 1'905'000;
    // The defaults are written out in full, even the empty lists. The member "other" from the text
    // read above is gone, so rewriting a moment file loses members the record does not know.
    EXPECT_EQ(moment_file_text(*m),
              "{\n  \"v\": 1,\n  \"source\": \"mic\",\n  \"sources\": [],\n  \"score\": 70,\n  \"at_ms\": 5,\n"
              "  \"session\": \"2025-03-14T21-07\",\n  \"reasons\": [],\n  \"reviewed\": false,\n"
              "  \"vod_offset_ms\": 1905000\n}");
    EXPECT_EQ(*parse_moment_text(moment_file_text(*m)), *m);
    m->vod_offset_ms.reset();
    // An unset offset leaves no member at all, unlike the camera record's placement, which is
    // written as null.
    EXPECT_FALSE(moment_json(*m).contains("vod_offset_ms"));
}

// The account host variable belongs to the whole process, so it is unset before the first check
// and again after use; otherwise later tests would see it. Setting it halfway takes effect at
// once, so its value must not be cached from the earlier calls.
TEST(ShareSidecar, HostRules) {
    ::unsetenv("VANTLE_R2_ACCOUNT_HOST");
    // The host is compared without regard to case, the path is free, and naming port 443 is the
    // same as leaving it out.
    for (const char* u : {"https://vantle.gg/c/1", "https://VANTLE.GG/c", "https://vantle.app/x", "https://vantle.gg:443/"})
        EXPECT_TRUE(is_service_url(u)) << u;
    for (const char* u : {"http://vantle.gg/c", "https://www.vantle.gg/", "https://vantle.gg.evil.com/", "https://1.2.3.4/",
                          "https://[::1]/", "https:vantle.gg", " https://vantle.gg/", "https://vantle.gg%2e/"})
        EXPECT_FALSE(is_service_url(u)) << u;

    EXPECT_TRUE(is_allowed_media_url("https://cdn.vantle.gg/v.mp4"));
    EXPECT_FALSE(is_allowed_media_url("https://media.vantle.gg/v.mp4"));
    // While no account host is set, a name below r2.cloudflarestorage.com is accepted, but the
    // bare domain is not.
    EXPECT_TRUE(is_allowed_media_url("https://acct.r2.cloudflarestorage.com/v"));
    EXPECT_FALSE(is_allowed_media_url("https://r2.cloudflarestorage.com/v"));
    ::setenv("VANTLE_R2_ACCOUNT_HOST", "  MINE.R2.CLOUDFLARESTORAGE.COM ", 1);
    // The variable is trimmed and lowercased before comparing. Once it is set, another account's
    // host is refused, although a host of that form passed while it was unset.
    EXPECT_TRUE(is_allowed_media_url("https://mine.r2.cloudflarestorage.com/v"));
    EXPECT_FALSE(is_allowed_media_url("https://other.r2.cloudflarestorage.com/v"));
    ::unsetenv("VANTLE_R2_ACCOUNT_HOST");

    EXPECT_TRUE(is_discord_webhook_url("https://discord.com/api/webhooks/1/x"));
    // The fixed part is 33 bytes long, so 224 more make 257.
    EXPECT_FALSE(is_discord_webhook_url("https://discord.com/api/webhooks/" + std::string(224, 'a')));  // 257 bytes
    // Case matters for the webhook host, unlike in is_service_url.
    EXPECT_FALSE(is_discord_webhook_url("https://Discord.com/api/webhooks/1/x"));

    // The literal is split because "b" is a hex digit and would otherwise become part of the
    // escape. The control byte is dropped, not replaced.
    EXPECT_EQ(log_safe_text("a\x01" "b"), "ab");
    // Long text is cut to 80 characters, and the ellipsis is added on top of those.
    EXPECT_EQ(log_safe_text(std::string(200, 'x')), std::string(80, 'x') + "\u2026");
}

TEST(ShareSidecar, ReadingRefusesForeignLinks) {
    TempDir t;
    const fs::path clip = t.path() / "c.mp4";
    std::vector<std::string> lines;
    auto warn = [&](std::string_view l) { lines.emplace_back(l); };
    // Builds a record that is complete apart from what the case changes, adding the extra members
    // just before the closing brace, so a refusal can be traced to that one change.
    auto with = [&](const std::string& share_url, const std::string& extra) {
        write_file(t.path() / "c.share.json",
                   R"({"share_id":"s","share_url":")" + share_url +
                       R"(","video_url":"https://cdn.vantle.gg/v","visibility":"public","uploaded_at":"t")" + extra + "}");
        return share_sidecar_read(clip, warn);
    };
    auto ok = with("https://vantle.gg/s", R"(,"game_id":0,"discord_webhook_url":"https://evil/x","discord_message_id":"m")");
    ASSERT_TRUE(ok);
    // Zero is a real game id and must not be taken for a missing one.
    EXPECT_EQ(ok->game_id, 0u);
    EXPECT_FALSE(ok->discord_webhook_url);  // not a webhook: both Discord members dropped
    EXPECT_FALSE(ok->discord_message_id);
    // The Discord members are dropped from the returned record only; reading does not rewrite the
    // file. It also logs nothing, as the next check shows.
    EXPECT_NE(read_file(t.path() / "c.share.json").find("https://evil/x"), std::string::npos);
    EXPECT_TRUE(lines.empty());

    EXPECT_FALSE(with("http://vantle.gg/s", ""));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[vantle/share] rejecting sidecar with unexpected share_url host: http://vantle.gg/s");
    // A foreign keep_url refuses the whole sidecar, where a bad webhook only costs its own two
    // members.
    EXPECT_FALSE(with("https://vantle.gg/s", R"(,"guest":{"expires_at":"e","claim_token":"c","keep_url":"https://x.com/"})"));
    EXPECT_EQ(lines.back(), "[vantle/share] rejecting guest sidecar with unexpected keep_url host");
    EXPECT_FALSE(with("https://vantle.gg/s", R"(,"share_id":"again")"));  // repeated key
    write_file(t.path() / "c.share.json", R"({"share_id":"s"})");
    EXPECT_FALSE(share_sidecar_read(clip, warn));
}

TEST(ShareSidecar, WritesFiveMembersInOrderPrivatelyAndReadsBack) {
    TempDir t;
    const fs::path clip = t.path() / "Clip.mp4";
    testing::write_file(clip, "x");
    // The fields are filled by position: five required strings, then five optional members left
    // unset. Reordering the struct would change what this means.
    ShareSidecar s{"ab12", "https://vantle.gg/c/ab12", "https://cdn.vantle.gg/v/ab12.mp4", "public",
                   "2026-01-02T03:04:05Z", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    const fs::path file = t.path() / "Clip.share.json";
    // An older file with wider permissions is put in place first, to show that overwriting narrows
    // them to 0600 instead of keeping 0644.
    testing::write_file(file, "old");
    fs::permissions(file, fs::perms(0644));
    ASSERT_TRUE(share_sidecar_write(clip, s).ok());
    EXPECT_EQ(testing::read_file(file),
              "{\n  \"share_id\": \"ab12\",\n  \"share_url\": \"https://vantle.gg/c/ab12\",\n"
              "  \"video_url\": \"https://cdn.vantle.gg/v/ab12.mp4\",\n  \"visibility\": \"public\",\n"
              "  \"uploaded_at\": \"2026-01-02T03:04:05Z\"\n}");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(share_sidecar_read(clip), s);

    s.game_id = 0;
    s.guest = GuestShare{"2026-02-01T00:00:00Z", "claim-1", "https://vantle.gg/keep/ab12"};
    ASSERT_TRUE(share_sidecar_write(clip, s).ok());
    EXPECT_EQ(share_sidecar_read(clip), s);
    const std::string text = testing::read_file(file);
    // A writer that tested the id for being nonzero, not for being set, would lose this member.
    EXPECT_NE(text.find("\"game_id\": 0,"), std::string::npos);
    EXPECT_LT(text.find("expires_at"), text.find("claim_token"));
    EXPECT_LT(text.find("claim_token"), text.find("keep_url"));
    // The Discord members are still unset here and must be left out, not written as null.
    EXPECT_EQ(text.find("null"), std::string::npos);
}

TEST(AutoFile, LabelNeedsAWholeRecord) {
    TempDir t;
    const fs::path clip = t.path() / "final.cut.mp4";
    // Only the last extension of the clip name is replaced, so "final.cut" keeps its inner dot.
    write_file(t.path() / "final.cut.auto.json",
               R"({"v":1,"game":"cs2","event":"cs2_multikill","label":"Triple","labels":["Triple"],
                   "events":[{"kind":"cs2_kill","label":"Kill","at_ms":1}],"at_ms":1})");
    auto f = read_auto_file(clip);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->label, "Triple");
    EXPECT_EQ(f->events.size(), 1u);
    // A label alone is not enough: an incomplete record yields nothing, not a half-filled one.
    write_file(t.path() / "final.cut.auto.json", R"({"v":1,"label":"Triple"})");
    EXPECT_FALSE(read_auto_file(clip));
}

TEST(Bookmarks, MarksInsideTheClip) {
    using namespace std::chrono;
    TempDir t;
    const fs::path clip = t.path() / "c.mp4";
    // A fixed end time keeps the sums independent of the clock. The clip is 30 s long, so a mark's
    // position is 30 minus its distance from the end; the 1217 ms one below lands at 28.783.
    const MarkerTime end{seconds(10'000)};
    // The queue is shared by the whole process, so it is emptied before use and again at the end.
    marker_queue_clear();
    marker_queue_push(end - seconds(31));        // before the clip
    marker_queue_push(end - seconds(30));        // its very start: 0.0
    marker_queue_push(end - milliseconds(5000)); // 25.0
    marker_queue_push(end - milliseconds(4500)); // 0.5 s later: dropped
    marker_queue_push(end - milliseconds(3750)); // 0.75 s after the kept one: 26.25
    marker_queue_push(end - milliseconds(1217));
    marker_queue_push(end + seconds(1));         // after the save began
    // Of seven readings three fall away: one before the clip, one too close to a kept mark, one
    // after the end.
    EXPECT_EQ(write_marks_sidecar(clip, 30'000, end), 4u);
    EXPECT_EQ(read_file(t.path() / "c.marks.json"), R"({"marks":[0.0,25.0,26.25,28.783],"v":1})");
    EXPECT_EQ(read_clip_marks(clip), (std::vector<double>{0.0, 25.0, 26.25, 28.783}));

    // No mark inside: nothing written, the old file left alone.
    marker_queue_clear();
    EXPECT_EQ(write_marks_sidecar(clip, 30'000, end), 0u);
    EXPECT_TRUE(fs::exists(t.path() / "c.marks.json"));

    // The queue keeps 200 readings and forgets those older than 7,500 s.
    for (int i = 0; i < 250; ++i) marker_queue_push(end + seconds(i));
    EXPECT_EQ(marker_queue_snapshot().size(), 200u);
    // Readings 50..249 s after `end` remain; at 7,700 s those more than 7,500 s old
    // (50..199) go, the one exactly 7,500 s old stays.
    EXPECT_EQ(marker_queue_push(end + seconds(7700)), 51u);
    marker_queue_clear();
}

TEST(Bookmarks, ReadingForTheUi) {
    TempDir t;
    const fs::path clip = t.path() / "c.mp4";
    // Bad entries are skipped one by one without spoiling the rest, and whole numbers are read as
    // doubles.
    write_file(t.path() / "c.marks.json", R"({"marks":[5,-1,90000,12.5,"x",null,86399.5]})");
    EXPECT_EQ(read_clip_marks(clip), (std::vector<double>{5.0, 12.5, 86399.5}));
    std::string many = R"({"marks":[)";
    for (int i = 0; i < 300; ++i) many += (i ? "," : "") + std::to_string(i);
    write_file(t.path() / "c.marks.json", many + "]}");
    const auto marks = read_clip_marks(clip);
    // Of 300 marks the first 200 are kept, so the last one is 199.
    ASSERT_EQ(marks.size(), 200u);
    EXPECT_EQ(marks.back(), 199.0);
    // A bare array is not accepted as a marks file and gives an empty list.
    write_file(t.path() / "c.marks.json", "[1,2]");
    EXPECT_TRUE(read_clip_marks(clip).empty());
}

}  // namespace
}  // namespace vantle
