// Streamer mode's hot paths: chat lines through the reader's parse, hype and vote scans
// (ASCII and non-ASCII) beside a plain line split of the same bytes, the floor; one
// engine pass reading 64 microphone levels with a baseline estimate; a marker's round
// trip from request to answer through the engine thread.
#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>

#include "core/settings_record.h"
#include "core/state.h"
#include "streamer/engine.h"
#include "streamer/twitch_chat.h"
#include "util/text.h"

namespace vantle::streamer {
namespace {

// Builds 4000 IRC chat lines from eight texts, each used 500 times, and runs them through the full
// scan or a bare newline search, so the two rates can be compared per byte. The engine benchmarks
// use a synthetic level source and a sink that drops events. One drives StreamerEngine::pass
// directly on a hand-moved clock; the other runs the engine on its own thread and talks to it over
// a channel, which must be told to stop before the thread is joined.
std::string chat_bytes(bool non_ascii) {
    const char* texts[] = {"that was insane POGGERS!!!", "lol what", "!clip", "gg wp everyone", "KEKW KEKW",
                           "can you play the other map next", "W", "hello chat"};
    const char* other[] = {"das war krass café 😂 POG", "こんにちは ｗｗｗ", "!clip ну давай", "ÜBER nice (pog)",
                           "🔥🔥🔥 kekw", "ça marche très bien", "W", "привет чат"};
    std::string out;
    for (int i = 0; i < 4000; ++i) {
        const char* text = (non_ascii ? other : texts)[i % 8];
        out += "@badge-info=;color=#FF0000;display-name=Viewer;emotes= :viewer" + std::to_string(i % 97) + "!viewer" +
               std::to_string(i % 97) + "@viewer.tmi.twitch.tv PRIVMSG #chan :" + text + "\r\n";
    }
    return out;
}

void scan_lines(benchmark::State& state, bool non_ascii) {
    const std::string bytes = chat_bytes(non_ascii);
    // Adds up over all iterations and counts only lines that parse, which is what the items rate
    // reports.
    std::size_t lines = 0;
    for (auto _ : state) {
        std::size_t start = 0, votes = 0, hype = 0;
        for (std::size_t nl = bytes.find('\n'); nl != std::string::npos; nl = bytes.find('\n', start)) {
            std::string_view line(bytes.data() + start, nl - start);
            // Moved on before the parse, so a line that is skipped by continue is not found again.
            start = nl + 1;
            while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            benchmark::DoNotOptimize(text::is_valid_utf8(line));
            IrcLine irc;
            if (!parse_irc_line(line, irc)) continue;
            hype += chat_hype(irc.trailing);
            votes += chat_votes(irc.trailing, "!clip");
            ++lines;
        }
        benchmark::DoNotOptimize(hype + votes);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(lines));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_ChatScanAscii(benchmark::State& state) { scan_lines(state, false); }
void BM_ChatScanNonAscii(benchmark::State& state) { scan_lines(state, true); }

// The floor: finding the same lines and nothing else.
void BM_ChatLineSplitFloor(benchmark::State& state) {
    const std::string bytes = chat_bytes(state.range(0) != 0);
    std::size_t lines = 0;
    for (auto _ : state) {
        const char* p = bytes.data();
        const char* end = p + bytes.size();
        // After the last newline the remaining length is 0, so memchr returns null and the loop
        // ends.
        while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
            benchmark::DoNotOptimize(nl);
            p = static_cast<const char*>(nl) + 1;
            ++lines;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(lines));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// The benchmark raises n to announce new levels. The levels themselves depend only on their
// position, running from -4000 to -3400 in steps of 100 and repeating every seven entries.
struct LoudLevels final : MicLevelSource {
    std::uint64_t n = 0;
    std::uint64_t written() const override { return n; }
    void snapshot(std::uint64_t& w, std::array<std::int32_t, ENTRIES>& levels) const override {
        w = n;
        for (std::size_t i = 0; i < ENTRIES; ++i) levels[i] = -4000 + static_cast<std::int32_t>(i % 7) * 100;
    }
};

class NullSink final : public EventSink {
public:
    Status emit(std::string_view, const json::Json&) override { return Ok(); }
    void overlay_show() override {}
    void overlay_destroy() override {}
    void mark_overlay_shown() override {}
    bool clone_handle() override { return true; }
};

// One pass with 64 new levels: the detector's window, its 600-level history and a
// baseline sort every tenth level.
void BM_EnginePass64Levels(benchmark::State& state) {
    // A manual clock ties each pass to a fixed step of time, however fast the machine runs.
    auto clock = std::make_shared<platform::ManualClock>();
    Settings s = settings_default();
    s.streamer_mode_enabled = true;
    auto shared = std::make_shared<SharedState>(std::move(s));
    LoudLevels levels;
    // The parts hold a plain pointer to levels, so levels is declared before the engine and
    // outlives it. The save callback does nothing.
    EngineParts parts{std::make_shared<NullSink>(), shared, clock,
                      [](const SinkHandle&, const StateHandle&, std::uint32_t, SaveDone) {}, &levels, {}};
    StreamerEngine engine(std::move(parts), std::make_shared<StreamerStatusBox>());
    // 20 passes of 64 make 1280 levels, more than twice the 600 the history holds.
    for (int i = 0; i < 20; ++i) {  // a full history first
        levels.n += 64;
        engine.pass(std::nullopt);
    }
    for (auto _ : state) {
        levels.n += 64;
        clock->advance(std::chrono::milliseconds(100));
        engine.pass(std::nullopt);
    }
    // An item is one level, so the rate is levels per second rather than passes.
    state.SetItemsProcessed(state.iterations() * 64);
}

// From the request to the engine's answer, through its thread (nothing is recorded, so
// the marker is refused and nothing is saved).
void BM_MarkerRoundTrip(benchmark::State& state) {
    auto shared = std::make_shared<SharedState>(settings_default());
    auto [tx, rx] = make_streamer_channel();
    LoudLevels levels;
    EngineParts parts{std::make_shared<NullSink>(), shared, platform::system_clock(),
                      [](const SinkHandle&, const StateHandle&, std::uint32_t, SaveDone) {}, &levels, {}};
    // The receiver and parts move into the thread, while this side keeps tx for requests and the
    // final stop.
    std::thread engine(run_streamer_engine, std::move(rx), std::move(parts), std::make_shared<StreamerStatusBox>());
    const auto clock = platform::system_clock();
    for (auto _ : state) {
        AnswerSlot<MarkerAnswer> slot;
        tx.send(MarkerInput{MomentSource::Manual, slot.sender()});
        // The deadline is taken from the same clock that wait() is given, two seconds ahead, so a
        // silent engine can't hang the run.
        MarkerAnswer a;
        // There is no return here, because destroying a thread that was not joined would terminate
        // the program.
        if (slot.wait(*clock, clock->now() + std::chrono::seconds(2), a) != AnswerSlot<MarkerAnswer>::Outcome::Answered)
            state.SkipWithError("no answer");
    }
    // Sent before the join, which waits for the engine function to return.
    tx.send(StopInput{});
    engine.join();
}

BENCHMARK(BM_ChatScanAscii);
BENCHMARK(BM_ChatScanNonAscii);
// Argument 0 splits the ASCII lines and 1 the non-ASCII ones.
BENCHMARK(BM_ChatLineSplitFloor)->Arg(0)->Arg(1);
BENCHMARK(BM_EnginePass64Levels);
// The work happens on the engine's thread, so this thread's CPU time would miss it.
BENCHMARK(BM_MarkerRoundTrip)->UseRealTime();

}  // namespace
}  // namespace vantle::streamer
