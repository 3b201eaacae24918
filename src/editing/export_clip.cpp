#include "editing/export_clip.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "editing/export_job.h"
#include "input_overlay/sidecar.h"
#include "library/clip_paths.h"
#include "util/atomic_file.h"
#include "util/fd_io.h"

namespace vantle::editing {

namespace fs = std::filesystem;
using json::Json;

namespace {

std::int64_t sticker_ms(double seconds) {
    const double ms = std::round(seconds * 1000.0);
    return ms > 0 ? static_cast<std::int64_t>(ms) : 0;
}

// The stickers shown at least 20 ms of [start, start + length), in request order.
std::vector<ExportSticker> visible_stickers(const std::vector<ExportSticker>& stickers, double start, double length) {
    std::vector<ExportSticker> out;
    const std::int64_t length_ms = sticker_ms(length);
    for (const ExportSticker& s : stickers) {
        const double a = s.start - start, b = s.end - start;
        if (!std::isfinite(a) || !std::isfinite(b)) continue;
        if (std::min(sticker_ms(b), length_ms) >= sticker_ms(a) + 20) out.push_back(s);
    }
    return out;
}

bool has_kind(const std::vector<ExportOverlay>& layers, OverlayKind kind) {
    for (const ExportOverlay& l : layers)
        if (l.kind == kind) return true;
    return false;
}

// The sidecars of the new clip: the input overlay's samples (or the burned-in marks)
// and the game tag. Every failure here is ignored.
void follow_up_sidecars(const ExportRequest& req, const fs::path& clip, const fs::path& output, double start,
                        double length, float speed, bool overlay_burned, bool watermark_burned, bool any_cuts) {
    const fs::path out_inputs = sidecar_path(output, "inputs.json");
    const fs::path src_inputs = sidecar_path(clip, "inputs.json");
    if (overlay_burned) {
        input_overlay::inputs_sidecar_mark_burned_in(out_inputs);
    } else if (!req.edits.reframe && !req.edits.crop) {
        std::error_code ec;
        if (fs::exists(src_inputs, ec) &&
            fs::copy_file(src_inputs, out_inputs, fs::copy_options::overwrite_existing, ec)) {
            input_overlay::inputs_sidecar_retime(out_inputs, static_cast<std::uint64_t>(std::max(start * 1000, 0.0)),
                                                 static_cast<std::uint64_t>(std::max(length * 1000, 0.0)), speed);
            if (any_cuts) fs::remove(out_inputs, ec);
        }
    }
    if (watermark_burned) input_overlay::inputs_sidecar_mark_watermark_burned_in(out_inputs);
    copy_clip_game_sidecar(clip, output);
}

// Picks the copy's name and creates the file at once, so exports of one clip running
// side by side never write the same file (the name test alone leaves a gap between
// choosing a free name and the encoder creating it).
Result<fs::path> reserve_output(const fs::path& clip, const fs::path& folder) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        const fs::path path = folder / trim_output_name(clip, folder, "mp4");
        auto made = write_new_file(path, "");
        if (made.ok()) return path;
        if (made.error() != errno_text(EEXIST)) return Err(made.error());
    }
    return Err(errno_text(EEXIST));
}

// Removes the reserved output unless the export succeeded.
struct ReservedOutput {
    fs::path path;
    bool keep = false;
    ~ReservedOutput() {
        if (keep) return;
        std::error_code ec;
        fs::remove(path, ec);
    }
};

// How an export ended: its answer, and the event that tells the UI of a job that ran
// (a request refused before its job has none).
struct ExportEnd {
    Result<Json> answer;
    const char* event = nullptr;  // "trim-exported" or "trim-export-failed"
    std::string event_text;
};

ExportEnd refused(std::string message) { return ExportEnd{Err(std::move(message)), nullptr, {}}; }

