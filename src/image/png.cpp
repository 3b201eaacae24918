/*
 * Decodes and encodes PNG bytes in memory with libpng and writes encoded pictures to files. Each
 * direction is split in two: an outer function checks the input and owns the buffers through a
 * state struct, and an inner one holds the `setjmp` and makes the libpng calls, handing back a
 * static error text on failure. The writers of plain pictures wrap raw 8-bit pixels in an `Image`
 * and go through the same encoder, so its layout checks apply to them too.
 */
#include "image/png.h"

#include <fcntl.h>
#include <unistd.h>

#include <csetjmp>
#include <cstring>

#include <png.h>

#include "util/fd_io.h"

namespace vantle::image {

namespace {

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// libpng reports errors by longjmp; everything that owns memory lives outside the
// jumping function, so a jump leaks nothing.
struct PngReadSource {
    std::string_view bytes;
    std::size_t at = 0;
};

// Hands libpng the next `length` bytes. `at` never passes the end, so the subtraction cannot wrap,
// and `png_error` does not return, so the copy runs only when enough bytes remain.
void png_read_from_memory(png_structp png, png_bytep out, png_size_t length) {
    auto* src = static_cast<PngReadSource*>(png_get_io_ptr(png));
    if (src->bytes.size() - src->at < length) png_error(png, "truncated");
    std::memcpy(out, src->bytes.data() + src->at, length);
    src->at += length;
}

// Given to libpng because a null warning callback would select its default one, which prints to
// standard error.
void png_quiet_warning(png_structp, png_const_charp) {}
// Errors jump back to the caller without a line on standard error.
void png_quiet_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Errors are kept as static texts inside the jumping functions: a std::string built
// there could be clobbered by the jump.
struct PngReadState {
    const char* error = nullptr;
    Image picture;
    // One pointer per row into `picture.pixels`; they hold only while that buffer is not resized.
    std::vector<png_bytep> rows;
};

// Returns false with `state.error` set on failure.
bool png_decode_into(std::string_view bytes, const DecodeLimits& limits, PngReadState& state) {
    PngReadSource src{bytes, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_quiet_error, png_quiet_warning);
    if (!png) {
        state.error = "out of memory";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        state.error = "out of memory";
        return false;
    }
    // An error in a libpng call below comes back here with a non-zero value. `png` and `info` are
    // set before this point and not changed between it and a jump, so they can still be used for
    // the clean-up. An error text that is already set names the cause more closely and is kept.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        if (state.error == nullptr) state.error = "not a valid PNG";
        return false;
    }
    png_set_read_fn(png, &src, png_read_from_memory);
    // Lifts libpng's own default limit on each side to the format's maximum, which leaves the
    // decision on size to `limits` below.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    // One ancillary chunk may take at most 64 MiB (64 << 20 = 67108864 bytes) of memory.
    png_set_chunk_malloc_max(png, 64u << 20);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    // Checked after the header and before the pixel buffer is allocated. The text is set before
    // the jump so that the handler does not put its general one in its place.
    if (!fits_limits(limits, width, height, 8)) {
        state.error = kTooLargeError.data();
        png_error(png, "too large");
    }
    png_set_expand(png);  // palette to RGB(A), low-bit gray to 8 bits, tRNS to alpha
    png_set_interlace_handling(png);
    // Has to follow the transformation requests: from here on `info` describes the rows as they
    // will be delivered, not as stored. A 4-bit palette picture without transparency now reports 3
    // channels of 8 bits.
    png_read_update_info(png, info);
    const int channels = png_get_channels(png, info);
    const int depth = png_get_bit_depth(png, info);
    if (channels < 1 || channels > 4 || (depth != 8 && depth != 16)) {
        state.error = "unsupported PNG layout";
        png_error(png, "layout");
    }
    state.picture.width = width;
    state.picture.height = height;
    state.picture.channels = std::uint8_t(channels);
    state.picture.depth = std::uint8_t(depth);
    const std::size_t row = state.picture.row_bytes();
    // The row pointers below are spaced by `row`, so a longer libpng row would run into the next
    // one and, at the last, past the end of the buffer.
    if (png_get_rowbytes(png, info) != row) {
        state.error = "unsupported PNG layout";
        png_error(png, "layout");
    }
    // Sized before the pointers are taken, since a later resize could move the pixels. For an
    // 8-bit RGB picture 10 wide, `row` is 30 and row 2 starts at byte 60.
    state.picture.pixels.resize(row * height);
    state.rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) state.rows[y] = state.picture.pixels.data() + y * row;
    png_read_image(png, state.rows.data());
    // Reads on to the end chunk, so a file cut off after its pixel data still fails as a whole.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

struct PngWriteState {
    std::string out;
    const char* error = nullptr;
    // Pointers into the caller's picture, which is not copied and must outlive the encoding.
    std::vector<png_const_bytep> rows;
};

void png_write_to_memory(png_structp png, png_bytep data, png_size_t length) {
    auto* st = static_cast<PngWriteState*>(png_get_io_ptr(png));
    st->out.append(reinterpret_cast<const char*>(data), length);
}
// The output is already in memory. A null flush callback would select libpng's default, which
// takes the io pointer for a `FILE*`.
void png_flush_nothing(png_structp) {}

bool png_encode_into(const Image& picture, PngWriteState& state) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_quiet_error, png_quiet_warning);
    if (!png) {
        state.error = "out of memory";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        state.error = "out of memory";
        return false;
    }
    // The same scheme as in the decoder; after a failure `state.out` may hold part of a file,
    // which `encode_png` drops.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        if (state.error == nullptr) state.error = "PNG encoding failed";
        return false;
    }
    // Indexed by channel count; entry 0 only fills the gap, as `encode_png` lets through 1 to 4
    // channels.
    static constexpr int kColourTypes[5] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                            PNG_COLOR_TYPE_RGB_ALPHA};
    png_set_write_fn(png, &state, png_write_to_memory, png_flush_nothing);
    // Speed over the last per cent of size: the frames are written once and read by
    // the encoder program.
    png_set_compression_level(png, 3);
    // Leaves libpng two cheap filters to choose from for each row, without the slower Average and
    // Paeth.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB | PNG_FILTER_UP);
    png_set_IHDR(png, info, picture.width, picture.height, picture.depth, kColourTypes[picture.channels],
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // No byte swap is requested here or in the decoder, so 16-bit samples sit in an `Image` high
    // byte first, as PNG stores them.
    png_write_info(png, info);
    png_write_image(png, const_cast<png_bytepp>(state.rows.data()));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// The file is truncated on opening, so a write that fails part-way leaves an incomplete file
// behind.
Status write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Err(errno_text(errno));
    const WriteOutcome w = write_all(fd, bytes);
    // Saved before `close`, which may change `errno`; EIO stands in when the write fell short
    // without an error code.
    const int write_err = w.ok() ? 0 : (w.error ? w.error : EIO);
    // `close` can report a late write error, but an earlier failure takes precedence as the cause.
    if (::close(fd) != 0 && write_err == 0) return Err(errno_text(errno));
    if (write_err != 0) return Err(errno_text(write_err));
    return Ok();
}

