#include "library/screenshot_image.h"

#include <fmt/format.h>
#include <png.h>
// jpeglib.h needs FILE and size_t declared first.
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>

namespace vantle {

namespace {

std::size_t bgra_frame_bytes(std::uint32_t w, std::uint32_t h) {
    return static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
}

// ---- PNG ----------------------------------------------------------------------------

struct PngSink {
    std::string out;
    char message[200] = {};
    std::jmp_buf jump;
};

void png_sink_write(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    sink->out.append(reinterpret_cast<const char*>(data), length);
}

void png_sink_flush(png_structp) {}

[[noreturn]] void png_sink_error(png_structp png, png_const_charp msg) {
    auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
    std::snprintf(sink->message, sizeof sink->message, "%s", msg ? msg : "unknown error");
    std::longjmp(sink->jump, 1);
}

void png_sink_warning(png_structp, png_const_charp) {}

// Rows of RGBA are made one at a time from the BGRA frame.
Result<std::string> png_of_bgra(const BgraFrame& f) {
    PngSink sink;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(f.width) * 4);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_sink_error, png_sink_warning);
    if (!png) return Err(std::string("PNG encode failed: out of memory"));
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return Err(std::string("PNG encode failed: out of memory"));
    }
    if (setjmp(sink.jump)) {
        png_destroy_write_struct(&png, &info);
        return Err(fmt::format("PNG encode failed: {}", sink.message));
    }
    png_set_write_fn(png, &sink, png_sink_write, png_sink_flush);
    png_set_IHDR(png, info, f.width, f.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Fast settings: a 4K frame must not take longer than the ffmpeg program's PNG.
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_write_info(png, info);
    const std::size_t stride = static_cast<std::size_t>(f.width) * 4;
    for (std::uint32_t y = 0; y < f.height; ++y) {
        const std::uint8_t* src = f.pixels + y * stride;
        for (std::size_t x = 0; x < stride; x += 4) {
            row[x] = src[x + 2];
            row[x + 1] = src[x + 1];
            row[x + 2] = src[x];
            row[x + 3] = src[x + 3];
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::move(sink.out);
}

// ---- JPEG ---------------------------------------------------------------------------

struct JpegFail {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void jpeg_fail_exit(j_common_ptr cinfo) {
    auto* fail = reinterpret_cast<JpegFail*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, fail->message);
    std::longjmp(fail->jump, 1);
}

void jpeg_quiet(j_common_ptr, int) {}

// Rows are handed over by a callback so that BGRA frames need no full RGB copy.
template <class RowFn>
Result<std::string> jpeg_encode_rows(std::uint32_t w, std::uint32_t h, int quality, RowFn&& row_of) {
    jpeg_compress_struct cinfo;
    JpegFail fail;
    unsigned char* mem = nullptr;
    unsigned long mem_size = 0;
    cinfo.err = jpeg_std_error(&fail.base);
    fail.base.error_exit = jpeg_fail_exit;
    fail.base.emit_message = jpeg_quiet;
    if (setjmp(fail.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(mem);
        return Err(std::string(fail.message));
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &mem, &mem_size);
    cinfo.image_width = w;
    cinfo.image_height = h;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = row_of(cinfo.next_scanline);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::string out(reinterpret_cast<const char*>(mem), mem_size);
    jpeg_destroy_compress(&cinfo);
    std::free(mem);
    return out;
}

std::vector<std::uint8_t> rgb_of_bgra(const BgraFrame& f) {
    const std::size_t n = static_cast<std::size_t>(f.width) * f.height;
    std::vector<std::uint8_t> rgb(n * 3);
    for (std::size_t i = 0; i < n; ++i) {
        rgb[i * 3] = f.pixels[i * 4 + 2];
        rgb[i * 3 + 1] = f.pixels[i * 4 + 1];
        rgb[i * 3 + 2] = f.pixels[i * 4];
    }
    return rgb;
}

// ---- Triangle filter ------------------------------------------------------------------

// For each output position, the first input index and the normalised weights.
struct FilterTaps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<float> weights;  // `count[i]` weights for output i, packed in order
};

FilterTaps triangle_taps(std::uint32_t in, std::uint32_t out) {
    FilterTaps t;
    const double ratio = static_cast<double>(in) / out;
    const double scale = std::max(1.0, ratio);
    const double support = scale;  // the triangle reaches one (scaled) pixel each way
    for (std::uint32_t o = 0; o < out; ++o) {
        const double centre = (o + 0.5) * ratio;
        const auto lo = static_cast<std::int64_t>(std::floor(centre - support));
        const auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
        const auto a = static_cast<std::uint32_t>(std::max<std::int64_t>(0, lo));
        const auto b = static_cast<std::uint32_t>(std::min<std::int64_t>(in, hi));
        double sum = 0;
        const std::size_t at = t.weights.size();
        for (std::uint32_t i = a; i < b; ++i) {
            const double d = std::abs((i + 0.5 - centre) / scale);
            const double w = d < 1.0 ? 1.0 - d : 0.0;
            t.weights.push_back(static_cast<float>(w));
            sum += w;
        }
        if (sum <= 0) {
            // Only when the window is empty of weight: take the nearest pixel.
            t.weights.resize(at);
            const auto near = std::min<std::uint32_t>(in - 1, static_cast<std::uint32_t>(centre));
            t.first.push_back(near);
            t.count.push_back(1);
            t.weights.push_back(1.0f);
            continue;
        }
        for (std::size_t k = at; k < t.weights.size(); ++k) t.weights[k] = static_cast<float>(t.weights[k] / sum);
        t.first.push_back(a);
        t.count.push_back(b - a);
    }
    return t;
}

}  // namespace

std::vector<std::uint8_t> resize_rgb_triangle(const std::vector<std::uint8_t>& rgb, std::uint32_t w,
                                              std::uint32_t h, std::uint32_t out_w, std::uint32_t out_h) {
    const FilterTaps tx = triangle_taps(w, out_w);
    const FilterTaps ty = triangle_taps(h, out_h);
    // Horizontal pass into floats, then vertical into bytes.
    std::vector<float> mid(static_cast<std::size_t>(out_w) * h * 3);
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* src = rgb.data() + static_cast<std::size_t>(y) * w * 3;
        float* dst = mid.data() + static_cast<std::size_t>(y) * out_w * 3;
        std::size_t wk = 0;
        for (std::uint32_t o = 0; o < out_w; ++o) {
            float r = 0, g = 0, b = 0;
            for (std::uint32_t k = 0; k < tx.count[o]; ++k, ++wk) {
                const std::uint8_t* p = src + static_cast<std::size_t>(tx.first[o] + k) * 3;
                r += tx.weights[wk] * p[0];
                g += tx.weights[wk] * p[1];
                b += tx.weights[wk] * p[2];
            }
            dst[o * 3] = r;
            dst[o * 3 + 1] = g;
            dst[o * 3 + 2] = b;
        }
    }
    std::vector<std::uint8_t> out(static_cast<std::size_t>(out_w) * out_h * 3);
    const std::size_t row = static_cast<std::size_t>(out_w) * 3;
    std::size_t wk = 0;
    for (std::uint32_t o = 0; o < out_h; ++o) {
        std::vector<float> acc(row, 0.0f);
        for (std::uint32_t k = 0; k < ty.count[o]; ++k, ++wk) {
            const float* src = mid.data() + static_cast<std::size_t>(ty.first[o] + k) * row;
            for (std::size_t i = 0; i < row; ++i) acc[i] += ty.weights[wk] * src[i];
        }
        for (std::size_t i = 0; i < row; ++i)
            out[o * row + i] = static_cast<std::uint8_t>(std::clamp(std::lround(acc[i]), 0L, 255L));
    }
    return out;
}

