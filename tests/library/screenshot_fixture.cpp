#include "library/screenshot_fixture.h"

#include <png.h>
#include <cstdio>
#include <jpeglib.h>

#include <csetjmp>

namespace vantle::testing {

std::optional<DecodedPicture> decode_png_bgra(const std::string& bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
    image.format = PNG_FORMAT_BGRA;
    DecodedPicture out;
    out.width = image.width;
    out.height = image.height;
    out.bgra.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.bgra.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

namespace {
struct FixtureJpegError {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};
[[noreturn]] void fixture_jpeg_exit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<FixtureJpegError*>(cinfo->err)->jump, 1);
}
}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_size(const std::string& bytes) {
    jpeg_decompress_struct cinfo;
    FixtureJpegError err;
    cinfo.err = jpeg_std_error(&err.base);
    err.base.error_exit = fixture_jpeg_exit;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return std::nullopt;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    jpeg_read_header(&cinfo, TRUE);
    const std::pair<std::uint32_t, std::uint32_t> size{cinfo.image_width, cinfo.image_height};
    jpeg_destroy_decompress(&cinfo);
    return size;
}

std::vector<std::uint8_t> gradient_bgra(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(y);
            p[2] = static_cast<std::uint8_t>(x + y);
            p[3] = 255;
        }
    return px;
}

}  // namespace vantle::testing
