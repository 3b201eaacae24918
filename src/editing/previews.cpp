/*
 * Produces three kinds of clip preview by running the encoder program: waveform peaks, separate
 * audio tracks and a thumbnail. Peaks and thumbnails are read from the encoder's output pipe,
 * while tracks are written to a cache folder and returned as labels and paths. That folder's name
 * is derived from the clip's path, size and modification time, so repeated requests extract just
 * the tracks still missing. New tracks are written under names unique to the run and renamed once
 * the encoder has succeeded. Thumbnails also go into an in-memory cache guarded by a mutex.
 */
#include "editing/previews.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "core/child_job.h"
#include "core/folders.h"
#include "library/clip_paths.h"
#include "library/thumbnails.h"
#include "mp4/probes.h"
#include "util/fd_io.h"
#include "util/sha256.h"
#include "util/text.h"

namespace vantle::editing {

namespace fs = std::filesystem;
using json::Json;

namespace {

ChildCommand encoder_command(const std::string& program, const std::vector<std::string>& args) {
    ChildCommand cmd{fs::path(program)};
    cmd.args(args);
    clean_child_env(cmd);
    return cmd;
}

std::string trimmed_stderr(const std::string& err) { return std::string(text::trim(text::lossy_utf8(err))); }

void append_u64_le(std::string& out, std::uint64_t v) {
    // Fixed width and byte order keep the hashed input the same on every machine: 258 is appended
    // as 02 01 followed by six zero bytes.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A name part no other extraction run of this or another daemon uses.
std::string preview_run_tag() {
    static std::atomic<std::uint64_t> next{0};
    // The process id separates running daemons, and the atomic counter separates threads and
    // successive runs inside one.
    return fmt::format("{}-{}", ::getpid(), next.fetch_add(1));
}

}  // namespace

// ---- Peaks ------------------------------------------------------------------------

std::vector<float> pcm_s16_peaks(std::string_view bytes, std::size_t count) {
    // Two bytes make a sample; an odd byte at the end is dropped.
    const std::uint64_t samples = bytes.size() / 2;
    std::vector<float> peaks;
    if (samples == 0 || count == 0) return peaks;
    // There are never more buckets than samples, so a very short clip returns fewer peaks than
    // asked for.
    const std::uint64_t m = std::min<std::uint64_t>(count, samples);
    peaks.reserve(m);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::uint64_t i = 0; i < m; ++i) {
        // Each bucket starts where the previous one ended, so no sample is skipped or counted
        // twice. Ten samples in four buckets split as 0-2, 2-5, 5-7 and 7-10, end excluded.
        const std::uint64_t start = samples * i / m;
        const std::uint64_t end = std::max(samples * (i + 1) / m, start + 1);
        std::uint32_t peak = 0;
        for (std::uint64_t k = start; k < end; ++k) {
            // Builds the value from single bytes, low byte first, matching the s16le output asked
            // of the encoder and needing no aligned buffer.
            const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(data[2 * k] | (data[2 * k + 1] << 8)));
            // Widened before negating, because -32768 has no positive counterpart in 16 bits.
            const std::uint32_t mag = v < 0 ? static_cast<std::uint32_t>(-static_cast<std::int32_t>(v))
                                            : static_cast<std::uint32_t>(v);
            peak = std::max(peak, mag);
        }
        // Scales full range to 1000 so that rounding leaves three decimals: a peak of 16384 gives
        // 0.5, and 100 gives about 3.05, stored as 0.003.
        const float scaled = static_cast<float>(peak) / 32768.0f * 1000.0f;
        peaks.push_back(std::round(scaled) / 1000.0f);
    }
    return peaks;
}

std::size_t clamp_peak_buckets(std::uint64_t requested) {
    // A request for 0 gets 16 buckets and one for 5000 gets 2000.
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(requested, 16, 2000));
}

