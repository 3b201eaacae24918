/*
 * Carries out the UI's commands on clips by reading and changing the small files beside them. A
 * handler that takes the settings first resolves the UI's path, derives the sidecar's name from
 * the result and passes failures up as error text, except that the game command counts and logs
 * them. Changes of game and moment also drop what the clip list remembers of the clip, once the
 * write has succeeded; stars and camera placements do not, as each listing looks for the star file
 * anew and shows no placement. Probing reads the movie itself and adds the saved marks.
 */
#include "library/clip_actions.h"

#include <cerrno>
#include <cmath>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "library/bookmarks.h"
#include "library/clip_list.h"
#include "library/clip_paths.h"
#include "library/moment_file.h"
#include "mp4/movie.h"
#include "mp4/probes.h"
#include "util/atomic_file.h"
#include "util/text.h"
#include "util/fd_io.h"

namespace vantle {

Status handle_set_clip_starred(const Settings& settings, std::string_view path, bool on) {
    VANTLE_ASSIGN_OR_RETURN(const std::string clip, resolve_selected_clip(settings, path));
    const fs::path star = sidecar_path(fs::path(clip), "star");
    if (on) {
        struct stat st {};
        // A star that is already there is left untouched, so starring twice succeeds without a
        // second write.
        if (::stat(star.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return Ok();
        if (auto w = write_sidecar_file(star, ""); !w.ok()) return Err("Couldn't star the clip: " + w.error());
        return Ok();
    }
    // A star that is already gone counts as removed, so switching it off twice succeeds.
    if (::unlink(star.c_str()) != 0 && errno != ENOENT)
        return Err("Couldn't remove the star: " + errno_text(errno));
    return Ok();
}

SetGameCounts set_game_on_clips(const Settings& settings, const std::vector<std::string>& paths,
                                const std::optional<std::string>& game, const LineSink& warn) {
    // One bad path does not stop the rest: `set` and `failed` add up to the number of paths, and a
    // path given twice counts twice.
    SetGameCounts counts;
    for (const auto& p : paths) {
        auto clip = resolve_selected_clip(settings, p);
        Status st = clip.ok() ? write_clip_game_sidecar(fs::path(*clip), game) : Status(Err(clip.error()));
        if (st.ok()) {
            ++counts.set;
            // `*clip` may be read here because `st` is ok only when the path was resolved.
            forget_cached_clip(fs::path(*clip));
        } else {
            ++counts.failed;
            const std::string line = "[vantle/clips] set game failed: " + st.error();
            // Calling an empty `std::function` would throw, hence the test.
            if (warn) {
                warn(line);
            } else {
                write_stderr_line(line);
            }
        }
    }
    return counts;
}

Result<json::Json> handle_set_moment_reviewed(const Settings& settings, std::string_view path,
                                              bool reviewed) {
    VANTLE_ASSIGN_OR_RETURN(const std::string clip, resolve_selected_clip(settings, path));
    const fs::path file = sidecar_path(fs::path(clip), "moment.json");
    auto text = read_small_file(file, 4 * 1024 * 1024);
    // Any failed read gets this answer, not just a missing file.
    if (!text.ok()) return Err("This clip is not a moment.");
    auto value = json::parse_json(*text);
    if (!value.ok()) return Err("unreadable moment file: " + value.error());
    // With a string key, the JSON library's `[]` throws on an array or a number and turns null
    // into a new object, so without this test a file holding only `null` would become a moment.
    if (!value->is_object()) return Err("unreadable moment file");
    json::Json obj = std::move(value).value();
    obj["reviewed"] = reviewed;
    // The library's default handler throws on text that is not UTF-8; this one writes replacement
    // characters.
    const std::string out = obj.dump(2, ' ', false, json::Json::error_handler_t::replace);
    VANTLE_TRY(write_moment_sidecar(fs::path(clip), out));
    // Follows the write, so the next `list_moments_json` parses the new text instead of taking its
    // memo.
    forget_cached_clip(fs::path(clip));
    // The flag is already on disk at this point, even when the typed parse refuses the object.
    auto moment = parse_moment_value(obj);
    if (!moment.ok()) return Err("unreadable moment file: " + moment.error());
    return moment_json(*moment);
}

Result<json::Json> handle_get_clip_cam(const Settings& settings, std::string_view path) {
    VANTLE_ASSIGN_OR_RETURN(const std::string clip, resolve_selected_clip(settings, path));
    const auto meta = read_cam_meta(fs::path(clip));
    // No camera is an ordinary answer here, while `handle_set_cam_placement` treats it as an
    // error.
    if (!meta) return json::Json();
    json::Json j = json::Json::object();
    // Built from the path as the UI knows it, so the UI finds the file under its name.
    const fs::path cam = sidecar_path(fs::path(std::string(path)), "cam.mp4");
    // JSON text must be UTF-8, but a path on Linux can hold other bytes.
    j["mp4_path"] = strip_verbatim_prefix(text::lossy_utf8(cam.native()));
    j["offset_ms"] = meta->offset_ms;
    j["width"] = meta->width;
    j["height"] = meta->height;
    j["device"] = meta->device;
    j["placement"] = meta->placement ? cam_placement_json(*meta->placement) : json::Json();
    return j;
}

Result<json::Json> handle_set_cam_placement(const Settings& settings, std::string_view path,
                                            const CamPlacement& placement) {
    VANTLE_ASSIGN_OR_RETURN(const std::string clip, resolve_selected_clip(settings, path));
    auto meta = read_cam_meta(fs::path(clip));
    if (!meta) return Err("This clip has no camera.");
    const CamPlacement normal = normalize_camera_layout(placement);
    // Offset, size and device are written back as read. Keys outside `CamMeta` are not carried
    // over, unlike in `handle_set_moment_reviewed`, which edits the raw object.
    meta->placement = normal;
    // A unique temporary file renamed over the record: a reader never sees half of it
    // and two writers never share a temporary name.
    VANTLE_TRY(write_file_atomic(sidecar_path(fs::path(clip), "cam.json"), serialize_cam_meta(*meta)));
    // Answers what was stored, not what was sent: a scale of 80 comes back as 60.
    return cam_placement_json(normal);
}

Result<ClipProbe> probe_clip_file(const fs::path& clip) {
    auto movie = mp4::read_mp4_file(clip, mp4::Mp4Detail::Tracks);
    if (!movie.ok()) return Err("unreadable MP4");
    ClipProbe p;
    // A file without a video track still probes; its resolution and frame rate stay empty and
    // become null in `clip_probe_json`.
    if (const mp4::Mp4Track* v = mp4::first_video_track(*movie)) {
        p.resolution = fmt::format("{}x{}", v->width(), v->height());
        p.fps = mp4::track_fps(*v);
    }
    const std::uint32_t audio = mp4::audio_track_count(*movie);
    p.track_labels = mp4::audio_track_labels_for(mp4::audio_track_names(*movie), audio);
    p.marks = read_clip_marks(clip);
    // An unknown or zero length leaves 0.0. The cast comes before the division to keep the
    // fraction: 12345 ms gives 12.345.
    if (const auto ms = movie->duration_ms(); ms && *ms > 0) p.duration = static_cast<double>(*ms) / 1000.0;
    return p;
}

json::Json clip_probe_json(const ClipProbe& p) {
    // A default `Json` is null, so starting from `array()` is what makes a clip without labels
    // answer []. `index` is the place among the labels, from 0, not the track's place in the MP4.
    json::Json tracks = json::Json::array();
    for (std::size_t i = 0; i < p.track_labels.size(); ++i)
        tracks.push_back(json::Json{{"index", i}, {"label", p.track_labels[i]}});
    json::Json marks = json::Json::array();
    for (double m : p.marks) marks.push_back(m);
    return json::Json{{"duration", p.duration},
                      {"resolution", p.resolution ? json::Json(*p.resolution) : json::Json()},
                      {"fps", p.fps ? json::Json(*p.fps) : json::Json()},
                      {"tracks", tracks},
                      {"marks", marks}};
}

Result<json::Json> handle_get_clip_inputs(const Settings& settings, std::string_view path) {
    VANTLE_ASSIGN_OR_RETURN(const std::string clip, resolve_selected_clip(settings, path));
    const fs::path file = sidecar_path(fs::path(clip), "inputs.json");
    struct stat st {};
    // Tells a clip that has no record, answered with null, from a record that cannot be reached,
    // which is an error.
    if (::stat(file.c_str(), &st) != 0) {
        if (errno == ENOENT) return json::Json();
        return Err(errno_text(errno));
    }
    VANTLE_ASSIGN_OR_RETURN(const std::string text, read_small_file(file, 64 * 1024 * 1024));
    auto value = json::parse_json(text);
    if (!value.ok()) return Err("unreadable overlay sidecar: " + value.error());
    return std::move(value).value();
}

Result<double> handle_get_clip_duration(const Settings& settings, std::string_view path) {
    VANTLE_ASSIGN_OR_RETURN(const std::string clip, resolve_selected_clip(settings, path));
    struct stat st {};
    // Checked first so that a missing file is reported in the system's words; the reader below
    // only gives a value or none, without a reason.
    if (::stat(clip.c_str(), &st) != 0) return Err(errno_text(errno));
    const auto secs = mp4::read_mp4_duration_secs(fs::path(clip));
    if (!secs) return Err("Could not read duration");
    return *secs;
}

}  // namespace vantle
