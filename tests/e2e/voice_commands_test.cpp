// Voice commands through the real daemon: the engine and model installed on first use
// over the network test hook (a loopback TLS fake standing in for both download hosts),
// and `voice_test` hearing the simulated microphone through the stand-in engine.
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "util/sha256.h"
#include "voice/engine_paths.h"
#include "voice/voice_zip.h"
#include "web/fake_service.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// These paths serve three ends: the fake answers on them, the pinned URLs are built from them, and
// the tests count requests by them.
constexpr const char* kEnginePath = "/alphacep/vosk-api/releases/download/v0.3.42/vosk-linux-x86_64-0.3.42.zip";
constexpr const char* kModelPath = "/vosk/models/vosk-model-small-en-us-0.15.zip";

// A daemon whose hosts all lead to one loopback fake, with voice archives built in memory. Members
// are destroyed in reverse order, so the daemon goes before the fake it talks to and the directory
// it runs in; keep `root` and `fake` declared ahead of `daemon`.
struct VoiceDaemon {
    TempDir root;
    FakeService fake;
    std::unique_ptr<Daemon> daemon;
    int id = 1;
    std::string engine_zip, model_zip;

    // `model_digest`: the model's pinned digest (empty: the right one).
    explicit VoiceDaemon(const std::string& model_digest = "") {
        // The archive wraps its file in a versioned folder, while the tests look for the library
        // directly under "engine-0.3.42", so unpacking has to drop that outer folder.
        engine_zip = voice_zip({{"vosk-linux-x86_64-0.3.42/libvosk.so", voice_file_bytes(fake_voice_engine())}});
        // The simulated microphone's 440 Hz tone is heard as the built-in phrase.
        model_zip = voice_zip({{"vosk-model-small-en-us-0.15/vocabulary", "clip\nit\nvan\ntell\nsave\nthat\n"},
                               {"vosk-model-small-en-us-0.15/tones", "440 clip it van tell\n"}});
        FakeReply e(200, engine_zip), m(200, model_zip);
        e.content_type = m.content_type = "application/zip";
        fake.reply("GET", kEnginePath, e);
        fake.reply("GET", kModelPath, m);

        json::OrderedJson hosts = json::OrderedJson::object();
        // Both host lists point at the same fake, so only the request path tells an engine
        // download from a model download.
        for (const auto& h : kFakeServiceHosts) hosts[h] = fake.target();
        for (const auto& h : kFakeDownloadHosts) hosts[h] = fake.target();
        json::OrderedJson doc;
        doc["hosts"] = hosts;
        doc["ca_file"] = test_certificates().ca_pem.string();
        doc["downloads"]["voice_engine"] = {{"url", std::string("https://github.com") + kEnginePath},
                                            {"size", engine_zip.size()},
                                            {"sha256", sha256_hex(engine_zip)}};
        // A digest passed by the test replaces only the model's, so the engine still installs
        // while the model fails its check.
        doc["downloads"]["voice_model"] = {{"url", std::string("https://alphacephei.com") + kModelPath},
                                           {"size", model_zip.size()},
                                           {"sha256", model_digest.empty() ? sha256_hex(model_zip) : model_digest}};
        write_file(root.path() / "network.json", json::dump(doc));
        const Json scenario{
            {"displays", Json::array({Json{{"id", 1}, {"bounds", {0, 0, 1920, 1080}}, {"main", true}}})},
            {"microphones", Json::array({Json{{"name", "Sim Microphone"}, {"rate", 44100}, {"channels", 1},
                                              {"tone_hz", 440}, {"level", 0.25}}})}};
        write_file(root.path() / "scenario.json", json::dump(scenario));
        Daemon::Options opts;
        // The daemon gets a subdirectory as its root, which keeps network.json and scenario.json
        // outside the tree it writes to.
        opts.root = root.path() / "root";
        fs::create_directories(opts.root);
        opts.env["VANTLE_SIM_WORLD"] = (root.path() / "scenario.json").string();
        opts.env["VANTLE_TEST_NETWORK"] = (root.path() / "network.json").string();
        // Both JSON files and their environment variables must be in place by now, since the
        // daemon starts with these options.
        daemon = std::make_unique<Daemon>(opts);
    }
    fs::path voice_dir() const { return daemon->root() / "config" / "vantle" / "voice"; }
    // Sends only the given keys and returns the whole reply, so callers check "ok" themselves. The
    // shared `id` keeps request numbers distinct across a test.
    Json save_settings(const Json& settings) {
        return daemon->request(id++, "save_settings", {{"settings", settings}}, 60s);
    }
    // Each call takes the next state change, so a test has to read "downloading" before it can see
    // "ready" or "failed".
    std::optional<Json> next_state() { return daemon->wait_event("voice-command", 120s); }
};

