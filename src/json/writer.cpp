/*
 * Turns JSON values, strings and floating-point numbers into text. Whole values go through
 * nlohmann's dump, while the string and key helpers append straight to a caller's buffer. Float
 * text takes two steps: std::to_chars finds the shortest digits in scientific form, then a layout
 * step picks plain decimals or an exponent.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "util/text.h"

namespace vantle::json {

// Indent -1 gives one line. The replace handler matters because nlohmann's default one throws on
// invalid UTF-8.
std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump(const OrderedJson& v) {
    return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string dump_pretty(const OrderedJson& v) {
    return v.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

namespace {

// Lays out shortest round-trip digits (given as std::to_chars scientific text of the
// absolute value) the way JSON writers (ryu) do: plain decimals where that is short
// ("0.9", "12.0", "0.0001"), an exponent otherwise ("1e-7", "1.5e20").
std::string layout_shortest(std::string_view sci, bool negative) {
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits.push_back(c);
    int exp10 = 0;
    // std::from_chars accepts a leading minus but no plus, so the plus in `e+20` is stepped over
    // first.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                    exp10);
    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // 10^(kk-1) <= |v| < 10^kk
    // kk is where the decimal point falls within the digits, k how many zeros are missing before
    // it. 12.5 arrives as `1.25e+01`: digits 125, exp10 1, kk 2, k -1, so the second branch splits
    // it into `12.5`.
    const int k = kk - length;
    std::string out = negative ? "-" : "";
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

// F stays the caller's type because the shortest digits depend on it: 0.9f widened to double would
// print 0.8999999761581421.
template <class F>
std::string shortest_text(F v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    const bool negative = std::signbit(v);
    if (v == 0) return negative ? "-0.0" : "0.0";
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    return layout_shortest(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), negative);
}

}  // namespace

std::string float_text(double v) { return shortest_text(v); }
std::string float_text(float v) { return shortest_text(v); }

// A JSON string as the channel's writer spells it (UTF-8 kept; quote, backslash and
// control characters escaped; invalid UTF-8 replaced).
void append_string(std::string& out, std::string_view s) {
    // Holds the repaired copy that `s` is then pointed at, so it must outlive the loop; valid
    // input is read in place.
    const std::string fixed = text::is_valid_utf8(s) ? std::string() : text::lossy_utf8(s);
    if (!fixed.empty()) s = fixed;
    out += '"';
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Characters that need no escape go out in runs.
        std::size_t run = i;
        while (run < s.size() && static_cast<unsigned char>(s[run]) >= 0x20 && s[run] != '"' && s[run] != '\\') ++run;
        if (run > i) {
            out.append(s.data() + i, run - i);
            // The run stopped at a byte that needs an escape, or at the end, where `s[i]` must not
            // be read.
            i = run;
            if (i == s.size()) break;
        }
        const char ch = s[i];
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

void append_key(std::string& out, std::string_view key) {
    out += '"';
    out += key;
    out += "\":";
}

std::optional<std::int64_t> whole_number(const Json& v) {
    // Tested first because nlohmann's is_number_integer is also true for unsigned values: 2^63
    // would pass there and turn negative when converted.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace vantle::json
