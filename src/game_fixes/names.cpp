/*
 * Turns raw names into forms that can be stored or compared. The two `clean_` functions validate
 * and refuse with an empty optional, while `normalize_game_name` refuses nothing and reduces a
 * name to a matching key. All three repair invalid UTF-8 and trim first, so the later checks work
 * on well-formed text.
 */
#include "game_fixes/names.h"

#include <array>
#include <utility>
#include <vector>

#include "library/unicode_lower.h"
#include "util/text.h"

namespace vantle::game_fixes {

namespace {

std::string valid_utf8(std::string_view s) {
    return text::is_valid_utf8(s) ? std::string(s) : text::lossy_utf8(s);
}

// The search resumes after the inserted text, so a replacement is never scanned again. `from` must
// not be empty, or the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = s.find(from, at)) != std::string::npos) {
        s.replace(at, from.size(), to);
        at += to.size();
    }
}

}  // namespace

std::optional<std::string> clean_game_name(std::string_view name) {
    // Kept in a named variable because `t` is a view into it.
    const std::string valid = valid_utf8(name);
    const std::string_view t = text::trim(valid);
    if (t.empty() || text::char_count(t) > 80 || text::has_control(t)) return std::nullopt;
    return std::string(t);
}

std::optional<std::string> clean_exe_name(std::string_view name) {
    const std::string valid = valid_utf8(name);
    std::string t = text::ascii_lower(text::trim(valid));
    // Five bytes is one character plus ".exe".
    if (t.size() < 5 || t.size() > 120 || !t.ends_with(".exe")) return std::nullopt;
    if (t.find_first_of("\\/:*?\"<>|") != std::string::npos) return std::nullopt;
    if (text::has_control(t)) return std::nullopt;
    return t;
}

std::string normalize_game_name(std::string_view name) {
    // Lower-casing comes first so that "(TM)" and "VII" match the lower-case tables below.
    std::string s = unicode_lower(text::trim(valid_utf8(name)));
    for (std::string_view mark : {"(tm)", "(r)", "(c)", "\u00a9", "\u00ae", "\u2122"}) replace_all(s, mark, " ");
    replace_all(s, "&", " and ");

    std::vector<std::string> words;
    std::string word;
    for (char32_t c : text::to_u32(s)) {
        if (text::is_alphanumeric(c)) {
            text::append_utf8(word, c);
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is emptied before the next word.
            word.clear();
        }
    }
    if (!word.empty()) words.push_back(std::move(word));

    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kRoman = {{
        {"ii", "2"}, {"iii", "3"}, {"iv", "4"}, {"v", "5"}, {"vi", "6"},
        {"vii", "7"}, {"viii", "8"}, {"ix", "9"}, {"x", "10"},
    }};
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string_view w = words[i];
        // The first word keeps its spelling: "X Game VII" becomes "x game 7".
        if (i > 0)
            for (const auto& [numeral, digits] : kRoman)
                if (w == numeral) w = digits;
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

}  // namespace vantle::game_fixes
