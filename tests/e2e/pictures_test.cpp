// The export pictures through the running daemon: the sticker library's commands, the
// overlay frame sequence, the stored backdrop and watermark, and their refusals.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>
#include <thread>

#include "e2e/harness.h"
#include "image/png.h"
#include "image/picture_fixture.h"
#include "pipeline/media_fixture.h"
#include "util/text.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// Sends picture commands to a running daemon and checks both the replies and the files they leave
// in its config and work folders. Each test owns one daemon and one folder of source files, made
// with ffmpeg, encoded in memory or written as plain bytes. Requests go through ask, which data
// and error build on to expect success or refusal. Limits are tested one step beyond the allowed
// value, so a changed limit shows up here.
struct PictureDaemon {
    Daemon d;
    TempDir files;
    // Counts up with each request made through ask, so a reply can be matched to its request.
    int id = 1;

    Json ask(const std::string& cmd, Json args = Json::object()) {
        Json reply = d.request(id++, cmd, std::move(args));
        // The id depends on how many requests came before, so it is removed to let tests compare
        // whole replies.
        reply.erase("id");
        return reply;
    }
    Json data(const std::string& cmd, Json args = Json::object()) {
        Json reply = ask(cmd, std::move(args));
        // A failed expectation does not stop the test; the caller then gets whatever `data` the
        // reply holds, null if there is none.
        EXPECT_EQ(reply["ok"], true) << cmd << ": " << reply;
        return reply["data"];
    }
    std::string error(const std::string& cmd, Json args = Json::object()) {
        Json reply = ask(cmd, std::move(args));
        EXPECT_EQ(reply["ok"], false) << cmd << ": " << reply;
        // A reply without an `error` gives an empty string, so the caller's comparison with the
        // expected message fails too.
        return reply.value("error", "");
    }
    fs::path make(const std::string& name, std::vector<std::string> args) {
        const fs::path p = files.path() / name;
        EXPECT_TRUE(make_with_ffmpeg(args, p)) << name;
        return p;
    }
    fs::path stickers() const { return d.config_dir() / "stickers"; }
};

// Works out the expected hash with a separate program instead of the daemon's own code. The first
// 16 hex digits are kept; if the program fails, the result is empty.
std::string sha256sum16(const fs::path& file) {
    auto out = run_program({"/usr/bin/sha256sum", file.string()});
    return out ? out->substr(0, 16) : "";
}

TEST(PicturesE2E, AFreshRootListsTheBuiltInStickers) {
    PictureDaemon p;
    const Json list = p.data("list_stickers");
    // Must be an ASSERT, since the loop below indexes four entries.
    ASSERT_EQ(list.size(), 4u) << list;
    const struct {
        const char* id;
        const char* name;
        std::size_t frames;
    } want[] = {{"b-robot-bounce", "Vantle", 24}, {"b-robot-shades", "Shades", 30}, {"b-robot-rec", "Recording", 20},
                {"b-gg", "GG", 16}};
    for (std::size_t i = 0; i < 4; ++i) {
        const Json& e = list[i];
        EXPECT_EQ(e["id"], want[i].id);
        EXPECT_EQ(e["name"], want[i].name);
        EXPECT_EQ(e["frames"], want[i].frames);
        EXPECT_EQ(e["delays_ms"].size(), want[i].frames);
        EXPECT_EQ(e["builtin"], true);
        EXPECT_EQ(e["w"], 320);
        EXPECT_EQ(e["source"], "source.png");
        EXPECT_EQ(e["dir"], (p.stickers() / want[i].id).string());
        for (std::size_t f = 0; f < want[i].frames; ++f)
            EXPECT_TRUE(fs::is_regular_file(p.stickers() / want[i].id / fmt::format("f{:04}.png", f))) << f;
        const std::string meta = read_file(p.stickers() / want[i].id / "meta.json");
        // rfind with position 0 finds the text only at the very start, so this pins the key order
        // and indentation of the file. Doubled braces are fmt's way to print one.
        EXPECT_EQ(meta.rfind(fmt::format("{{\n  \"v\": 1,\n  \"id\": \"{}\",\n  \"name\": \"{}\",\n  \"w\": 320,\n  "
                                         "\"h\": 320,\n  \"delays_ms\": [",
                                         want[i].id, want[i].name),
                             0),
                  0u)
            << meta;
        // The text stops after `added` because its value is the time of installation and differs
        // between runs.
        EXPECT_NE(meta.find("],\n  \"loops\": 0,\n  \"builtin\": true,\n  \"added\": "), std::string::npos) << meta;
        // find gives npos when the text is missing, so "less than npos" means it was found.
        EXPECT_LT(meta.find("\"source\": \"source.png\",\n  \"hash\": \""), std::string::npos);
    }
}

