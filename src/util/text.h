// UTF-8 text helpers shared by every module. Texts are std::string holding UTF-8
// (or, where they come from outside, bytes that may not be UTF-8).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::text {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes bytes, replacing each maximal invalid subsequence by U+FFFD (as the
// WHATWG/Unicode "substitution of maximal subparts" rule does).
std::string lossy_utf8(std::string_view bytes);

// Unicode White_Space property (U+0009..000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_whitespace(char32_t c);

// Trim Unicode White_Space from both ends / one end. Input must be valid UTF-8.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Number of Unicode scalar values (characters) in valid UTF-8.
std::size_t char_count(std::string_view s);

// The first `max_chars` characters (scalar values) of valid UTF-8; never splits one.
std::string_view take_chars(std::string_view s, std::size_t max_chars);

// Cuts at most `max_bytes` bytes, backing off to a character boundary.
std::string_view cut_at_boundary(std::string_view s, std::size_t max_bytes);

// Decodes valid UTF-8 into scalar values / encodes one scalar value.
std::u32string to_u32(std::string_view s);
void append_utf8(std::string& out, char32_t c);

// Control characters: C0 (< 0x20), DEL (0x7F) and C1 (0x80..0x9F).
bool is_control(char32_t c);
bool has_control(std::string_view s);
// Removes every control character.
std::string strip_controls(std::string_view s);

// A letter or digit in the Unicode sense: the Alphabetic property, or a numeric general
// category (Nd, Nl, No), from ICU's character database.
bool is_alphanumeric(char32_t c);

// ASCII case helpers (other bytes unchanged).
std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool starts_with_ascii_ci(std::string_view s, std::string_view prefix);
bool ends_with_ascii_ci(std::string_view s, std::string_view suffix);

// RFC 3986 percent-encoding: every byte except the unreserved set
// (ALPHA / DIGIT / "-" / "." / "_" / "~") becomes %XX (upper-case hex).
std::string percent_encode(std::string_view s);
// The URL standard's application/x-www-form-urlencoded byte serializer: "*-._" and
// ASCII letters and digits kept, a space as "+", every other byte %XX (upper-case hex).
std::string form_encode(std::string_view s);
// Decodes %XX sequences; returns none on a malformed escape.
std::optional<std::string> percent_decode(std::string_view s);
// Decodes %XX sequences and keeps a malformed escape as it stands ('+' stays '+').
std::string percent_decode_lenient(std::string_view s);

// Standard base64 with padding (RFC 4648 section 4).
std::string base64_encode(std::string_view bytes);
// The URL-safe alphabet ("-" and "_") without padding (RFC 4648 section 5).
std::string base64url_encode_unpadded(std::string_view bytes);
// Strict: the alphabet, correct padding, no white space, zero trailing bits.
std::optional<std::string> base64_decode(std::string_view text);

// Splits at every occurrence of `sep` (empty pieces kept).
std::vector<std::string_view> split(std::string_view s, char sep);

}  // namespace vantle::text