// The export itself. Everything it makes for its own use (the reserved copy until the
// copy is whole, the pictures and lists of its layers in the work folder) is removed
// when it returns.
ExportEnd make_export(ExportRequest req, const Settings& settings, const std::string& encoder,
                      const CancelFlag& cancel) {
    // Range.
    if (Status range = check_trim_range(req.start, req.end); !range.ok()) return refused(range.error());

    // Clip, folder, output.
    auto resolved = resolve_selected_clip(settings, req.source_path);
    if (!resolved.ok()) return refused(resolved.error());
    const fs::path clip(*resolved);
    fs::path folder = clip.parent_path();
    if (folder.empty() || !clip.has_filename()) folder = clip_folder_or_default(settings);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return refused(ec.message());
    auto reserved = reserve_output(clip, folder);
    if (!reserved.ok()) return refused(reserved.error());
    ReservedOutput output_guard{*reserved};
    const fs::path output = *reserved;

    const double start = std::max(req.start, 0.0);
    const double length = req.end - req.start;
    req.edits.cuts = normalize_cuts(req.edits.cuts, start, start + length);
    if (req.edits.captions && select_caption_cues(req.edits.captions->lines, start, length).empty())
        req.edits.captions.reset();
    req.edits.stickers = visible_stickers(req.edits.stickers, start, length);
    float speed = 1.0f;
    if (req.speed && std::isfinite(*req.speed) && *req.speed > 0) speed = std::clamp(*req.speed, 0.25f, 4.0f);

    // The overlay sequence folder belongs to this export from here on.
    std::optional<std::string> sequence;
    TempDirGuard sequence_dir;
    if (req.overlay_sequence) {
        auto accepted = validate_overlay_sequence_path(*req.overlay_sequence);
        if (!accepted.ok()) return refused(accepted.error());
        sequence = *accepted;
        sequence_dir.reset(fs::path(*accepted).parent_path());
    }

    const bool vertical = req.edits.reframe.has_value();
    const bool brand = req.edits.brand.value_or(false);
    const std::vector<ExportOverlay> base =
        export_overlays_with_brand(build_export_overlays(settings, sequence, req.brand_choices), vertical, brand,
                                   std::nullopt);
    const bool overlay_burned = has_kind(base, OverlayKind::InputOverlay);
    const bool watermark_burned =
        has_kind(base, OverlayKind::Image) || read_watermark_burned_in(sidecar_path(clip, "inputs.json"));

    // The brand mark; without it the export goes on.
    TempFilesGuard temp_files;
    std::optional<std::string> brand_png;
    if (vertical && brand) {
        if (auto written = write_brand_png_temp(); written.ok()) {
            brand_png = *written;
            temp_files.add(*written);
        }
    }

    auto text_paths = write_text_png_temp(req.edits.texts);
    if (!text_paths.ok()) return refused(text_paths.error());
    for (const std::string& p : *text_paths) temp_files.add(p);
    std::optional<ExportOverlay> caption_layer;
    TempDirGuard caption_dir;
    if (req.edits.captions) {
        auto written = write_caption_sequence(*req.edits.captions, start, length);
        if (!written.ok()) return refused(written.error());
        if (*written) {
            caption_dir.reset((*written)->folder);
            ExportOverlay l;
            l.kind = OverlayKind::CaptionSequence;
            l.path = (*written)->list.string();
            l.size_pct = req.edits.captions->height_pct;
            l.anchor_x = clamp_anchor(req.edits.captions->anchor_x);
            l.anchor_y = clamp_anchor(req.edits.captions->anchor_y);
            caption_layer = std::move(l);
        }
    }
    auto stickers = write_sticker_sequences(req.edits.stickers, start, length);
    if (!stickers.ok()) return refused(stickers.error());
    TempDirGuard sticker_dir(stickers->folder);

    std::vector<ExportOverlay> extra = overlay_items_from_sequences(stickers->files);
    for (ExportOverlay& l : overlay_items_from_images(req.edits.texts, *text_paths)) extra.push_back(std::move(l));
    if (caption_layer) extra.push_back(*caption_layer);

    ExportJob job;
    job.encoder = encoder;
    job.source = clip.string();
    job.start = start;
    job.length = length;
    job.output = output.string();
    job.layers = assemble_export_overlays(base, extra, vertical, brand, brand_png);
    job.game_volume = bounded_volume(req.game_volume);
    job.desktop_volume = bounded_volume(req.desktop_volume);
    job.mic_volume = bounded_volume(req.mic_volume);
    job.speed = speed;
    job.bookmarks = req.bookmarks.value_or(std::vector<double>{});
    job.edits = req.edits;
    job.cancel = cancel;
    job.drop_muted = true;
    auto done = run_export_job(job);
    if (!done.ok()) return ExportEnd{Err(done.error()), "trim-export-failed", done.error()};

    output_guard.keep = true;
    follow_up_sidecars(req, clip, output, start, length, speed, overlay_burned, watermark_burned,
                       !req.edits.cuts.empty());
    const auto size = fs::file_size(output, ec);
    const std::uint64_t size_bytes = ec ? 0 : size;
    std::string filename = output.filename().string();
    if (filename.empty()) filename = "clip.mp4";
    Json data{{"path", output.string()}, {"filename", filename}, {"size_bytes", size_bytes}};
    data["fit"] = req.edits.max_bytes ? Json(size_bytes <= *req.edits.max_bytes) : Json();
    return ExportEnd{std::move(data), "trim-exported", output.string()};
}

}  // namespace

void emit_event_text(EventSink& sink, std::string_view name, const std::string& text) {
    (void)sink.emit(name, Json(text));
}

void export_trimmed_clip_task(ExportRequest req, const StateHandle& state, const SinkHandle& sink,
                              CommandReply& reply) {
    // Cancel slot and progress sink, cleared on every way out.
    ExportRegistration registration(export_progress_events(sink, req.source_path));

    Settings settings;
    std::string encoder;
    {
        auto guard = lock_or_recover(*state);
        settings = guard->settings;
        encoder = guard->encoder_program;
    }

    // The UI hears of the end only once the export has returned and its own files are
    // gone: a list refreshed on the answer never shows a copy that is about to vanish.
    ExportEnd end = make_export(std::move(req), settings, encoder, registration.flag());
    if (sink && end.event) emit_event_text(*sink, end.event, end.event_text);
    // A cancel asked as soon as the answer arrives must find nothing running.
    registration.release();
    if (end.answer.ok())
        reply.ok(std::move(end.answer).value());
    else
        reply.err(end.answer.error());
}

CommandWork start_export_trimmed_clip(const Json& request, CommandContext& ctx) {
    auto parsed = parse_export_request(request);
    if (!parsed.ok()) return RefusedWork{parsed.error()};
    auto shared = std::make_shared<ExportRequest>(std::move(parsed).value());
    return [shared, state = ctx.state, sink = ctx.sink](CommandReply& reply) {
        export_trimmed_clip_task(std::move(*shared), state, sink, reply);
    };
}

}  // namespace vantle::editing
