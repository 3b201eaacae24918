/*
 * Replaces a clip with a trimmed export of itself while keeping the untrimmed one restorable. The
 * order carries the guarantee: the export and the camera re-cut go to temporary files, the
 * original goes into the recycle bin, and only then is the clip replaced. Failures before the
 * replacement return an error; the sidecar updates and the rename after it no longer stop the
 * task. The sidecars are located through the clip's old name, so they are brought in line before
 * the rename, and the event goes out last.
 */
#include "editing/trim_overwrite.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/args.h"
#include "core/log.h"
#include "editing/camera_recut.h"
#include "editing/export_clip.h"
#include "editing/export_job.h"
#include "editing/export_layers.h"
#include "input_overlay/sidecar.h"
#include "library/clip_paths.h"
#include "library/recycle.h"
#include "library/rename.h"
#include "library/thumbnails.h"
#include "util/fd_io.h"
#include "util/file_name.h"
#include "util/text.h"

namespace vantle::editing {

namespace fs = std::filesystem;

namespace {

// Uses lstat, so a symbolic link whose target is gone still counts as a taken name.
bool entry_exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Unlike `entry_exists`, this follows links: a link to a regular file passes, a folder or a
// dangling link does not.
bool is_regular_file_at(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The sidecars that the trim changes and the undo keeps, in this order.
constexpr std::string_view kUndoSuffixes[] = {"captions.json", "marks.json", "inputs.json", "cam.mp4", "cam.json"};

void remove_quietly(const fs::path& p) {
    std::error_code ignored;
    fs::remove(p, ignored);
}

}  // namespace

// The comparison uses the cleaned title, so a title that differs from the stem only in what
// cleaning removes means no rename. The task calls this before encoding, so a name clash is
// reported without the wait.
Result<std::optional<std::string>> overwrite_new_name(const fs::path& folder, std::string_view stem,
                                                      const std::optional<std::string>& new_title) {
    if (!new_title) return std::optional<std::string>();
    const std::string_view trimmed = text::trim(*new_title);
    if (trimmed.empty()) return std::optional<std::string>();
    std::string clean = sanitize_file_name(trimmed);
    if (clean.empty() || clean == stem) return std::optional<std::string>();
    if (entry_exists(folder / fmt::format("{}.mp4", clean)))
        return Err(fmt::format("A clip named '{}.mp4' already exists.", clean));
    return std::optional<std::string>(std::move(clean));
}

// The comparison also turns NaN into 0, because NaN is not greater than 0; 1.2346 s gives 1235.
std::uint64_t whole_ms_rounded(double seconds) {
    const double ms = std::round(seconds * 1000.0);
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Free names are looked for in the clip's folder, not in the bin, because the kept clip is
// recorded under a path there.
fs::path undo_name(const fs::path& folder, std::string_view stem) {
    const fs::path first = folder / fmt::format("{} (original).mp4", stem);
    if (!entry_exists(first)) return first;
    for (int n = 2; n <= 999; ++n) {
        fs::path p = folder / fmt::format("{} (original {}).mp4", stem, n);
        if (!entry_exists(p)) return p;
    }
    return first;
}

// Each pair holds the path to record in the bin and the temporary file that supplies the bytes, so
// the clip and its sidecars stay where they are. For "a.mp4" the clip is staged as "a.undo0__tmp"
// and recorded as "a (original).mp4", and its sidecars are recorded under names derived from that
// one.
Result<std::string> keep_original_for_undo(const fs::path& root, const fs::path& clip) {
    const fs::path dir = clip.parent_path();
    if (dir.empty()) return Err("the clip has no folder");
    const std::optional<std::string> file = file_name_of(clip);
    const std::string name = file ? text::lossy_utf8(name_stem(*file)) : std::string("clip");
    const fs::path undo = undo_name(dir, name);
    auto temp_for = [&](int k) { return dir / fmt::format("{}.undo{}__tmp", name, k); };

    std::vector<FileMove> pairs;
    auto drop_temporaries = [&] {
        for (const auto& p : pairs) remove_quietly(p.second);
    };
    const fs::path t0 = temp_for(0);
    // A leftover from an interrupted run would make the link fail, since a link cannot be made
    // over an existing name.
    remove_quietly(t0);
    // A hard link shares its bytes with the clip, so the clip must afterwards be replaced under
    // its name, never written into, or the kept original would change too.
    if (Status kept = link_or_clone_file(clip, t0); !kept.ok()) return Err("copy the clip: " + kept.error());
    pairs.emplace_back(undo, t0);

    int k = 1;
    for (std::string_view suffix : kUndoSuffixes) {
        const fs::path src = sidecar_path(clip, suffix);
        // The number advances even when the sidecar is missing, so a suffix always has the same
        // temporary name: captions 1, marks 2, and so on.
        const fs::path tk = temp_for(k++);
        if (!is_regular_file_at(src)) continue;
        remove_quietly(tk);
        std::error_code ec;
        fs::copy_file(src, tk, ec);
        // The failed copy is not in `pairs` yet, so a partial file has to be removed separately.
        if (ec) {
            drop_temporaries();
            remove_quietly(tk);
            return Err(fmt::format("copy {}: {}", src.string(), ec.message()));
        }
        pairs.emplace_back(sidecar_path(undo, suffix), tk);
    }
    Result<fs::path> entry = recycle_files(root, pairs);
    // Runs on success and on failure alike, clearing whatever staged files are still beside the
    // clip.
    drop_temporaries();
    if (!entry.ok()) return Err(entry.error());
    return entry->filename().string();
}

// Caption times refer to the untrimmed clip. Call this only after `keep_original_for_undo`, which
// holds the copy for a restore.
void drop_captions_after_trim(const fs::path& clip) {
    std::error_code ec;
    if (fs::remove(sidecar_path(clip, "captions.json"), ec)) write_log_line("captions: dropped after a trim");
}

// Checks only that both ends are JSON numbers; whether they form a usable range is decided later
// by `check_trim_range`.
Result<ExportRequest> read_overwrite_request(const json::Json& request) {
    const json::Json& start = arg_value(request, "start_seconds");
    const json::Json& end = arg_value(request, "end_seconds");
    if (!start.is_number() || !end.is_number()) return Err("overwrite needs start_seconds and end_seconds");
    ExportRequest req;
    req.start = start.get<double>();
    req.end = end.get<double>();
    req.source_path = arg_text(request, "source_path");
    req.new_title = arg_opt_text(request, "new_title");
    req.overlay_sequence = arg_opt_text(request, "overlay_sequence");
    // Anything but an array leaves the bookmarks unset, which the task later treats as an empty
    // list.
    if (const json::Json& marks = arg_value(request, "bookmarks"); marks.is_array())
        req.bookmarks = arg_number_list(marks);
    req.game_volume = arg_opt_f32(request, "game_volume");
    req.desktop_volume = arg_opt_f32(request, "desktop_volume");
    req.mic_volume = arg_opt_f32(request, "mic_volume");
    req.brand_choices = deserialize_brand_choices(request);
    return req;
}

Result<std::string> overwrite_with_trim_task(const ExportRequest& req, const StateHandle& state,
                                             const SinkHandle& sink) {
    ExportRegistration registration(export_progress_events(sink, req.source_path));
    Settings settings;
    std::string encoder;
    {
        // The settings are copied so that the lock is held only for this block, not for the length
        // of the encode.
        auto st = lock_or_recover(*state);
        settings = clone_settings(st->settings);
        encoder = st->encoder_program;
    }
    VANTLE_TRY(check_trim_range(req.start, req.end));
    VANTLE_ASSIGN_OR_RETURN(const std::string clip_text, resolve_selected_clip(settings, req.source_path));
    const fs::path clip(clip_text);
    const std::optional<std::string> file = file_name_of(clip);
    const std::string stem =
        file && text::is_valid_utf8(name_stem(*file)) ? std::string(name_stem(*file)) : std::string("clip");
    const fs::path folder = clip.parent_path();
    if (folder.empty()) return Err("Clip has no parent directory.");
    VANTLE_ASSIGN_OR_RETURN(const std::optional<std::string> new_name,
                            overwrite_new_name(folder, stem, req.new_title));
    // The output sits in the clip's own folder, so replacing the clip does not have to cross file
    // systems.
    const fs::path temp_output = folder / fmt::format("{}__tmp.mp4", stem);

    std::optional<std::string> sequence;
    TempDirGuard sequence_folder;
    if (req.overlay_sequence) {
        // The guard takes the parent of this path as a folder to delete, so the path must be
        // validated first.
        VANTLE_ASSIGN_OR_RETURN(std::string accepted, validate_overlay_sequence_path(*req.overlay_sequence));
        sequence_folder.reset(fs::path(accepted).parent_path());
        sequence = std::move(accepted);
    }
    const std::vector<ExportOverlay> layers = build_export_overlays(settings, sequence, req.brand_choices);
    const double start = std::max(req.start, 0.0);
    const double length = req.end - req.start;
    const bool input_overlay_burned = std::any_of(layers.begin(), layers.end(), [](const ExportOverlay& l) {
        return l.kind == OverlayKind::InputOverlay;
    });
    const fs::path inputs = sidecar_path(clip, "inputs.json");
    // An earlier trim may already have drawn a watermark into the picture. Reading the sidecar's
    // mark as well keeps that fact when this export adds no image layer.
    const bool watermark_burned = std::any_of(layers.begin(), layers.end(),
                                              [](const ExportOverlay& l) { return l.kind == OverlayKind::Image; }) ||
                                  read_watermark_burned_in(inputs);

    ExportJob job;
    job.encoder = encoder;
    job.source = clip.string();
    job.start = start;
    job.length = length;
    job.output = temp_output.string();
    job.layers = layers;
    job.game_volume = bounded_volume(req.game_volume);
    job.desktop_volume = bounded_volume(req.desktop_volume);
    job.mic_volume = bounded_volume(req.mic_volume);
    job.bookmarks = req.bookmarks.value_or(std::vector<double>{});
    job.cancel = registration.flag();
    VANTLE_TRY(run_export_job(job));
    // The frames are drawn into the copy: their folder goes now, before the UI hears of
    // the overwrite.
    sequence_folder.reset(std::nullopt);

    // The re-cut is only prepared here; `apply_camera_trim` puts it in place once the clip has
    // been replaced. A range starting at 2.5 s and lasting 4 s is passed as 2500 and 4000.
    const CameraTrimOutcome camera =
        recut_camera_for_trim(encoder, clip, whole_ms_rounded(start), whole_ms_rounded(length));
    // The bin belongs to the output folder that contains the clip, or to the clip's own folder
    // when none does.
    const fs::path root = path_is_under_any(clip, output_folders(settings)).value_or(folder);
    auto drop_camera_temp = [&] {
        if (const auto* recut = std::get_if<CameraRecut>(&camera)) remove_quietly(recut->temp_path);
    };

    // This must succeed before the replacement, because afterwards the untrimmed footage exists
    // only in the bin.
    Result<std::string> undo_entry = keep_original_for_undo(root, clip);
    if (!undo_entry.ok()) {
        write_log_line("trim: could not keep the original for undo, nothing replaced: " + undo_entry.error());
        drop_camera_temp();
        remove_quietly(temp_output);
        return Err(fmt::format("Couldn't save over the original: a copy of it could not be kept in Recently "
                               "deleted ({}). The original is unchanged.",
                               undo_entry.error()));
    }
    if (Status replaced = replace_file_keeping_copy(temp_output, clip); !replaced.ok()) {
        drop_camera_temp();
        struct stat st {};
        // With the clip still there, the bin entry and the export are superfluous and go. If the
        // clip is gone, both are left, since they may hold the only footage.
        if (::stat(clip.c_str(), &st) == 0) {
            std::error_code ignored;
            fs::remove_all(root / ".vantle-recycle" / *undo_entry, ignored);
            remove_quietly(temp_output);
        }
        return Err(replaced.error());
    }

    // The path stays the same but its contents have changed, so the old thumbnail no longer fits.
    forget_thumbnail(clip.native());
    apply_camera_trim(clip, camera);
    drop_captions_after_trim(clip);
    // The old marks go too; the bin entry already holds a copy of them.
    remove_quietly(sidecar_path(clip, "marks.json"));
    if (input_overlay_burned)
        input_overlay::inputs_sidecar_mark_burned_in(inputs);
    else
        input_overlay::inputs_sidecar_retime(inputs, static_cast<std::uint64_t>(start * 1000.0),
                                             static_cast<std::uint64_t>(length * 1000.0), 1.0f);
    if (watermark_burned) input_overlay::inputs_sidecar_mark_watermark_burned_in(inputs);

    fs::path final_path = clip;
    // The trim is already complete, so a failed rename is only reported and the task still
    // succeeds under the old name.
    if (new_name) {
        auto renamed = rename_clip_group(clip, stem, *new_name, folder);
        if (renamed.ok())
            final_path = *renamed;
        else
            write_stderr_line("rename after overwrite failed (kept original name): " + renamed.error());
    }
    // Two paths that each lie within the other are the same path, so this runs only after a real
    // rename and drops any thumbnail kept for the new name.
    if (!(path_is_within(final_path, clip) && path_is_within(clip, final_path)))
        forget_thumbnail(final_path.native());
    const std::string final_text = text::lossy_utf8(final_path.native());
    emit_event_text(*sink, "clip-overwritten", final_text);
    return final_text;
}

}  // namespace vantle::editing