TEST(VoiceEndToEnd, InstallsOnFirstUseThenTheVoiceTestHearsThePhrase) {
    VoiceDaemon v;
    ASSERT_TRUE(v.daemon->wait_event("daemon-ready", 60s)) << v.daemon->stderr_text();
    // Voice commands off: the test has nothing to listen with.
    EXPECT_EQ(error_of(v.daemon->request(v.id++, "voice_test")),
              "The speech model is still downloading. Try again in a moment.");
    ASSERT_TRUE(v.save_settings({{"voice_clip_enabled", true}, {"voice_clip_phrases", "replay"}}).value("ok", false));
    auto first = v.next_state();
    ASSERT_TRUE(first) << v.daemon->stderr_text();
    EXPECT_EQ((*first)["payload"], (Json{{"message", nullptr}, {"state", "downloading"}}));
    auto second = v.next_state();
    ASSERT_TRUE(second) << v.daemon->stderr_text();
    EXPECT_EQ((*second)["payload"], (Json{{"message", nullptr}, {"state", "ready"}}));
    // Events come on standard output and log lines on standard error, so the event having arrived
    // does not mean this line has; hence a wait rather than a search.
    EXPECT_TRUE(v.daemon->wait_stderr("voice: engine and model installed"));
    EXPECT_TRUE(fs::is_regular_file(v.voice_dir() / "engine-0.3.42" / "libvosk.so"));
    // The marker holds the digest of the unpacked library, not of the zip that was pinned for the
    // download.
    EXPECT_EQ(read_file(v.voice_dir() / "engine-0.3.42" / ".complete"),
              sha256_hex(voice_file_bytes(fake_voice_engine())));
    EXPECT_TRUE(fs::is_regular_file(v.voice_dir() / "model-small-en-us-0.15" / ".complete"));
    // Nothing but the two installed folders may remain, so a leftover archive or partial folder
    // fails here.
    for (const auto& e : fs::directory_iterator(v.voice_dir())) {
        const auto name = e.path().filename().string();
        EXPECT_TRUE(name == "engine-0.3.42" || name == "model-small-en-us-0.15") << name;
    }
    // No game: no listener.
    EXPECT_EQ(v.daemon->stderr_text().find("voice: listening"), std::string::npos);

    const Json heard = v.daemon->request(v.id++, "voice_test", Json::object(), 60s);
    ASSERT_TRUE(heard.value("ok", false)) << json::dump(heard);
    // The 440 Hz tone maps to "clip it van tell", which is reported as the built-in phrase.
    // "replay" is not among the model's six vocabulary words, so it is listed as skipped instead
    // of failing the request.
    EXPECT_EQ(heard["data"], (Json{{"heard", "Clip it, Vantle"}, {"skipped", Json::array({"replay"})}}));
    // Saving again with voice on fetches nothing more.
    ASSERT_TRUE(v.save_settings({{"voice_clip_phrases", "save that"}}).value("ok", false));
    EXPECT_EQ(v.fake.requests_to("GET", kEnginePath).size(), 1u);
    EXPECT_EQ(v.fake.requests_to("GET", kModelPath).size(), 1u);
}