Status write_plain_png(std::uint32_t width, std::uint32_t height, std::uint8_t channels, const std::uint8_t* pixels,
                       const std::filesystem::path& path) {
    Image picture;
    picture.width = width;
    picture.height = height;
    picture.channels = channels;
    picture.depth = 8;
    // Copies the pixels, so the caller's buffer is needed only during the call; `row_bytes()`
    // depends on the fields set above.
    picture.pixels.assign(pixels, pixels + picture.row_bytes() * height);
    return write_png_file(picture, path);
}

}  // namespace

bool is_png(std::string_view bytes) {
    // The length test comes first so that `memcmp` does not read past a short input.
    return bytes.size() >= 8 && std::memcmp(bytes.data(), kPngSignature, 8) == 0;
}

Result<Image> decode_png(std::string_view bytes, const DecodeLimits& limits) {
    if (!is_png(bytes)) return Err("not a PNG");
    PngReadState state;
    if (!png_decode_into(bytes, limits, state)) return Err(state.error);
    // A member is not moved implicitly on return; without the move the pixels would be copied.
    return std::move(state.picture);
}

Result<std::string> encode_png(const Image& picture) {
    if (picture.width == 0 || picture.height == 0 || picture.width > 0x7fffffff || picture.height > 0x7fffffff)
        return Err("a PNG needs at least one pixel");
    // These tests keep the index into the colour-type table in range and each row pointer inside
    // `pixels`.
    if (picture.channels < 1 || picture.channels > 4 || (picture.depth != 8 && picture.depth != 16) ||
        picture.pixels.size() != picture.row_bytes() * picture.height)
        return Err("unsupported picture layout");
    PngWriteState state;
    state.rows.resize(picture.height);
    for (std::uint32_t y = 0; y < picture.height; ++y) state.rows[y] = picture.pixels.data() + y * picture.row_bytes();
    if (!png_encode_into(picture, state)) return Err(state.error);
    return std::move(state.out);
}

Status write_png_file(const Image& picture, const std::filesystem::path& path) {
    // Encoding comes before the file is opened, so a picture that cannot be encoded leaves an
    // existing file untouched.
    VANTLE_ASSIGN_OR_RETURN(const std::string bytes, encode_png(picture));
    return write_whole_file(path, bytes);
}

Status write_rgba_png(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                      const std::filesystem::path& path) {
    return write_plain_png(width, height, 4, pixels, path);
}

Status write_rgb_png(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                     const std::filesystem::path& path) {
    return write_plain_png(width, height, 3, pixels, path);
}

Status write_gray_png(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                      const std::filesystem::path& path) {
    return write_plain_png(width, height, 1, pixels, path);
}

}  // namespace vantle::image