TEST(PicturesE2E, StickersAreImportedListedAndDeleted) {
    PictureDaemon p;
    // Half a second at 10 frames a second is 5 frames of 100 ms. The 1024 by 256 picture is stored
    // at half size, 512 by 128, with its proportions kept.
    const fs::path gif = p.make("Wide.gif", {"-f", "lavfi", "-i", "testsrc2=size=1024x256:rate=10:duration=0.5",
                                             "-loop", "3"});
    const Json first = p.data("import_sticker", {{"localPath", gif.string()}});
    // An imported sticker's id is "u" and the start of the file's SHA-256, so the same bytes lead
    // to the same id.
    const std::string gif_id = "u" + sha256sum16(gif);
    EXPECT_EQ(first["id"], gif_id);
    EXPECT_EQ(first["name"], "Wide");
    EXPECT_EQ(first["w"], 512);
    EXPECT_EQ(first["h"], 128);
    EXPECT_EQ(first["delays_ms"], Json::array({100, 100, 100, 100, 100}));
    EXPECT_EQ(first["frames"], 5);
    // GIF stores the repeats after the first play, so `-loop 3` means four plays in total, and
    // `loops` holds that total.
    EXPECT_EQ(first["loops"], 4);
    EXPECT_EQ(first["builtin"], false);
    EXPECT_EQ(first["source"], "source.gif");
    EXPECT_EQ(first["dir"], (p.stickers() / gif_id).string());
    // The source is kept byte for byte beside the extracted frames.
    EXPECT_EQ(read_file(p.stickers() / gif_id / "source.gif"), read_file(gif));

    // The same file a second later is the same sticker, still with its first time.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // `added` is part of the comparison. The pause of 1.1 s crosses a full second, so a rewritten
    // time would make the two replies differ.
    EXPECT_EQ(p.data("import_sticker", {{"localPath", gif.string()}}), first);

    // 0.3 s at 20 frames a second is 6 frames of 50 ms. Zero plays means endless in APNG and is
    // reported as `loops` 0.
    const fs::path apng = p.make("Spin.png", {"-f", "lavfi", "-i", "testsrc2=size=100x80:rate=20:duration=0.3",
                                              "-plays", "0", "-f", "apng"});
    const Json spin = p.data("import_sticker", {{"localPath", apng.string()}});
    EXPECT_EQ(spin["frames"], 6);
    EXPECT_EQ(spin["delays_ms"][0], 50);
    EXPECT_EQ(spin["loops"], 0);
    const fs::path webp = p.make("Wave.webp", {"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=10:duration=0.4", "-c:v",
                                               "libwebp_anim", "-loop", "2"});
    const Json wave = p.data("import_sticker", {{"localPath", webp.string()}});
    // The WebP writer may merge frames that change little; together they last 0.4 s.
    std::uint32_t wave_ms = 0;
    for (const Json& d : wave["delays_ms"]) wave_ms += d.get<std::uint32_t>();
    EXPECT_GE(wave["frames"].get<int>(), 2);
    EXPECT_EQ(wave_ms, 400u);
    // WebP stores the total number of plays, so 2 stays 2 where a GIF's count goes up by one.
    EXPECT_EQ(wave["loops"], 2);
    const fs::path still = p.make("Still.png", {"-f", "lavfi", "-i", "testsrc2=size=64x48", "-frames:v", "1"});
    const Json one = p.data("import_sticker", {{"localPath", still.string()}});
    EXPECT_EQ(one["frames"], 1);
    EXPECT_EQ(one["loops"], 0);

    // Built-ins first, then the imports newest first (equal seconds by id).
    std::vector<Json> imports = {first, spin, wave, one};
    // Repeats the daemon's order on the replies. Several imports can fall in the same second, and
    // without the tie-break by id the expected order would be left open.
    std::sort(imports.begin(), imports.end(), [](const Json& a, const Json& b) {
        if (a["added"] != b["added"]) return a["added"] > b["added"];
        return a["id"].get<std::string>() < b["id"].get<std::string>();
    });
    const Json list = p.data("list_stickers");
    ASSERT_EQ(list.size(), 8u);
    // Index 3 is the last built-in sticker, so the imports are compared from index 4 on.
    EXPECT_EQ(list[3]["id"], "b-gg");
    for (std::size_t i = 0; i < imports.size(); ++i) EXPECT_EQ(list[4 + i], imports[i]) << i;

    // The sticker's id is the request's `id`, echoed in the reply.
    const auto remove = [&](const std::string& sticker) { return p.d.request(sticker, "delete_sticker"); };
    // remove calls the daemon directly, not through ask, because the id must stay in the reply to
    // be checked.
    EXPECT_EQ(remove("b-gg"), (Json{{"error", "That sticker can't be deleted."}, {"id", "b-gg"}, {"ok", false}}));
    EXPECT_EQ(remove(gif_id), (Json{{"data", nullptr}, {"id", gif_id}, {"ok", true}}));
    EXPECT_FALSE(fs::exists(p.stickers() / gif_id));
    // Deleting a sticker that does not exist succeeds, so repeating a delete is harmless to the
    // caller.
    EXPECT_EQ(remove("u0000000000000000"), (Json{{"data", nullptr}, {"id", "u0000000000000000"}, {"ok", true}}));
    // Of the eight stickers only the GIF went; the refused and the unknown delete changed nothing.
    EXPECT_EQ(p.data("list_stickers").size(), 7u);
}

