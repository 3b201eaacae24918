#include <gtest/gtest.h>

#include "util/file_name.h"

namespace vantle {
namespace {

TEST(SanitizeFileName, Table) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"---", ""},
        {"...", ""},
        {"--Ace..", "Ace"},
        {"a/b:c", "a_b_c"},
        {"a\"*<>?\\|b", "a_______b"},
        {"a\tb", "a_b"},
        {"a\u0085b", "a_b"},                // C1 control
        {"zero\u200Bwidth", "zerowidth"},
        {"keep\u200Cjoin\u200D", "keep\u200Cjoin\u200D"},
        {"\u200B-lead", "lead"},            // the invisible character goes first
        {"con", "con_"},
        {"Con", "Con_"},
        {"CON", "CON_"},
        {"lpt9", "lpt9_"},
        {"COM10", "COM10"},
        {"CON.txt", "CON.txt"},
        {"CONSOLE", "CONSOLE"},
        {"clip.cam", "clip.cam_"},
        {"clip.CAM", "clip.CAM_"},
        {"clip.camera", "clip.camera"},
        {"  Best play  ", "  Best play  "},  // callers trim
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

TEST(SanitizeFileName, CutsAt120BytesOnACharacterBoundary) {
    EXPECT_EQ(sanitize_file_name(std::string(130, 'a')), std::string(120, 'a'));
    std::string two, three;
    for (int i = 0; i < 60; ++i) two += "\u00e9";   // 2 bytes each
    for (int i = 0; i < 41; ++i) three += "\u20ac";  // 3 bytes each
    EXPECT_EQ(sanitize_file_name(two), two);
    EXPECT_EQ(sanitize_file_name(three).size(), 120u);
    // The 121st byte falls inside a character: the name ends before it.
    const std::string odd = std::string(119, 'a') + "\u00e9";
    EXPECT_EQ(sanitize_file_name(odd), std::string(119, 'a'));
    // Trims come before the cut, so a cut name may end with a full stop.
    const std::string dotted = std::string(119, 'a') + ".b";
    EXPECT_EQ(sanitize_file_name(dotted), std::string(119, 'a') + ".");
}

}  // namespace
}  // namespace vantle
