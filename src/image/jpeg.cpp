/*
 * Decodes and encodes JPEG with libjpeg and reads a JPEG file's size from its header. libjpeg's
 * fatal error callback must not return, so jump_errors installs one that jumps back to the setjmp
 * of the running worker function. Each public function therefore keeps whatever needs a destructor
 * in a state struct in its own frame and passes it to the worker, so that a jump skips no
 * destructor and the state is released on the ordinary return.
 */
#include "image/jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>

namespace vantle::image {

namespace {

struct JpegErrorJump {
    // Must stay the first member: libjpeg hands back a pointer to it, which jpeg_jump_on_error
    // casts to the whole struct.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void jpeg_jump_on_error(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegErrorJump*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}
void jpeg_no_output(j_common_ptr) {}

// Errors leave by a jump to `err.jump`; warnings are not printed.
jpeg_error_mgr* jump_errors(JpegErrorJump& err) {
    // jpeg_std_error fills in the whole manager, so the two callbacks can only be replaced after
    // it.
    jpeg_error_mgr* mgr = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_jump_on_error;
    err.mgr.output_message = jpeg_no_output;
    err.message[0] = 0;
    return mgr;
}

// Errors are kept as static texts (or the library's message buffer) inside the
// jumping functions: a std::string built there could be clobbered by the jump.
struct JpegDecodeState {
    // Points to a static text or to `message` below, so it is valid only as long as this state.
    const char* error = nullptr;
    char message[JMSG_LENGTH_MAX] = {};
    Image picture;
    std::vector<std::uint8_t> cmyk_row;
};

bool jpeg_decode_into(std::string_view bytes, const DecodeLimits& limits, JpegDecodeState& state) {
    jpeg_decompress_struct cinfo;
    JpegErrorJump err;
    cinfo.err = jump_errors(err);
    // Set before the first library call, since even creating the decoder can fail and jump. An
    // error in any call below lands here with the decoder still to be destroyed.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        // `err` ends with this function, so its text moves to the caller's state.
        std::memcpy(state.message, err.message, sizeof state.message);
        if (state.error == nullptr) state.error = state.message[0] ? state.message : "not a valid JPEG";
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    // Counts four bytes a pixel although the output has one or three, and runs before any pixel
    // memory is allocated.
    if (!fits_limits(limits, cinfo.image_width, cinfo.image_height, 4)) {
        // data() may serve as a C string here because the constant views a whole literal, with its
        // closing zero.
        state.error = kTooLargeError.data();
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    const bool gray = cinfo.jpeg_color_space == JCS_GRAYSCALE;
    // libjpeg converts YCCK to CMYK but not CMYK to RGB, so such pictures go through cmyk_row and
    // are converted below.
    cinfo.out_color_space = cmyk ? JCS_CMYK : gray ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    Image& out = state.picture;
    out.width = cinfo.output_width;
    out.height = cinfo.output_height;
    out.channels = gray ? 1 : 3;
    out.depth = 8;
    out.pixels.resize(out.row_bytes() * out.height);
    if (cmyk) state.cmyk_row.resize(std::size_t(out.width) * 4);
    // jpeg_read_scanlines advances output_scanline, so the row address is worked out before the
    // call.
    while (cinfo.output_scanline < cinfo.output_height) {
        std::uint8_t* row = out.pixels.data() + std::size_t(cinfo.output_scanline) * out.row_bytes();
        JSAMPROW target = cmyk ? state.cmyk_row.data() : row;
        jpeg_read_scanlines(&cinfo, &target, 1);
        if (cmyk) {
            // Adobe writes CMYK inverted: each stored value is 255 - ink.
            for (std::uint32_t x = 0; x < out.width; ++x) {
                const std::uint32_t k = state.cmyk_row[4 * x + 3];
                // With inverted values a colour is simply the product of its channel and black:
                // 255 with k = 128 gives (32640 + 127) / 255 = 128.
                for (int c = 0; c < 3; ++c) row[3 * x + c] = std::uint8_t((state.cmyk_row[4 * x + c] * k + 127) / 255);
            }
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

struct JpegEncodeState {
    const char* error = nullptr;
    char message[JMSG_LENGTH_MAX] = {};
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // libjpeg allocates the buffer with malloc, hence free; a null buffer is fine here.
    ~JpegEncodeState() { std::free(buffer); }
};

bool jpeg_encode_into(const Image& rgb, int quality, JpegEncodeState& state) {
    jpeg_compress_struct cinfo;
    JpegErrorJump err;
    cinfo.err = jump_errors(err);
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::memcpy(state.message, err.message, sizeof state.message);
        state.error = state.message[0] ? state.message : "JPEG encoding failed";
        return false;
    }
    jpeg_create_compress(&cinfo);
    // Starting from a null buffer makes libjpeg allocate and grow one itself. Buffer and size are
    // final only after jpeg_finish_compress.
    jpeg_mem_dest(&cinfo, &state.buffer, &state.size);
    cinfo.image_width = rgb.width;
    cinfo.image_height = rgb.height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // Needs in_color_space to be set already, and resets the quality tables and sampling factors,
    // so everything below has to follow it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    // Equal factors keep the colour channels at full resolution; the defaults would store them at
    // half.
    for (int c = 0; c < 3; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    cinfo.optimize_coding = FALSE;
    cinfo.write_JFIF_header = TRUE;
    // Unit 0 makes the two densities a mere aspect ratio, here square pixels.
    cinfo.density_unit = 0;
    cinfo.X_density = 1;
    cinfo.Y_density = 1;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        // The cast is needed because JSAMPROW is not const; the compressor only reads the row.
        JSAMPROW row = const_cast<std::uint8_t*>(rgb.pixels.data()) + std::size_t(cinfo.next_scanline) * rgb.row_bytes();
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

// Holds the file outside the function that may jump, so it is closed on failure too.
struct JpegHeaderState {
    std::FILE* file = nullptr;
    ~JpegHeaderState() {
        if (file) std::fclose(file);
    }
};

bool jpeg_read_size_from(JpegHeaderState& st, std::uint32_t& width, std::uint32_t& height) {
    jpeg_decompress_struct cinfo;
    JpegErrorJump err;
    cinfo.err = jump_errors(err);
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, st.file);
    // Reads up to the start of the picture data and decodes no pixels.
    jpeg_read_header(&cinfo, TRUE);
    width = cinfo.image_width;
    height = cinfo.image_height;
    jpeg_destroy_decompress(&cinfo);
    return true;
}

}  // namespace

bool is_jpeg(std::string_view bytes) {
    return bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
           static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF;
}

Result<Image> decode_jpeg(std::string_view bytes, const DecodeLimits& limits) {
    if (!is_jpeg(bytes)) return Err("not a JPEG");
    JpegDecodeState state;
    if (!jpeg_decode_into(bytes, limits, state)) return Err(state.error);
    return std::move(state.picture);
}

Result<std::string> encode_jpeg_rgb(const Image& rgb8, int quality) {
    // The encoder walks the rows by row_bytes() without looking at the vector's size, so a
    // mismatch has to be refused here.
    if (rgb8.channels != 3 || rgb8.depth != 8 || rgb8.pixels.size() != rgb8.row_bytes() * rgb8.height)
        return Err("unsupported picture layout");
    if (rgb8.width == 0 || rgb8.height == 0 || rgb8.width > 65535 || rgb8.height > 65535)
        return Err("a JPEG side must be 1 to 65535 pixels");
    JpegEncodeState state;
    if (!jpeg_encode_into(rgb8, quality, state)) return Err(state.error);
    // Copies the bytes out before the state's destructor frees the buffer.
    return std::string(reinterpret_cast<const char*>(state.buffer), state.size);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> read_jpeg_size(const std::filesystem::path& path) {
    JpegHeaderState st;
    // The "e" closes the descriptor when the process starts another program. A file that cannot be
    // opened and one that is no JPEG give the same empty answer.
    st.file = std::fopen(path.c_str(), "rbe");
    if (!st.file) return std::nullopt;
    std::uint32_t w = 0, h = 0;
    if (!jpeg_read_size_from(st, w, h)) return std::nullopt;
    return std::make_pair(w, h);
}

}  // namespace vantle::image