TEST(PicturesE2E, StickerImportsThatAreRefused) {
    PictureDaemon p;
    const auto import = [&](const fs::path& path) { return p.error("import_sticker", {{"localPath", path.string()}}); };
    EXPECT_EQ(import(p.files.path()), "That path is not a file.");
    // One byte over 15 MB. The content is no GIF either, so the message also shows that size is
    // checked before format.
    write_file(p.files.path() / "big.gif", std::string(15 * 1048576 + 1, 'G'));
    EXPECT_EQ(import(p.files.path() / "big.gif"), "That sticker is too large (15 MB at most).");
    const fs::path jpeg = p.make("photo.gif", {"-f", "lavfi", "-i", "testsrc2=size=32x32", "-frames:v", "1", "-f",
                                               "mjpeg"});
    // The file is named .gif but holds JPEG data: the content decides, not the extension.
    EXPECT_EQ(import(jpeg), "Vantle can use GIF, PNG and WebP stickers.");
    // Five bytes, one short of a whole GIF signature, must be refused and not read past the end.
    write_file(p.files.path() / "tiny.gif", "GIF89");
    EXPECT_EQ(import(p.files.path() / "tiny.gif"), "Vantle can use GIF, PNG and WebP stickers.");
    const fs::path wide = p.files.path() / "wide.png";
    // 2049 is one pixel over the width limit, while the height of 4 is well within it.
    write_file(wide, *image::encode_png(pattern_image(2049, 4, 4)));
    EXPECT_EQ(import(wide), "That sticker is too large (2048 by 2048 pixels at most).");
    // 2.41 s at 100 frames a second gives 241 frames, one more than allowed.
    const fs::path many = p.make("many.gif", {"-f", "lavfi", "-i", "testsrc2=size=8x8:rate=100:duration=2.41"});
    EXPECT_EQ(import(many), "That sticker has too many frames (240 at most).");
    EXPECT_EQ(import(p.files.path() / "gone.gif"), "That file no longer exists.");
}

