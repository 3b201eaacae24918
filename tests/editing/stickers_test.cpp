// Sticker ids, the sticker library (imports, limits, meta.json, built-ins) and the
// sticker lists of an export.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <numeric>

#include "editing/sticker_ids.h"
#include "editing/sticker_library.h"
#include "editing/sticker_sequences.h"
#include "image/png.h"
#include "image/picture_fixture.h"
#include "util/sha256.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;
using namespace editing;

TEST(StickerIdTest, FormsThatNameAStickerAndFormsThatDoNot) {
    // A known id is either the full id of a built-in sticker or a "u" followed by exactly 16
    // lowercase hex digits.
    for (const char* id : {"b-gg", "b-robot-bounce", "b-robot-shades", "b-robot-rec", "u0123456789abcdef"})
        EXPECT_TRUE(is_known_sticker_id(id)) << id;
    // "b-robot" is only the beginning of built-in ids, so a prefix is not enough. The others miss
    // the "u" form by one thing each, such as capitals, 15 or 17 digits, or a "g" that is no hex
    // digit.
    for (const char* id : {"b-robot", "U0123456789abcdef", "u0123456789ABCDEF", "u0123456789abcde", "u0123456789abcdef0",
                           "", "b-", "gg", "u0123456789abcdeg"})
        EXPECT_FALSE(is_known_sticker_id(id)) << id;
}

// A sticker folder written by hand: `frames` empty frame files and a meta.json.
fs::path put_sticker(const fs::path& library, const StickerMeta& meta, bool with_frames = true) {
    // The folder takes the sticker's id as its name, because read_sticker_meta refuses a meta.json
    // whose id differs from its folder.
    const fs::path dir = library / meta.id;
    fs::create_directories(dir);
    write_file(dir / "meta.json", sticker_meta_text(meta));
    if (with_frames)
        for (std::size_t i = 0; i < meta.delays_ms.size(); ++i) write_file(dir / sticker_frame_name(i), "");
    return dir;
}

// A valid sticker that tests alter one field at a time. One play lasts 3 * 100 = 300 ms, and
// `loops` is the number of plays, with 0 meaning no end.
StickerMeta three_frames(std::uint32_t loops) {
    StickerMeta m;
    m.id = "u0123456789abcdef";
    m.name = "Three";
    m.w = 8;
    m.h = 6;
    m.delays_ms = {100, 100, 100};
    m.loops = loops;
    m.hash = std::string(64, 'a');
    m.source = "source.gif";
    return m;
}

TEST(StickerLibraryTest, MetaIsWrittenInItsOrderAndOnlyValidFoldersCount) {
    TempDir dir;
    StickerMeta m = three_frames(0);
    const fs::path good = put_sticker(dir.path(), m);
    const std::string text = read_file(good / "meta.json");
    // Each search starts where the previous key was found, so a key written out of order is not
    // found and the test stops there.
    std::size_t at = 0;
    for (const char* key : {"\"v\"", "\"id\"", "\"name\"", "\"w\"", "\"h\"", "\"delays_ms\"", "\"loops\"", "\"builtin\"",
                            "\"added\"", "\"source\"", "\"hash\""}) {
        const std::size_t found = text.find(key, at);
        ASSERT_NE(found, std::string::npos) << key;
        at = found;
    }
    EXPECT_NE(text.find("\n  \"v\": 1,"), std::string::npos) << text;
    // The ASSERT comes before the dereference below, which would be undefined on an empty result.
    ASSERT_TRUE(read_sticker_meta(good));
    EXPECT_EQ(read_sticker_meta(good)->delays_ms, m.delays_ms);

    const auto invalid = [&](auto change) {
        StickerMeta bad = three_frames(0);
        change(bad);
        const fs::path folder = dir.path() / "case";
        // The folder is emptied for each case, so no meta.json of an earlier case is read.
        fs::remove_all(folder);
        fs::create_directories(folder);
        write_file(folder / "meta.json", sticker_meta_text(bad));
        return !read_sticker_meta(folder).has_value();
    };
    EXPECT_TRUE(invalid([](StickerMeta& b) { b.v = 2; }));
    EXPECT_TRUE(invalid([](StickerMeta& b) { b.delays_ms.clear(); }));
    EXPECT_TRUE(invalid([](StickerMeta& b) { b.delays_ms.assign(241, 100); }));
    EXPECT_TRUE(invalid([](StickerMeta& b) { b.w = 0; }));
    EXPECT_TRUE(invalid([](StickerMeta& b) { b.id = "u0123456789abcdef"; }));  // not the folder's name
    // With the id equal to the folder's name the same content is accepted. The folder holds no
    // frame files, so reading the meta does not ask for them.
    EXPECT_FALSE(invalid([](StickerMeta& b) { b.id = "case"; }));
}

