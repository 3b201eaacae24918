// The Steam app table carried in the program: inflating it (and a damaged stream), its
// line layout, and the map from file-name-safe names back to game names.
#include "detection/steam_db.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>

#include "detection/steam_db_data.h"

namespace vantle::detection {
namespace {

// Window bits of -15 make zlib write a bare deflate stream with no header or checksum, the form
// the tests hand to inflate_raw and text_from. The checks are EXPECT rather than ASSERT because
// gtest's ASSERT macros need a function that returns void.
std::string raw_deflate(const std::string& text) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives the largest size a single-call deflate can need with these settings, so
    // one Z_FINISH call must reach Z_STREAM_END. It has to come after deflateInit2, which sets
    // those settings.
    std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Without this cut the unused zero bytes of the bound would count as part of the stream.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST(SteamDb, TheBuiltInTableInflatesOnceToItsLayout) {
    std::vector<std::thread> threads;
    // Sized before any thread starts, so the vector never moves. Each thread writes only its own
    // element, which needs no lock, and the joins make the writes visible to the checks below.
    std::vector<std::size_t> sizes(6);
    for (std::size_t i = 0; i < sizes.size(); ++i)
        threads.emplace_back([&, i] { sizes[i] = steam_db_text().size(); });
    for (auto& t : threads) t.join();
    // Six threads may all ask for the text at the same moment, yet they have to share one
    // inflation.
    EXPECT_EQ(steam_db_testing::inflate_count(), 1u);
    for (std::size_t s : sizes) EXPECT_EQ(s, steam_db_inflated_size);

    const std::string& text = steam_db_text();
    ASSERT_GT(text.size(), 4u);
    EXPECT_TRUE(text.starts_with("{\n"));
    EXPECT_TRUE(text.ends_with("}\n"));
    // The line breaks at both ends of the search text pin a whole line: two spaces of indent, one
    // pair, a trailing comma.
    EXPECT_NE(text.find("\n  \"hl2.exe\": \"Half-Life 2\",\n"), std::string::npos);
}

TEST(SteamDb, ALargeTableDoublesTheBuffer) {
    std::string text = "{\n";
    for (int i = 0; i < 72'000; ++i)
        text += "  \"game" + std::to_string(i) + ".exe\": \"Synthetic Game " + std::to_string(i * 7919 % 100'003) +
                "\",\n";
    text += "  \"last.exe\": \"Last\"\n}\n";
    const auto outcome = inflate_raw(raw_deflate(text));
    ASSERT_TRUE(outcome.text);
    EXPECT_GE(outcome.doublings, 1u);
    // Comparing the whole text shows that growing the buffer neither lost nor repeated bytes.
    EXPECT_EQ(*outcome.text, text);
}

TEST(SteamDb, ADamagedStreamGivesTheEmptyText) {
    const std::string good = raw_deflate(std::string(steam_db_text()));
    std::string corrupt = good;
    // The low bit of the first byte marks the last block and the next two bits give its type. 0xFF
    // sets both type bits, giving type 3, so inflating fails at the very first block, while the
    // halved stream fails only when its input runs out.
    corrupt[0] = static_cast<char>(0xFF);  // a reserved block type
    for (const std::string& bad : {good.substr(0, good.size() / 2), corrupt}) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(steam_db_testing::text_from(bad), "");
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(err.starts_with("[vantle/games] steam DB decompress failed: ")) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    }
    ::testing::internal::CaptureStderr();
    // This stream inflates without error. The byte 0xFF can't occur in UTF-8, so the text is
    // refused by the later encoding check, which has its own message.
    EXPECT_EQ(steam_db_testing::text_from(raw_deflate("{\n  \"a.exe\": \"\xff\"\n}\n")), "");
    EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with(
        "[vantle/games] steam DB not UTF-8 after inflate: "));
}

TEST(SteamDb, LinesLiteralsAndTheFileNameMap) {
    // steam_db_line_value returns the text between the quotes with its escapes still in place, and
    // steam_db_line_name decodes it. An escape JSON doesn't know, such as \q, therefore gives no
    // name.
    EXPECT_EQ(steam_db_line_value("  \"a.exe\": \"A \\\"B\\\"\","), "A \\\"B\\\"");
    EXPECT_EQ(steam_db_line_name("  \"a.exe\": \"A \\\"B\\\"\","), "A \"B\"");
    EXPECT_EQ(steam_db_line_name("  \"a.exe\": \"Plain\""), "Plain");
    EXPECT_EQ(steam_db_line_name("  \"a.exe\": \"Bad \\q\""), std::nullopt);
    EXPECT_EQ(steam_db_line_value("{"), std::nullopt);
    EXPECT_EQ(steam_db_line_value("  \"a.exe\": \"unclosed"), std::nullopt);
    // Spaces around the literal are accepted, but other text after the closing quote is not.
    EXPECT_EQ(parse_json_string_literal(" \"a\\\"b\" "), "a\"b");
    EXPECT_EQ(parse_json_string_literal("\"a\" x"), std::nullopt);
    EXPECT_EQ(parse_json_string_literal("\"\\q\""), std::nullopt);

    const auto& map = known_name_file_map();
    // The keys hold an underscore where the game name has a colon, quote or question mark. A name
    // with none of these, like Half-Life 2, reads the same in a file name and needs no entry.
    EXPECT_EQ(map.at("Counter-Strike_ GO"), "Counter-Strike: GO");
    EXPECT_EQ(map.at("Counter-Strike_ Global Offensive"), "Counter-Strike: Global Offensive");
    EXPECT_EQ(map.at("The _Quoted_ Tales"), "The \"Quoted\" Tales");
    EXPECT_EQ(map.at("What If_ Adventures"), "What If? Adventures");
    EXPECT_FALSE(map.contains("Half-Life 2"));
}

}  // namespace
}  // namespace vantle::detection
