/*
 * Decodes, measures, cuts, cleans and re-encodes byte strings that are meant to be UTF-8, and
 * converts bytes to and from percent and base64 forms. The functions that walk characters go
 * through decode_at, which consumes at least one byte even on malformed input, so their loops end;
 * each caller then decides whether to reject, replace, keep or count the bad bytes. Trimming the
 * end walks backwards with prev_char_start, which confirms its guess by decoding forwards.
 * Trimming, cutting and splitting return views into the argument, whose bytes must outlive them.
 */
#include "util/text.h"
#include "util/utf8_step.h"

#include <cstring>
#include <unicode/uchar.h>

#include <array>

namespace vantle::text {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// One step of decoding at `i`. `len` is the number of bytes consumed (at least 1).
// For an invalid sequence `len` covers its maximal subpart (the longest prefix of a
// well-formed sequence), so that each such prefix becomes one U+FFFD.
struct Step {
    char32_t c;
    std::size_t len;
    bool valid;
};

// Needs i < s.size(). The lead byte gives the number of continuation bytes and the top bits of the
// value, and each continuation byte adds six bits: E2 82 AC starts with 2, becomes 0x82, then
// 0x20AC.
Step decode_at(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1, true};

    std::size_t need;
    char32_t c;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        c = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return {REPLACEMENT, 1, false};  // stray continuation, C0/C1, F5..FF
    }

    std::size_t len = 1;
    for (std::size_t k = 0; k < need; ++k) {
        if (i + len >= s.size()) return {REPLACEMENT, len, false};
        const auto b = static_cast<unsigned char>(s[i + len]);
        // The narrowed range applies to the second byte alone. After E0 it must be at least A0,
        // since E0 9F would give a value below U+0800, which fits in two bytes.
        const unsigned char min = k == 0 ? lo : 0x80;
        const unsigned char max = k == 0 ? hi : 0xBF;
        // The offending byte is not consumed: in E2 82 41 the step covers two bytes, and 41 is
        // then decoded afresh as "A".
        if (b < min || b > max) return {REPLACEMENT, len, false};
        c = (c << 6) | (b & 0x3F);
        ++len;
    }
    return {c, len, true};
}

// Start of the character that ends just before `end` (bytes that are not part of a
// well-formed character count as one character each).
std::size_t prev_char_start(std::string_view s, std::size_t end) {
    std::size_t start = end - 1;
    std::size_t back = 0;
    // A character has at most three continuation bytes, so looking further back is pointless.
    // `end` must be at least 1.
    while (start > 0 && back < 3 && is_continuation(static_cast<unsigned char>(s[start]))) {
        --start;
        ++back;
    }
    const Step st = decode_at(s, start);
    // The guess holds only if the character ends exactly at `end`. For "a" followed by a stray 80,
    // decoding at 0 ends at 1 rather than 2, so the stray byte is returned as a character of its
    // own.
    if (st.valid && start + st.len == end) return start;
    return end - 1;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Written out instead of using std::tolower, so the result does not depend on the locale.
char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr char BASE64_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> make_base64_table() {
    std::array<int, 256> t{};
    // Zero is the value of "A", so characters outside the alphabet need a different mark.
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(BASE64_ALPHABET[i])] = i;
    return t;
}
constexpr auto BASE64_TABLE = make_base64_table();

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        // Runs of ASCII (most names and texts) pass eight bytes at a time.
        while (i + 8 <= bytes.size()) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, 8);
            // The mask tests the top bit of each byte, so the byte order of the word does not
            // matter; memcpy avoids an unaligned read.
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        // Handles ASCII in the last seven bytes, or ahead of a non-ASCII byte in the same word;
        // the eight-byte loop is then tried again.
        if (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        if (i >= bytes.size()) break;
        const Step st = decode_at(bytes, i);
        if (!st.valid) return false;
        i += st.len;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    lossy_utf8_into(bytes, out);
    return out;
}

