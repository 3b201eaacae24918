// Game and process icons and game art in process: the file-name rule, the icon
// conversion over every picture format (fixtures drawn by the ffmpeg program), the
// order of icon sources, setting and clearing an icon, the process icon key, and the
// art lookup with its once-a-run log line.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>

#include "games/game_art.h"
#include "games/game_icons.h"
#include "games/games_fixture.h"
#include "image/png.h"

namespace vantle::games {
namespace {

namespace fs = std::filesystem;
using testing::log_lines_holding;
using testing::read_file;
using testing::write_file;

// A one-frame picture of a solid colour drawn by ffmpeg; the file's format follows
// its extension.
std::string drawn_picture(const fs::path& dir, const std::string& colour, int w, int h, const std::string& ext) {
    // The name is made of size and extension without the colour, so a second picture with the same
    // size and format replaces the first.
    const fs::path out = dir / ("picture-" + std::to_string(w) + "x" + std::to_string(h) + "." + ext);
    // Nearest-neighbour scaling keeps the colour flat up to the edges. The path is in single
    // quotes because the command goes through the shell.
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i color=c=" + colour + ":s=16x16 -vf scale=" +
                            std::to_string(w) + ":" + std::to_string(h) + ":flags=neighbor -frames:v 1 -update 1 '" +
                            out.string() + "'";
    // A failing ffmpeg run shows its command in the test output, and the function still returns
    // whatever the file holds.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return read_file(out);
}

image::Image decoded_icon(const std::string& png) {
    auto img = image::decode_png(png);
    EXPECT_TRUE(img.ok());
    return img.ok() ? std::move(img).value() : image::Image{};
}

// Assumes four 8-bit channels with alpha last. At (64, 32) in a 128-pixel-wide icon the index is
// (32 * 128 + 64) * 4 + 3 = 16643.
std::uint8_t alpha_at(const image::Image& img, int x, int y) { return img.pixels[(y * img.width + x) * 4 + 3]; }

class Icons : public testing::GamesRoot {
protected:
    fs::path icons() const { return config() / "icons"; }
    fs::path art() const { return config() / "art"; }
};

TEST(IconNames, StemsAndProcessKeys) {
    // Spaces, dots and underscores each become one hyphen and runs are not joined, so "A - B"
    // gives three. A colon or an accented letter is dropped. A name with nothing left but hyphens
    // falls back to "game", and long names are cut to 64 characters.
    const std::vector<std::pair<std::string, std::string>> stems = {
        {"Half-Life 2", "half-life-2"},
        {"Counter-Strike: Global Offensive", "counter-strike-global-offensive"},
        {"Mr._Game!", "mr--game"},
        {"Pok\u00e9mon", "pokmon"},
        {"A - B", "a---b"},
        {"---", "game"},
        {"!!!", "game"},
        {"", "game"},
        {std::string(100, 'X'), std::string(64, 'x')},
    };
    for (const auto& [name, stem] : stems) EXPECT_EQ(icon_file_stem(name), stem) << name;
    // Python 3.11's hash() of the lower-cased path and "\xff" with PYTHONHASHSEED=0.
    EXPECT_EQ(process_icon_key("/Applications/Foo.app/Contents/MacOS/Foo"), "78cffe05e62a9f0b");
    // Same key as the line above: letter case in the path does not matter.
    EXPECT_EQ(process_icon_key("/APPLICATIONS/foo.app/contents/macos/foo"), "78cffe05e62a9f0b");
    EXPECT_EQ(process_icon_key("/games/cnc3.exe"), "e3c3c9376cc6ce10");
}

TEST_F(Icons, EveryPictureFormatBecomesA128SquareRgbaPng) {
    for (const std::string ext : {"png", "jpg", "gif", "webp", "bmp", "ico", "tiff"}) {
        // A 64 x 32 picture is doubled to 128 x 64 and centred, which leaves (128 - 64) / 2 = 32
        // transparent rows above and below. Row 31 is therefore clear and row 32 opaque.
        const auto png = normalize_icon_image(drawn_picture(root.path(), "0x3366cc", 64, 32, ext));
        ASSERT_TRUE(png) << ext;
        const image::Image img = decoded_icon(*png);
        EXPECT_EQ(img.width, 128u) << ext;
        EXPECT_EQ(img.height, 128u) << ext;
        EXPECT_EQ(img.channels, 4) << ext;
        EXPECT_EQ(img.depth, 8) << ext;
        EXPECT_EQ(alpha_at(img, 64, 31), 0) << ext;
        EXPECT_EQ(alpha_at(img, 64, 32), 255) << ext;
        // Offset 2 is the blue byte of the centre pixel. The tolerance of 6 allows for formats
        // that store colour with loss, such as JPEG.
        EXPECT_NEAR(img.pixels[(64 * 128 + 64) * 4 + 2], 0xcc, 6) << ext;
    }
    EXPECT_FALSE(normalize_icon_image("plain text, not a picture"));
    // A PNG whose header claims 60000 × 60000 is refused before any pixel is allocated.
    std::string ihdr("IHDR\0\0\xea\x60\0\0\xea\x60\x08\x06\0\0\0", 17);
    // A PNG checksum covers the chunk type and its data, here 4 + 13 = 17 bytes. It is computed
    // properly so that the header is not turned down for a bad checksum; its sides are 0xea60 =
    // 60000.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(ihdr.data()), ihdr.size());
    // The length is given because the text holds zero bytes that would otherwise end it: 8
    // signature bytes plus the 4-byte chunk length, 13.
    std::string huge("\x89PNG\r\n\x1a\n\0\0\0\x0d", 12);
    huge += ihdr;
    // PNG stores numbers with the highest byte first, so the shifts run 24, 16, 8, 0.
    for (int s = 24; s >= 0; s -= 8) huge.push_back(static_cast<char>((crc >> s) & 0xff));
    EXPECT_FALSE(normalize_icon_image(huge));
}

TEST_F(Icons, SetGameIconScalesAndCentres) {
    // A JPEG under a .png name: the content decides.
    const fs::path photo = root.path() / "photo.png";
    write_file(photo, drawn_picture(root.path(), "red", 256, 128, "jpg"));
    // 256 x 128 is halved to 128 x 64, so the picture fills rows 32 to 95 over the full width. The
    // four alpha checks below sit on both sides of those two edges.
    auto stored = handle_set_game_icon("Half-Life 2", photo.string());
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(*stored, (icons() / "custom/half-life-2.png").string());
    image::Image img = decoded_icon(read_file(*stored));
    EXPECT_EQ(img.width, 128u);
    EXPECT_EQ(alpha_at(img, 0, 31), 0);
    EXPECT_EQ(alpha_at(img, 0, 32), 255);
    EXPECT_EQ(alpha_at(img, 127, 95), 255);
    EXPECT_EQ(alpha_at(img, 127, 96), 0);
    EXPECT_EQ(log_lines_holding("icons: Half-Life 2 has an icon chosen by hand"), 1u);

    // A single pixel fills the whole icon with its colour.
    write_file(photo, drawn_picture(root.path(), "0x20a040", 1, 1, "png"));
    // The expected colour is read back from the file ffmpeg wrote, not taken from the constant,
    // since ffmpeg may shift it slightly. to_rgba8 gives it the four bytes per pixel that the
    // stored icon has.
    const image::Image one = image::to_rgba8(decoded_icon(read_file(photo)));
    ASSERT_EQ(one.width, 1u);
    ASSERT_TRUE(handle_set_game_icon("Half-Life 2", photo.string()).ok());
    img = decoded_icon(read_file(icons() / "custom/half-life-2.png"));
    for (std::size_t i = 0; i < img.pixels.size(); i += 4)
        ASSERT_EQ(std::vector<std::uint8_t>(img.pixels.begin() + i, img.pixels.begin() + i + 4), one.pixels) << i;
}

TEST_F(Icons, SetGameIconRefusals) {
    // 8,388,609 is 8 x 1024 x 1024 + 1, one byte over the limit.
    write_file(root.path() / "big.png", std::string(8'388'609, 'x'));
    write_file(root.path() / "text.png", "not a picture");
    // The blank game name comes with a file that is no picture, yet the error is about the name:
    // the name is checked before the content.
    const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases = {
        {{"Game", ""}, "No file chosen."},
        {{" \t", (root.path() / "text.png").string()}, "No game to set an icon for."},
        {{"Game", (root.path() / "none.png").string()},
         "Couldn't read that file: No such file or directory (os error 2)"},
        {{"Game", (root.path() / "big.png").string()}, "That file is too big for an icon. Pick one under 8 MB."},
        {{"Game", (root.path() / "text.png").string()},
         "Vantle could not read that file as a picture. Use a .png, .jpg or .ico file."},
    };
    for (const auto& [args, error] : cases) {
        auto r = handle_set_game_icon(args.first, args.second);
        ASSERT_FALSE(r.ok()) << error;
        EXPECT_EQ(r.error(), error);
    }
    // A refused icon leaves nothing behind, not even the folder.
    EXPECT_FALSE(fs::exists(icons()));
    // Exactly 8 MiB passes the size check (and then fails as no picture).
    write_file(root.path() / "eight.png", std::string(8'388'608, 'x'));
    EXPECT_EQ(handle_set_game_icon("Game", (root.path() / "eight.png").string()).error(),
              "Vantle could not read that file as a picture. Use a .png, .jpg or .ico file.");
}

TEST_F(Icons, LookupOrderClearingAndTheCacheClear) {
    // With both files present the custom icon wins over the site icon; the site one shows once the
    // custom one is cleared below.
    write_file(icons() / "custom/half-life-2.png", "c");
    write_file(icons() / "site/half-life-2.png", "s");
    write_file(icons() / "Foo.png", "upper-case stems never match");
    // The extension may be in any letter case, but the stem must be lower case, as Foo.png shows.
    write_file(icons() / "portal.PNG", "e");
    // Repeated names are answered each time and in the order asked, both in the found pairs and in
    // the missing list.
    auto answer = handle_game_icons_for({"Half-Life 2", "Nope", "Foo", "Portal", "Half-Life 2", "Foo"}, {});
    EXPECT_EQ(answer.pairs, (PathPairs{{"Half-Life 2", (icons() / "custom/half-life-2.png").string()},
                                       {"Portal", (icons() / "portal.PNG").string()},
                                       {"Half-Life 2", (icons() / "custom/half-life-2.png").string()}}));
    EXPECT_EQ(answer.missing, (std::vector<std::string>{"Nope", "Foo", "Foo"}));
    EXPECT_EQ(path_pairs_json({{"a", "b"}}), json::Json::parse(R"([["a","b"]])"));

    // The result tells whether a file was removed, so the second call gives false. Clearing
    // touches just the custom icon, and the lookup then falls back to the site one.
    EXPECT_TRUE(handle_clear_game_icon("Half-Life 2"));
    EXPECT_FALSE(handle_clear_game_icon("Half-Life 2"));
    EXPECT_EQ(handle_game_icons_for({"Half-Life 2"}, {}).pairs[0].second,
              (icons() / "site/half-life-2.png").string());
    // An empty name has the stem "game", so clearing it removes this file.
    write_file(icons() / "custom/game.png", "c");
    EXPECT_TRUE(handle_clear_game_icon(""));

    write_file(icons() / "icon.png", "");
    write_file(art() / "half-life-2.jpg", "");
    write_file(art() / "other.jpeg", "");
    // The clear takes loose pictures at the top of the icon folder and .jpg art. The site
    // subfolder and the .jpeg file stay.
    EXPECT_EQ(handle_debug_clear_icon_cache(), 4u) << "Foo.png, portal.PNG, icon.png and the art";
    EXPECT_TRUE(fs::exists(icons() / "site/half-life-2.png"));
    EXPECT_TRUE(fs::exists(art() / "other.jpeg"));

    // Program icons are found by their key; `proc` is made when missing.
    write_file(icons() / "proc" / (process_icon_key("/games/cnc3.exe") + ".png"), "p");
    // The answer keeps the path as it was asked, in capitals, while the key is computed without
    // regard to letter case. A program with no icon file is left out.
    EXPECT_EQ(handle_process_icons({"/GAMES/CNC3.EXE", "/games/other.exe"}),
              (PathPairs{{"/GAMES/CNC3.EXE", (icons() / "proc" / "e3c3c9376cc6ce10.png").string()}}));
}

TEST_F(Icons, ArtIsFoundByStemAndTheMissingStoreArtLoggedOnce) {
    fs::create_directories(icons());
    write_file(art() / "half-life-2.JPG", "");
    // Art is looked up by stem, "portal-2", so a file named after the game itself is not found.
    write_file(art() / "Portal 2.jpg", "");
    const fs::path exe = root.path() / "games/cnc3.exe";
    write_file(exe, "exe");
    // Gives "Cnc Three" a known program. Missing art is logged for a name with one, which is why
    // Portal 2 leaves no line.
    const CustomGameList custom = {CustomGame{"Cnc Three", {exe.string()}}};
    const auto pairs = handle_game_art_for({"Half-Life 2", "Portal 2", "Cnc Three", "Cnc Three"}, custom);
    EXPECT_EQ(pairs, (PathPairs{{"Half-Life 2", (art() / "half-life-2.JPG").string()}}));
    (void)handle_game_art_for({"Cnc Three"}, custom);
    EXPECT_EQ(log_lines_holding("art: no store artwork for Cnc Three"), 1u);
    EXPECT_EQ(log_lines_holding("art: no store artwork for Portal 2"), 0u) << "not a known program";
    // Counts the two art files. The clear also forgets which names were logged, so the next lookup
    // writes the line a second time.
    EXPECT_EQ(handle_debug_clear_icon_cache(), 2u);
    (void)handle_game_art_for({"Cnc Three"}, custom);
    EXPECT_EQ(log_lines_holding("art: no store artwork for Cnc Three"), 2u);
    // The executable step logs too, once per name through the icon lookup.
    (void)handle_game_icons_for({"Cnc Three"}, custom);
    (void)handle_game_icons_for({"Cnc Three"}, custom);
    EXPECT_EQ(log_lines_holding("icons: no icon resource in " + exe.string() + " for Cnc Three"), 1u);
}

}  // namespace
}  // namespace vantle::games
