// The export job's decisions and the encoder command's texts: crop, cuts, budget,
// chapters, tempo and cut filters, layer graphs, camera placement, the face crop and
// the cancel slot; and what a failed export has cleaned up by the time it answers.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "core/state.h"
#include "e2e/harness.h"
#include "editing/export_clip.h"
#include "editing/export_face.h"
#include "editing/export_graph.h"
#include "editing/export_job.h"

namespace vantle::testing {
namespace {

using namespace editing;

// Fields not passed here keep the defaults of ExportOverlay; the tests set anchors, boxes and
// masks afterwards.
ExportOverlay job_layer(OverlayKind kind, std::string path, float size_pct = 0) {
    ExportOverlay o;
    o.kind = kind;
    o.path = std::move(path);
    o.size_pct = size_pct;
    return o;
}

TEST(ExportJobTest, CropsBecomeEvenPixelsInsideThePicture) {
    // One text column holds either "x,y,w,h" or the refusal. For 1921x1081 the left edge 1728.9
    // becomes 1728, the width 192.1 becomes 192 and the height 1081 drops to the even 1080. A crop
    // under 16 pixels and a picture under 16 pixels give different messages.
    const struct {
        ExportCrop crop;
        std::uint32_t w, h;
        std::string result;
    } cases[] = {
        {{0, 0, 1, 1}, 1920, 1080, "0,0,1920,1080"},
        {{0.25, 0.5, 0.5, 0.5}, 1920, 1080, "480,540,960,540"},
        {{0.999, 0.999, 0.001, 0.001}, 1920, 1080, "The crop is too small. Make it at least 16 pixels on each side."},
        {{0.9, 0, 0.1, 1}, 1921, 1081, "1728,0,192,1080"},
        {{0, 0, 1, 1}, 15, 100, "This clip's picture is too small to crop."},
        {{0.99, 0.99, 0.01, 0.01}, 1601, 1601, "1584,1584,16,16"},
    };
    for (const auto& c : cases) {
        auto r = crop_to_pixels(c.crop, c.w, c.h);
        EXPECT_EQ(r.ok() ? fmt::format("{},{},{},{}", r->x, r->y, r->w, r->h) : r.error(), c.result);
    }
}

TEST(ExportJobTest, CutsAreClippedSortedAndMerged) {
    using Cuts = std::vector<std::pair<double, double>>;
    // The range is 1 to 10 and the results stay in clip seconds, not relative to the range. A cut
    // of 0.09 s is dropped, and {0, 2} is clipped to {1, 2}. In the last case {4, 3} is turned
    // round to {3, 4}, the NAN pair is dropped, and the touching {4, 5} is joined on.
    const struct {
        Cuts in;
        Cuts out;
    } cases[] = {
        {{{5, 6}, {3, 4}, {3.5, 4.5}}, {{3, 4.5}, {5, 6}}},
        {{{2, 2.09}}, {}},
        {{{0, 2}, {9, 12}}, {{1, 2}, {9, 10}}},
        {{{4, 3}, {NAN, 5}, {4, 5}}, {{3, 5}}},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_cuts(c.in, 1, 10), c.out);
}

TEST(ExportJobTest, FilterTextsOfSpeedAndCuts) {
    // Each factor stays between 0.5 and 2, so larger changes are chained: 3 is 2.0 times 1.5, and
    // 0.3 is 0.5 times 0.6. The last factor carries four decimals.
    const struct {
        float speed;
        std::string chain;
    } tempos[] = {{3, "atempo=2.0,atempo=1.5000"},
                  {0.3f, "atempo=0.5,atempo=0.6000"},
                  {4, "atempo=2.0,atempo=2.0000"},
                  {0.25f, "atempo=0.5,atempo=0.5000"},
                  {1.5f, "atempo=1.5000"}};
    for (const auto& t : tempos) EXPECT_EQ(tempo_chain(t.speed), t.chain);
    const CutList cuts{{2, 3}, {5, 5.5}};
    // The select drops the frames inside the cuts, and setpts then takes off the length of each
    // cut already passed. A frame at 6 s moves to 6 - 1 - 0.5 = 4.5 s.
    EXPECT_EQ(video_select_text(cuts),
              "select='not(between(t,2.000,3.000)+between(t,5.000,5.500))',"
              "setpts='(T-STARTT-gte(T,3.000)*1.000-gte(T,5.500)*0.500)/TB'");
    // Audio needs no subtraction: N/SR renumbers the samples that remain, which closes the gaps by
    // itself.
    EXPECT_EQ(audio_select_text(cuts), "aselect='not(between(t,2.000,3.000)+between(t,5.000,5.500))',asetpts=N/SR/TB");
    EXPECT_EQ(timing_chain({}, 2, true), "setpts=PTS/2.0000");
    // Normal speed without cuts needs no filter, and the empty text says so.
    EXPECT_EQ(timing_chain({}, 1, false), "");
    // Megabytes here are decimal, and a whole number is shown without ".0".
    EXPECT_EQ(budget_megabytes_text(8'000'000), "8");
    EXPECT_EQ(budget_megabytes_text(7'500'000), "7.5");
    EXPECT_EQ(budget_megabytes_text(100'000), "0.1");
}

TEST(ExportJobTest, ChaptersStartAtZeroAndFollowCutsAndSpeed) {
    // Range 1..10 at speed 2 with a cut of 3..4 (relative 2..3): bookmark 5 → (4-1)/2.
    EXPECT_EQ(*chapters_text({5}, 1, 9, {{2, 3}}, 2, 4),
              ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1500\ntitle=Start\n"
              "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1500\nEND=4000\ntitle=Bookmark 1\n");
    // When no bookmark survives there is no chapter text at all, not even the "Start" chapter.
    EXPECT_FALSE(chapters_text({3.5, 20, NAN}, 1, 9, {{2, 3}}, 1, 8));  // in the cut, outside, not finite
    // A bookmark 0.03 s into the output has no chapter of its own.
    EXPECT_EQ(*chapters_text({1.03}, 1, 5, {}, 1, 5),
              ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=5000\ntitle=Start\n");
}

// The number passed after the layers is the first free encoder input, and the labels in the graph
// count up from it. Graph and input list have to agree, or a filter would read the wrong file.
TEST(ExportJobTest, LayerGraphsNumberTheirInputs) {
    // 12 % of 1080 is 129.6, scaled to 130. With anchor 1 the x formula comes to main_w -
    // overlay_w - 14, so the mark keeps the 14 pixel margin on the far side too.
    ExportOverlay mark = job_layer(OverlayKind::Image, "/w.png", 12);
    mark.anchor_x = 1, mark.anchor_y = 1, mark.opacity = 0.85f;
    auto g = build_overlay_graph({mark}, 2, 1080, "");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->graph,
              "[2:v]format=rgba,scale=-1:130:flags=lanczos,colorchannelmixer=aa=0.850[bi0];"
              "[0:v:0][bi0]overlay=x=14+(main_w-overlay_w-28)*1.0000:y=14+(main_h-overlay_h-28)*1.0000[vout]");
    EXPECT_EQ(g->inputs, (std::vector<std::vector<std::string>>{{"-i", "/w.png"}}));

    // A masked camera takes two inputs, its video as 1 and its mask as 2, which pushes the input
    // overlay to 3. With eof_action=repeat the last camera picture stays when the recording ends
    // before the clip.
    ExportOverlay cam = job_layer(OverlayKind::Camera, "/c.cam.mp4");
    cam.box_width = 344, cam.box_height = 194, cam.mirror = true, cam.mask_path = "/m.png";
    cam.camera_args = {"-ss", "1.000", "-i", "/c.cam.mp4"};
    ExportOverlay keys = job_layer(OverlayKind::InputOverlay, "/o/overlay-frames.txt");
    // The frames were drawn for a height of 1920, so at 1280 they are scaled by 1280 / 1920 =
    // 0.6667.
    keys.reference_height = 1920;
    // A leading filter text ends in a label, here [rf], which replaces [0:v:0] as the picture the
    // first layer is laid on.
    g = build_overlay_graph({cam, keys}, 1, 1280, "[0:v:0]crop=2:2:0:0[rf]");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->graph,
              "[0:v:0]crop=2:2:0:0[rf];"
              "[1:v]scale=344:194:flags=lanczos,hflip[cv0];[2:v]format=gray[mk0];[cv0][mk0]alphamerge,format=rgba[bi0];"
              "[rf][bi0]overlay=x=17+(main_w-overlay_w-34)*0.0000:y=17+(main_h-overlay_h-34)*0.0000:eof_action=repeat[bv0];"
              "[3:v]format=rgba,scale=iw*0.6667:ih*0.6667:flags=lanczos[bi1];"
              "[bv0][bi1]overlay=x=17+(main_w-overlay_w-34)*0.0000:y=17+(main_h-overlay_h-34)*0.0000[vout]");
    ASSERT_EQ(g->inputs.size(), 3u);
    // The concat reader refuses absolute paths unless -safe is 0, and -reinit_filter 0 keeps the
    // filter graph from being rebuilt when the frames' properties change.
    EXPECT_EQ(g->inputs[2], (std::vector<std::string>{"-reinit_filter", "0", "-f", "concat", "-safe", "0", "-i",
                                                      "/o/overlay-frames.txt"}));
    // With neither layers nor a leading text there is no graph. A leading text alone comes back
    // unchanged, so it must already end in [vout].
    EXPECT_FALSE(build_overlay_graph({}, 1, 1080, ""));
    EXPECT_EQ(build_overlay_graph({}, 1, 1080, "[0:v:0]crop=2:2:0:0[vout]")->graph, "[0:v:0]crop=2:2:0:0[vout]");
}

// The arguments are the camera's offset in milliseconds and the range start in seconds. A camera
// that starts later than the range is delayed with -itsoffset; one already running is entered with
// -ss, here 1 + 0.5 = 1.5 s. When both agree neither option appears.
TEST(ExportJobTest, CameraInputsBoxesAndMasks) {
    EXPECT_EQ(camera_input_args("/c", 0, 0), (std::vector<std::string>{"-i", "/c"}));
    EXPECT_EQ(camera_input_args("/c", 250, 0), (std::vector<std::string>{"-itsoffset", "0.250", "-i", "/c"}));
    EXPECT_EQ(camera_input_args("/c", -500, 1), (std::vector<std::string>{"-ss", "1.500", "-i", "/c"}));
    const CameraBox box = place_camera(1920, 1080, 24, 640, 360);
    EXPECT_EQ(std::make_pair(box.width, box.height), std::make_pair(458u, 258u));
    const CameraBox zero = place_camera(1920, 1080, 24, 0, 0);  // 0x0 counts as 16:9
    EXPECT_EQ(zero.width, 458u);
    const CameraBox narrow = place_camera(100, 1080, 60, 640, 360);
    EXPECT_EQ(std::make_pair(narrow.width, narrow.height), std::make_pair(72u, 40u));
    // The mask is one byte per pixel, row after row, so 10 * 40 + 20 is row 10, column 20.
    const auto mask = camera_mask_pixels(40, 20);
    EXPECT_LT(mask[0], 16);            // the corner is cut off
    EXPECT_EQ(mask[10 * 40 + 20], 255);  // the middle is whole
    const VerticalGeometry g540 = vertical_geometry(540);
    EXPECT_EQ(std::make_pair(g540.width, g540.height), std::make_pair(540u, 960u));
    // The camera panel takes 35 % of the height: 1920 * 0.35 = 672.
    EXPECT_EQ(camera_panel_height(1920), 672u);
}

// One face in ten frames is below a fifth, two in ten are enough. With two values the median is
// their mean: cx is (0.5 + 0.7) / 2 = 0.6.
TEST(ExportJobTest, FaceMediansNeedAFifthOfTheFrames) {
    const FaceEstimate a{0.5, 0.4, 0.2, 0.3}, b{0.7, 0.6, 0.4, 0.5};
    std::vector<std::vector<FaceEstimate>> frames(10);
    frames[0] = {a};
    EXPECT_FALSE(median_face(frames));
    frames[1] = {b};
    const auto m = median_face(frames);
    ASSERT_TRUE(m);
    EXPECT_DOUBLE_EQ(m->cx, 0.6);
    EXPECT_DOUBLE_EQ(m->h, 0.4);
    // The share alone does not decide: both frames hold a face here, yet two frames are too few.
    EXPECT_FALSE(median_face({{a}, {a}}));
    // Equal areas: the later box; a centre outside the picture does not count.
    const FaceEstimate outside{1.2, 0.5, 0.9, 0.9}, same_area{0.1, 0.1, 0.3, 0.2};
    EXPECT_EQ(largest_face({a, outside, same_area})->cx, 0.1);
    // The box's y counts from the bottom edge and the estimate's from the top: the centre 0.5 +
    // 0.125 = 0.625 becomes 1 - 0.625 = 0.375.
    const FaceEstimate f = face_from_box(platform::FaceBox{0.25, 0.5, 0.5, 0.25});
    EXPECT_DOUBLE_EQ(f.cx, 0.5);
    EXPECT_DOUBLE_EQ(f.cy, 0.375);
    // A 640x360 camera is lower than the 1080x672 panel: the whole height, centred on x.
    EXPECT_EQ(face_crop_rect({0.5, 0.5, 0.25, 0.25}, 1080, 672, 640, 360), (PixelRect{30, 0, 578, 360}));
    // A 1080p camera: the face fills 40 % of the crop's height and sits 40 % from its top.
    EXPECT_EQ(face_crop_rect({0.5, 0.5, 0.25, 0.25}, 1080, 672, 1920, 1080), (PixelRect{418, 270, 1082, 674}));
    // The crop keeps its size and is pushed back inside the picture: x stops at 1920 - 1082 = 838,
    // and y, which would be negative, at 0.
    EXPECT_EQ(face_crop_rect({0.95, 0.02, 0.25, 0.25}, 1080, 672, 1920, 1080), (PixelRect{838, 0, 1082, 674}));
    // Values that are not finite give the same centred crop as a face in the middle, so no NAN
    // reaches the filter text.
    EXPECT_EQ(face_crop_rect({NAN, 0.5, NAN, NAN}, 1080, 672, 640, 360), (PixelRect{30, 0, 578, 360}));
    const FaceCropRequest req{"ffmpeg", "/c.cam.mp4", 0.0004, 5, 320, 180};
    // The check goes by position, so an option added before the input moves the index below.
    const auto args = face_sample_args(req);
    EXPECT_EQ(args[4], "-i");  // no -ss for a start of at most 0.0005
}

// The slot is shared by the whole process, so each registration made here is taken back before the
// test ends; one left behind would show up in later tests.
TEST(ExportJobTest, CancelSlotNamesTheExportRegisteredLast) {
    EXPECT_FALSE(cancel_export_signal());
    CancelFlag first = register_export_cancel();
    CancelFlag second = register_export_cancel();
    unregister_export_cancel(first);  // not the current one: the slot keeps the second
    // Signalling raises the flag but does not empty the slot, so a second signal still finds the
    // export.
    EXPECT_TRUE(cancel_export_signal());
    EXPECT_TRUE(cancel_export_signal());
    EXPECT_TRUE(second->load());
    EXPECT_FALSE(first->load());
    unregister_export_cancel(second);
    EXPECT_FALSE(cancel_export_signal());
    double seen = -1;
    {
        // The registration holds the progress sink for as long as it lives, which is why the inner
        // scope matters.
        ExportRegistration reg([&](double pct) { seen = pct; });
        emit_export_progress(0.5);
    }
    emit_export_progress(0.9);  // the sink went with the registration
    EXPECT_EQ(seen, 0.5);
}

// A directory is listed in no fixed order; the set makes two listings comparable.
std::set<std::string> names_in(const std::filesystem::path& folder) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

// What the clip folder held, and whether an export could still be cancelled, at the
// moment the UI heard of the export's end: its failure event, then its answer.
struct HeardAtTheEnd final : CommandReply, EventSink {
    explicit HeardAtTheEnd(std::filesystem::path f) : folder(std::move(f)) {}
    void ok(json::Json) override { answered("ok"); }
    void ok_text(std::string) override { answered("ok"); }
    void err(std::string_view message) override { answered(std::string(message)); }
    // The folder is read inside the event itself, because a look after the task has returned could
    // not tell whether the clean-up came before or after the event.
    Status emit(std::string_view name, const json::Json&) override {
        if (name == "trim-export-failed") folder_at_event = names_in(folder);
        return Ok();
    }
    // The interface requires these overlay calls; the test has no use for them.
    void overlay_show() override {}
    void overlay_destroy() override {}
    void mark_overlay_shown() override {}
    bool clone_handle() override { return true; }

    // Success and failure both end here. Asking whether an export can be cancelled goes through
    // the real signal, so it would also raise the flag of one still registered.
    void answered(std::string text) {
        answer = std::move(text);
        folder_at_answer = names_in(folder);
        cancellable_at_answer = cancel_export_signal();
    }

    std::filesystem::path folder;
    std::string answer;
    // Empty optionals mean "never heard", which differs from hearing of an empty folder.
    std::optional<std::set<std::string>> folder_at_event, folder_at_answer;
    bool cancellable_at_answer = false;
};

TEST(ExportJobTest, AFailedExportHasRemovedItsReservedCopyWhenItAnswers) {
    // The encoder is missing in all three cases, so the second and third also show that their own
    // checks answer before it is started.
    const struct {
        const char* what;
        std::function<void(ExportRequest&)> edit;
        std::string error;
        bool event;
    } cases[] = {
        {"encoder gone", [](ExportRequest&) {}, "ffmpeg not found. Install ffmpeg to export trimmed clips.", true},
        {"camera panel without a camera",
         [](ExportRequest& r) { r.edits.reframe = Reframe{ReframeLayout::CamTop, 0.5f, {}}; },
         "This clip has no camera.", true},
        {"overlay frames gone", [](ExportRequest& r) { r.overlay_sequence = "/nonexistent/overlay-frames.txt"; },
         "Overlay sequence no longer exists.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // Resolved once, so the source, the output folder and the watched folder are spelled
        // alike.
        const std::filesystem::path clips = std::filesystem::canonical(dir.path());
        write_file(clips / "Ace.mp4", "not looked at before the encoder runs");
        Settings settings = settings_default();
        settings.output_dir = clips.string();
        auto state = std::make_shared<SharedState>(std::move(settings));
        // The lock is a temporary that ends with this statement, so the task below can take the
        // state's lock itself.
        lock_or_recover(*state)->encoder_program = (clips / "gone" / "ffmpeg").string();
        ExportRequest req;
        req.source_path = (clips / "Ace.mp4").string();
        req.start = 1;
        req.end = 3;
        c.edit(req);
        auto heard = std::make_shared<HeardAtTheEnd>(clips);

        // The same object is both the reply and the event sink. It is read right after this call,
        // so the answer must have come by the time the task returns.
        export_trimmed_clip_task(std::move(req), state, heard, *heard);

        // A reserved output name left in the folder, such as "Ace (trim).mp4", would break this
        // equality.
        const std::set<std::string> only_the_clip{"Ace.mp4"};
        EXPECT_EQ(heard->answer, c.error);
        EXPECT_EQ(heard->folder_at_answer, only_the_clip);
        EXPECT_FALSE(heard->cancellable_at_answer);
        if (c.event) EXPECT_EQ(heard->folder_at_event, only_the_clip);
        else EXPECT_FALSE(heard->folder_at_event);
    }
}

}  // namespace
}  // namespace vantle::testing
