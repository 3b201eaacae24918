#include "util/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantle::text {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    // U+3000 ideographic space, U+00A0 no-break space, U+0085 next line, U+2028.
    EXPECT_EQ(trim("\u3000\u00A0 \t\u0085abc def\u2028\n"), "abc def");
    EXPECT_EQ(trim_start("\u00A0x\u00A0"), "x\u00A0");
    EXPECT_EQ(trim_end("\u00A0x\u00A0"), "\u00A0x");
    // U+200B (zero width space) and U+FEFF are not White_Space.
    EXPECT_EQ(trim("\u200Bx\uFEFF"), "\u200Bx\uFEFF");
    EXPECT_EQ(trim(" \u3000 "), "");
    // A multi-byte character ending in a byte that looks like a space byte stays whole.
    EXPECT_EQ(trim_end("\u00E0"), "\u00E0");
}

TEST(Text, CharsAndBytes) {
    const std::string s = "a\u00E9\u4E2D\U0001F600b";  // 1 + 2 + 3 + 4 + 1 bytes
    EXPECT_EQ(s.size(), 11u);
    EXPECT_EQ(char_count(s), 5u);
    EXPECT_EQ(take_chars(s, 3), "a\u00E9\u4E2D");
    EXPECT_EQ(take_chars(s, 0), "");
    EXPECT_EQ(take_chars(s, 99), s);
    // 3 bytes would split the CJK character: back off to 'a' + U+00E9.
    EXPECT_EQ(cut_at_boundary(s, 3), "a\u00E9");
    EXPECT_EQ(cut_at_boundary(s, 6), "a\u00E9\u4E2D");
    EXPECT_EQ(cut_at_boundary(s, 9), "a\u00E9\u4E2D");
    EXPECT_EQ(cut_at_boundary(s, 11), s);
    EXPECT_EQ(to_u32(s), U"a\u00E9\u4E2D\U0001F600b");
}

TEST(Text, AppendUtf8RoundTripsAndReplacesNonScalars) {
    std::string out;
    for (char32_t c : {U'\u0041', U'\u07FF', U'\uFFFF', U'\U0010FFFF'}) append_utf8(out, c);
    EXPECT_EQ(to_u32(out), U"\u0041\u07FF\uFFFF\U0010FFFF");
    std::string bad;
    append_utf8(bad, 0xD800);
    append_utf8(bad, 0x110000);
    EXPECT_EQ(bad, "\uFFFD\uFFFD");
}

TEST(Text, LossyDecodingReplacesMaximalSubparts) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"plain \u00E9", "plain \u00E9"},
        {"a\xE4\xB8", "a\uFFFD"},                      // truncated 3-byte sequence: one U+FFFD
        {"\xF0\x9F\x98x", "\uFFFDx"},                  // truncated 4-byte sequence then ASCII
        {"\xC0\xAF", "\uFFFD\uFFFD"},                  // overlong '/': two replacements
        {"\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},        // overlong 3-byte
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},        // surrogate U+D800
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\x80\xBFz", "\uFFFD\uFFFDz"},                // stray continuation bytes
        {"\xFF", "\uFFFD"},
        {"\xE4\xB8\xE4\xB8\xAD", "\uFFFD\u4E2D"},      // cut sequence then a whole one
        // Long runs of ASCII around the bad and the good bytes.
        {"eight ch\xFF", "eight ch\uFFFD"},
        {"sixteen ascii ok\xE4\xB8", "sixteen ascii ok\uFFFD"},
        {"a longer run of plain text \xF0\x9F\x98\x80 and more plain text after it",
         "a longer run of plain text \xF0\x9F\x98\x80 and more plain text after it"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(c.in), c.out) << "input bytes: " << c.in.size();
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    }
}

TEST(Text, ControlCharacters) {
    EXPECT_TRUE(has_control("a\tb"));
    EXPECT_TRUE(has_control("a\u0085b"));  // C1 next line
    EXPECT_TRUE(has_control("\x7F"));
    EXPECT_FALSE(has_control("caf\u00E9 \u00A0"));
    // Invalid bytes in the C1 range are not characters, so they are kept as they are.
    EXPECT_EQ(strip_controls("a\x01\u0090b\n\x85"), "ab\x85");
}

TEST(Text, AsciiCaseHelpers) {
    EXPECT_EQ(ascii_lower("GaME.EXE \u00C9"), "game.exe \u00C9");
    EXPECT_TRUE(iequals_ascii("Minecraft", "mINECRAFT"));
    EXPECT_FALSE(iequals_ascii("\u00C9", "\u00E9"));
    EXPECT_TRUE(starts_with_ascii_ci("HTTPS://x", "https://"));
    EXPECT_TRUE(ends_with_ascii_ci("Game.EXE", ".exe"));
    EXPECT_FALSE(ends_with_ascii_ci("exe", ".exe"));
}

TEST(Text, PercentEncoding) {
    EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(percent_encode("a b/c?d=e&f+g#%"), "a%20b%2Fc%3Fd%3De%26f%2Bg%23%25");
    EXPECT_EQ(percent_encode("\u00E9\xFF"), "%C3%A9%FF");
    // The form serializer keeps "*" but not "~", and writes a space as "+".
    EXPECT_EQ(form_encode("profile.read clips.read"), "profile.read+clips.read");
    EXPECT_EQ(form_encode("a*b-c_d~e/f+g=h&\u00e9"), "a*b-c_d%7Ee%2Ff%2Bg%3Dh%26%C3%A9");
    EXPECT_EQ(percent_decode("%C3%a9+x%2F"), "\u00E9+x/");
    for (const char* bad : {"%", "%4", "%G0", "abc%2"}) EXPECT_EQ(percent_decode(bad), std::nullopt) << bad;
    // The lenient form keeps a malformed escape as it stands.
    EXPECT_EQ(percent_decode_lenient("%C3%a9+x%2F"), "\u00E9+x/");
    for (const char* kept : {"%", "%4", "%G0", "abc%2", "%%41"})
        EXPECT_EQ(percent_decode_lenient(kept), std::string(kept) == "%%41" ? "%A" : kept) << kept;
}

TEST(Text, Base64) {
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xFF\x00\xFE", 3), "/wD+"},
    };
    for (const auto& [raw, enc] : vectors) {
        EXPECT_EQ(base64_encode(raw), enc);
        EXPECT_EQ(base64_decode(enc), raw) << enc;
    }
    for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "====", "Zh==", "Zm9=", "Zm 9v",
                            "Zm9v\n", "Zg==Zg==", "Zm=v", "Zm9-", "Zm9_"})
        EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
    EXPECT_EQ(base64url_encode_unpadded(std::string("\xFF\x00\xFE\xFB", 4)), "_wD--w");
    EXPECT_EQ(base64url_encode_unpadded("fo"), "Zm8");
    EXPECT_EQ(base64url_encode_unpadded(""), "");
}

TEST(Text, SplitKeepsEmptyPieces) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(split("a,,b,", ','), (V{"a", "", "b", ""}));
    EXPECT_EQ(split("", ','), (V{""}));
}

}  // namespace
}  // namespace vantle::text
