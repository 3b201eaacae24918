// Reading `export_trimmed_clip` requests, and the layer builders: cues, names, the
// overlay sequence check, the watermark and input-overlay layers.
#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "core/folders.h"
#include "editing/export_job.h"
#include "editing/export_layers.h"
#include "editing/export_request.h"
#include "image/picture_fixture.h"
#include "util/atomic_file.h"
#include "util/text.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;
using namespace editing;
using json::Json;

// The fixed header of a PNG of w x h (all the request reader looks at).
std::string png_header(std::uint32_t w, std::uint32_t h) {
    // The length is given because the bytes contain zeros; without it the string would end at the
    // first one.
    std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    for (std::uint32_t v : {w, h})
        for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
    // Another counted literal with zeros in it. No picture data follows, so this suffices for
    // checks on the header but not for a decoder.
    s += std::string("\x08\x06\0\0\0\0\0\0\0", 9);
    return s;
}

ExportOverlay layer_of(OverlayKind kind) {
    ExportOverlay o;
    o.kind = kind;
    return o;
}

std::string b64_png(std::uint32_t w, std::uint32_t h) { return text::base64_encode(png_header(w, h)); }

// The parsed JSON is dereferenced without a check, so each text passed in must be well-formed
// JSON; the cases are about wrong contents, not wrong syntax.
std::string reply_of(const std::string& text) {
    auto r = parse_export_request(*json::parse_json(text));
    return r.ok() ? "ok" : r.error();
}

