/*
 * Turns the loosely typed JSON of an export request into an ExportRequest, or into one sentence
 * naming the first fault. parse_export_request is the entry: it insists on the two trim times,
 * reads the general arguments, then runs one parser per edit key in a fixed order and finally
 * checks rules that span several keys. A null or missing edit means it was not asked for and is no
 * error. Sizes and positions of pictures fall back or are clamped, while times, list shapes and
 * image data are refused when wrong. The trim range and the volumes are returned as given;
 * check_trim_range and bounded_volume are separate steps for the caller.
 */
#include "editing/export_request.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>

#include <fmt/format.h>

#include "core/args.h"
#include "editing/sticker_ids.h"
#include "util/text.h"

namespace vantle::editing {

using json::Json;

namespace {

// Makes a missing key, a null value and a non-object look the same, which lets the parsers test
// for null only. The result refers into obj or to the static null, so obj must outlive it.
const Json& member(const Json& obj, std::string_view key) {
    static const Json null_value;
    if (!obj.is_object()) return null_value;
    auto it = obj.find(std::string(key));
    return it == obj.end() ? null_value : *it;
}

std::optional<double> finite_number(const Json& v) {
    if (!v.is_number()) return std::nullopt;
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// Two kinds of bad input are treated differently: a number out of range is pulled to the nearest
// limit, anything that is not a finite number gives the fallback. With 1, 40 and 7, 100 becomes 40
// and "12" becomes 7. Clamping happens in double, so a value too large for a float never reaches
// the cast.
float clamped_f32(const Json& v, float lo, float hi, float fallback) {
    const auto d = finite_number(v);
    if (!d) return fallback;
    return static_cast<float>(std::clamp(*d, static_cast<double>(lo), static_cast<double>(hi)));
}

std::string type_error(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", json::describe(v), expected);
}

// Width and height of a PNG's header; none when the bytes are not a PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_header_size(const std::string& png) {
    static constexpr unsigned char kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    // 8 bytes of signature, 4 of chunk length, 4 of chunk type, then 4 each for width and height:
    // 24 bytes cover every read below.
    if (png.size() < 24) return std::nullopt;
    for (int i = 0; i < 8; ++i)
        if (static_cast<unsigned char>(png[i]) != kSignature[i]) return std::nullopt;
    // The PNG format requires this chunk to come first, so its type stands at a fixed offset.
    if (png.compare(12, 4, "IHDR") != 0) return std::nullopt;
    auto be32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        // Big-endian: 00 00 02 58 gives 600. Without the cast, a byte of 0x80 or more could be a
        // negative char and set all the higher bits.
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
        return v;
    };
    return std::pair{be32(16), be32(20)};
}

bool side_ok(std::uint32_t v) { return v >= 1 && v <= kMaxPictureSide; }

// Takes only values stored as unsigned integers: -1 and 3.0 give none, and so does a number beyond
// 32 bits, instead of wrapping.
std::optional<std::uint32_t> whole_u32(const Json& v) {
    if (!v.is_number_unsigned()) return std::nullopt;
    const auto u = v.get<std::uint64_t>();
    if (u > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(u);
}

// All or nothing: one missing or mistyped field gives none, and the watermark from the settings
// then applies. It accepts an object or a list of exactly five values in the order of the fields.
// Anchors, scale and opacity are not limited here; build_export_overlays does that.
std::optional<WatermarkChoice> watermark_choice(const Json& v) {
    Json enabled, ax, ay, scale, opacity;
    if (v.is_object()) {
        // Must come before the lookups below, since indexing a const object with a missing key is
        // undefined. A key holding null passes here and is refused by the type checks.
        for (const char* k : {"enabled", "anchor_x", "anchor_y", "scale", "opacity"})
            if (!v.contains(k)) return std::nullopt;
        enabled = v["enabled"], ax = v["anchor_x"], ay = v["anchor_y"], scale = v["scale"], opacity = v["opacity"];
    } else if (v.is_array() && v.size() == 5) {
        enabled = v[0], ax = v[1], ay = v[2], scale = v[3], opacity = v[4];
    } else {
        return std::nullopt;
    }
    const auto s = whole_u32(scale);
    const auto o = whole_u32(opacity);
    if (!enabled.is_boolean() || !ax.is_number() || !ay.is_number() || !s || !o) return std::nullopt;
    return WatermarkChoice{enabled.get<bool>(), static_cast<float>(ax.get<double>()),
                           static_cast<float>(ay.get<double>()), *s, *o};
}

// The same two shapes as the watermark, an object or a list of exactly two. None leaves the
// position to the corner in the settings.
std::optional<OverlayChoice> overlay_choice(const Json& v) {
    Json ax, ay;
    if (v.is_object()) {
        if (!v.contains("anchor_x") || !v.contains("anchor_y")) return std::nullopt;
        ax = v["anchor_x"], ay = v["anchor_y"];
    } else if (v.is_array() && v.size() == 2) {
        ax = v[0], ay = v[1];
    } else {
        return std::nullopt;
    }
    if (!ax.is_number() || !ay.is_number()) return std::nullopt;
    return OverlayChoice{static_cast<float>(ax.get<double>()), static_cast<float>(ay.get<double>())};
}

// Only checks and stores nothing, because the presence of a Reframe already means a vertical
// export.
Status parse_aspect(const Json& v) {
    if (v.is_null()) return Ok();
    if (!v.is_string()) return Err(type_error(v, "a string"));
    if (v.get<std::string>() != "vertical") return Err("unknown aspect");
    return Ok();
}

Result<ReframeLayout> parse_layout(const Json& v) {
    if (v.is_null()) return ReframeLayout::Fill;
    if (!v.is_string()) return Err(type_error(v, "a string"));
    const std::string s = v.get<std::string>();
    if (s == "fill") return ReframeLayout::Fill;
    if (s == "blur") return ReframeLayout::Blur;
    if (s == "cam_top") return ReframeLayout::CamTop;
    if (s == "cam_bottom") return ReframeLayout::CamBottom;
    return Err("unknown layout");
}

// Stricter than clamped_f32 alone: a value of the wrong type is an error. Null means the middle,
// and 1.7 becomes 1.
Result<float> parse_anchor(const Json& v) {
    if (v.is_null()) return 0.5f;
    if (!v.is_number()) return Err(type_error(v, "f32"));
    return clamped_f32(v, 0, 1, 0.5f);
}

// A default Backdrop stands for blur, so it is the answer for "blur" and also when the value is no
// object or has no text as its kind. A kind that is text but unknown is an error.
Result<Backdrop> parse_backdrop(const Json& v) {
    Backdrop b;
    const Json& kind = member(v, "kind");
    if (!v.is_object() || !kind.is_string()) return b;
    const std::string k = kind.get<std::string>();
    if (k == "blur") return b;
    if (k == "image") {
        b.kind = Backdrop::Kind::Image;
        return b;
    }
    if (k == "color") {
        VANTLE_ASSIGN_OR_RETURN(b.from, parse_export_colour(v, "color"));
        // A plain colour is kept as a gradient with two equal ends, so both share Kind::Colour.
        b.to = b.from;
        b.kind = Backdrop::Kind::Colour;
        return b;
    }
    if (k == "gradient") {
        VANTLE_ASSIGN_OR_RETURN(b.from, parse_export_colour(v, "from"));
        VANTLE_ASSIGN_OR_RETURN(b.to, parse_export_colour(v, "to"));
        b.kind = Backdrop::Kind::Colour;
        return b;
    }
    return Err("unknown backdrop");
}

// A number of `cam`: absent (missing or null), a number, or not a number.
struct CamNumber {
    // Three states, because an absent number keeps the placement's default while a wrong type is
    // an error; value has a meaning only for Number.
    enum class Kind { Absent, Number, NotANumber } kind = Kind::Absent;
    double value = 0;
};

CamNumber cam_number_field(const Json& cam, std::string_view key) {
    const Json& v = member(cam, key);
    if (v.is_null()) return {};
    if (!v.is_number()) return {CamNumber::Kind::NotANumber, 0};
    return {CamNumber::Kind::Number, v.get<double>()};
}

}  // namespace

// Accepts exactly seven characters, so short forms such as #abc are refused. For #1a2b3c the pairs
// give 1*16+10 = 26, 2*16+11 = 43 and 3*16+12 = 60.
Result<Rgb> parse_export_colour(const Json& backdrop, std::string_view key) {
    const Json& v = member(backdrop, key);
    auto bad = [&] { return Err(fmt::format("backdrop.{} must be a colour like #1a2b3c", key)); };
    if (!v.is_string()) return bad();
    const std::string s = v.get<std::string>();
    if (s.size() != 7 || s[0] != '#') return bad();
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::uint8_t out[3];
    for (int i = 0; i < 3; ++i) {
        const int hi = hex(s[1 + 2 * i]);
        const int lo = hex(s[2 + 2 * i]);
        if (hi < 0 || lo < 0) return bad();
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return Rgb{out[0], out[1], out[2]};
}

// Never fails: a field of the wrong type is left empty, and the settings then decide.
BrandChoices deserialize_brand_choices(const Json& request) {
    BrandChoices c;
    const Json& burn_in = member(request, "burn_in");
    if (burn_in.is_boolean()) c.burn_in = burn_in.get<bool>();
    if (request.is_object() && request.contains("watermark")) c.watermark = watermark_choice(request["watermark"]);
    if (request.is_object() && request.contains("overlay")) c.overlay = overlay_choice(request["overlay"]);
    return c;
}

// One bad text refuses the whole list. The checks go from cheap to costly: count, encoded length,
// decoding, decoded length, then the sides from the header.
Result<std::vector<ExportText>> parse_export_texts(const Json& value) {
    std::vector<ExportText> out;
    if (value.is_null()) return out;
    if (!value.is_array()) return Err("texts must be a list");
    if (value.size() > kMaxTexts) return Err(fmt::format("A clip can carry {} text items at most.", kMaxTexts));
    for (const Json& item : value) {
        if (!item.is_object()) return Err("each text must be an object");
        const Json& b64 = member(item, "png_base64");
        if (!b64.is_string()) return Err("each text needs png_base64");
        // A reference avoids copying what may be a very long string just to measure it.
        const std::string& text = b64.get_ref<const std::string&>();
        // The length is bounded before anything is decoded.
        if (text.size() > kMaxTextBase64) return Err("That text is too large.");
        auto png = text::base64_decode(text);
        if (!png) return Err("That text is not a valid image.");
        if (png->size() > kMaxTextPng) return Err("That text is too large.");
        const auto size = png_header_size(*png);
        if (!size) return Err("That text is not a valid image.");
        if (!side_ok(size->first) || !side_ok(size->second)) return Err("That text is too large.");
        ExportText t;
        t.png = std::move(*png);
        t.height_pct = clamped_f32(member(item, "height_pct"), 1, 40, 7);
        t.anchor_x = clamped_f32(member(item, "anchor_x"), 0, 1, 0.5f);
        t.anchor_y = clamped_f32(member(item, "anchor_y"), 0, 1, 0.88f);
        out.push_back(std::move(t));
    }
    return out;
}

Result<std::optional<ExportCaptions>> parse_export_captions(const Json& value) {
    using Out = std::optional<ExportCaptions>;
    // A null value, null items and an empty list all mean no captions, so later code never meets
    // an ExportCaptions without lines.
    if (value.is_null()) return Out();
    if (!value.is_object()) return Err("captions must be an object");
    const Json& items = member(value, "items");
    if (items.is_null()) return Out();
    if (!items.is_array()) return Err("captions.items must be a list");
    if (items.empty()) return Out();
    if (items.size() > kMaxCaptionLines)
        return Err(fmt::format("A clip can carry {} caption lines at most.", kMaxCaptionLines));
    ExportCaptions caps;
    std::size_t total = 0;
    for (const Json& item : items) {
        if (!item.is_object()) return Err("each caption must be an object");
        const Json& b64 = member(item, "png_base64");
        if (!b64.is_string()) return Err("each caption needs png_base64");
        const std::string& text = b64.get_ref<const std::string&>();
        if (text.size() > kMaxCaptionBase64) return Err("The captions are too large.");
        // Counts encoded characters over all lines, and before this line is decoded, so many
        // pictures that each pass their own limit still can't exceed the total.
        total += text.size();
        if (total > kMaxCaptionsBase64Total) return Err("The captions are too large.");
        auto png = text::base64_decode(text);
        if (!png) return Err("A caption is not a valid image.");
        if (png->size() > kMaxCaptionPng) return Err("The captions are too large.");
        const auto size = png_header_size(*png);
        if (!size) return Err("A caption is not a valid image.");
        if (!side_ok(size->first) || !side_ok(size->second)) return Err("The captions are too large.");
        // The first picture fixes the size for all. write_caption_sequence draws its one blank
        // picture from it and plays everything as a single sequence, so a different size must be
        // refused. The test for an empty list works as "first item" because each line is added at
        // the end of its round.
        if (caps.lines.empty()) {
            caps.width = size->first;
            caps.height = size->second;
        } else if (size->first != caps.width || size->second != caps.height) {
            return Err("The caption images must all be one size.");
        }
        const auto start = finite_number(member(item, "start"));
        if (!start) return Err("each caption needs a numeric start");
        const auto end = finite_number(member(item, "end"));
        if (!end) return Err("each caption needs a numeric end");
        // Equal times are refused too. Times before or beyond the clip are allowed, as
        // select_caption_cues cuts them.
        if (!(*start < *end)) return Err("A caption ends before it starts.");
        caps.lines.push_back(CaptionLine{std::move(*png), *start, *end});
    }
    // Stable, so lines with the same start keep the order of the request, and the earlier one wins
    // when cues are chosen.
    std::stable_sort(caps.lines.begin(), caps.lines.end(), [](const CaptionLine& a, const CaptionLine& b) {
        return std::strong_order(a.start, b.start) < 0;
    });
    caps.height_pct = clamped_f32(member(value, "height_pct"), 1, 40, 8);
    caps.anchor_x = clamped_f32(member(value, "anchor_x"), 0, 1, 0.5f);
    caps.anchor_y = clamped_f32(member(value, "anchor_y"), 0, 1, 0.78f);
    return Out(std::move(caps));
}

Result<std::vector<ExportSticker>> parse_export_stickers(const Json& value) {
    std::vector<ExportSticker> out;
    if (value.is_null()) return out;
    if (!value.is_array()) return Err("stickers must be a list");
    if (value.size() > kMaxStickers) return Err(fmt::format("A clip can carry {} stickers at most.", kMaxStickers));
    for (const Json& item : value) {
        if (!item.is_object()) return Err("each sticker must be an object");
        const Json& id = member(item, "id");
        if (!id.is_string() || !is_known_sticker_id(id.get<std::string>()))
            return Err("That sticker is not one Vantle knows.");
        ExportSticker s;
        s.id = id.get<std::string>();
        s.height_pct = clamped_f32(member(item, "height_pct"), 3, 90, 25);
        const auto start = finite_number(member(item, "start"));
        if (!start) return Err("each sticker needs a numeric start");
        const auto end = finite_number(member(item, "end"));
        if (!end) return Err("each sticker needs a numeric end");
        // The start is raised to 0 before the comparison with the end. -2 to 3 becomes 0 to 3,
        // while -5 to -1 is compared as 0 to -1 and refused, as it would never show.
        s.start = std::max(*start, 0.0);
        s.end = *end;
        if (!(s.end > s.start)) return Err("A sticker ends before it starts.");
        s.anchor_x = clamped_f32(member(item, "anchor_x"), 0, 1, 0.5f);
        s.anchor_y = clamped_f32(member(item, "anchor_y"), 0, 1, 0.5f);
        out.push_back(std::move(s));
    }
    return out;
}

// Fractions of the picture, not pixels. Values out of range are refused and not clamped, apart
// from the small tolerance at the far edges.
Result<std::optional<ExportCrop>> parse_export_crop(const Json& value) {
    using Out = std::optional<ExportCrop>;
    if (value.is_null()) return Out();
    if (!value.is_object()) return Err("crop must be an object");
    double v[4];
    const char* keys[4] = {"x", "y", "w", "h"};
    for (int i = 0; i < 4; ++i) {
        const auto d = finite_number(member(value, keys[i]));
        if (!d) return Err(fmt::format("crop.{} must be a number", keys[i]));
        v[i] = *d;
    }
    const double x = v[0], y = v[1], w = v[2], h = v[3];
    if (x < 0 || x > 1 || y < 0 || y > 1) return Err("crop.x and crop.y must be between 0 and 1");
    if (!(w > 0) || w > 1 || !(h > 0) || h > 1) return Err("crop.w and crop.h must be more than 0 and at most 1");
    // The 0.001 absorbs rounding in the sender's sums, and the return below trims the excess: x
    // 0.3 with w 0.7005 adds up to 1.0005, passes, and w becomes 0.7.
    if (x + w > 1.001 || y + h > 1.001) return Err("The crop reaches outside the picture.");
    return Out(ExportCrop{x, y, std::min(w, 1 - x), std::min(h, 1 - y)});
}

Result<std::optional<Reframe>> parse_reframe(const Json& value) {
    using Out = std::optional<Reframe>;
    if (value.is_null()) return Out();
    // Static because the lambda below returns a reference to it for positions the list does not
    // have.
    static const Json null_value;
    Reframe r;
    if (value.is_object()) {
        // Read in the keys' sorted order, so the first of several faults is the one
        // reported whatever order the UI wrote them in.
        VANTLE_ASSIGN_OR_RETURN(r.anchor_x, parse_anchor(member(value, "anchor_x")));
        VANTLE_TRY(parse_aspect(member(value, "aspect")));
        VANTLE_ASSIGN_OR_RETURN(r.backdrop, parse_backdrop(member(value, "backdrop")));
        VANTLE_ASSIGN_OR_RETURN(r.layout, parse_layout(member(value, "layout")));
        return Out(r);
    }
    if (value.is_array()) {
        // In list form the order is aspect, layout, anchor_x, backdrop. A shorter list is filled
        // up with nulls, so [] gives the defaults; a longer one is an error.
        if (value.size() > 4) return Err(fmt::format("invalid length {}, expected struct Reframe with 4 elements", value.size()));
        auto at = [&](std::size_t i) -> const Json& { return i < value.size() ? value[i] : null_value; };
        VANTLE_TRY(parse_aspect(at(0)));
        VANTLE_ASSIGN_OR_RETURN(r.layout, parse_layout(at(1)));
        VANTLE_ASSIGN_OR_RETURN(r.anchor_x, parse_anchor(at(2)));
        VANTLE_ASSIGN_OR_RETURN(r.backdrop, parse_backdrop(at(3)));
        return Out(r);
    }
    return Err(type_error(value, "struct Reframe"));
}

// Starts from the defaults of CamPlacement and overwrites only what the request gives. Wrong types
// for the switches and numbers are errors, but a shape that is not text is ignored.
Result<std::optional<CamPlacement>> parse_export_cam(const Json& value) {
    using Out = std::optional<CamPlacement>;
    if (value.is_null()) return Out();
    if (!value.is_object()) return Err("cam must be an object");
    CamPlacement p;
    for (const char* key : {"show", "mirror"}) {
        const Json& v = member(value, key);
        if (v.is_null()) continue;
        if (!v.is_boolean()) return Err(fmt::format("cam.{} must be true or false", key));
        (std::string_view(key) == "show" ? p.show : p.mirror) = v.get<bool>();
    }
    for (const char* key : {"anchor_x", "anchor_y", "scale"}) {
        const CamNumber n = cam_number_field(value, key);
        if (n.kind == CamNumber::Kind::NotANumber) return Err(fmt::format("cam.{} must be a number", key));
        if (n.kind == CamNumber::Kind::Absent) continue;
        const std::string_view k = key;
        // Anchors go on without a range check here. The scale is rounded and held to 0..1000
        // before the cast, because converting a negative or huge double to an unsigned type is
        // undefined: 27.5 becomes 28, and a value that is not finite becomes 0.
        if (k == "anchor_x") p.anchor_x = static_cast<float>(n.value);
        else if (k == "anchor_y") p.anchor_y = static_cast<float>(n.value);
        else p.scale = std::isfinite(n.value) ? static_cast<std::uint32_t>(std::clamp(std::round(n.value), 0.0, 1000.0)) : 0;
    }
    const Json& shape = member(value, "shape");
    if (shape.is_string()) p.shape = shape.get<std::string>();
    // Runs last, on the complete placement, so that it sees the defaults and the request's values
    // together.
    return Out(normalize_camera_layout(p));
}

// Skips entries it can't read instead of failing, and ignores anything after the second number:
// [3, 5, 9] gives 3 to 5. Reversed or overlapping ranges are passed on as they are; normalize_cuts
// is the step that orders and merges.
std::vector<std::pair<double, double>> read_cut_ranges(const Json& value) {
    std::vector<std::pair<double, double>> out;
    if (!value.is_array()) return out;
    for (const Json& item : value)
        if (item.is_array() && item.size() >= 2 && item[0].is_number() && item[1].is_number())
            out.emplace_back(item[0].get<double>(), item[1].get<double>());
    return out;
}

// Also answers for a request that is no object at all, since both times then read as null.
Result<ExportRequest> parse_export_request(const Json& request) {
    const Json& start = member(request, "start_seconds");
    const Json& end = member(request, "end_seconds");
    if (!start.is_number() || !end.is_number()) return Err("export needs start_seconds and end_seconds");
    ExportRequest r;
    r.start = start.get<double>();
    r.end = end.get<double>();
    r.source_path = arg_text(request, "source_path");
    r.speed = arg_opt_f32(request, "speed");
    // Anything but a list leaves the bookmarks as they were, without an error.
    if (member(request, "bookmarks").is_array()) r.bookmarks = arg_number_list(member(request, "bookmarks"));
    r.overlay_sequence = arg_opt_text(request, "overlay_sequence");
    r.game_volume = arg_opt_f32(request, "game_volume");
    r.desktop_volume = arg_opt_f32(request, "desktop_volume");
    r.mic_volume = arg_opt_f32(request, "mic_volume");
    r.brand_choices = deserialize_brand_choices(request);

    // The edit keys in alphabetical order: the first bad one is the reply.
    ExportEdits& e = r.edits;
    if (const Json& v = member(request, "brand"); !v.is_null()) {
        if (!v.is_boolean()) return Err(type_error(v, "a boolean"));
        e.brand = v.get<bool>();
    }
    VANTLE_ASSIGN_OR_RETURN(e.cam, parse_export_cam(member(request, "cam")));
    VANTLE_ASSIGN_OR_RETURN(e.captions, parse_export_captions(member(request, "captions")));
    VANTLE_ASSIGN_OR_RETURN(e.crop, parse_export_crop(member(request, "crop")));
    if (const Json& v = member(request, "max_bytes"); !v.is_null()) {
        VANTLE_ASSIGN_OR_RETURN(std::uint64_t m, json::from_value<std::uint64_t>(v, &json::read_u64));
        e.max_bytes = m;
    }
    VANTLE_ASSIGN_OR_RETURN(e.reframe, parse_reframe(member(request, "reframe")));
    VANTLE_ASSIGN_OR_RETURN(e.stickers, parse_export_stickers(member(request, "stickers")));
    VANTLE_ASSIGN_OR_RETURN(e.texts, parse_export_texts(member(request, "texts")));
    // Rules about the values come after all edit keys have parsed, so a malformed text is reported
    // before a max_bytes of 0.
    if (e.max_bytes && *e.max_bytes == 0) return Err("max_bytes must be greater than zero");
    if (e.crop && e.reframe) return Err("A crop and a vertical export can't be combined. Pick one.");
    // Cuts stand outside the alphabetical order without changing which fault is reported, because
    // reading them can't fail.
    e.cuts = read_cut_ranges(member(request, "cuts"));
    return r;
}

Status check_trim_range(double start_seconds, double end_seconds) {
    // The finite tests are needed on their own: a comparison with NaN is false, so a NaN time
    // would slip past the order test.
    if (!std::isfinite(start_seconds) || !std::isfinite(end_seconds) || end_seconds <= start_seconds)
        return Err("Invalid trim range.");
    // 10.0 to 10.05 is in the right order but lasts only 0.05 s, hence the separate sentence.
    if (end_seconds - start_seconds < 0.1) return Err("Trim range is too short.");
    return Ok();
}

// No value, NaN and infinity mean 1.0, the unchanged level. Finite values are clamped, so 6
// becomes 4 and -1 becomes 0. The finite test comes first because clamp would hand NaN back.
float bounded_volume(std::optional<float> v) {
    if (!v || !std::isfinite(*v)) return 1.0f;
    return std::clamp(*v, 0.0f, 4.0f);
}

}  // namespace vantle::editing
