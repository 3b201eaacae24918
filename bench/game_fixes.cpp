// The game-fix catalog's costs:
// - `game_fix_lookup` (a switch at 50 %, at 100 %, one the catalog does not name) and
//   `game_fix_rename_for` (a hit needing trimming and lower-casing, a miss) per call,
//   beside a bare hash-map probe of the same table (the floor); alone, and from 8
//   threads while another thread stores the catalog again and again (each store
//   compares a full catalog under the exclusive lock); the BesideFloor forms time the
//   lookup and the floor in turn and print their `ratio`;
// - reading and building a catalog of nearly 2 MiB (the largest the fetch takes),
//   beside nlohmann's bare parse of the same bytes.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "game_fixes/catalog.h"
#include "game_fixes/lookups.h"
#include "game_fixes/rollout_seed.h"

namespace {

using namespace vantle;
using namespace vantle::game_fixes;

constexpr std::size_t kDocumentBytes = 2 * 1024 * 1024 - 1024;

// A document of nearly 2 MiB: 1,000 site games with four keys, 2,000 capture rows,
// 2,000 switches, 1,000 tunables, and renames, games and programs that are not games
// filling the rest in equal parts.
const std::string& big_document() {
    static const std::string doc = [] {
        std::string site = "\"site_games\":[";
        for (int i = 0; i < 1000; ++i)
            site += fmt::format(R"({}{{"name":"Site Game {}","keys":["site game {}","sg{}","slug:site-game-{}","the site game {}"]}})",
                                i ? "," : "", i, i, i, i, i);
        site += "]";
        std::string capture = "\"capture\":[";
        for (int i = 0; i < 2000; ++i)
            capture += fmt::format(R"({}{{"exe":"captured{}.exe","wgc_interval_mult":{}}})", i ? "," : "", i, i % 9);
        capture += "]";
        std::string flags = "\"flags\":{";
        for (int i = 0; i < 2000; ++i) flags += fmt::format(R"({}"switch_{}":{})", i ? "," : "", i, i % 101);
        flags += R"(,"half_of_installs":50,"everyone":100})";
        std::string tunables = "\"tunables\":{";
        for (int i = 0; i < 1000; ++i) tunables += fmt::format(R"({}"tunable_{}":{}.5)", i ? "," : "", i, i);
        tunables += "}";

        std::string renames = "\"renames\":[", games = "\"games\":[", not_games = "\"not_games\":[";
        const std::size_t fixed = site.size() + capture.size() + flags.size() + tunables.size() + 64;
        for (int i = 0; fixed + renames.size() + games.size() + not_games.size() < kDocumentBytes - 200; ++i) {
            const char* sep = i ? "," : "";
            renames += fmt::format(R"({}{{"from":"Game Title {}","to":"Game Title {} Definitive Edition"}})", sep, i, i);
            games += fmt::format(R"({}{{"exe":"game{}.exe","name":"Game Title {}"}})", sep, i, i);
            not_games += fmt::format(R"({}"helper{}.exe")", sep, i);
        }
        renames += "]";
        games += "]";
        not_games += "]";
        return fmt::format("{{{},{},{},{},{},{},{}}}", renames, games, not_games, flags, tunables, capture, site);
    }();
    return doc;
}

const GameFixes& big_catalog() {
    static const GameFixes fixes = [] {
        auto list = game_fixes_from_json(big_document());
        if (!list.ok()) std::abort();
        return parse_game_fixes(*list);
    }();
    return fixes;
}

// The seed is read from the configuration folder on first use: point it at a folder
// that does not exist, so nothing is written anywhere.
void stored_big_catalog() {
    static const bool once = [] {
        ::setenv("VANTLE_SANDBOX", "/nonexistent/vantle-bench", 1);
        (void)rollout_seed();
        store_game_fixes(big_catalog());
        return true;
    }();
    (void)once;
}

// Stores the same catalog over and over while a multi-threaded benchmark runs.
std::atomic<bool> g_swapping{false};
std::thread g_swapper;
std::atomic<std::uint64_t> g_swaps{0};

void start_swapping(const benchmark::State&) {
    stored_big_catalog();
    g_swaps = 0;
    g_swapping = true;
    g_swapper = std::thread([] {
        while (g_swapping.load()) {
            store_game_fixes(big_catalog());
            g_swaps.fetch_add(1);
        }
    });
}
void stop_swapping(const benchmark::State&) {
    g_swapping = false;
    if (g_swapper.joinable()) g_swapper.join();
}

const char* const kFlags[] = {"half_of_installs", "everyone", "never_named"};
const char* const kNames[] = {"  GAME TITLE 4321 ", "No Such Game"};

void BM_GameFixLookup(benchmark::State& st) {
    stored_big_catalog();
    const std::string_view flag = kFlags[st.range(0)];
    for (auto _ : st) benchmark::DoNotOptimize(game_fix_lookup(flag));
    if (st.thread_index() == 0) st.counters["stores"] = static_cast<double>(g_swaps.load());
}

void BM_GameFixRenameFor(benchmark::State& st) {
    stored_big_catalog();
    const std::string_view name = kNames[st.range(0)];
    for (auto _ : st) benchmark::DoNotOptimize(game_fix_rename_for(name));
    if (st.thread_index() == 0) st.counters["stores"] = static_cast<double>(g_swaps.load());
}

// The floor: the same probe of a private copy of the table, no lock, no copy out.
void BM_HashMapProbeFloor(benchmark::State& st) {
    const GameFixes& fixes = big_catalog();
    const std::string_view key = st.range(0) == 0 ? std::string_view("half_of_installs") : "game title 4321";
    for (auto _ : st) {
        if (st.range(0) == 0)
            benchmark::DoNotOptimize(fixes.flags.find(key));
        else
            benchmark::DoNotOptimize(fixes.renames.find(key));
    }
}

BENCHMARK(BM_GameFixLookup)->ArgName("flag")->DenseRange(0, 2);
BENCHMARK(BM_GameFixRenameFor)->ArgName("name")->DenseRange(0, 1);
BENCHMARK(BM_HashMapProbeFloor)->ArgName("table")->DenseRange(0, 1);
BENCHMARK(BM_GameFixLookup)->ArgName("flag")->DenseRange(0, 2)->Threads(8)->Setup(start_swapping)->Teardown(stop_swapping);
BENCHMARK(BM_GameFixRenameFor)->ArgName("name")->DenseRange(0, 1)->Threads(8)->Setup(start_swapping)->Teardown(stop_swapping);
BENCHMARK(BM_HashMapProbeFloor)->ArgName("table")->DenseRange(0, 1)->Threads(8);

// The lookups and their floors timed in turn within each iteration (a batch of each,
// their order alternating), so `ratio` compares the two on the same busy machine at the
// same moments: `ns` per lookup, `floor_ns` per bare probe of a private copy of the
// table with the key the lookup probes (after trimming and lower-casing), no lock, no
// copy out. Alone and from 8 threads while the catalog is stored again and again.
template <class Lookup, class Probe>
void lookup_beside_floor(benchmark::State& st, Lookup&& lookup, Probe&& probe) {
    constexpr int kBatch = 512;
    using Clock = std::chrono::steady_clock;
    std::chrono::nanoseconds in_lookup{0}, in_floor{0};
    const auto batch = [](auto& fn) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) fn();
        return Clock::now() - t0;
    };
    bool lookup_first = true;
    for (auto _ : st) {
        if (lookup_first) {
            in_lookup += batch(lookup);
            in_floor += batch(probe);
        } else {
            in_floor += batch(probe);
            in_lookup += batch(lookup);
        }
        lookup_first = !lookup_first;
    }
    const double calls = double(st.iterations()) * kBatch;
    st.counters["ns"] = benchmark::Counter(double(in_lookup.count()) / calls, benchmark::Counter::kAvgThreads);
    st.counters["floor_ns"] = benchmark::Counter(double(in_floor.count()) / calls, benchmark::Counter::kAvgThreads);
    if (in_floor.count() > 0)
        st.counters["ratio"] =
            benchmark::Counter(double(in_lookup.count()) / double(in_floor.count()), benchmark::Counter::kAvgThreads);
    if (st.thread_index() == 0) st.counters["stores"] = static_cast<double>(g_swaps.load());
}