TEST(ExportRequestTest, FirstFailingCheckIsTheReply) {
    // The pieces fit together by hand: a text item is a closed object, while the shared range has
    // no braces, so each case opens with "{" and closes its own. The two caption items differ by a
    // single pixel of width, enough to refuse them.
    const std::string t = R"({"png_base64":")" + b64_png(10, 10) + R"("})";
    const std::string c800 = R"({"png_base64":")" + b64_png(800, 60) + R"(","start":0,"end":1})";
    const std::string c801 = R"({"png_base64":")" + b64_png(801, 60) + R"(","start":1,"end":2})";
    const std::string base = R"("start_seconds":1,"end_seconds":5)";
    // Several cases carry two mistakes, and the reply shows which check runs first: the range
    // before cam, cam before texts, texts before max_bytes, and the type of anchor_x before the
    // name of the layout. A null reframe counts as absent, so it may stand beside a crop. A
    // sticker from -3 to 0 is refused because its start is first raised to 0, which leaves no
    // length.
    const struct {
        std::string request;
        std::string reply;
    } cases[] = {
        {R"({"start_seconds":1})", "export needs start_seconds and end_seconds"},
        {R"({"start_seconds":"1","end_seconds":2,"cam":5})", "export needs start_seconds and end_seconds"},
        {"{" + base + R"(,"crop":{"x":0,"y":0,"w":0.5,"h":0.5},"reframe":{}})",
         "A crop and a vertical export can't be combined. Pick one."},
        {"{" + base + R"(,"crop":{"x":0,"y":0,"w":0.5,"h":0.5},"reframe":null})", "ok"},
        {"{" + base + R"(,"crop":[],"reframe":{}})", "crop must be an object"},
        {"{" + base + R"(,"captions":{"items":[)" + c800 + "," + c801 + "]}}",
         "The caption images must all be one size."},
        {"{" + base + R"(,"captions":{"items":[]}})", "ok"},
        {"{" + base + R"(,"cam":{"show":1},"texts":5})", "cam.show must be true or false"},
        {"{" + base + R"(,"cam":{"scale":"big"}})", "cam.scale must be a number"},
        {"{" + base + R"(,"texts":5,"max_bytes":0})", "texts must be a list"},
        {"{" + base + R"(,"max_bytes":0})", "max_bytes must be greater than zero"},
        {"{" + base + R"(,"max_bytes":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {"{" + base + R"(,"brand":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {"{" + base + R"(,"texts":[)" + t + "," + t + "," + t + "]}", "ok"},
        {"{" + base + R"(,"texts":[)" + t + "," + t + "," + t + "," + t + "]}",
         "A clip can carry 3 text items at most."},
        {"{" + base + R"(,"texts":[{"png_base64":")" + text::base64_encode("not a png at all, no") + R"("}]})",
         "That text is not a valid image."},
        {"{" + base + R"(,"texts":[{"png_base64":")" + b64_png(2049, 10) + R"("}]})", "That text is too large."},
        {"{" + base + R"(,"texts":[{"png_base64":"QUJD="}]})", "That text is not a valid image."},
        {"{" + base + R"(,"stickers":[{"id":"b-gg","start":-3,"end":0}]})", "A sticker ends before it starts."},
        {"{" + base + R"(,"stickers":[{"id":"nope","start":0,"end":1}]})", "That sticker is not one Vantle knows."},
        {"{" + base + R"(,"stickers":[{"id":"b-gg","start":0}]})", "each sticker needs a numeric end"},
        {"{" + base + R"(,"crop":{"x":0.5,"y":0,"w":0.6,"h":1}})", "The crop reaches outside the picture."},
        {"{" + base + R"(,"crop":{"x":0.5,"y":0,"w":0,"h":1}})", "crop.w and crop.h must be more than 0 and at most 1"},
        {"{" + base + R"(,"crop":{"x":"0","y":0,"w":1,"h":1}})", "crop.x must be a number"},
        {"{" + base + R"(,"reframe":{"aspect":"square"}})", "unknown aspect"},
        {"{" + base + R"(,"reframe":{"layout":"side"}})", "unknown layout"},
        {"{" + base + R"(,"reframe":[null,"fill",0.5,null,1]})",
         "invalid length 5, expected struct Reframe with 4 elements"},
        {"{" + base + R"(,"reframe":{"backdrop":{"kind":"color","color":"#12345"}}})",
         "backdrop.color must be a colour like #1a2b3c"},
        {"{" + base + R"(,"reframe":{"backdrop":{"kind":"gradient","from":"#000000"}}})",
         "backdrop.to must be a colour like #1a2b3c"},
        {"{" + base + R"(,"reframe":{"backdrop":{"kind":"tiles"}}})", "unknown backdrop"},
        {"{" + base + R"(,"reframe":{"layout":"side","anchor_x":"x"}})", "invalid type: string \"x\", expected f32"},
        {"{" + base + R"(,"captions":{"items":[{"png_base64":")" + b64_png(8, 8) + R"(","start":2,"end":2}]}})",
         "A caption ends before it starts."},
        {"{" + base + R"(,"captions":{"items":[{"png_base64":")" + b64_png(8, 8) + R"(","end":2}]}})",
         "each caption needs a numeric start"},
    };
    // The request is shortened in the failure message because the Base64 pictures can be long.
    for (const auto& c : cases) EXPECT_EQ(reply_of(c.request), c.reply) << c.request.substr(0, 200);
}

TEST(ExportRequestTest, OversizedPicturesAreRefusedBeforeDecoding) {
    // Not Base64 at all, but too long: the length decides first.
    const std::string long_text(kMaxTextBase64 + 1, '*');
    EXPECT_EQ(reply_of(R"({"start_seconds":0,"end_seconds":2,"texts":[{"png_base64":")" + long_text + R"("}]})"),
              "That text is too large.");
    // Captions: the running total of all items counts.
    // Pictures of the largest size each, until their texts together pass the limit.
    std::string big = png_header(4, 4);
    // Zeros pad the header to the largest size one picture may have, so no item fails by itself
    // and the total is what decides.
    big.resize(kMaxCaptionPng, '\0');
    const std::string item = R"({"png_base64":")" + text::base64_encode(big) + R"(","start":0,"end":1})";
    std::string items;
    // An encoded item can be a few characters shorter than its limit, so the loop counts each as 8
    // less. When it stops, the items together are certain to exceed the total.
    for (std::size_t i = 0; i * (kMaxCaptionBase64 - 8) <= kMaxCaptionsBase64Total; ++i) items += (i ? "," : "") + item;
    EXPECT_EQ(reply_of(R"({"start_seconds":0,"end_seconds":2,"captions":{"items":[)" + items + "]}}"),
              "The captions are too large.");
}

TEST(ExportRequestTest, ValuesAreReadWithTheirDefaultsAndClamps) {
    // Two kinds of bad values are mixed here. Those of the wrong type are dropped or read as
    // absent, such as the speed "2" or the bookmark "x"; numbers out of range are pulled to the
    // nearest limit.
    const std::string req = R"({"start_seconds":1,"end_seconds":9,"source_path":7,"speed":"2","bookmarks":[1,"x",3],
        "cuts":[[1,2],"x",[3],[4,5,6]],"burn_in":1,"watermark":{"enabled":true,"anchor_x":0,"anchor_y":1,"scale":5},
        "overlay":[0.25,0.75],"cam":{"scale":37.5,"shape":"star","anchor_x":-2},
        "crop":{"x":0.5,"y":0,"w":0.5005,"h":1},
        "stickers":[{"id":"b-gg","start":-1,"end":2,"height_pct":200}],
        "texts":[{"png_base64":")" + b64_png(10, 10) + R"(","height_pct":0}],
        "captions":{"height_pct":50,"items":[
          {"png_base64":")" + b64_png(4, 4) + R"(","start":5,"end":6},
          {"png_base64":")" + b64_png(4, 4) + R"(","start":1,"end":2},
          {"png_base64":")" + b64_png(4, 4) + R"(","start":3,"end":4}]}})";
    auto r = parse_export_request(*json::parse_json(req));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->source_path, "");
    EXPECT_FALSE(r->speed);
    EXPECT_EQ(r->bookmarks, (std::vector<double>{1, 3}));
    // A cut needs two numbers: [3] is skipped, and the third number of [4,5,6] is ignored.
    EXPECT_EQ(r->edits.cuts, (std::vector<std::pair<double, double>>{{1, 2}, {4, 5}}));
    // The number 1 does not count as true.
    EXPECT_FALSE(r->brand_choices.burn_in);
    EXPECT_FALSE(r->brand_choices.watermark);  // no opacity: silently absent
    ASSERT_TRUE(r->brand_choices.overlay);
    EXPECT_EQ(r->brand_choices.overlay->anchor_y, 0.75f);
    ASSERT_TRUE(r->edits.cam);
    // The camera scale is a whole number: 37.5 rounds up to 38.
    EXPECT_EQ(r->edits.cam->scale, 38u);
    // An unknown shape falls back to "rounded", unlike an unknown layout or aspect, which is
    // refused.
    EXPECT_EQ(r->edits.cam->shape, "rounded");
    EXPECT_EQ(r->edits.cam->anchor_x, 0.0f);
    // 0.5 + 0.5005 passes the edge by 0.0005, which is taken as rounding and trimmed to 0.5. The
    // 0.6 in the refusal cases goes too far for that.
    EXPECT_EQ(*r->edits.crop, (ExportCrop{0.5, 0, 0.5, 1}));
    EXPECT_EQ(r->edits.stickers.at(0).start, 0);
    // Heights are clamped for each kind of layer: 200 becomes 90 for a sticker, 0 becomes 1 for a
    // text, and 50 becomes 40 for captions.
    EXPECT_EQ(r->edits.stickers.at(0).height_pct, 90);
    EXPECT_EQ(r->edits.texts.at(0).height_pct, 1);
    EXPECT_EQ(r->edits.texts.at(0).anchor_y, 0.88f);
    ASSERT_TRUE(r->edits.captions);
    EXPECT_EQ(r->edits.captions->height_pct, 40);
    // The captions arrive as 5, 1, 3 and are sorted by start; choosing the cues later relies on
    // this order.
    EXPECT_EQ(r->edits.captions->lines.at(0).start, 1);
    EXPECT_EQ(r->edits.captions->lines.at(2).start, 5);

    // The vertical settings may also come as a list read by position. Places left out at the end
    // take the defaults, here the anchor 0.5 and the default backdrop.
    auto frame = parse_reframe(*json::parse_json(R"(["vertical","cam_top"])"));
    ASSERT_TRUE(frame.ok());
    // The outer star opens the result and the inner one the optional, which is empty when no
    // vertical export was asked for.
    EXPECT_EQ(**frame, (Reframe{ReframeLayout::CamTop, 0.5f, {}}));
    // A gradient is stored as the colour kind with two different ends, and hex digits count in
    // either case.
    frame = parse_reframe(*json::parse_json(R"({"backdrop":{"kind":"gradient","from":"#000000","to":"#FFffFF"}})"));
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ((*frame)->backdrop, (Backdrop{Backdrop::Kind::Colour, {0, 0, 0}, {255, 255, 255}}));
    // A backdrop given as a bare word falls back to blur, while an object with an unknown kind is
    // an error.
    frame = parse_reframe(*json::parse_json(R"({"backdrop":"image","anchor_x":7})"));
    EXPECT_EQ((*frame)->backdrop.kind, Backdrop::Kind::Blur);
    EXPECT_EQ((*frame)->anchor_x, 1.0f);
}

TEST(ExportLayersTest, CaptionCuesFollowEachOtherInsideTheRange) {
    auto line = [](double s, double e) { return CaptionLine{"", s, e}; };
    // A cue is the caption's index and its start and end in milliseconds from the start of the
    // range. Where captions overlap, the earlier one stays: 1 to 3 s after 0 to 2 s is shown from
    // 2000. With the range starting at 2, a caption at 3.5 begins at 1500. One that reaches past
    // the range is cut at its end.
    const struct {
        std::vector<CaptionLine> lines;
        double start, length;
        std::vector<CaptionCue> cues;
    } cases[] = {
        {{line(0, 2), line(1, 3)}, 0, 10, {{0, 0, 2000}, {1, 2000, 3000}}},
        {{line(4, 5.01)}, 5, 10, {}},  // 10 ms inside the range
        {{line(0, 1), line(12, 13)}, 2, 8, {}},
        {{line(3.5, 4)}, 2, 8, {{0, 1500, 2000}}},
        {{line(9.5, 11)}, 0, 10, {{0, 9500, 10000}}},
    };
    for (const auto& c : cases) EXPECT_EQ(select_caption_cues(c.lines, c.start, c.length), c.cues);
    // File names come from the caption's index, not its place in the list, so they still match the
    // written pictures when some captions are left out. The closing blank takes the last caption
    // off the screen.
    EXPECT_EQ(caption_list_text({{0, 0, 2000}, {1, 2000, 3000}}),
              "ffconcat version 1.0\nfile 'c0000.png'\nduration 2.000\nfile 'c0001.png'\nduration 1.000\n"
              "file 'blank.png'\n");
    // A first cue that starts late is preceded by a blank for the 1.5 s before it.
    EXPECT_EQ(caption_list_text({{7, 1500, 2000}}),
              "ffconcat version 1.0\nfile 'blank.png'\nduration 1.500\nfile 'c0007.png'\nduration 0.500\n"
              "file 'blank.png'\n");
}

TEST(ExportLayersTest, CaptionSequenceIsWrittenOnlyWhenACueShows) {
    SandboxRoot root;
    ExportCaptions caps;
    caps.width = 8, caps.height = 4;
    caps.lines = {CaptionLine{png_header(8, 4), 1, 2}};
    // The caption runs from 1 to 2 and the range from 5 to 8. That is no failure: the result is
    // fine but holds no files, so callers must check both levels.
    auto none = write_caption_sequence(caps, 5, 3);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(*none);
    auto files = write_caption_sequence(caps, 0, 3);
    ASSERT_TRUE(files.ok() && *files) << (files.ok() ? "" : files.error());
    EXPECT_EQ((*files)->folder.parent_path(), root.work());
    EXPECT_TRUE(fs::exists((*files)->folder / "c0000.png"));
    EXPECT_TRUE(fs::exists((*files)->folder / "blank.png"));
    { TempDirGuard guard((*files)->folder); }
    // The guard deletes the folder and its contents when its scope ends.
    EXPECT_FALSE(fs::exists((*files)->folder));
}

TEST(ExportLayersTest, OutputNamesSkipTakenOnesAndLoseOneTrimSuffix) {
    TempDir dir;
    const fs::path d = dir.path();
    // ASSERT_TRUE leaves only this lambda, so the test runs on after a file could not be written.
    auto touch = [&](const std::string& n) { ASSERT_TRUE(write_new_file(d / n, "x").ok()); };
    EXPECT_EQ(trim_output_name(d / "Ace.mp4", d, "mp4"), "Ace (trim).mp4");
    touch("Ace (trim).mp4");
    touch("Ace (trim 2).mp4");
    // One suffix is taken off before the search, leaving "Ace"; the plain name and number 2 are
    // taken, so number 3 is free.
    EXPECT_EQ(trim_output_name(d / "Ace (trim 3).mp4", d, "mp4"), "Ace (trim 3).mp4");
    // A name counts as taken together with its extension, so the existing mp4 does not block the
    // gif.
    EXPECT_EQ(trim_output_name(d / "Ace.mp4", d, "gif"), "Ace (trim).gif");
    // A name that is nothing but a dot and letters has no extension, so all of it is kept as the
    // stem.
    EXPECT_EQ(trim_output_name(d / ".mp4", d, "mp4"), ".mp4 (trim).mp4");
    EXPECT_EQ(trim_output_name(d / "Ace (trim) (trim 2).mp4", d, "mp4"), "Ace (trim) (trim).mp4");
}

TEST(ExportLayersTest, OverlaySequenceMustBeAListDirectlyInAnOverlayFolderOfTheWorkFolder) {
    TempDir dir;
    const fs::path work = dir.path() / "work";
    const fs::path good = work / "vantle-overlay-1-2";
    fs::create_directories(good);
    // The outer folder lacks the dash after its name and must not pass as an overlay folder.
    fs::create_directories(work / "vantle-overlay" / "vantle-overlay-1-2");
    fs::create_directories(work / "a" / "vantle-overlay-9");
    fs::create_directories(dir.path() / "vantle-overlay-3");
    for (const fs::path& f : {good / "overlay-frames.txt", good / "other.txt",
                              work / "vantle-overlay" / "overlay-frames.txt",
                              work / "a" / "vantle-overlay-9" / "overlay-frames.txt",
                              dir.path() / "vantle-overlay-3" / "overlay-frames.txt"})
        ASSERT_TRUE(write_new_file(f, "ffconcat version 1.0\n").ok());
    // The link lies outside the work folder but points into it. The check judges the resolved
    // target and returns that path, not the one asked for.
    fs::create_symlink(good / "overlay-frames.txt", dir.path() / "link.txt");
    // Each refusal breaks one rule: the wrong file name, a folder without the dash, a folder one
    // level too deep, and one outside the work folder. gone.txt has a wrong name as well, so its
    // reply shows that existence is checked first.
    const struct {
        fs::path path;
        std::string result;
    } cases[] = {
        {good / "overlay-frames.txt", (good / "overlay-frames.txt").string()},
        {dir.path() / "link.txt", (good / "overlay-frames.txt").string()},
        {good / "other.txt", "Invalid overlay sequence path."},
        {work / "vantle-overlay" / "overlay-frames.txt", "Invalid overlay sequence path."},
        {work / "a" / "vantle-overlay-9" / "overlay-frames.txt", "Invalid overlay sequence path."},
        {dir.path() / "vantle-overlay-3" / "overlay-frames.txt", "Invalid overlay sequence path."},
        {good / "gone.txt", "Overlay sequence no longer exists."},
    };
    for (const auto& c : cases) {
        auto r = validate_overlay_sequence_path_in(c.path.string(), work);
        EXPECT_EQ(r.ok() ? *r : r.error(), c.result) << c.path;
    }
}

TEST(ExportLayersTest, WatermarkAndInputOverlayLayersFollowTheRequestOrTheSettings) {
    TempDir dir;
    const fs::path mark = dir.path() / "watermark.png";
    ASSERT_TRUE(write_new_file(mark, png_header(4, 4)).ok());
    Settings s;
    s.watermark_path = mark.string();
    // Switched off in the settings but on in the request below, so the first result shows that the
    // request wins.
    s.watermark_enabled = false;
    s.burn_in_overlays = true;
    s.input_overlay_position = Corner::BottomLeft;
    BrandChoices choices;
    // In order: enabled, both anchors, scale and opacity. The anchor -0.3 is clamped to 0, NAN
    // falls back to 1, scale 0 rises to 2, and an opacity of 250 is held at full.
    choices.watermark = WatermarkChoice{true, -0.3f, NAN, 0, 250};
    auto layers = build_export_overlays(s, std::string("/w/overlay-frames.txt"), choices);
    ASSERT_EQ(layers.size(), 2u);
    // Order matters because later layers are drawn over earlier ones: the watermark lies on top of
    // the input overlay.
    EXPECT_EQ(layers[0].kind, OverlayKind::InputOverlay);
    EXPECT_EQ(std::make_pair(layers[0].anchor_x, layers[0].anchor_y), std::make_pair(0.0f, 1.0f));
    EXPECT_EQ(layers[1].size_pct, 2);
    EXPECT_EQ(layers[1].opacity, 1.0f);
    EXPECT_EQ(std::make_pair(layers[1].anchor_x, layers[1].anchor_y), std::make_pair(0.0f, 1.0f));
    choices.watermark->scale = 75;
    // The request's refusal overrides the setting, which is still on, so the watermark moves to
    // the front of the list.
    choices.burn_in = false;
    layers = build_export_overlays(s, std::string("/w/overlay-frames.txt"), choices);
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers[0].size_pct, 60);
    // Without a request watermark the settings decide, all five together.
    choices.watermark.reset();
    EXPECT_TRUE(build_export_overlays(s, std::nullopt, choices).empty());
    s.watermark_enabled = true;
    s.watermark_path.clear();
    // Switching the watermark on is not enough: without a path there is no layer.
    EXPECT_TRUE(build_export_overlays(s, std::nullopt, choices).empty());

    // Vertical exports draw the input overlay for 1920 and end with the brand mark.
    std::vector<ExportOverlay> base{layer_of(OverlayKind::InputOverlay)};
    // The brand picture goes last, above the captions.
    auto vertical = assemble_export_overlays(base, {layer_of(OverlayKind::CaptionSequence)}, true, true,
                                             std::string("/b.png"));
    ASSERT_EQ(vertical.size(), 3u);
    // This height is what the graph later divides by to scale the overlay's frames.
    EXPECT_EQ(vertical[0].reference_height, 1920u);
    EXPECT_EQ(vertical[2].path, "/b.png");
    EXPECT_EQ(vertical[2].opacity, 0.85f);
    // The brand is asked for here too, but a landscape export does not get it, and its input
    // overlay keeps no reference height.
    auto landscape = assemble_export_overlays(base, {}, false, true, std::string("/b.png"));
    ASSERT_EQ(landscape.size(), 1u);
    EXPECT_FALSE(landscape[0].reference_height);
}

TEST(ExportLayersTest, WatermarkBurnedInIsReadOnlyFromATrueFlag) {
    TempDir dir;
    // Anything but a plain true at the top level reads as not burned in: the word "true" in
    // quotes, a list, and broken JSON alike.
    const struct {
        const char* text;
        bool burned;
    } cases[] = {{R"({"v":2,"keys":[],"watermark_burned_in":true})", true},
                 {R"({"watermark_burned_in":"true"})", false},
                 {R"([true])", false},
                 {"{", false}};
    int i = 0;
    for (const auto& c : cases) {
        const fs::path p = dir.path() / fmt::format("{}.inputs.json", i++);
        ASSERT_TRUE(write_new_file(p, c.text).ok());
        EXPECT_EQ(read_watermark_burned_in(p), c.burned) << c.text;
    }
    // A missing file gives the same answer as one without the flag, so a caller cannot tell the
    // two apart.
    EXPECT_FALSE(read_watermark_burned_in(dir.path() / "missing.inputs.json"));
}

TEST(ExportLayersTest, TextAndBrandPicturesGoToFreshWorkFiles) {
    // The sandbox supplies the work folder that the writers use, so it has to be created before
    // them.
    SandboxRoot root;
    auto paths = write_text_png_temp({ExportText{png_header(3, 3)}, ExportText{png_header(5, 5)}});
    ASSERT_TRUE(paths.ok()) << paths.error();
    ASSERT_EQ(paths->size(), 2u);
    EXPECT_EQ(fs::path((*paths)[1]).parent_path(), root.work());
    auto brand = write_brand_png_temp();
    ASSERT_TRUE(brand.ok()) << brand.error();
    // Reading is limited to 1 MiB (1 << 20 bytes), so a larger brand picture would fail this test.
    auto bytes = read_small_file(*brand, 1 << 20);
    ASSERT_TRUE(bytes.ok());
    // In a PNG, bytes 16 to 23 hold the width and height. Comparing just those checks for 600x156
    // without decoding the picture.
    EXPECT_EQ(bytes->substr(16, 8), png_header(600, 156).substr(16, 8));
    { TempFilesGuard guard({(*paths)[0], (*paths)[1], *brand}); }
    for (const auto& p : *paths) EXPECT_FALSE(fs::exists(p));
}

}  // namespace
}  // namespace vantle::testing