// One import and what its meta must say. Width and height are those after scaling, and `delay` in
// milliseconds holds for each of the `frames`.
struct ImportCase {
    const char* what;
    std::vector<std::string> args;  // ffmpeg arguments before the output
    const char* ext;
    std::uint32_t w, h;
    std::size_t frames;
    std::uint32_t delay;
    std::uint32_t loops;
};

TEST(StickerLibraryTest, ImportsScaleFramesAndReadDelaysAndLoops) {
    TempDir dir;
    // The number of frames follows from rate times duration: 10 per second for 0.3 s gives 3
    // frames of 100 ms each.
    const auto src = [](int w, int h, const char* rate, const char* duration) {
        return std::vector<std::string>{"-f", "lavfi", "-i",
                                        fmt::format("testsrc2=size={}x{}:rate={}:duration={}", w, h, rate, duration)};
    };
    const auto with = [](std::vector<std::string> a, std::vector<std::string> more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    // Sizes shrink to fit 512 and are never enlarged here: 1024x256 becomes 512x128, and 300x700
    // becomes 219x512, as 512 * 300 / 700 is 219.4. A GIF stores repeats after the first play, so
    // -loop 3 means 4 plays and -loop -1 means 1. APNG stores the plays themselves, so 2 stays 2.
    const ImportCase cases[] = {
        {"wide GIF, 3 repeats", with(src(1024, 256, "10", "0.3"), {"-loop", "3"}), "gif", 512, 128, 3, 100, 4},
        {"GIF without end", with(src(64, 64, "10", "0.2"), {"-loop", "0"}), "gif", 64, 64, 2, 100, 0},
        {"GIF played once", with(src(64, 64, "10", "0.2"), {"-loop", "-1"}), "gif", 64, 64, 2, 100, 1},
        {"10 ms becomes 100 ms", with(src(32, 32, "100", "0.03"), {"-loop", "0"}), "gif", 32, 32, 3, 100, 0},
        {"20 ms stays", with(src(32, 32, "50", "0.06"), {"-loop", "0"}), "gif", 32, 32, 3, 20, 0},
        {"30 s becomes 10 s", with(src(32, 32, "1/30", "60"), {"-loop", "0"}), "gif", 32, 32, 2, 10000, 0},
        {"tall still PNG", with(src(300, 700, "1", "1"), {"-frames:v", "1"}), "png", 219, 512, 1, 100, 0},
        {"square PNG kept", with(src(512, 512, "1", "1"), {"-frames:v", "1"}), "png", 512, 512, 1, 100, 0},
        {"APNG played twice", with(src(48, 32, "20", "0.2"), {"-plays", "2", "-f", "apng"}), "png", 48, 32, 4, 50, 2},
        {"still WebP", with(src(40, 30, "1", "1"), {"-frames:v", "1", "-c:v", "libwebp"}), "webp", 40, 30, 1, 100, 0},
    };
    int n = 0;
    for (const ImportCase& c : cases) {
        const fs::path file = dir.path() / fmt::format("in{}.{}", n++, c.ext);
        ASSERT_TRUE(make_with_ffmpeg(c.args, file)) << c.what;
        const std::string bytes = read_file(file);
        // The id is "u" and the first 16 hex digits of the file's SHA-256, so the same bytes
        // always lead to the same folder.
        const std::string id = "u" + sha256_hex(bytes).substr(0, 16);
        auto meta = import_sticker_files(dir.path() / "lib", id, "N", bytes, false);
        ASSERT_TRUE(meta.ok()) << c.what << ": " << meta.error();
        EXPECT_EQ(meta->w, c.w) << c.what;
        EXPECT_EQ(meta->h, c.h) << c.what;
        // Comparing the whole list checks the number of frames and each delay at once.
        EXPECT_EQ(meta->delays_ms, std::vector<std::uint32_t>(c.frames, c.delay)) << c.what;
        EXPECT_EQ(meta->loops, c.loops) << c.what;
        EXPECT_EQ(meta->source, std::string("source.") + c.ext) << c.what;
        const fs::path folder = dir.path() / "lib" / id;
        // The imported file is kept unchanged beside the frames, under the name that the meta
        // gives as its source.
        EXPECT_EQ(read_file(folder / meta->source), bytes) << c.what;
        // Frames count from 0, so the last one is frames - 1. It has four channels even where the
        // source had no transparency.
        auto last = image::decode_png(read_file(folder / sticker_frame_name(c.frames - 1)));
        ASSERT_TRUE(last.ok()) << c.what;
        EXPECT_EQ(last->width, c.w);
        EXPECT_EQ(last->channels, 4);
        // The next frame name must be free, so the folder holds no more frames than the meta
        // lists.
        EXPECT_FALSE(fs::exists(folder / sticker_frame_name(c.frames)));
    }
    // The WebP writer merges frames that change little into longer ones: what counts is
    // the time they cover.
    const fs::path webp = dir.path() / "anim.webp";
    // Half a second at 10 per second is 5 frames of 100 ms. However they are merged, the delays
    // must add up to 500.
    ASSERT_TRUE(make_with_ffmpeg(with(src(40, 30, "10", "0.5"), {"-c:v", "libwebp_anim", "-loop", "2"}), webp));
    const std::string wbytes = read_file(webp);
    auto wmeta = import_sticker_files(dir.path() / "lib", "u" + sha256_hex(wbytes).substr(0, 16), "W", wbytes, false);
    ASSERT_TRUE(wmeta.ok()) << wmeta.error();
    EXPECT_GE(wmeta->delays_ms.size(), 2u);
    EXPECT_EQ(std::accumulate(wmeta->delays_ms.begin(), wmeta->delays_ms.end(), 0u), 500u);
    // The loop count of a WebP is taken as the number of plays, so 2 stays 2, unlike the GIF cases
    // above.
    EXPECT_EQ(wmeta->loops, 2u);
    EXPECT_EQ(wmeta->w, 40u);

    // No work folder is left behind.
    for (const auto& e : fs::directory_iterator(dir.path() / "lib"))
        EXPECT_NE(e.path().filename().string().substr(0, 5), ".tmp-") << e.path();
}

TEST(StickerLibraryTest, ImportLimitsAndNames) {
    // handle_import_sticker takes only the file's path and finds the library through the sandbox's
    // config folder, so the sandbox must exist first.
    SandboxRoot root;
    const fs::path lib = root.config() / "stickers";
    // Gives "ok:" and the stored name, or the error text, so success and failure are checked in
    // the same way.
    const auto import = [](const fs::path& p) {
        auto r = handle_import_sticker(p.string());
        return r.ok() ? std::string("ok:") + (*r)["name"].get<std::string>() : r.error();
    };
    const fs::path many = root.path() / "many.gif";
    // 100 frames per second for 2.41 s make 241 frames, one more than allowed.
    ASSERT_TRUE(make_with_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=16x16:rate=100:duration=2.41", "-loop", "0"}, many));
    EXPECT_EQ(import(many), "That sticker has too many frames (240 at most).");
    const fs::path big = root.path() / "big.png";
    // One side over 2048 is enough to refuse the picture, however small the other one is.
    write_file(big, *image::encode_png(pattern_image(2049, 8, 3)));
    EXPECT_EQ(import(big), "That sticker is too large (2048 by 2048 pixels at most).");
    const fs::path jpeg = root.path() / "photo.gif";
    // JPEG data under a .gif name is refused, so the format is judged by the content and not by
    // the extension.
    ASSERT_TRUE(make_with_ffmpeg({"-f", "lavfi", "-i", "color=s=8x8:d=0.1", "-frames:v", "1", "-f", "mjpeg"}, jpeg));
    EXPECT_EQ(import(jpeg), "Vantle can use GIF, PNG and WebP stickers.");
    // Five bytes stop short of the six-byte GIF signature, so the file is not taken for a GIF at
    // all.
    write_file(root.path() / "five.gif", "GIF89");
    EXPECT_EQ(import(root.path() / "five.gif"), "Vantle can use GIF, PNG and WebP stickers.");
    // Here the signature is whole but the picture data is not. The file passes as a GIF and fails
    // only when it is read, hence the other message.
    write_file(root.path() / "cut.gif", "GIF89a\x10\x00\x10\x00");
    EXPECT_EQ(import(root.path() / "cut.gif"), "Vantle couldn't read that sticker.");
    // One byte over 15 MB. The content is no PNG either, so getting the size message shows that
    // the size is checked before the format.
    write_file(root.path() / "huge.png", std::string(15 * 1048576 + 1, 'x'));
    EXPECT_EQ(import(root.path() / "huge.png"), "That sticker is too large (15 MB at most).");
    EXPECT_EQ(import(root.path()), "That path is not a file.");
    EXPECT_EQ(import(root.path() / "none.gif"), "That file no longer exists.");

    // One small valid picture serves the name cases below. The characters added after it change
    // the hash and so the id, which makes each file a new sticker, while the picture still
    // decodes.
    const std::string png = *image::encode_png(pattern_image(4, 4, 4));
    const std::string stem50(50, 'n');
    write_file(root.path() / (stem50 + ".png"), png);
    // The name comes from the file name without its extension and is cut from 50 to 40 characters.
    EXPECT_EQ(import(root.path() / (stem50 + ".png")), "ok:" + std::string(40, 'n'));
    // A name that is only ".png" has no extension by the rules of std::filesystem, so the whole of
    // it is the stem.
    write_file(root.path() / "d" / ".png", png + "1");
    EXPECT_EQ(import(root.path() / "d" / ".png"), "ok:.png");
    // The literal is split because \x7f directly followed by b would be read as one longer hex
    // escape. Both control characters are dropped from the name, which leaves "ab".
    write_file(root.path() / "a\x01\x7f" "b.png", png + "2");
    EXPECT_EQ(import(root.path() / "a\x01\x7f" "b.png"), "ok:ab");
    // Nothing remains once the control character is gone, so the fallback name "Sticker" is used.
    write_file(root.path() / "\x01.png", png + "3");
    EXPECT_EQ(import(root.path() / "\x01.png"), "ok:Sticker");

    // 200 imported stickers (built-ins do not count) refuse the next one.
    for (int i = 4; i < 200; ++i) {
        // The four imports above succeeded, so counting from 4 brings the library to exactly 200.
        // Frames are left out, as a valid meta.json is enough for a folder to count.
        StickerMeta m = three_frames(0);
        m.id = fmt::format("u{:016x}", i);
        put_sticker(lib, m, false);
    }
    write_file(root.path() / "one-more.png", png + "x");
    EXPECT_EQ(import(root.path() / "one-more.png"), "You have 200 stickers already. Delete one to add another.");
    // The same file again is still answered: nothing new is written.
    EXPECT_EQ(import(root.path() / (stem50 + ".png")), "ok:" + std::string(40, 'n'));
}

TEST(StickerLibraryTest, BuiltInsAreInstalledOnceAndRepairedWhenChanged) {
    TempDir dir;
    install_builtin_stickers(dir.path());
    const auto entries = list_sticker_entries(dir.path());
    ASSERT_EQ(entries.size(), 4u);
    // The frame counts stand in the order of kBuiltinStickers, which the listing must follow too.
    const std::size_t frames[] = {24, 30, 20, 16};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(entries[i].meta.id, kBuiltinStickers[i].id);
        EXPECT_EQ(entries[i].meta.delays_ms.size(), frames[i]);
        EXPECT_EQ(entries[i].meta.w, 320u);
        EXPECT_TRUE(entries[i].meta.builtin);
    }
    const fs::path gg = dir.path() / "b-gg";
    // An unchanged write time after the second install shows that a built-in already in order is
    // not written again.
    const auto added = fs::last_write_time(gg / "meta.json");
    install_builtin_stickers(dir.path());
    EXPECT_EQ(fs::last_write_time(gg / "meta.json"), added);
    // The altered meta.json stays readable and its id still fits the folder. Only the name differs
    // from the built-in's, and that alone must bring the repair.
    StickerMeta renamed = *read_sticker_meta(gg);
    renamed.name = "Old";
    write_file(gg / "meta.json", sticker_meta_text(renamed));
    install_builtin_stickers(dir.path());
    EXPECT_EQ(read_sticker_meta(gg)->name, "GG");
}

TEST(StickerLibraryTest, DeleteRefusesBuiltInsAndNonIds) {
    SandboxRoot root;
    // An id becomes part of a path, so "../config" has to be refused for its form, like the empty
    // text. "b-gg" is a valid id but names a built-in.
    for (const char* id : {"b-gg", "nonsense", "../config", ""})
        EXPECT_EQ(handle_delete_sticker(id).error(), "That sticker can't be deleted.") << id;
    // Deleting a sticker that is not there succeeds, so repeating a delete does no harm.
    EXPECT_TRUE(handle_delete_sticker("u0123456789abcdef").ok());
    const fs::path dir = put_sticker(root.config() / "stickers", three_frames(0));
    EXPECT_TRUE(handle_delete_sticker("u0123456789abcdef").ok());
    EXPECT_FALSE(fs::exists(dir));
}

// ---- The lists of an export ---------------------------------------------------------

std::string entry(const fs::path& dir, int frame, const char* seconds) {
    // One picture of the list. Option framerate 1000 gives a still a time step of 1 ms; ffmpeg's
    // default of 25 would mean steps of 40 ms, too coarse for these durations.
    return fmt::format("file '{}'\noption framerate 1000\nduration {}\n", (dir / sticker_frame_name(frame)).string(),
                       seconds);
}

// Every list closes with the blank picture and no duration, so the sticker's own last entry ends
// at its exact time.
const char* kBlankEnd = "file 'blank0.png'\noption framerate 1000\n";

TEST(StickerSequenceTest, ListsShowTheRightFrameAtEveryMillisecond) {
    TempDir dir;
    // The folder is never created: making the list text only joins names and does not touch the
    // disk.
    const LoadedSticker forever{three_frames(0), dir.path() / "s"};
    // The sticker is shown from 2000 to 4000 ms, so the blank picture fills the first 2 s.
    std::string want = "ffconcat version 1.0\nfile 'blank0.png'\noption framerate 1000\nduration 2.000\n";
    // 2000 ms at 100 ms per frame are 20 entries, running through frames 0, 1, 2 again and again.
    for (int i = 0; i < 20; ++i) want += entry(forever.dir, i % 3, "0.100");
    EXPECT_EQ(sticker_list_text(forever, 2000, 4000, 0, "blank0.png"), want + kBlankEnd);

    // Exported from 3 s: 1 s of the animation has played, 100 ms into the second frame.
    const std::string from3 = sticker_list_text(forever, 0, 1000, 1000, "blank0.png");
    // 1000 ms into a 300 ms loop is three plays and 100 ms, the very start of frame 1, which
    // therefore gets its full 0.100. The 21 is the length of the header line, and there is no
    // blank entry before it because the start is 0.
    EXPECT_EQ(from3.substr(0, 21 + entry(forever.dir, 1, "0.100").size()),
              "ffconcat version 1.0\n" + entry(forever.dir, 1, "0.100"));

    const LoadedSticker twice{three_frames(2), dir.path() / "s"};
    want = "ffconcat version 1.0\nfile 'blank0.png'\noption framerate 1000\nduration 2.000\n";
    // Two plays of three frames take 600 of the 2000 ms, so the last frame is held for the
    // remaining 1.400 s.
    for (int i = 0; i < 6; ++i) want += entry(twice.dir, i % 3, "0.100");
    want += entry(twice.dir, 2, "1.400");
    EXPECT_EQ(sticker_list_text(twice, 2000, 4000, 0, "blank0.png"), want + kBlankEnd);

    StickerMeta one = three_frames(0);
    // A single frame covers the whole range in one entry, even though it has no end and a delay of
    // only 100 ms.
    one.delays_ms = {100};
    const LoadedSticker single{one, dir.path() / "s"};
    EXPECT_EQ(sticker_list_text(single, 0, 2500, 0, "blank0.png"),
              "ffconcat version 1.0\n" + entry(single.dir, 0, "2.500") + kBlankEnd);

    // The entry that stops a long animation's list covers the rest in one frame.
    StickerMeta fast = three_frames(0);
    fast.delays_ms = {11, 11};
    const std::string longest = sticker_list_text(LoadedSticker{fast, dir.path()}, 0, 300000, 0, "b.png");
    // Frames of 11 ms would need over 27000 entries for 300 s, but the list stops at 20000. That
    // makes one header line, three lines per entry and two for the blank end. The last entry has
    // to cover 300000 - 19999 * 11 = 80011 ms.
    EXPECT_EQ(std::count(longest.begin(), longest.end(), '\n'), 1 + 3 * 20000 + 2);

    // Inside single quotes the concat format has no escape, so a quote in the path closes the
    // text, adds an escaped quote and opens it again.
    const LoadedSticker quoted{forever.meta, dir.path() / "it's"};
    EXPECT_NE(sticker_list_text(quoted, 0, 100, 0, "blank0.png").find("/it'\\''s/f0000.png'"), std::string::npos);
}

// A hand-edited meta.json can hold delays and a loop count whose play time (their
// product) is past any number of milliseconds: such an animation never reaches its
// end within an export, it goes on looping.
TEST(StickerSequenceTest, HandEditedPlayTimesPastAnyExportKeepLooping) {
    TempDir dir;
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    const struct {
        // In the first case one play lasts 8'000'000'000 ms, and 4'000'000'000 plays make 3.2e19,
        // past the 64-bit maximum of about 9.2e18. The elapsed 5'000'000'000 ms lies beyond the
        // first frame's 4'000'000'000, so frame 1 shows. kMax * 239 + 7 is 7 ms into the last of
        // 240 frames, and the 64-bit cast keeps that product from wrapping.
        std::vector<std::uint32_t> delays;
        std::uint32_t loops;
        std::int64_t elapsed;
        int frame;  // the one frame shown for the whole second
    } cases[] = {
        {{4'000'000'000u, 4'000'000'000u}, 4'000'000'000u, 0, 0},
        {{4'000'000'000u, 4'000'000'000u}, 4'000'000'000u, 5'000'000'000, 1},
        {std::vector<std::uint32_t>(240, kMax), kMax, 0, 0},
        {std::vector<std::uint32_t>(240, kMax), kMax, std::int64_t(kMax) * 239 + 7, 239},
        // A play time that fits still ends: after one play the last frame stays.
        {{4'000'000'000u, 4'000'000'000u}, 1, 8'000'000'000, 1},
    };
    for (const auto& c : cases) {
        StickerMeta m = three_frames(c.loops);
        m.delays_ms = c.delays;
        const LoadedSticker s{m, dir.path() / "s"};
        // Each delay is far longer than the exported second, so one entry of 1.000 must cover it
        // all.
        EXPECT_EQ(sticker_list_text(s, 0, 1000, c.elapsed, "blank0.png"),
                  "ffconcat version 1.0\n" + entry(s.dir, c.frame, "1.000") + kBlankEnd)
            << c.delays.size() << " frames, loops " << c.loops << ", elapsed " << c.elapsed;
    }
}

TEST(StickerSequenceTest, OnlyShownStickersAreLoadedAndWritten) {
    SandboxRoot root;
    const fs::path lib = root.config() / "stickers";
    // The frame files are empty, so loading a sticker for an export checks that they exist and
    // does not decode them.
    put_sticker(lib, three_frames(0));
    ExportSticker placed{"u0123456789abcdef", 2, 4, 0.25f, 0.75f, 30};
    ExportSticker gone{"u00000000000000ff", 9.5, 9.51, 0, 0, 10};  // 10 ms in the range: never looked up
    // No folder exists for the id of `gone`, so looking it up would fail the whole call. Success
    // shows that it was left out before that.
    auto seq = write_sticker_sequences({placed, gone}, 0, 9.5);
    ASSERT_TRUE(seq.ok()) << seq.error();
    ASSERT_TRUE(seq->folder);
    EXPECT_EQ(seq->folder->parent_path(), root.work());
    EXPECT_EQ(seq->folder->filename().string().substr(0, 16), "vantle-stickers-");
    // Only `placed` gets a list, and the entry carries its size and anchor along unchanged.
    ASSERT_EQ(seq->files.size(), 1u);
    EXPECT_EQ(seq->files[0].list, *seq->folder / "sticker0.txt");
    EXPECT_EQ(seq->files[0].size_pct, 30.0f);
    EXPECT_EQ(seq->files[0].anchor_y, 0.75f);
    // The blank picture has the sticker's own width of 8 and zero in every byte, alpha included,
    // so it is fully transparent.
    auto blank = image::decode_png(read_file(*seq->folder / "blank0.png"));
    ASSERT_TRUE(blank.ok());
    EXPECT_EQ(blank->width, 8u);
    EXPECT_TRUE(std::all_of(blank->pixels.begin(), blank->pixels.end(), [](std::uint8_t v) { return v == 0; }));

    // The second sticker is installed, so it is left out for its 10 ms and not for missing files.
    // With nothing to show, no folder is made and the caller has none to remove.
    auto none = write_sticker_sequences({gone, ExportSticker{"u0123456789abcdef", 0.5, 0.51, 0, 0, 1}}, 0, 9.5);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->folder);

    // Shown from 9.5 to 12 s, `gone` is now looked up, and its absence fails the export even
    // though `placed` is fine.
    gone.end = 12;
    EXPECT_EQ(write_sticker_sequences({placed, gone}, 0, 20).error(),
              "A sticker on this clip is no longer in Vantle. Remove it and try again.");
    // The meta still lists three frames, so losing the third file counts the same as losing the
    // sticker.
    fs::remove(lib / "u0123456789abcdef" / "f0002.png");
    EXPECT_EQ(load_export_sticker("u0123456789abcdef", lib).error(),
              "A sticker on this clip is no longer in Vantle. Remove it and try again.");
    // A text that is no sticker id gets its own message, different from the one for a known form
    // whose files are gone.
    EXPECT_EQ(load_export_sticker("b-robot", lib).error(), "That sticker is not one Vantle knows.");
    // Nothing in this test calls install_builtin_stickers itself, yet a built-in must be ready to
    // load for an export.
    EXPECT_TRUE(load_export_sticker("b-gg", lib).ok());
}

}  // namespace
}  // namespace vantle::testing