TEST(PicturesE2E, OverlayFramesBecomeASequenceInTheWorkFolder) {
    PictureDaemon p;
    const std::string png = *image::encode_png(pattern_image(4, 4, 4));
    const std::string b64 = text::base64_encode(png);
    const Json path = p.data("prepare_overlay_sequence", {{"frames", Json::array({{{"png", b64}, {"duration_ms", 1500}}})}});
    // The folder name carries the daemon's process id and a number, which keeps sequences from
    // different runs and calls apart.
    const std::regex shape(fmt::format("{}/cache/work/vantle-overlay-{}-[0-9]+/overlay-frames.txt", p.d.root().string(),
                                       p.d.pid()));
    ASSERT_TRUE(std::regex_match(path.get<std::string>(), shape)) << path;
    // 1500 ms is written as seconds with three decimals. The last picture is named a second time
    // because ffmpeg's concat reader may otherwise not honour the duration of the final entry.
    EXPECT_EQ(read_file(path.get<std::string>()),
              "ffconcat version 1.0\nfile '00000.png'\nduration 1.500\nfile '00000.png'\n");
    EXPECT_EQ(read_file(fs::path(path.get<std::string>()).parent_path() / "00000.png"), png);

    // A frame may be a [picture, milliseconds] pair or an object, and an unknown key such as `x`
    // is ignored. Both forms give the same list, each in a folder of its own.
    const Json pair = p.data("prepare_overlay_sequence", {{"frames", Json::array({Json::array({b64, 40})})}});
    const Json object =
        p.data("prepare_overlay_sequence", {{"frames", Json::array({{{"png", b64}, {"duration_ms", 40}, {"x", 1}}})}});
    EXPECT_NE(pair, object);
    EXPECT_EQ(read_file(pair.get<std::string>()), read_file(object.get<std::string>()));

    EXPECT_EQ(p.error("prepare_overlay_sequence", {{"frames", Json::array({{{"png", b64}}})}}),
              "bad overlay frames: missing field `duration_ms`");
    EXPECT_EQ(p.error("prepare_overlay_sequence", {{"frames", Json::array()}}), "No overlay frames to render.");
    EXPECT_EQ(p.error("prepare_overlay_sequence", {{"frames", Json(std::vector<Json>(4001, Json::array({"", 1})))}}),
              "Overlay sequence is too long (4001 frames).");
    // Counted before the failing request, so that a half-written sequence folder left behind would
    // be noticed below.
    const std::size_t before = std::distance(fs::directory_iterator(p.d.root() / "cache" / "work"), {});
    Json frames = Json::array();
    // Frame 3 is bad and frames 0 to 2 are good, so the failure comes in the middle; the message
    // counts from zero.
    for (int i = 0; i < 5; ++i) frames.push_back(Json::array({i == 3 ? "%%%" : b64, 40}));
    EXPECT_EQ(p.error("prepare_overlay_sequence", {{"frames", frames}}), "overlay frame 3: invalid Base64");
    EXPECT_EQ(std::distance(fs::directory_iterator(p.d.root() / "cache" / "work"), {}), std::ptrdiff_t(before));
}