// Needs i < s.size() and moves `i` past what was read. A malformed sequence and a genuine U+FFFD
// look the same to the caller.
char32_t next_char(std::string_view s, std::size_t& i) {
    const Step st = decode_at(s, i);
    i += st.len;
    return st.valid ? st.c : REPLACEMENT;
}

void lossy_utf8_into(std::string_view bytes, std::string& out) {
    // The output is cleared before reading, so `bytes` must not be a view into `out`.
    out.clear();
    // Just a first guess: one bad byte grows into the three bytes of U+FFFD.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Step st = decode_at(bytes, i);
        if (st.valid)
            out.append(bytes.substr(i, st.len));
        else
            append_utf8(out, REPLACEMENT);
        i += st.len;
    }
}

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const Step st = decode_at(s, i);
        if (!st.valid || !is_unicode_whitespace(st.c)) break;
        i += st.len;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        const std::size_t start = prev_char_start(s, end);
        const Step st = decode_at(s, start);
        // Malformed bytes are not white space, so trimming stops in front of them and they stay in
        // the result.
        if (!st.valid || start + st.len != end || !is_unicode_whitespace(st.c)) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// In malformed input each step of decode_at counts as one, which matches the count of U+FFFD that
// lossy_utf8 would write. take_chars steps the same way, so the two agree.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        i += decode_at(s, i).len;
        ++n;
    }
    return n;
}

std::string_view take_chars(std::string_view s, std::size_t max_chars) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < max_chars && i < s.size(); ++n) i += decode_at(s, i).len;
    return s.substr(0, i);
}

std::string_view cut_at_boundary(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    // s[end] is the first byte left out; while it is a continuation byte the cut would split a
    // character. With "é" (C3 A9) and a limit of 1, s[1] is A9, so the cut moves to 0 and the
    // result is empty.
    std::size_t end = max_bytes;
    while (end > 0 && is_continuation(static_cast<unsigned char>(s[end]))) --end;
    return s.substr(0, end);
}

std::u32string to_u32(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const Step st = decode_at(s, i);
        // For a malformed sequence decode_at has already set `c` to U+FFFD, so no separate case is
        // needed.
        out.push_back(st.c);
        i += st.len;
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    // Surrogates and values above U+10FFFF have no UTF-8 form; replacing them keeps the output
    // well-formed.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = REPLACEMENT;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // U+20AC splits into 2, 2 and 0x2C, which gives E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_alphanumeric(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(cp);
    // The Alphabetic property does not cover digits, nor signs such as "½", which is in the last
    // of these categories.
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool has_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const Step st = decode_at(s, i);
        // The controls U+0080 to U+009F take two bytes in UTF-8, so a lone byte 85 is malformed
        // and does not count as a control.
        if (st.valid && is_control(st.c)) return true;
        i += st.len;
    }
    return false;
}

std::string strip_controls(std::string_view s) {
    // Bytes that are not UTF-8 are kept as they are; only real control characters go.
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const Step st = decode_at(s, i);
        if (!(st.valid && is_control(st.c))) out.append(s.substr(i, st.len));
        i += st.len;
    }
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower_char(c);
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
    return true;
}

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
    // The size check has to come first, because the unsigned subtraction would wrap for a suffix
    // longer than the text.
    return s.size() >= suffix.size() && iequals_ascii(s.substr(s.size() - suffix.size()), suffix);
}

namespace {

// %XX for every byte `keep` refuses; `space_plus` writes a space as "+".
template <class Keep>
std::string escape_bytes(std::string_view s, Keep keep, bool space_plus) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        // Where char is signed, bytes from 80 up would be negative and HEX[b >> 4] would read
        // outside the array.
        const auto b = static_cast<unsigned char>(ch);
        // Works byte by byte, so a character of several bytes becomes several escapes: "é" gives
        // %C3%A9. `keep` is asked before the space rule.
        if (keep(b)) {
            out.push_back(ch);
        } else if (space_plus && b == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(HEX[b >> 4]);
            out.push_back(HEX[b & 0x0F]);
        }
    }
    return out;
}