TEST(VoiceEndToEnd, AFailedInstallIsRetriedOnlyAfterVoiceIsSwitchedOffAndOn) {
    VoiceDaemon v(std::string(64, '0'));
    ASSERT_TRUE(v.daemon->wait_event("daemon-ready", 60s)) << v.daemon->stderr_text();
    // Without the microphone nothing is installed.
    ASSERT_TRUE(v.save_settings({{"voice_clip_enabled", true}, {"microphone_enabled", false}}).value("ok", false));
    // Voice commands stay enabled from the save before, so switching the microphone on is what
    // starts the install. The next event read is therefore its first.
    ASSERT_TRUE(v.save_settings({{"microphone_enabled", true}}).value("ok", false));
    auto downloading = v.next_state();
    ASSERT_TRUE(downloading);
    auto failed = v.next_state();
    ASSERT_TRUE(failed) << v.daemon->stderr_text();
    const std::string sentence = "The download did not match its checksum, so it was discarded.";
    EXPECT_EQ((*failed)["payload"], (Json{{"message", sentence}, {"state", "failed"}}));
    EXPECT_TRUE(v.daemon->wait_stderr("voice: install failed: " + sentence));
    // The engine came first and stays.
    EXPECT_TRUE(fs::is_regular_file(v.voice_dir() / "engine-0.3.42" / ".complete"));
    // A save that leaves voice on does not retry after a failure: the model's request count stays
    // at 1.
    ASSERT_TRUE(v.save_settings({{"voice_clip_phrases", "x y"}}).value("ok", false));
    EXPECT_EQ(v.fake.requests_to("GET", kModelPath).size(), 1u);
    ASSERT_TRUE(v.save_settings({{"voice_clip_enabled", false}}).value("ok", false));
    ASSERT_TRUE(v.save_settings({{"voice_clip_enabled", true}}).value("ok", false));
    // The second attempt reports two states again, and reading both makes sure it has finished
    // before requests are counted.
    ASSERT_TRUE(v.next_state());
    ASSERT_TRUE(v.next_state());
    // Three requests in total: one for the engine, kept from the first attempt, and two for the
    // model.
    ASSERT_TRUE(v.fake.wait_requests(3, 60s));
    EXPECT_EQ(v.fake.requests_to("GET", kModelPath).size(), 2u);
    EXPECT_EQ(v.fake.requests_to("GET", kEnginePath).size(), 1u);
}

// The files are laid out by hand as an install would leave them, so no network file is needed. The
// microphone plays 300 Hz, for which the model's tone table, holding only 440, has no words.
TEST(VoiceEndToEnd, TenSecondsOfAnotherToneHearNothing) {
    TempDir root;
    const Json scenario{
        {"displays", Json::array({Json{{"id", 1}, {"bounds", {0, 0, 1920, 1080}}, {"main", true}}})},
        {"microphones", Json::array({Json{{"name", "Sim Microphone"}, {"rate", 44100}, {"channels", 1},
                                          {"tone_hz", 300}, {"level", 0.25}}})}};
    write_file(root.path() / "scenario.json", json::dump(scenario));
    const fs::path voice = root.path() / "config" / "vantle" / "voice";
    const std::string engine = voice_file_bytes(fake_voice_engine());
    write_file(voice / "engine-0.3.42" / "libvosk.so", engine);
    // The marker has to carry the library's own digest, as the real install writes it.
    write_file(voice / "engine-0.3.42" / ".complete", sha256_hex(engine));
    write_file(voice / "model-small-en-us-0.15" / "vocabulary", "clip\nit\nvan\ntell\nsave\nthat\n");
    write_file(voice / "model-small-en-us-0.15" / "tones", "440 clip it van tell\n");
    write_file(voice / "model-small-en-us-0.15" / ".complete", "");
    Daemon::Options opts;
    opts.root = root.path();
    opts.env["VANTLE_SIM_WORLD"] = (root.path() / "scenario.json").string();
    Daemon d(opts);
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();
    ASSERT_TRUE(d.request(1, "save_settings", {{"settings", {{"voice_clip_phrases", "save that, replay"}}}}, 60s)
                    .value("ok", false));
    const Json reply = d.request(2, "voice_test", Json::object(), 60s);
    ASSERT_TRUE(reply.value("ok", false)) << json::dump(reply);
    // Hearing nothing is a successful reply with a null "heard". The phrases are split at the
    // comma: both words of "save that" are in the vocabulary, so only "replay" is skipped.
    EXPECT_EQ(reply["data"], (Json{{"heard", nullptr}, {"skipped", Json::array({"replay"})}}));
}

}  // namespace
}  // namespace vantle::testing