Result<Json> audio_peaks_job(const Settings& settings, const std::string& encoder_program, std::string_view path,
                             std::uint64_t buckets) {
    VANTLE_ASSIGN_OR_RETURN(const std::string clip, resolve_selected_clip(settings, path));
    // A missing encoder or a clip without audio gives an empty array, so the caller sees no
    // waveform rather than an error. A path that does not resolve is still an error.
    if (!program_file_exists(encoder_program)) return Json::array();
    if (mp4::count_audio_tracks(clip) == 0) return Json::array();
    // On a pipe FFmpeg writes every packet as it comes (a few dozen samples at 2 kHz)
    // unless told to fill its buffer first; the bytes are the same either way.
    auto out = encoder_command(encoder_program, {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", clip,
                                                 "-map", "0:a:0", "-vn", "-ac", "1", "-ar", "2000", "-f", "s16le",
                                                 "-flush_packets", "0", "-"})
                   .guarded()
                   .output();
    if (!out.ok()) return Err("ffmpeg for the waveform: " + out.error());
    if (!out->status.success()) return Err("ffmpeg failed reading the audio: " + trimmed_stderr(out->err));
    Json peaks = Json::array();
    // One minute at 2000 mono samples a second is 120,000 samples, so 1000 buckets take the
    // loudest of 120 samples each.
    for (float p : pcm_s16_peaks(out->out, clamp_peak_buckets(buckets))) peaks.push_back(static_cast<double>(p));
    return peaks;
}

// ---- Preview tracks ---------------------------------------------------------------

std::vector<PreviewSource> preview_track_list(const std::vector<std::string>& labels) {
    std::vector<PreviewSource> list;
    // The stream number is stored with the label because dropping "Main" shifts the positions:
    // labels Main, Game, Mic give list entries 0 and 1 for streams 1 and 2.
    for (std::size_t k = 0; k < labels.size(); ++k)
        if (labels[k] != "Main") list.push_back({static_cast<std::uint32_t>(k), labels[k]});
    return list;
}

std::string preview_cache_key(std::string_view path_text, std::uint64_t size, std::int64_t mtime_secs) {
    std::string input(path_text);
    append_u64_le(input, size);
    // Times before 1970 count as 0, which avoids wrapping to a huge unsigned number.
    append_u64_le(input, mtime_secs > 0 ? static_cast<std::uint64_t>(mtime_secs) : 0);
    // The suffix belongs to the key, so changing it makes every earlier cache folder miss. Change
    // it whenever the extracted files would differ for the same clip.
    input += "preview-v3";
    const Sha256Digest digest = sha256(input);
    // Sixteen hex digits keep 64 bits of the digest, short enough for a folder name.
    return digest_hex(digest).substr(0, 16);
}

std::vector<std::size_t> missing_preview_tracks(const fs::path& folder, std::size_t count) {
    std::vector<std::size_t> missing;
    // Here n is a position in the preview list, not a stream number in the clip. A file whose
    // existence cannot be checked counts as missing and is extracted again.
    for (std::size_t n = 0; n < count; ++n) {
        std::error_code ec;
        if (!fs::exists(folder / fmt::format("{}.m4a", n), ec)) missing.push_back(n);
    }
    return missing;
}

fs::path preview_part_path(const fs::path& folder, std::size_t n, std::string_view run) {
    // The name keeps the .m4a ending because FFmpeg picks the container from it. The middle part
    // stops an unfinished file from being taken for a finished "0.m4a".
    return folder / fmt::format("{}.{}.part.m4a", n, run);
}

std::vector<std::string> preview_extract_args(const std::string& clip, const fs::path& folder,
                                              const std::vector<PreviewSource>& list,
                                              const std::vector<std::size_t>& missing,
                                              const std::vector<bool>& aac_flags, std::string_view run) {
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", clip};
    // One run reads the clip once and writes all missing tracks. FFmpeg applies output options to
    // the next file named, so each track's map and codec must stand before its own path.
    for (std::size_t n : missing) {
        const std::uint32_t k = list[n].track;
        args.insert(args.end(), {"-map", fmt::format("0:a:{}", k)});
        // AAC is copied without loss or re-encoding. A stream with no flag, or beyond the end of
        // the flags, is encoded to AAC at 48 kHz.
        if (k < aac_flags.size() && aac_flags[k])
            args.insert(args.end(), {"-c:a", "copy"});
        else
            args.insert(args.end(), {"-af", "aresample=48000", "-c:a", "aac", "-b:a", "192k"});
        args.push_back(preview_part_path(folder, n, run).string());
    }
    return args;
}