const char* const kNameKeys[] = {"game title 4321", "no such game"};

void BM_GameFixLookupBesideFloor(benchmark::State& st) {
    stored_big_catalog();
    const GameFixes& fixes = big_catalog();
    const std::string_view flag = kFlags[st.range(0)];
    lookup_beside_floor(
        st, [&] { benchmark::DoNotOptimize(game_fix_lookup(flag)); },
        [&] { benchmark::DoNotOptimize(fixes.flags.find(flag)); });
}

void BM_GameFixRenameForBesideFloor(benchmark::State& st) {
    stored_big_catalog();
    const GameFixes& fixes = big_catalog();
    const std::string_view name = kNames[st.range(0)], key = kNameKeys[st.range(0)];
    lookup_beside_floor(
        st, [&] { benchmark::DoNotOptimize(game_fix_rename_for(name)); },
        [&] { benchmark::DoNotOptimize(fixes.renames.find(key)); });
}

BENCHMARK(BM_GameFixLookupBesideFloor)->ArgName("flag")->DenseRange(0, 2);
BENCHMARK(BM_GameFixRenameForBesideFloor)->ArgName("name")->DenseRange(0, 1);
BENCHMARK(BM_GameFixLookupBesideFloor)
    ->ArgName("flag")
    ->DenseRange(0, 2)
    ->Threads(8)
    ->Setup(start_swapping)
    ->Teardown(stop_swapping);
BENCHMARK(BM_GameFixRenameForBesideFloor)
    ->ArgName("name")
    ->DenseRange(0, 1)
    ->Threads(8)
    ->Setup(start_swapping)
    ->Teardown(stop_swapping);

void BM_ReadAndBuild2MiB(benchmark::State& st) {
    const std::string& doc = big_document();
    for (auto _ : st) {
        auto list = game_fixes_from_json(doc);
        if (!list.ok()) {
            st.SkipWithError(list.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(parse_game_fixes(*list));
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * doc.size()));
    st.counters["document_bytes"] = static_cast<double>(doc.size());
    st.counters["renames"] = static_cast<double>(big_catalog().renames.size());
    st.counters["site_games"] = static_cast<double>(big_catalog().site_games.size());
}
BENCHMARK(BM_ReadAndBuild2MiB)->Unit(benchmark::kMillisecond);

void BM_ReadOnly2MiB(benchmark::State& st) {
    const std::string& doc = big_document();
    for (auto _ : st) benchmark::DoNotOptimize(game_fixes_from_json(doc));
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * doc.size()));
}
BENCHMARK(BM_ReadOnly2MiB)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse2MiB(benchmark::State& st) {
    const std::string& doc = big_document();
    for (auto _ : st) benchmark::DoNotOptimize(json::Json::parse(doc));
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * doc.size()));
}
BENCHMARK(BM_NlohmannParse2MiB)->Unit(benchmark::kMillisecond);

}  // namespace
