/*
 * Builds H.264 test streams by running the ffmpeg program, and takes finished files apart so tests
 * can check them. Programs run through run_program, and their failure reaches the test as an empty
 * optional, vector or string. The box functions build on one another: find_box calls read_boxes
 * once per path step, which fetches each header with read_range and decodes it with be. The only
 * state kept between calls is the stream cache in h264_fixture, guarded by a mutex.
 */
#include "pipeline/media_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>
#include <tuple>

#include "core/child_job.h"
#include "util/atomic_file.h"

namespace vantle::testing {

namespace fs = std::filesystem;

std::optional<std::string> run_program(const std::vector<std::string>& argv) {
    // at() throws on an empty argv, so begin() + 1 below always has an element to step over.
    ChildCommand cmd{fs::path(argv.at(0))};
    cmd.args(std::vector<std::string>(argv.begin() + 1, argv.end()));
    auto out = cmd.output();
    if (!out.ok() || !out->status.success()) return std::nullopt;
    return out->out;
}

std::vector<std::int16_t> decode_sound_track(const fs::path& file, int index) {
    auto raw = run_program({"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-i", file.string(), "-map",
                            "0:a:" + std::to_string(index), "-ac", "1", "-ar", "48000", "-f", "s16le", "-"});
    std::vector<std::int16_t> s;
    if (!raw) return s;
    // An odd last byte is dropped: 9601 bytes give 4800 samples. The copy takes the s16le bytes as
    // they lie, which needs a little-endian host.
    s.resize(raw->size() / 2);
    std::memcpy(s.data(), raw->data(), s.size() * 2);
    return s;
}

double rms(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
    double sum = 0;
    // Counts the samples really read, so a range running past the end averages over what exists
    // and an empty one gives 0 instead of a division by zero.
    std::size_t n = 0;
    for (std::size_t i = from; i < to && i < s.size(); ++i, ++n) sum += double(s[i]) * s[i];
    return n ? std::sqrt(sum / static_cast<double>(n)) : 0;
}

double tone_power(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to, double hz) {
    const double k = 2 * std::cos(2 * std::numbers::pi * hz / 48000);
    // a and b hold the last two states of the recurrence. The result is not divided by the sample
    // count, so compare powers only over ranges of equal length.
    double a = 0, b = 0;
    for (std::size_t i = from; i < to && i < s.size(); ++i) {
        const double c = s[i] + k * a - b;
        b = a;
        a = c;
    }
    return a * a + b * b - k * a * b;
}

const std::string& h264_fixture(std::uint32_t seconds, std::uint32_t fps, std::uint32_t gop, std::uint32_t width,
                                std::uint32_t height) {
    static std::mutex mu;
    static std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>, std::string>
        cache;
    // Held through the encoding too, so threads asking for the same stream at once encode it a
    // single time.
    std::lock_guard<std::mutex> lk(mu);
    auto key = std::make_tuple(seconds, fps, gop, width, height);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    char tmpl[] = "/tmp/vantle-h264-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    const std::string path = tmpl;
    const std::string src = "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
                            ":rate=" + std::to_string(fps);
    // -y is needed because mkstemp has already created the file. Equal -g and -keyint_min with
    // scene cuts off fix the keyframe spacing: a gop of 30 puts them at frames 0, 30, 60.
    auto ok = run_program({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                           "-i", src, "-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast",
                           "-profile:v", "baseline", "-g", std::to_string(gop), "-keyint_min", std::to_string(gop),
                           "-sc_threshold", "0", "-bf", "0", "-pix_fmt", "yuv420p", "-f", "h264", path});
    std::string bytes;
    if (ok) {
        auto r = read_small_file(path, std::size_t(1) << 30);
        if (r.ok()) bytes = std::move(r).value();
    }
    ::unlink(path.c_str());
    // A failed encoding is cached as an empty string and not tried again. Map nodes do not move,
    // so the returned reference outlives the lock and later insertions.
    return cache.emplace(key, std::move(bytes)).first->second;
}

std::optional<json::Json> ffprobe(const fs::path& file) {
    auto out = run_program({"/usr/bin/ffprobe", "-v", "error", "-count_packets", "-show_format", "-show_streams", "-of",
                            "json", file.string()});
    if (!out) return std::nullopt;
    auto j = json::parse_json(*out);
    if (!j.ok()) return std::nullopt;
    return *j;
}

std::vector<std::uint8_t> read_range(const fs::path& file, std::uint64_t offset, std::uint64_t size) {
    std::vector<std::uint8_t> b(size);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    const ssize_t n = ::pread(fd, b.data(), size, static_cast<off_t>(offset));
    ::close(fd);
    // Near the end of the file fewer bytes may come back; callers see that from the size.
    b.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return b;
}

std::uint64_t be(const std::vector<std::uint8_t>& b, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | b.at(at + static_cast<std::size_t>(i));
    return v;
}

std::vector<Box> read_boxes(const fs::path& file, std::uint64_t begin, std::uint64_t end) {
    std::error_code ec;
    if (end == 0) end = fs::file_size(file, ec);
    std::vector<Box> boxes;
    std::uint64_t at = begin;
    while (at + 8 <= end) {
        auto h = read_range(file, at, 16);
        if (h.size() < 8) break;
        Box b;
        b.offset = at;
        b.size = be(h, 0, 4);
        b.type.assign(h.begin() + 4, h.begin() + 8);
        // Size 1 means the real size is in the 8 bytes after the type; size 0 means the box runs
        // to the end.
        if (b.size == 1 && h.size() >= 16) {
            b.size = be(h, 8, 8);
            b.header = 16;
        } else if (b.size == 0) {
            b.size = end - at;
        }
        // Without this a 64-bit size of 0 would leave the position unchanged and loop forever.
        if (b.size < b.header) break;
        boxes.push_back(b);
        at += b.size;
    }
    return boxes;
}

std::optional<Box> find_box(const fs::path& file, const std::string& path) {
    std::uint64_t begin = 0, end = 0;
    std::optional<Box> found;
    std::size_t from = 0;
    while (from <= path.size()) {
        std::size_t slash = path.find('/', from);
        if (slash == std::string::npos) slash = path.size();
        const std::string type = path.substr(from, slash - from);
        found.reset();
        // The first box of a type wins and there is no going back: with several trak boxes only
        // the first is searched. On the first step end is 0, which means the whole file.
        for (const Box& b : read_boxes(file, begin, end))
            if (b.type == type) {
                found = b;
                break;
            }
        if (!found) return std::nullopt;
        begin = found->offset + found->header;
        // Boxes whose children follow fields of their own.
        if (type == "stsd") begin += 8;
        // Skips the fixed fields of the video sample entry, as the 8 bytes above skip version,
        // flags and entry count. Otherwise read_boxes would take those fields for a box header.
        if (type == "avc1") begin += 78;
        end = found->offset + found->size;
        from = slash + 1;
    }
    return found;
}

}  // namespace vantle::testing