namespace {

Status extract_preview_tracks(const std::string& encoder_program, const std::string& clip, const fs::path& folder,
                              const std::vector<PreviewSource>& list) {
    const std::vector<std::size_t> missing = missing_preview_tracks(folder, list.size());
    // With every track already cached, no process is started.
    if (missing.empty()) return Ok();
    const std::string run = preview_run_tag();
    auto out = encoder_command(encoder_program, preview_extract_args(clip, folder, list, missing,
                                                                     mp4::mp4_aac_track_flags(clip), run))
                   .guarded()
                   .output();
    // The start error arrives as text, so the missing-program case is recognised by comparing it
    // with the text for ENOENT.
    if (!out.ok()) return Err(out.error() == errno_text(ENOENT) ? std::string("ffmpeg not found") : out.error());
    if (!out->status.success()) {
        // One failed run discounts all its outputs, even those that may be complete, since the
        // exit status covers them together.
        for (std::size_t n : missing) {
            std::error_code ignored;
            fs::remove(preview_part_path(folder, n, run), ignored);
        }
        return Err("ffmpeg failed extracting the preview tracks: " + trimmed_stderr(out->err));
    }
    // Renaming waits for success, so a final name never shows a half-written track. Both names lie
    // in one folder, which keeps each rename a single step on one file system.
    for (std::size_t n : missing) {
        // A rename replaces a file another run finished meanwhile: both hold the same track.
        std::error_code ec;
        fs::rename(preview_part_path(folder, n, run), folder / fmt::format("{}.m4a", n), ec);
        if (ec) return Err(fmt::format("preview track {}: {}", n, ec.message()));
    }
    return Ok();
}

}  // namespace

Result<Json> build_preview_tracks(const Settings& settings, const std::string& encoder_program,
                                  std::string_view path) {
    VANTLE_ASSIGN_OR_RETURN(const std::string clip, resolve_selected_clip(settings, path));
    if (!program_file_exists(encoder_program)) return Json::array();
    const std::uint32_t count = mp4::count_audio_tracks(clip);
    if (count == 0) return Json::array();
    const std::vector<PreviewSource> list = preview_track_list(mp4::audio_track_labels(clip, count));
    if (list.empty()) return Json::array();

    struct stat st{};
    // Size and time come from the resolved clip itself, so a clip changed in place normally gets a
    // new key and fresh tracks.
    if (::stat(clip.c_str(), &st) != 0) return Err(errno_text(errno));
    VANTLE_ASSIGN_OR_RETURN(const fs::path cache, preview_cache_dir());
    const fs::path folder =
        cache / preview_cache_key(clip, static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtime));
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Err("preview cache dir: " + ec.message());

    // Must succeed before the paths are listed; the loop below does not check that the files
    // exist.
    VANTLE_TRY(extract_preview_tracks(encoder_program, clip, folder, list));
    Json tracks = Json::array();
    // File names use the list position n, the same number the extraction used, so labels and files
    // stay paired.
    for (std::size_t n = 0; n < list.size(); ++n)
        tracks.push_back(Json{{"label", list[n].label}, {"path", (folder / fmt::format("{}.m4a", n)).string()}});
    return tracks;
}

// ---- Thumbnails -------------------------------------------------------------------

Result<std::string> clip_thumbnail_job(const std::string& encoder_program, const std::string& resolved,
                                       const std::string& sent_path) {
    // Takes one frame as JPEG over the pipe. The height of -2 keeps the shape and rounds to an
    // even number: 1920x1080 becomes 320x180.
    auto out = encoder_command(encoder_program, {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", resolved,
                                                 "-vframes", "1", "-vf", "scale=320:-2", "-vcodec", "mjpeg", "-f",
                                                 "image2pipe", "pipe:1"})
                   .output();
    if (!out.ok()) return Err(out.error());
    if (out->out.empty()) return Err("No thumbnail data");
    std::string encoded = text::base64_encode(out->out);
    ClipThumbnailCache& cache = clip_thumbnail_cache();
    {
        // The encoder run and the Base64 step are done before locking, so other users of the cache
        // wait just for the map update.
        std::lock_guard<std::mutex> lk(cache.mu);
        // Keyed by the path as the caller sent it, not the resolved one, so a lookup must use that
        // same text. A newer thumbnail replaces the old entry.
        cache.entries[sent_path] = encoded;
    }
    return encoded;
}

}  // namespace vantle::editing