TEST(PicturesE2E, TheBackdropIsStoredAsABaselineJpegWithinTheSizeLimit) {
    PictureDaemon p;
    const fs::path big = p.make("wall.png", {"-f", "lavfi", "-i", "testsrc2=size=3840x2160", "-frames:v", "1"});
    const Json stored = p.data("import_backdrop", {{"localPath", big.string()}});
    EXPECT_EQ(stored["path"], (p.d.config_dir() / "backdrop.jpg").string());
    // The width goes from 3840 to 2160, a factor of 0.5625, and the height follows: 2160 times
    // 0.5625 is 1215.
    EXPECT_EQ(stored["width"], 2160);
    EXPECT_EQ(stored["height"], 1215);
    // The bound tells milliseconds from seconds: a present-day time in seconds is about a thousand
    // times smaller.
    EXPECT_GT(stored["modified"].get<std::uint64_t>(), 1600000000000u);
    EXPECT_EQ(p.data("backdrop_image"), stored);
    const auto probe = ffprobe(p.d.config_dir() / "backdrop.jpg");
    ASSERT_TRUE(probe);
    // The 444 format keeps colour at full resolution, so sharp coloured edges do not smear.
    EXPECT_EQ((*probe)["streams"][0]["pix_fmt"], "yuvj444p");
    EXPECT_EQ((*probe)["streams"][0]["codec_name"], "mjpeg");
    EXPECT_EQ(p.ask("clear_backdrop_image"), (Json{{"data", nullptr}, {"ok", true}}));
    // With no backdrop stored the command succeeds with null; it is not an error.
    EXPECT_EQ(p.data("backdrop_image"), Json());
    EXPECT_EQ(p.ask("clear_backdrop_image"), (Json{{"data", nullptr}, {"ok", true}}));

    // A request without a path gets the same answer as a path to a missing file.
    EXPECT_EQ(p.error("import_backdrop"), "That image no longer exists.");
    const fs::path thin = p.files.path() / "thin.png";
    write_file(thin, *image::encode_png(pattern_image(1, 500, 3)));
    EXPECT_EQ(p.error("import_backdrop", {{"localPath", thin.string()}}), "That image is too small to use as a background.");
    // The same bytes were accepted as wall.png, so here it is the extension that gets the file
    // refused.
    fs::copy_file(big, p.files.path() / "wall.txt");
    EXPECT_EQ(p.error("import_backdrop", {{"localPath", (p.files.path() / "wall.txt").string()}}),
              "Vantle couldn't read that image. PNG and JPEG work.");
    // The backdrop was cleared above, so this shows that the refused imports stored nothing.
    EXPECT_FALSE(fs::exists(p.d.config_dir() / "backdrop.jpg"));
}

TEST(PicturesE2E, TheWatermarkKeepsItsPixelsAndTransparency) {
    PictureDaemon p;
    // Four channels and odd sides, so lost transparency or a wrong row length would change the
    // pixels.
    const image::Image rgba = pattern_image(33, 17, 4);
    write_file(p.files.path() / "mark.png", *image::encode_png(rgba));
    const Json path = p.data("import_watermark", {{"localPath", (p.files.path() / "mark.png").string()}});
    EXPECT_EQ(path, (p.d.config_dir() / "watermark.png").string());
    auto stored = image::decode_png(read_file(p.d.config_dir() / "watermark.png"));
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->channels, 4);
    // The decoded pixels are compared, not the files, since the daemon may compress the PNG
    // differently.
    EXPECT_EQ(stored->pixels, rgba.pixels);

    const fs::path jpeg = p.make("mark.jpg", {"-f", "lavfi", "-i", "testsrc2=size=64x48", "-frames:v", "1"});
    EXPECT_EQ(p.data("import_watermark", {{"localPath", jpeg.string()}}), path);
    // The JPEG replaces the earlier mark under the same .png name and has three channels, as JPEG
    // carries no transparency.
    EXPECT_EQ(image::decode_png(read_file(p.d.config_dir() / "watermark.png"))->channels, 3);
    EXPECT_EQ(p.ask("clear_watermark"), (Json{{"data", nullptr}, {"ok", true}}));
    EXPECT_FALSE(fs::exists(p.d.config_dir() / "watermark.png"));
    EXPECT_EQ(p.ask("clear_watermark"), (Json{{"data", nullptr}, {"ok", true}}));

    write_file(p.files.path() / "huge.png", std::string(16777217, 'x'));
    EXPECT_EQ(p.error("import_watermark", {{"localPath", (p.files.path() / "huge.png").string()}}),
              "That image is too large (16 MB max).");
    // Exactly 16 MB passes the size check and is refused only because it is not a picture; the
    // file above, one byte longer, stops at the size.
    write_file(p.files.path() / "edge.png", std::string(16777216, 'x'));
    EXPECT_EQ(p.error("import_watermark", {{"localPath", (p.files.path() / "edge.png").string()}}),
              "Vantle couldn't read that image. PNG with transparency works best.");
    EXPECT_EQ(p.error("import_watermark"), "That image no longer exists.");
}

}  // namespace
}  // namespace vantle::testing
