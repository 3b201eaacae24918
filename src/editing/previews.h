// What the clip editor needs around a clip besides its export: each sound track as a
// small file of its own (preview tracks), a thumbnail of the first frame, and a peak
// envelope of the sound for the waveform. All of it comes from runs of the encoder
// program, started without a shell and waited for; none of them holds the state lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "settings/record.h"
#include "util/result.h"

namespace vantle::editing {

// ---- Peaks ------------------------------------------------------------------------

// Signed 16-bit little-endian mono samples (a trailing odd byte ignored) reduced to
// min(count, samples) points: bucket i of m spans samples s·i/m up to
// max(s·(i+1)/m, start + 1), its value the largest absolute sample ÷ 32768 (−32768
// counts as 32768) rounded to three decimals. One pass over the samples.
std::vector<float> pcm_s16_peaks(std::string_view bytes, std::size_t count);

// The bucket count the waveform asks for, held to 16..2000.
std::size_t clamp_peak_buckets(std::uint64_t requested);

// The `audio_peaks` work: the clip's first sound track decoded to 2000 samples a
// second, as a JSON array of peaks; `[]` without an encoder program or sound.
Result<json::Json> audio_peaks_job(const Settings& settings, const std::string& encoder_program,
                                   std::string_view path, std::uint64_t buckets);

// ---- Preview tracks ---------------------------------------------------------------

// One kept sound track: its number among all sound tracks of the file and its label.
struct PreviewSource {
    std::uint32_t track = 0;
    std::string label;
    bool operator==(const PreviewSource&) const = default;
};

// Every track but those labelled exactly "Main", in file order.
std::vector<PreviewSource> preview_track_list(const std::vector<std::string>& labels);

// 16 lower-case hex digits: the first 8 bytes of SHA-256 over the path text, the size
// and the modification time (whole seconds, 0 before the epoch) as little-endian u64,
// and "preview-v3". A clip that changes or moves gets a new folder.
std::string preview_cache_key(std::string_view path_text, std::uint64_t size, std::int64_t mtime_secs);

// The list positions whose `<n>.m4a` is not in the folder yet.
std::vector<std::size_t> missing_preview_tracks(const std::filesystem::path& folder, std::size_t count);

// The file one run writes for position n before it becomes `<n>.m4a`: its name carries
// `run`, so two runs for one clip never write the same file.
std::filesystem::path preview_part_path(const std::filesystem::path& folder, std::size_t n,
                                        std::string_view run);

// The encoder arguments that extract the missing positions in one run: AAC tracks are
// copied, others resampled to 48 kHz and encoded to AAC at 192 kbit/s.
std::vector<std::string> preview_extract_args(const std::string& clip, const std::filesystem::path& folder,
                                              const std::vector<PreviewSource>& list,
                                              const std::vector<std::size_t>& missing,
                                              const std::vector<bool>& aac_flags, std::string_view run);

// The `prepare_preview_tracks` work: [{label, path}, …] of the cached `<n>.m4a` files.
Result<json::Json> build_preview_tracks(const Settings& settings, const std::string& encoder_program,
                                        std::string_view path);

// ---- Thumbnails -------------------------------------------------------------------

// The first frame of the clip that passed the gate as a 320-wide JPEG in Base64, kept
// in the thumbnail cache under `sent_path` (the path text as the UI sent it).
Result<std::string> clip_thumbnail_job(const std::string& encoder_program, const std::string& resolved,
                                       const std::string& sent_path);

}  // namespace vantle::editing
