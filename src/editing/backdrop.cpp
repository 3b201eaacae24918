/*
 * Keeps two user pictures as files in the configuration folder, a PNG watermark and a JPEG
 * backdrop, and reports on or deletes them. Both imports begin alike: the chosen file is checked
 * and read, decoded, and refused when it has no usable pixels, all before the folder is touched.
 * They part at the end, where the watermark is encoded as decoded while the backdrop is first
 * flattened and, if needed, shrunk. Nothing is remembered in memory, so the path is worked out
 * again on each call and the backdrop's details are read back from the disk.
 */
#include "editing/backdrop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "core/folders.h"
#include "image/decode.h"
#include "image/jpeg.h"
#include "image/png.h"
#include "image/resample.h"
#include "util/atomic_file.h"
#include "util/fd_io.h"
#include "util/text.h"

namespace vantle::editing {

namespace fs = std::filesystem;
using json::Json;

namespace {

// Binary megabytes: 16 * 1048576 here and 40 * 1048576 below. The import messages spell out the
// same figures, so a limit and its sentence must change together.
constexpr std::uint64_t kMaxWatermarkBytes = 16777216;
constexpr std::uint64_t kMaxBackdropBytes = 41943040;
constexpr std::uint32_t kBackdropSide = 2160;
constexpr int kBackdropQuality = 92;

// The reason for a failure is dropped here. The imports turn none into an error, the clear
// functions do nothing, and the backdrop query answers null.
std::optional<fs::path> config_file(const char* name) {
    auto config = config_dir_path();
    if (!config.ok()) return std::nullopt;
    return *config / name;
}

// The checks both imports start with; the file's bytes.
Result<std::string> read_chosen_image(const std::string& local_path, std::uint64_t max_bytes, const char* too_large) {
    struct stat st {};
    if (local_path.empty() || ::stat(local_path.c_str(), &st) != 0) return Err("That image no longer exists.");
    // stat follows symbolic links, so a link to a regular file passes, while a folder, pipe or
    // device stops here before anything tries to read it.
    if (!S_ISREG(st.st_mode)) return Err("That path is not a file.");
    if (std::uint64_t(st.st_size) > max_bytes) return Err(too_large);
    // The limit is handed over again because the file can change between the stat above and this
    // read.
    auto bytes = read_small_file(local_path, max_bytes);
    if (!bytes.ok()) return Err("That image no longer exists.");
    return bytes;
}

// 8-bit RGB over black; an 8-bit RGB picture is already that.
image::Image rgb_over_black(image::Image decoded) {
    // Any other channel count or depth takes the longer way, so a 16-bit RGB picture is converted
    // too.
    if (decoded.channels == 3 && decoded.depth == 8) return decoded;
    return image::flatten_over_black(image::to_rgba8(decoded));
}

void remove_file(const fs::path& path) {
    std::error_code ec;
    // With an error code the call does not throw, and a file that is already gone is no error, so
    // clearing twice is harmless.
    fs::remove(path, ec);
}

}  // namespace

Result<std::string> handle_import_watermark(const std::string& local_path) {
    VANTLE_ASSIGN_OR_RETURN(const std::string bytes,
                            read_chosen_image(local_path, kMaxWatermarkBytes, "That image is too large (16 MB max)."));
    auto decoded = image::decode_by_extension(local_path, bytes);
    if (!decoded.ok()) {
        if (decoded.error() == image::kNoPixelsError) return Err("That image has no pixels.");
        return Err("Vantle couldn't read that image. PNG with transparency works best.");
    }
    if (decoded->width == 0 || decoded->height == 0) return Err("That image has no pixels.");
    const auto target = config_file("watermark.png");
    if (!target) return Err("No config directory.");
    std::error_code ec;
    fs::create_directories(target->parent_path(), ec);
    if (ec) return Err(ec.message());
    auto png = image::encode_png(*decoded);
    if (!png.ok()) return Err("Couldn't save the watermark: " + png.error());
    if (auto st = write_file_atomic(*target, *png, 0666); !st.ok())
        return Err("Couldn't save the watermark: " + st.error());
    return text::lossy_utf8(target->string());
}

void handle_clear_watermark() {
    if (const auto target = config_file("watermark.png")) remove_file(*target);
}

// Only shrinks: 3840 x 2160 gives f = 0.5625 and 2160 x 1215, while a longer side of exactly 2160
// is returned unchanged. The floor of 2 matters for thin strips: 10000 x 5 gives f = 0.216, and
// the short side, 1.08, rounds to 1 and is raised to 2.
std::pair<std::uint32_t, std::uint32_t> backdrop_size(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t longer = std::max(width, height);
    if (longer <= kBackdropSide) return {width, height};
    const double f = double(kBackdropSide) / double(longer);
    const auto side = [f](std::uint32_t s) {
        return std::max<std::uint32_t>(2, std::uint32_t(std::llround(double(s) * f)));
    };
    return {side(width), side(height)};
}

Status save_backdrop_jpeg(const image::Image& rgb8, const fs::path& target) {
    auto jpeg = image::encode_jpeg_rgb(rgb8, kBackdropQuality);
    if (!jpeg.ok()) return Err("Couldn't save the background: " + jpeg.error());
    const fs::path part = fs::path(target.string() + ".part");
    // O_TRUNC clears what an interrupted save left behind, and O_NOFOLLOW makes the open fail if a
    // symbolic link sits at the temporary name.
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return Err(errno_text(errno));
    // A picture that did not reach the disk whole is never renamed into place.
    const WriteOutcome w = write_all(fd, *jpeg);
    // From here `err` holds the first failure, and each later step runs its check only while it is
    // 0. A write that failed without an error number counts as EIO, so it cannot pass for success.
    int err = w.ok() ? 0 : (w.error ? w.error : EIO);
    // The data is flushed before the rename; otherwise a power loss could leave the final name on
    // an incomplete picture.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(part.c_str(), target.c_str()) != 0) err = errno;
    if (err != 0) {
        remove_file(part);
        return Err("Couldn't save the background: " + errno_text(err));
    }
    return Ok();
}

Result<Json> handle_import_backdrop(const std::string& local_path) {
    VANTLE_ASSIGN_OR_RETURN(const std::string bytes,
                            read_chosen_image(local_path, kMaxBackdropBytes, "That image is too large (40 MB max)."));
    auto decoded = image::decode_by_extension(local_path, bytes);
    if (!decoded.ok()) {
        if (decoded.error() == image::kNoPixelsError) return Err("That image is too small to use as a background.");
        return Err("Vantle couldn't read that image. PNG and JPEG work.");
    }
    if (decoded->width < 2 || decoded->height < 2) return Err("That image is too small to use as a background.");
    image::Image rgb = rgb_over_black(std::move(decoded).value());
    const auto [w, h] = backdrop_size(rgb.width, rgb.height);
    if (w != rgb.width || h != rgb.height) rgb = image::resize_lanczos3(rgb, w, h);
    const auto target = config_file("backdrop.jpg");
    if (!target) return Err("No config directory.");
    std::error_code ec;
    fs::create_directories(target->parent_path(), ec);
    if (ec) return Err(ec.message());
    VANTLE_TRY(save_backdrop_jpeg(rgb, *target));
    // The answer is read back from the stored file, so an import and a later query describe the
    // picture in the same way.
    return handle_backdrop_image();
}

Json handle_backdrop_image() {
    const auto target = config_file("backdrop.jpg");
    if (!target) return Json();
    struct stat st {};
    if (::stat(target->c_str(), &st) != 0) return Json();
    // Whole milliseconds: 1700 s and 250000000 ns give 1700250. A time before 1970 is negative and
    // is reported as 0 below.
    const std::int64_t ms = std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    const auto size = image::read_jpeg_size(*target);
    return Json{{"path", text::lossy_utf8(target->string())},
                {"width", size ? size->first : 0},
                {"height", size ? size->second : 0},
                {"modified", std::uint64_t(std::max<std::int64_t>(ms, 0))}};
}

void handle_clear_backdrop_image() {
    if (const auto target = config_file("backdrop.jpg")) remove_file(*target);
}

}  // namespace vantle::editing
