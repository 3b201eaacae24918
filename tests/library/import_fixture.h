// Recordings of other recorders for the import tests, made by the ffmpeg program:
// Matroska files (H.264 with AAC, HEVC, or with PCM sound, which MP4 cannot hold) and a
// Steam recording (a DASH manifest `session.mpd` with its segments).
#pragma once

#include <cstdint>
#include <filesystem>

namespace vantle::testing {

enum class ImportFixture { H264Mkv, HevcMkv, PcmMkv };

// Writes the recording at `path` (folders created); false when ffmpeg failed.
bool make_import_mkv(const std::filesystem::path& path, ImportFixture kind);
// Writes `<folder>/session.mpd` and its segments; false when ffmpeg failed.
bool make_steam_recording(const std::filesystem::path& folder);
// Sets a file's access and modification times (seconds since the epoch).
void set_file_time(const std::filesystem::path& path, std::int64_t seconds);
// Seconds since the epoch of a local date and time.
std::int64_t local_seconds(int year, int month, int day, int hour, int minute, int second);

}  // namespace vantle::testing
