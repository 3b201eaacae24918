/*
 * Stores the frames of an overlay as numbered PNG files plus a text list that gives each one its
 * duration. The readers turn the request's JSON into frames, still in Base64; the preparing
 * function then decodes and writes them one by one. Durations are gathered along the way and the
 * list is written last, so it names files that already exist. Frame files and list entries are
 * matched by index through one shared naming function.
 */
#include "editing/overlay_sequence.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "core/folders.h"
#include "util/atomic_file.h"
#include "util/fd_io.h"
#include "util/text.h"

namespace vantle::editing {

namespace fs = std::filesystem;

namespace {

// Used for both the files and the list, so the two cannot drift apart. Index 12 gives "00012.png";
// five digits cover every index below kMaxOverlayFrames.
std::string overlay_frame_name(std::size_t index) { return fmt::format("{:05}.png", index); }


}  // namespace

Result<OverlayFrame> read_overlay_frame(json::JsonIn& in) {
    // The order of the names matters: the callback below receives a field's position here, 0 for
    // png and 1 for duration_ms.
    static const json::RecordSpec spec{"OverlayFrame", {{"png", true}, {"duration_ms", true}}, false};
    OverlayFrame f;
    VANTLE_TRY(json::read_record(
        in, spec,
        [&](std::size_t idx, json::JsonIn& e) -> Status {
            if (idx == 0) {
                VANTLE_ASSIGN_OR_RETURN(f.png, json::read_string(e));
            } else {
                VANTLE_ASSIGN_OR_RETURN(f.duration_ms, json::read_u32(e));
            }
            return Ok();
        },
        nullptr));
    return f;
}

Result<std::vector<OverlayFrame>> read_overlay_frames(const json::Json& value) {
    auto in = json::value_reader(value);
    std::vector<OverlayFrame> frames;
    VANTLE_TRY(in->begin_array("a sequence"));
    for (;;) {
        VANTLE_ASSIGN_OR_RETURN(const bool more, in->next_element());
        if (!more) break;
        // The first frame that fails to read ends the whole call, and the frames read before it
        // are dropped.
        VANTLE_ASSIGN_OR_RETURN(OverlayFrame f, read_overlay_frame(*in));
        frames.push_back(std::move(f));
    }
    return frames;
}

std::string overlay_list_text(const std::vector<std::uint32_t>& durations_ms) {
    std::string list = "ffconcat version 1.0\n";
    // Whole seconds and a three-digit remainder keep the milliseconds exact without floating
    // point: 1500 becomes "1.500" and 40 becomes "0.040". The file names are relative, which
    // FFmpeg resolves against the list's own folder.
    for (std::size_t i = 0; i < durations_ms.size(); ++i)
        list += fmt::format("file '{}'\nduration {}.{:03}\n", overlay_frame_name(i), durations_ms[i] / 1000,
                            durations_ms[i] % 1000);
    // FFmpeg's concat reader does not reliably honour the duration of the final entry, so the last
    // picture is named once more to make its duration count.
    if (!durations_ms.empty()) list += fmt::format("file '{}'\n", overlay_frame_name(durations_ms.size() - 1));
    return list;
}

Result<std::string> prepare_overlay_sequence_files(const std::vector<OverlayFrame>& frames) {
    if (frames.empty()) return Err("No overlay frames to render.");
    // Both count checks run before the folder is made, so a refusal here leaves nothing to clean
    // up. 4000 frames pass, 4001 do not.
    if (frames.size() > kMaxOverlayFrames) return Err(fmt::format("Overlay sequence is too long ({} frames).", frames.size()));
    auto folder = make_work_folder("vantle-overlay");
    if (!folder.ok()) return Err("overlay temp dir: " + folder.error());

    // The lambda gives the error returns inside it one common exit, where the folder is removed.
    auto written = [&]() -> Result<std::string> {
        std::vector<std::uint32_t> durations;
        durations.reserve(frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // Decoding happens per frame, so a bad frame may turn up after earlier ones are on
            // disk; the cleanup below covers those too.
            const auto png = text::base64_decode(frames[i].png);
            if (!png) return Err(fmt::format("overlay frame {}: invalid Base64", i));
            auto st = write_new_file(*folder / overlay_frame_name(i), *png);
            if (!st.ok()) return Err(fmt::format("overlay frame {}: {}", i, st.error()));
            durations.push_back(frames[i].duration_ms);
        }
        const fs::path list = *folder / "overlay-frames.txt";
        auto st = write_new_file(list, overlay_list_text(durations));
        if (!st.ok()) return Err("overlay list: " + st.error());
        return text::lossy_utf8(list.string());
    }();
    if (!written.ok()) {
        // A failed removal is ignored so that the caller gets the first error, which explains what
        // went wrong. After success the folder stays, because the returned path points into it.
        std::error_code ec;
        fs::remove_all(*folder, ec);
    }
    return written;
}

}  // namespace vantle::editing
