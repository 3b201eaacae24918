/*
 * Reads and writes the camera record beside a clip, and converts the overlay placement between
 * file text, request values and replies. A record read by `read_cam_meta` and a request read by
 * `parse_cam_placement` go through the same typed placement reader, which does not clamp;
 * `normalize_camera_layout` is the separate step that brings values into range. The file text is
 * put together by hand in `serialize_cam_meta`, so key order and number spelling are settled here.
 */
#include "library/cam_meta.h"

#include <charconv>
#include <cmath>

#include <sys/stat.h>

#include "library/clip_paths.h"
#include "util/atomic_file.h"

namespace vantle {

using json::JsonIn;

namespace {

// Shortest decimal text that reads back as the same single-precision value, laid out
// the way the JSON writers of the sidecar format do ("1.0", "0.25", "1e-7").
std::string f32_text(float v) {
    // Takes the digits and the exponent from the scientific form, then places the point itself.
    // `v` must be finite, since "inf" and "nan" have no exponent to split at; `anchor_text` sees
    // to that.
    char buf[48];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits += c;
    int exp10 = 0;
    std::string_view e = sci.substr(epos + 1);
    // `from_chars` accepts a minus sign but no plus, so "+01" would otherwise leave the exponent
    // at 0.
    if (!e.empty() && e.front() == '+') e.remove_prefix(1);
    std::from_chars(e.data(), e.data() + e.size(), exp10);
    const int n = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // 10^(kk-1) <= |v| < 10^kk
    // The number of zeros between the last digit and the point; negative when the point falls
    // inside or before the digits. 12.5 is "1.25e+01": digits "125", n = 3, kk = 2, k = -1.
    const int k = kk - n;
    if (k >= 0 && kk <= 13) {
        // 150 has digits "15", kk = 3 and k = 1, which gives "15", one zero and ".0".
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 13) {
        // Here kk < n, so at least one digit is left for after the point: 12.5 splits into "12"
        // and "5".
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -6 && kk <= 0) {
        // 0.05 has digits "5" and kk = -1, so one zero goes between the point and the digit.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        // Taken from 1e13 up (kk = 14) and below 1e-6: 1e-7 has kk = -6 and comes out as "1e-7".
        out += digits[0];
        if (n > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

// JSON has no spelling for infinity or NaN.
std::string anchor_text(float v) { return std::isfinite(v) ? f32_text(v) : "null"; }

std::string json_string(const std::string& s) { return json::dump(json::Json(s)); }

}  // namespace

Result<CamPlacement> read_cam_placement(JsonIn& in) {
    // `idx` in the callback is a key's place in this list, so the list and the `switch` must
    // change together; `default` stands for the last key, `shape`.
    static const json::RecordSpec spec{"CamPlacement",
                                       {{"show", false},
                                        {"anchor_x", false},
                                        {"anchor_y", false},
                                        {"scale", false},
                                        {"mirror", false},
                                        {"shape", false}},
                                       false};
    CamPlacement p;
    VANTLE_TRY(json::read_record(
        in, spec,
        [&](std::size_t idx, JsonIn& e) -> Status {
            switch (idx) {
                case 0: { VANTLE_ASSIGN_OR_RETURN(p.show, json::read_bool(e)); break; }
                case 1: { VANTLE_ASSIGN_OR_RETURN(p.anchor_x, json::read_f32(e)); break; }
                case 2: { VANTLE_ASSIGN_OR_RETURN(p.anchor_y, json::read_f32(e)); break; }
                case 3: { VANTLE_ASSIGN_OR_RETURN(p.scale, json::read_u32(e)); break; }
                case 4: { VANTLE_ASSIGN_OR_RETURN(p.mirror, json::read_bool(e)); break; }
                default: { VANTLE_ASSIGN_OR_RETURN(p.shape, json::read_string(e)); break; }
            }
            return Ok();
        },
        nullptr));
    return p;
}

Result<CamMeta> read_cam_meta_record(JsonIn& in) {
    static const json::RecordSpec spec{"CamMeta",
                                       {{"v", true},
                                        {"offset_ms", true},
                                        {"width", true},
                                        {"height", true},
                                        {"device", false},
                                        {"placement", false}},
                                       false};
    CamMeta m;
    VANTLE_TRY(json::read_record(
        in, spec,
        [&](std::size_t idx, JsonIn& e) -> Status {
            switch (idx) {
                case 0: { VANTLE_ASSIGN_OR_RETURN(m.v, json::read_u32(e)); break; }
                case 1: { VANTLE_ASSIGN_OR_RETURN(m.offset_ms, json::read_i64(e)); break; }
                case 2: { VANTLE_ASSIGN_OR_RETURN(m.width, json::read_u32(e)); break; }
                case 3: { VANTLE_ASSIGN_OR_RETURN(m.height, json::read_u32(e)); break; }
                case 4: { VANTLE_ASSIGN_OR_RETURN(m.device, json::read_string(e)); break; }
                default: {
                    // Null and an absent key both leave `placement` empty.
                    VANTLE_ASSIGN_OR_RETURN(m.placement, json::read_optional(e, &read_cam_placement));
                    break;
                }
            }
            return Ok();
        },
        nullptr));
    return m;
}

std::optional<CamMeta> read_cam_meta(const std::filesystem::path& clip) {
    auto text = read_small_file(sidecar_path(clip, "cam.json"), 1024 * 1024);
    if (!text.ok()) return std::nullopt;
    auto meta = json::from_text(*text, &read_cam_meta_record);
    if (!meta.ok()) return std::nullopt;
    struct stat st {};
    // `stat` follows links, so a link to a regular file passes, while a folder or a broken link
    // does not. `handle_set_cam_placement` relies on this to refuse a clip whose camera video is
    // gone.
    if (::stat(sidecar_path(clip, "cam.mp4").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return std::move(meta).value();
}

// Must stay in step with `read_cam_meta_record`: the required keys are written in every case, and
// a null placement reads back as none.
std::string serialize_cam_meta(const CamMeta& m) {
    std::string out = "{\n";
    out += "  \"v\": " + std::to_string(m.v) + ",\n";
    out += "  \"offset_ms\": " + std::to_string(m.offset_ms) + ",\n";
    out += "  \"width\": " + std::to_string(m.width) + ",\n";
    out += "  \"height\": " + std::to_string(m.height) + ",\n";
    out += "  \"device\": " + json_string(m.device) + ",\n";
    // `placement` is the last key, so this early exit also closes the outer object.
    if (!m.placement) {
        out += "  \"placement\": null\n}";
        return out;
    }
    const CamPlacement& p = *m.placement;
    out += "  \"placement\": {\n";
    out += std::string("    \"show\": ") + (p.show ? "true" : "false") + ",\n";
    out += "    \"anchor_x\": " + anchor_text(p.anchor_x) + ",\n";
    out += "    \"anchor_y\": " + anchor_text(p.anchor_y) + ",\n";
    out += "    \"scale\": " + std::to_string(p.scale) + ",\n";
    out += std::string("    \"mirror\": ") + (p.mirror ? "true" : "false") + ",\n";
    out += "    \"shape\": " + json_string(p.shape) + "\n";
    out += "  }\n}";
    return out;
}

Status write_cam_meta(const std::filesystem::path& clip, const CamMeta& meta) {
    return write_sidecar_file(sidecar_path(clip, "cam.json"), serialize_cam_meta(meta));
}

CamPlacement normalize_camera_layout(CamPlacement p) {
    auto anchor = [](float a) {
        // The finite test comes first because comparisons with NaN are false and would let it
        // through. Negative infinity therefore gives 1.0, not 0, while -0.2 gives 0 and 1.7 gives
        // 1.
        if (!std::isfinite(a) || a > 1.0f) return 1.0f;
        return a < 0.0f ? 0.0f : a;
    };
    p.anchor_x = anchor(p.anchor_x);
    p.anchor_y = anchor(p.anchor_y);
    p.scale = p.scale < 5 ? 5 : (p.scale > 60 ? 60 : p.scale);
    // The match is exact, so "Rect" becomes "rounded" too.
    if (p.shape != "rect" && p.shape != "rounded") p.shape = "rounded";
    return p;
}

// Values come back as sent: a scale of 500 passes here and is cut to 60 only by
// `normalize_camera_layout`.
Result<CamPlacement> parse_cam_placement(const json::Json& value) {
    return json::from_value(value, &read_cam_placement);
}

json::Json cam_placement_json(const CamPlacement& p) {
    json::Json j = json::Json::object();
    j["show"] = p.show;
    // Widening keeps the exact single-precision value, so 0.1 appears here as 0.10000000149011612
    // where the file has "0.1"; both read back as the same float.
    j["anchor_x"] = std::isfinite(p.anchor_x) ? json::Json(static_cast<double>(p.anchor_x)) : json::Json();
    j["anchor_y"] = std::isfinite(p.anchor_y) ? json::Json(static_cast<double>(p.anchor_y)) : json::Json();
    j["scale"] = p.scale;
    j["mirror"] = p.mirror;
    j["shape"] = p.shape;
    return j;
}

}  // namespace vantle
