/*
 * Checks what the rest of the program gets back from the stored game-fixes catalog, and how
 * rollout percentages are decided. The lookup tests fill a GameFixes by hand, store it and probe
 * it, so their keys must already be in the lower-case form that building would give them. The
 * later tests cover the hash and seed that place an install inside or outside a percentage, and
 * the file that keeps the seed the same between runs.
 */
#include "game_fixes/lookups.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "game_fixes/rollout_seed.h"
#include "util/random.h"

namespace vantle::game_fixes {
namespace {

// Empties the process-wide catalog when a test ends, including when an ASSERT returns early, so
// the next test does not see its entries.
struct CatalogReset {
    ~CatalogReset() { store_game_fixes({}); }
};

TEST(GameFixLookups, AnEmptyCatalogFindsNothingAndEverySwitchIsOn) {
    CatalogReset reset;
    store_game_fixes({});
    // A flag missing from the catalog counts as on, while the other tables answer with nothing.
    for (const char* flag : {"site_icons", "hdr_tonemap", "capture_health", ""}) EXPECT_TRUE(game_fix_lookup(flag));
    EXPECT_FALSE(game_fix_rename_for("Halo"));
    EXPECT_FALSE(game_fix_game_name_for("a.exe"));
    EXPECT_FALSE(game_fix_is_not_game("a.exe"));
    EXPECT_FALSE(game_fix_tunable("frozen_after_secs"));
    EXPECT_FALSE(game_fix_capture_override("a.exe"));
    EXPECT_TRUE(game_fix_site_games().empty());
}

TEST(GameFixLookups, EachTableAnswersItsProbe) {
    CatalogReset reset;
    GameFixes f;
    f.renames["halo"] = "Halo MCC";
    f.games["a.exe"] = "A";
    f.not_games.insert("steam.exe");
    f.tunables["frozen_after_secs"] = 12.5;
    f.capture["a.exe"] = CaptureOverride{2, std::nullopt};
    f.flags["SITE_ICONS"] = 0;
    f.flags["off"] = 0;
    f.site_games.push_back({"Doom", {"doom"}});
    store_game_fixes(f);
    EXPECT_EQ(game_fix_rename_for("Halo ").value_or(""), "Halo MCC");
    EXPECT_EQ(game_fix_rename_for("HALO").value_or(""), "Halo MCC");
    // The probe trims and lower-cases but does not strip trademark signs as normalize_game_name
    // does, so this name finds no entry.
    EXPECT_FALSE(game_fix_rename_for("Halo\u2122"));
    EXPECT_EQ(game_fix_game_name_for("a.exe").value_or(""), "A");
    EXPECT_FALSE(game_fix_game_name_for("A.exe"));  // probes take the lower-case name as given
    EXPECT_TRUE(game_fix_is_not_game("steam.exe"));
    EXPECT_EQ(game_fix_tunable("frozen_after_secs").value_or(0), 12.5);
    EXPECT_EQ(game_fix_capture_override("a.exe")->wgc_interval_mult.value_or(0), 2u);
    EXPECT_TRUE(game_fix_lookup("site_icons"));  // byte for byte: capitals are another flag
    EXPECT_FALSE(game_fix_lookup("off"));
    EXPECT_EQ(game_fix_site_games().at(0).name, "Doom");
}

// Names are trimmed of any Unicode white space and fully lower-cased before the probe,
// short ASCII names as much as any other.
TEST(GameFixLookups, RenamesMatchTrimmedLowerCasedNames) {
    CatalogReset reset;
    GameFixes f;
    f.renames["halo"] = "Halo MCC";
    f.renames["\u00e9lan"] = "Elan";
    f.renames["a b"] = "AB";
    store_game_fixes(f);
    // White space inside a name is not collapsed, so "a  b" misses "a b". A stray invalid byte
    // makes the name miss too; it is not skipped to reach "halo".
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"\t HALO\r\n", "Halo MCC"},
        {"\u00a0Halo\u3000", "Halo MCC"},
        {"\u00c9LAN ", "Elan"},
        {" A B ", "AB"},
        {"a  b", std::nullopt},
        {"halo\xff", std::nullopt},
        {std::string(200, 'h'), std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(game_fix_rename_for(name), want) << name;
}

// A catalog stored on one thread is what every other thread's next lookup reads.
TEST(GameFixLookups, AnotherThreadReadsTheNewCatalogAtOnce) {
    CatalogReset reset;
    GameFixes first;
    first.renames["halo"] = "One";
    // 0 and 100 give the same answer for every seed, so the flag results below do not depend on
    // this machine's seed.
    first.flags["x"] = 0;
    store_game_fixes(first);
    std::mutex mu;
    std::condition_variable cv;
    // Passes the turn between the threads: the main thread sets 1 or 2 to ask for a lookup, and
    // the reader answers with 11 or 12. The second catalog is stored while the reader waits for
    // step 2, so its two lookups fall on either side of that store.
    int step = 0;
    std::vector<std::optional<std::string>> seen;
    std::vector<bool> flags;
    std::thread reader([&] {
        std::unique_lock lk(mu);
        for (int want = 1; want <= 2; ++want) {
            cv.wait(lk, [&] { return step == want; });
            seen.emplace_back(game_fix_rename_for("Halo"));
            flags.push_back(game_fix_lookup("x"));
            step = want + 10;
            cv.notify_all();
        }
    });
    const auto run_reader_step = [&](int n) {
        std::unique_lock lk(mu);
        step = n;
        cv.notify_all();
        cv.wait(lk, [&] { return step == n + 10; });
    };
    run_reader_step(1);
    GameFixes second = first;
    second.renames["halo"] = "Two";
    second.flags["x"] = 100;
    EXPECT_TRUE(store_game_fixes(second));
    EXPECT_FALSE(store_game_fixes(second));  // the same content again changes nothing
    run_reader_step(2);
    // Use just EXPECT before this join. An ASSERT that returned earlier would destroy a joinable
    // std::thread, which ends the process through std::terminate.
    reader.join();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::optional<std::string>("One"));
    EXPECT_EQ(seen[1], std::optional<std::string>("Two"));
    EXPECT_EQ(flags, (std::vector<bool>{false, true}));
}

TEST(RemoteFlags, PercentagesPlaceInstallsBySeed) {
    int on = 0;
    for (int i = 0; i < 1000; ++i) {
        const std::uint64_t seed = random_u64();
        EXPECT_FALSE(flag_on_for(0, seed, "x"));
        EXPECT_TRUE(flag_on_for(100, seed, "x"));
        const bool half = flag_on_for(50, seed, "x");
        // The same seed and flag name must give the same answer each time, or an install would
        // flip between on and off.
        EXPECT_EQ(flag_on_for(50, seed, "x"), half);
        // Raising the percentage only adds installs.
        if (half) {
            EXPECT_TRUE(flag_on_for(51, seed, "x"));
        }
        on += half;
    }
    // About 500 of 1000 random seeds should be on, with a standard deviation near 16. The bounds
    // lie some six deviations away, so a chance failure is very unlikely.
    EXPECT_GT(on, 400);
    EXPECT_LT(on, 600);
}

TEST(RemoteFlags, Fnv1aMatchesThePublishedVectors) {
    EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
    // The seed goes first, as 8 little-endian bytes.
    EXPECT_EQ(seeded_fnv1a(0x0102030405060708ULL, "x"),
              fnv1a64(std::string("\x08\x07\x06\x05\x04\x03\x02\x01x", 9)));
}

TEST(RolloutSeed, ReadReplacedOrRandom) {
    char tmpl[] = "/tmp/vantle-seed-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    const std::filesystem::path dir = tmpl;
    const auto file = dir / "rollout-seed";
    auto write = [&](const std::string& text) {
        std::FILE* f = std::fopen(file.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    };
    // A missing file reads as an empty string, which can't equal the decimal text of a seed.
    auto read = [&] {
        std::string s(64, '\0');
        std::FILE* f = std::fopen(file.c_str(), "rb");
        s.resize(f ? std::fread(s.data(), 1, s.size(), f) : 0);
        if (f) std::fclose(f);
        return s;
    };
    write("  12345\n");
    EXPECT_EQ(load_rollout_seed(dir), 12345u);
    write("+7");
    EXPECT_EQ(load_rollout_seed(dir), 7u);
    // 18446744073709551616 is 2^64, one more than a 64-bit seed can hold. "1 2" shows that a
    // leading number is not enough: the whole trimmed text must be one number.
    for (const char* bad : {"abc", "", "-1", "18446744073709551616", "1 2"}) {
        write(bad);
        const std::uint64_t seed = load_rollout_seed(dir);
        // The bad text is replaced by the returned seed in plain decimal without a newline, so the
        // next load gives the same seed.
        EXPECT_EQ(read(), std::to_string(seed)) << bad;
    }
    std::filesystem::remove(file);
    const std::uint64_t fresh = load_rollout_seed(dir);
    EXPECT_EQ(read(), std::to_string(fresh));
    // The second call reads back the file the first one wrote; without that, the install would
    // move between rollout groups.
    EXPECT_EQ(load_rollout_seed(dir), fresh);
    // No configuration folder: a random seed, nothing written anywhere.
    EXPECT_NE(load_rollout_seed(std::nullopt), load_rollout_seed(std::nullopt));
    // The folder is not created.
    const auto missing = dir / "missing";
    (void)load_rollout_seed(missing);
    EXPECT_FALSE(std::filesystem::exists(missing));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantle::game_fixes