bool is_ascii_alnum(unsigned char b) {
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9');
}

}  // namespace

std::string percent_encode(std::string_view s) {
    return escape_bytes(
        s, [](unsigned char b) { return is_ascii_alnum(b) || b == '-' || b == '.' || b == '_' || b == '~'; },
        false);
}

std::string form_encode(std::string_view s) {
    return escape_bytes(
        s, [](unsigned char b) { return is_ascii_alnum(b) || b == '*' || b == '-' || b == '.' || b == '_'; },
        true);
}

// The decoded bytes are not checked: %FF yields a byte that is not UTF-8 and %00 a zero byte. A
// "+" stays a "+".
std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        // Both digits must be present: "%4" has size 2, so 0 + 2 >= 2 rejects it, while "%41"
        // passes.
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hex_value(s[i + 1]);
        const int lo = hex_value(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>((hi << 4) | lo));
        i += 2;
    }
    return out;
}

std::string percent_decode_lenient(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // `hi` stays -1 for an ordinary character, a cut-off escape or a bad first digit, and that
        // makes `lo` -1 too, so one test below covers these cases.
        const int hi = s[i] == '%' && i + 2 < s.size() ? hex_value(s[i + 1]) : -1;
        const int lo = hi >= 0 ? hex_value(s[i + 2]) : -1;
        if (lo < 0) {
            // Only the one character is copied, so what follows a bad "%" is still examined:
            // "%%41" becomes "%A".
            out.push_back(s[i]);
            continue;
        }
        out.push_back(static_cast<char>((hi << 4) | lo));
        i += 2;
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make 24 bits, read out as four groups of six: "Man" is 0x4D616E, giving 19,
        // 22, 5 and 46, or "TWFu".
        const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out.push_back(BASE64_ALPHABET[(v >> 18) & 63]);
        out.push_back(BASE64_ALPHABET[(v >> 12) & 63]);
        out.push_back(BASE64_ALPHABET[(v >> 6) & 63]);
        out.push_back(BASE64_ALPHABET[v & 63]);
    }
    // One byte left over fills two characters and two bytes fill three, the unused low bits being
    // zero: "M" gives "TQ==" and "Ma" gives "TWE=".
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = at(i) << 16;
        out.push_back(BASE64_ALPHABET[(v >> 18) & 63]);
        out.push_back(BASE64_ALPHABET[(v >> 12) & 63]);
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
        out.push_back(BASE64_ALPHABET[(v >> 18) & 63]);
        out.push_back(BASE64_ALPHABET[(v >> 12) & 63]);
        out.push_back(BASE64_ALPHABET[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::string base64url_encode_unpadded(std::string_view bytes) {
    std::string out = base64_encode(bytes);
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (auto& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Empty text passes this test and decodes to an empty string, not to none.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::size_t pad = 0;
        if (last) {
            // Padding is recognised in the last group alone; "=" elsewhere is looked up in the
            // table and refused.
            if (text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        }
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int d = 0;
            // Padded places add six zero bits, so the bytes of `v` sit at the same shifts whatever
            // the padding.
            if (k < 4 - pad) {
                d = BASE64_TABLE[static_cast<unsigned char>(text[i + k])];
                if (d < 0) return std::nullopt;  // '=' in the middle falls here too
            }
            v = (v << 6) | static_cast<std::uint32_t>(d);
        }
        // The bits a padded quantum does not carry must be zero (one encoding per value).
        if (pad == 2 && (v & 0xFFFF) != 0) return std::nullopt;
        // With one "=" the low 8 bits belong to no output byte; with two it is the low 16. "TR=="
        // gives 0x4D1000, whose low 16 bits are 0x1000, so it is refused, while "TQ==" passes.
        if (pad == 1 && (v & 0xFF) != 0) return std::nullopt;
        out.push_back(static_cast<char>((v >> 16) & 0xFF));
        if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
    }
    return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            // The last piece is added even when empty, so the result has at least one element: ""
            // gives one empty piece and "a," gives "a" and "".
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

}  // namespace vantle::text
