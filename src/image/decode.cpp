/*
 * Picks a decoder by the leading bytes of the data or by the file name's extension, and passes
 * bytes and limits on unchanged. The chosen decoder's result stands, errors included: no second
 * decoder is tried.
 */
#include "image/decode.h"

#include "image/bmp.h"
#include "image/gif.h"
#include "image/jpeg.h"
#include "image/png.h"
#include "image/webp.h"
#include "util/text.h"

namespace vantle::image {

Result<Image> decode_by_content(std::string_view bytes, const DecodeLimits& limits) {
    if (is_png(bytes)) return decode_png(bytes, limits);
    if (is_jpeg(bytes)) return decode_jpeg(bytes, limits);
    if (is_gif(bytes)) return decode_gif(bytes, limits);
    if (is_webp(bytes)) return decode_webp(bytes, limits);
    if (is_bmp(bytes)) return decode_bmp(bytes, limits);
    if (is_ico(bytes)) return decode_ico(bytes, limits);
    if (is_tiff(bytes)) return decode_tiff(bytes, limits);
    return Err("not a picture");
}

Result<Image> decode_by_extension(const std::filesystem::path& name, std::string_view bytes,
                                  const DecodeLimits& limits) {
    // extension() keeps the dot, so "A.JPG" becomes ".jpg". The content is not looked at here: a
    // PNG under that name fails in decode_jpeg's own signature check.
    const std::string ext = text::ascii_lower(name.extension().string());
    if (ext == ".png") return decode_png(bytes, limits);
    if (ext == ".jpg" || ext == ".jpeg") return decode_jpeg(bytes, limits);
    if (ext == ".gif") return decode_gif(bytes, limits);
    if (ext == ".webp") return decode_webp(bytes, limits);
    return Err("no decoder for that file name");
}

}  // namespace vantle::image
