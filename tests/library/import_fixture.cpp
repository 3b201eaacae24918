/*
 * Makes small real media files by running ffmpeg on generated picture and tone sources, so no
 * sample recordings need to be stored. Both makers choose codec and container arguments and hand
 * them to one runner, which adds the common inputs and the output path. The two time helpers are
 * independent of ffmpeg and pair up: a local date becomes epoch seconds, which are then stamped on
 * a file.
 */
#include "library/import_fixture.h"

#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "pipeline/media_fixture.h"

namespace vantle::testing {

namespace fs = std::filesystem;

namespace {

bool run_ffmpeg_fixture(std::vector<std::string> codec_args, const fs::path& out) {
    std::error_code ec;
    // A failure here is not reported on its own: `ec` is dropped, and ffmpeg then fails to open
    // its output.
    fs::create_directories(out.parent_path(), ec);
    std::vector<std::string> args = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                     "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10",
                                     "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "1"};
    // The codec arguments must come after the inputs and before the path, since ffmpeg applies
    // options to the next file named.
    args.insert(args.end(), codec_args.begin(), codec_args.end());
    args.push_back(out.native());
    return run_program(args).has_value();
}

}  // namespace

bool make_import_mkv(const fs::path& path, ImportFixture kind) {
    switch (kind) {
        case ImportFixture::H264Mkv:
            return run_ffmpeg_fixture({"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-f", "matroska"},
                                      path);
        case ImportFixture::HevcMkv:
            return run_ffmpeg_fixture({"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=none",
                                       "-c:a", "aac", "-f", "matroska"},
                                      path);
        case ImportFixture::PcmMkv:
            return run_ffmpeg_fixture(
                {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "pcm_s16le", "-f", "matroska"}, path);
    }
    return false;
}

bool make_steam_recording(const fs::path& folder) {
    return run_ffmpeg_fixture({"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-f", "dash"},
                              folder / "session.mpd");
}

void set_file_time(const fs::path& path, std::int64_t seconds) {
    const timespec t{static_cast<std::time_t>(seconds), 0};
    const timespec times[2] = {t, t};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::int64_t local_seconds(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value lets mktime work out whether daylight saving applies on that date.
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
}

}  // namespace vantle::testing
