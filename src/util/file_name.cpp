/*
 * Turns free text into one path component in a fixed order of steps. The text is made valid UTF-8
 * and rebuilt character by character, then trimmed at both ends, cut, and last checked against the
 * reserved names and the .cam ending. The checks come last because trimming and cutting can
 * produce such a name: "CON." loses its dot, then becomes "CON_".
 */
#include "util/file_name.h"

#include <array>

#include "util/text.h"

namespace vantle {

bool is_invisible_format_char(char32_t c) {
    switch (c) {
        case 0x00AD: case 0x034F: case 0x061C: case 0x115F: case 0x1160: case 0x17B4:
        case 0x17B5: case 0x200B: case 0x200E: case 0x200F: case 0x3164: case 0xFEFF:
        case 0xFFA0:
            return true;
        default:
            break;
    }
    return (c >= 0x180B && c <= 0x180E) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x206F) || (c >= 0xFFF9 && c <= 0xFFFB);
}

// "-a/b?." becomes "-a_b_." in the loop, then "a_b_". A text of dots alone ends up empty, so "."
// and ".." cannot come out.
std::string sanitize_file_name(std::string_view input) {
    const std::string valid = text::is_valid_utf8(input) ? std::string(input) : text::lossy_utf8(input);
    std::string out;
    out.reserve(120);
    for (char32_t c : text::to_u32(valid)) {
        if (is_invisible_format_char(c)) continue;
        switch (c) {
            case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?':
            case U'\\': case U'|':
                out += '_';
                continue;
            default:
                break;
        }
        if (text::is_control(c)) {
            out += '_';
            continue;
        }
        text::append_utf8(out, c);
    }
    std::size_t lead = 0;
    while (lead < out.size() && out[lead] == '-') ++lead;
    out.erase(0, lead);
    while (!out.empty() && out.back() == '.') out.pop_back();
    out.resize(text::cut_at_boundary(out, 120).size());

    static constexpr std::array<std::string_view, 22> kReserved = {
        "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
        "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    // No reserved name is longer than 4 bytes, so skipping the list above 15 misses none.
    if (out.size() <= 15) {
        for (auto r : kReserved)
            if (text::iequals_ascii(out, r)) {
                out += '_';
                break;
            }
    }
    if (out.size() >= 4 && text::ends_with_ascii_ci(out, ".cam")) out += '_';
    return out;
}

}  // namespace vantle