Result<std::string> jpeg_of_rgb(const std::uint8_t* rgb, std::uint32_t w, std::uint32_t h, int quality) {
    const std::size_t stride = static_cast<std::size_t>(w) * 3;
    return jpeg_encode_rows(w, h, quality, [&](std::uint32_t y) {
        return const_cast<JSAMPROW>(rgb + y * stride);
    });
}

Result<std::string> encode_screenshot(const BgraFrame& f, ScreenshotFormat format) {
    const std::size_t expected = bgra_frame_bytes(f.width, f.height);
    if (f.size != expected)
        return Err(fmt::format("BGRA size mismatch: expected {} bytes for {}x{}, got {}", expected, f.width, f.height,
                               f.size));
    if (format == ScreenshotFormat::Png) return png_of_bgra(f);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(f.width) * 3);
    const std::size_t stride = static_cast<std::size_t>(f.width) * 4;
    auto jpeg = jpeg_encode_rows(f.width, f.height, kScreenshotJpegQuality, [&](std::uint32_t y) {
        const std::uint8_t* src = f.pixels + y * stride;
        for (std::uint32_t x = 0; x < f.width; ++x) {
            row[x * 3] = src[x * 4 + 2];
            row[x * 3 + 1] = src[x * 4 + 1];
            row[x * 3 + 2] = src[x * 4];
        }
        return row.data();
    });
    if (!jpeg.ok()) return Err("JPEG encode failed: " + jpeg.error());
    return jpeg;
}

std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t w = std::min(width, kThumbnailMaxWidth);
    const std::uint64_t h = (static_cast<std::uint64_t>(height) * w + width / 2) / width;
    return {w, static_cast<std::uint32_t>(std::max<std::uint64_t>(1, h))};
}

Result<std::string> encode_screenshot_thumbnail(const BgraFrame& f) {
    if (f.size != bgra_frame_bytes(f.width, f.height)) return Err(std::string("BGRA size mismatch for thumbnail"));
    if (f.width == 0 || f.height == 0) return Err(std::string("zero-dimension frame"));
    const auto [w, h] = thumbnail_size(f.width, f.height);
    std::vector<std::uint8_t> rgb = rgb_of_bgra(f);
    if (w != f.width || h != f.height) rgb = resize_rgb_triangle(rgb, f.width, f.height, w, h);
    auto jpeg = jpeg_of_rgb(rgb.data(), w, h, kThumbnailJpegQuality);
    if (!jpeg.ok()) return Err("thumbnail JPEG encode failed: " + jpeg.error());
    return jpeg;
}

}  // namespace vantle
