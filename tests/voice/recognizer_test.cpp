#include "voice/recognizer.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>

#include "allocation_counter.h"
#include "allocation_counter_operators.h"
#include "voice/engine_paths.h"
#include "voice/voice_fixture.h"

namespace vantle::voice {
namespace {

namespace fs = std::filesystem;
using testing::VoiceFolder;

// What reached the stand-in engine loaded from `folder` (the loader hands back the
// library already loaded).
struct FakeEngineProbe {
    long (*accept_calls)() = nullptr;
    const short* (*last_chunk)(long*) = nullptr;
    const char* (*last_grammar)() = nullptr;
    int (*log_level)() = nullptr;
    explicit FakeEngineProbe(const VoiceFolder& folder) {
        // The library must already be installed in the folder, which LoadedVoice does in its
        // constructor. The handle is not closed, so the library stays loaded and the pointers
        // below stay valid.
        void* lib = dlopen((folder.engine_dir() / "libvosk.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(lib, nullptr);
        accept_calls = reinterpret_cast<long (*)()>(dlsym(lib, "fake_vosk_accept_calls"));
        last_chunk = reinterpret_cast<const short* (*)(long*)>(dlsym(lib, "fake_vosk_last_chunk"));
        last_grammar = reinterpret_cast<const char* (*)()>(dlsym(lib, "fake_vosk_last_grammar"));
        log_level = reinterpret_cast<int (*)()>(dlsym(lib, "fake_vosk_log_level"));
    }
    // Returns a copy, because the engine keeps only its latest chunk in one static buffer that the
    // next call overwrites.
    std::vector<std::int16_t> chunk() const {
        long n = 0;
        const short* p = last_chunk(&n);
        return {p, p + n};
    }
};

struct LoadedVoice {
    VoiceFolder folder;
    LoadedVoice() {
        folder.install_engine(testing::fake_voice_engine());
        testing::install_standard_voice_model(folder);
    }
    // Can be called repeatedly on one folder; each call gives a recognizer of its own, while the
    // engine's counters and last grammar are shared.
    VoiceRecognizer load(const std::vector<std::string>& phrases = {}) {
        auto r = voice_engine_load(folder.engine_dir(), folder.model_dir(), phrases);
        EXPECT_TRUE(r.ok()) << r.error();
        return std::move(r).value();
    }
};

TEST(VoicePhrases, ParseTable) {
    struct Case {
        std::string text;
        std::vector<std::string> phrases;
    };
    // Line breaks, commas and semicolons split phrases; case, punctuation, digits and extra spaces
    // vanish. "Save that!" and "save   THAT" thus become the same phrase and are kept once, and
    // "Clip 2 it" becomes "clip it". At most five phrases are kept, so "f" is dropped, and a piece
    // with no letters left gives no phrase.
    const std::vector<Case> cases = {
        {"Save that!\nsave   THAT; Clip 2 it, replay", {"save that", "clip it", "replay"}},
        {"a,b,c,d,e,f", {"a", "b", "c", "d", "e"}},
        {"", {}},
        {" ,;\n, 42 !", {}},
        // Accented and non-Latin letters are dropped; Unicode white space separates.
        {"caf\xC3\xA9\xE3\x80\x80ol\xC3\xA9 don't", {"caf ol don't"}},
        {"go\ttime", {"go time"}},
    };
    for (const auto& c : cases) EXPECT_EQ(voice_phrases_parse(c.text), c.phrases) << c.text;
}

TEST(VoiceEngineLoad, ErrorsTable) {
    struct Case {
        std::string name;
        std::function<void(const VoiceFolder&)> prepare;
        std::string error;
    };
    const std::string wrong = "The voice engine is not the expected version.";
    // The cases follow the loader's order: marker and digest, then opening the library, then its
    // entry points, then the model. Each one prepares everything before its own step correctly, so
    // the error comes from the step under test.
    const std::vector<Case> cases = {
        {"no engine", [](const VoiceFolder&) {}, wrong},
        {"no marker",
         [](const VoiceFolder& f) {
             f.install_engine(testing::fake_voice_engine());
             fs::remove(f.engine_dir() / ".complete");
         },
         wrong},
        {"other digest",
         [](const VoiceFolder& f) {
             f.install_engine(testing::fake_voice_engine());
             std::ofstream(f.engine_dir() / ".complete") << std::string(64, 'a');
         },
         wrong},
        {"library swapped after install",
         [](const VoiceFolder& f) {
             f.install_engine(testing::fake_voice_engine());
             // Only the library's bytes change. The marker still holds the digest of the first
             // library, which is how the swap is noticed.
             fs::copy_file(testing::fake_voice_engine_lacking(), f.engine_dir() / "libvosk.so",
                           fs::copy_options::overwrite_existing);
         },
         wrong},
        {"lacks an entry point", [](const VoiceFolder& f) { f.install_engine(testing::fake_voice_engine_lacking()); },
         wrong},
        {"not a library",
         [](const VoiceFolder& f) {
             // Installed like a real engine, so the digest matches and the failure comes from
             // opening the file.
             const auto junk = f.dir / "junk.so";
             std::ofstream(junk) << "not a library";
             f.install_engine(junk);
         },
         "The voice engine could not be loaded: "},
        {"no model", [](const VoiceFolder& f) { f.install_engine(testing::fake_voice_engine()); },
         "The voice model could not be loaded."},
    };
    for (const auto& c : cases) {
        VoiceFolder f;
        c.prepare(f);
        auto r = voice_engine_load(f.engine_dir(), f.model_dir(), {});
        ASSERT_FALSE(r.ok()) << c.name;
        // Compares only the beginning, because the message for a file that cannot be opened ends
        // with varying detail.
        EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.name;
    }
}

TEST(VoiceEngineLoad, RealEngineHasTheEntryPointsAndRefusesAnEmptyModel) {
    if (!fs::exists(testing::real_voice_engine())) GTEST_SKIP() << "no " << testing::real_voice_engine();
    VoiceFolder f;
    f.install_engine(testing::real_voice_engine());
    // The folder exists but is empty, so it is the engine itself that has to reject the model.
    fs::create_directories(f.model_dir());
    auto r = voice_engine_load(f.engine_dir(), f.model_dir(), {"save that"});
    ASSERT_FALSE(r.ok());
    // Only after all ten entry points were found is the model tried.
    EXPECT_EQ(r.error(), "The voice model could not be loaded.");
}

TEST(VoiceEngineLoad, GrammarHoldsTheBuiltInAndTheKnownPhrases) {
    LoadedVoice v;
    auto rec = v.load({"save that", "replay", "clip vantle", "that save"});
    FakeEngineProbe probe(v.folder);
    // The built-in phrase comes first and the accepted ones keep their order. A phrase is accepted
    // or skipped as a whole; skipped ones are reported and stay out of the grammar.
    EXPECT_EQ(rec.phrases(), (std::vector<std::string>{"clip it van tell", "save that", "that save"}));
    EXPECT_EQ(rec.skipped(), (std::vector<std::string>{"replay", "clip vantle"}));
    EXPECT_STREQ(probe.last_grammar(), R"(["clip it van tell","save that","that save","[unk]"])");
    EXPECT_EQ(probe.log_level(), -1);

    auto plain = v.load();
    EXPECT_STREQ(probe.last_grammar(), R"(["clip it van tell","[unk]"])");
}

TEST(VoiceFeed, ResamplesToSixteenKilohertzMono) {
    LoadedVoice v;
    FakeEngineProbe probe(v.folder);
    {
        // 16 kHz mono passes unchanged.
        auto rec = v.load();
        std::vector<std::int16_t> block(1600);
        // A ramp from -3000 to 8193 in which no two samples are equal, so a lost, repeated or
        // shifted sample would show.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::int16_t>(i * 7 - 3000);
        rec.feed(block.data(), block.size(), 16000, 1);
        EXPECT_EQ(probe.chunk(), block);
    }
    {
        // 44.1 kHz stereo: each output sample is the mean of the two or three frames it
        // covers, both channels averaged.
        auto rec = v.load();
        std::vector<std::int16_t> block;
        // Left is 2i - 100 and right is 100, so frame i averages to exactly i. At 44100 / 16000 =
        // 2.75625 frames per output sample, 4500 frames give about 1632 samples, enough for one
        // chunk of 1600.
        for (int i = 0; i < 4500; ++i) {
            block.push_back(static_cast<std::int16_t>(2 * i - 100));
            block.push_back(static_cast<std::int16_t>(100));
        }
        block.push_back(5);  // a trailing partial frame is ignored
        const long before = probe.accept_calls();
        rec.feed(block.data(), block.size(), 44100, 2);
        ASSERT_EQ(probe.accept_calls(), before + 1);
        auto chunk = probe.chunk();
        ASSERT_GE(chunk.size(), 1600u);
        // Frames 0-2 (mono 0, 1, 2), 3-5, 6-8, 9-11, then 12-13 (12.5, truncated).
        EXPECT_EQ(std::vector<std::int16_t>(chunk.begin(), chunk.begin() + 5),
                  (std::vector<std::int16_t>{1, 4, 7, 10, 12}));
    }
    {
        // 8 kHz never reaches the engine.
        auto rec = v.load();
        // Ten seconds of sound, far more than one chunk, so the unchanged count means refusal and
        // not mere gathering. Zero channels are refused in the same way.
        auto tone = testing::voice_tone(500, 8000, 1, 80000);
        const long before = probe.accept_calls();
        EXPECT_FALSE(rec.feed(tone.data(), tone.size(), 8000, 1));
        EXPECT_FALSE(rec.feed(tone.data(), tone.size(), 16000, 0));
        EXPECT_EQ(probe.accept_calls(), before);
    }
}

TEST(VoiceFeed, GathersSmallBlocksAndStopsSendingLongSilence) {
    LoadedVoice v;
    FakeEngineProbe probe(v.folder);
    auto rec = v.load();
    const std::vector<std::int16_t> small(400, 0);
    long before = probe.accept_calls();
    // Three blocks make 1200 samples, short of 1600, so nothing is sent; the fourth completes the
    // chunk and causes a single call.
    for (int i = 0; i < 3; ++i) rec.feed(small.data(), small.size(), 16000, 1);
    EXPECT_EQ(probe.accept_calls(), before);
    rec.feed(small.data(), small.size(), 16000, 1);
    EXPECT_EQ(probe.accept_calls(), before + 1);

    // That was the first silent chunk; 19 more still go, the 21st does not.
    const std::vector<std::int16_t> silence(1600, 0);
    for (int i = 0; i < 19; ++i) rec.feed(silence.data(), silence.size(), 16000, 1);
    EXPECT_EQ(probe.accept_calls(), before + 20);
    for (int i = 0; i < 5; ++i) rec.feed(silence.data(), silence.size(), 16000, 1);
    EXPECT_EQ(probe.accept_calls(), before + 20);
    // Sound starts the count over.
    auto tone = testing::voice_tone(300, 16000, 1, 1600);
    // The tone is sent and resets the silence count, so the silent chunk after it goes through as
    // well: 20 + 2 = 22.
    rec.feed(tone.data(), tone.size(), 16000, 1);
    rec.feed(silence.data(), silence.size(), 16000, 1);
    EXPECT_EQ(probe.accept_calls(), before + 22);
}

TEST(VoiceFeed, GatheringAndSkippedSilenceAllocateNothing) {
    LoadedVoice v;
    auto rec = v.load();
    const std::vector<std::int16_t> silence(960, 0);  // 10 ms of 48 kHz stereo
    // Past the silent chunks that still reach the engine.
    for (int i = 0; i < 300; ++i) rec.feed(silence.data(), silence.size(), 48000, 2);
    // The 1000 blocks cover 100 full chunks, so both gathering and discarding are measured,
    // without any call into the engine.
    EXPECT_EQ(testing::allocations_during([&] {
                  for (int i = 0; i < 1000; ++i) rec.feed(silence.data(), silence.size(), 48000, 2);
              }),
              0u);
}

TEST(VoiceFeed, MatchesWholeWordsOfThePhrases) {
    LoadedVoice v;
    auto rec = v.load({"clip it", "save that"});
    auto hear = [&](double hertz, std::uint32_t rate, std::uint16_t channels) -> std::optional<std::string> {
        auto tone = testing::voice_tone(hertz, rate, channels, rate / 10);
        for (int i = 0; i < 10; ++i) {
            if (auto m = rec.feed(tone.data(), tone.size(), rate, channels)) return std::string(*m);
        }
        return std::nullopt;
    };
    // "[unk] clip it van tell": the built-in phrase, which comes first.
    EXPECT_EQ(hear(500, 16000, 1), "clip it van tell");
    EXPECT_EQ(hear(500, 44100, 2), "clip it van tell");
    // "clip item" is not "clip it".
    EXPECT_EQ(hear(700, 48000, 2), std::nullopt);
    EXPECT_EQ(hear(900, 16000, 1), "save that");
    EXPECT_EQ(hear(300, 16000, 1), std::nullopt);
}

}  // namespace
}  // namespace vantle::voice
