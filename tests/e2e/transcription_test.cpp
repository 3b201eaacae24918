// Captions through the real daemon: the status and the install over the network test
// hook (a loopback TLS fake standing in for the model host), transcription with a fake
// engine that the model file steers and with the real whisper program, and the edits.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "captions/tiny_whisper_model.h"
#include "e2e/harness.h"
#include "mp4/mp4_fixtures.h"
#include "util/sha256.h"
#include "web/fake_service.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// steer() stretches the model file to this length and the fake-engine hooks pin the same number,
// so the two must stay equal for the file to count as installed. In decimal megabytes it rounds to
// the 148 that the status test expects for the base model.
constexpr std::uint64_t kBaseModelBytes = 147'951'465;
// The microphone is the third sound track, index 2 when counted from zero, which is why the tests
// look for `-map 0:a:2` in the encoder log.
const FfmpegClip kCaptionClip{2, "30", 320, 240, true, 3, {}, ""};  // Game, Desktop, Microphone

// The fake engine: logs its arguments, its process group and nice value, then does what
// the model file's first line says (OUT: a result to copy to `<-of>.json`, CODE, SLEEP).
const char* kFakeEngine = R"(#!/bin/sh
model=""; of=""
for a; do :; done
args="$*"
while [ $# -gt 0 ]; do
  case "$1" in -m) model="$2"; shift;; -of) of="$2"; shift;; esac
  shift
done
OUT=""; CODE=0; SLEEP=0; LOG=""
IFS= read -r line < "$model"
eval "$line"
i=0
while [ $i -lt 200 ]; do
  set -- $(cut -d' ' -f5,19 /proc/$$/stat)
  [ "$2" = 10 ] && break
  sleep 0.05; i=$((i+1))
done
if [ -n "$LOG" ]; then echo "pid=$$ group=$1 nice=$2 args=$args" > "$LOG.tmp" && mv "$LOG.tmp" "$LOG"; fi
[ -n "$OUT" ] && cp "$OUT" "$of.json"
sleep "$SLEEP"
exit "$CODE"
)";

// Reads raw bytes, so nothing is translated before a comparison. A file that cannot be opened
// gives an empty string, which then fails the caller's comparison or search instead of throwing.
std::string captions_slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls for existence only and says nothing about the content, so whoever writes the file has to
// rename it into place complete, as the fake engine does with its log. The steady clock keeps the
// deadline right if the system time is changed.
bool wait_for_file(const fs::path& p, std::chrono::milliseconds timeout = 60s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (fs::exists(p)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A copy of the daemon in `bin/` with a logging encoder wrapper and, when asked, the
// fake engine beside it; the clip folder `<root>/videos/vantle`.
class CaptionsE2E : public ::testing::Test {
protected:
    void SetUp() override {
        bin = t.path() / "bin";
        root = t.path() / "root";
        clips = root / "videos" / "vantle";
        // Tests plant models and leftovers here by hand, so this path has to match the one the
        // daemon derives from its root. The folder itself is not created here; steer() and the
        // install tests make what they need.
        store = root / "config" / "vantle" / "captions";
        fs::create_directories(clips);
        // The wrapper appends its arguments as one line to encoder.log, then replaces itself with
        // the real ffmpeg, so the daemon sees ffmpeg's own output and exit code.
        daemon_with_encoder(bin, "#!/bin/sh\necho \"$*\" >> '" + (t.path() / "encoder.log").string() +
                                     "'\nexec /usr/bin/ffmpeg \"$@\"\n");
    }

    // The script waits for its nice value to become 10, up to 200 rounds of 0.05 s or about ten
    // seconds, before it writes the log, because the priority may be lowered only after it has
    // started. The log is moved into place whole, so once wait_for_file() returns it can be read.
    // The result is copied before the sleep, so a long SLEEP still leaves a finished result
    // behind.
    void with_fake_engine() {
        write_file(bin / "vantle-whisper", kFakeEngine);
        ::chmod((bin / "vantle-whisper").c_str(), 0755);
    }

    // The hook: the download hosts to the fake, and the base model pinned to `spec`.
    fs::path hook_file(const std::string& url, std::uint64_t size, const std::string& sha) {
        // All hosts lead to the one fake, so replies are told apart by method and path, not by
        // host. A host absent from this table, such as the one in the foreign redirect test, has
        // no route to the fake.
        json::OrderedJson hosts = json::OrderedJson::object();
        for (const auto& h : kFakeServiceHosts) hosts[h] = fake.target();
        for (const auto& h : kFakeDownloadHosts) hosts[h] = fake.target();
        json::OrderedJson doc;
        doc["hosts"] = hosts;
        // The fake answers over TLS with a test certificate, so the daemon has to be told which
        // authority to accept.
        doc["ca_file"] = test_certificates().ca_pem.string();
        // Both models share one pin. These tests only ever fetch base; the single request for
        // small is refused because a download is already running.
        doc["downloads"]["caption_model_base"] = {{"url", url}, {"size", size}, {"sha256", sha}};
        doc["downloads"]["caption_model_small"] = {{"url", url}, {"size", size}, {"sha256", sha}};
        const fs::path file = t.path() / "network.json";
        write_file(file, json::dump(doc));
        return file;
    }

    // Without a hook the variable stays unset and the daemon reports its models as not pinned. The
    // assignment to `d` builds the new daemon before it destroys the old one, so a test that
    // starts a second one calls d.reset() first, or both would run on the same root. References
    // returned earlier dangle after that.
    Daemon& start(const fs::path& binary, std::optional<fs::path> hook = std::nullopt) {
        Daemon::Options opts;
        opts.binary = binary;
        opts.root = root;
        if (hook) opts.env["VANTLE_TEST_NETWORK"] = hook->string();
        d = std::make_unique<Daemon>(opts);
        return *d;
    }

    // The steering model file: sparse, of the pinned base size.
    void steer(const std::string& line) {
        fs::create_directories(store / "models");
        const fs::path model = store / "models" / "ggml-base.bin";
        // The newline ends the line the fake engine reads, so its `read` stops before the zero
        // bytes that the resize adds. The write comes first because the resize only extends what
        // is already there. An empty line leaves all of the script's defaults in force: no result,
        // no log, exit code 0.
        write_file(model, line + "\n");
        fs::resize_file(model, kBaseModelBytes);
    }

    // Ids come from the fixture's counter and start at 1, so tests that number their requests by
    // hand talk to the daemon directly and do not mix the two on one connection.
    Json transcribe(Json args, std::chrono::milliseconds timeout = 120s) {
        return d->request(++id, "transcribe_clip", std::move(args), timeout);
    }

    std::vector<fs::path> work_folders() const {
        std::vector<fs::path> out;
        std::error_code ec;
        // The error_code overloads turn a missing store folder into an empty list instead of an
        // exception, so "no work folders" also holds where the store was never created.
        for (fs::directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().starts_with("work-")) out.push_back(it->path());
        return out;
    }

    // Members are destroyed in reverse order, so the daemon goes first, then the fake service it
    // may be talking to, and last the folder that holds its files. Keep the daemon declared after
    // both.
    TempDir t;
    FakeService fake;
    fs::path bin, root, clips, store;
    std::unique_ptr<Daemon> d;
    int id = 0;
};

TEST_F(CaptionsE2E, StatusWithoutPinsAndWithoutEngine) {
    Daemon& daemon = start(vantled_binary());
    // This daemon runs from the build folder, where the engine may or may not have been built, so
    // the expected text follows the disk. Only `installed` changes; `bundled` is expected to be
    // true either way.
    const bool bundled = fs::exists(fs::path(vantled_binary()).parent_path() / "binaries" / "vantle-whisper");
    Json status = daemon.request(1, "captions_status");
    const std::string expected =
        std::string(R"({"data":{"download":null,"engine":{"bundled":true,"installed":)") +
        (bundled ? "true" : "false") +
        R"(,"version":"v1.9.2"},"models":[{"id":"base","installed":false,"mb":148},{"id":"small","installed":false,"mb":488}],"pinned":false},"id":1,"ok":true})";
    EXPECT_EQ(json::dump(status), expected);
    // The message about missing pins can only be reached with an engine present. Without one the
    // install stops at the engine check, as the second half of the test shows.
    if (bundled) {
        EXPECT_EQ(error_of(daemon.request(2, "captions_install")), "This build cannot download captions yet.");
    }
    EXPECT_EQ(json::dump(daemon.request(3, "captions_cancel")), R"({"data":{"cancelled":false},"id":3,"ok":true})");

    // A copy of the daemon with nothing beside it.
    d.reset();
    // The clip is real, so the refusal to transcribe it comes from the absent engine and not from
    // an absent file.
    write_ffmpeg_clip(clips / "Ace.mp4", kCaptionClip);
    Daemon& away = start(bin / "vantled");
    EXPECT_EQ(away.request(4, "captions_status").at("data").at("engine").at("installed"), false);
    EXPECT_EQ(error_of(away.request(5, "captions_install")), "This copy of Vantle has no caption engine.");
    EXPECT_EQ(error_of(away.request(6, "transcribe_clip", {{"path", (clips / "Ace.mp4").string()}})),
              "This copy of Vantle has no caption engine.");
}

TEST_F(CaptionsE2E, InstallThroughRedirectsThenAgain) {
    with_fake_engine();
    std::string body(3 * 1024 * 1024, 'm');
    // Marks the start of each 4096-byte block with its number, modulo 256, so a lost or swapped
    // block shows up in the comparison: offset 8192 holds 2. A body of one repeated letter would
    // hide such an error.
    for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>(i / 4096);
    FakeReply hop1{302, ""};
    hop1.headers = {{"Location", "https://cdn-lfs.hf.co/hop"}};
    // The first hop names another host in full, while this one gives only a path, which has to be
    // resolved against the host that sent it.
    FakeReply hop2{307, ""};
    hop2.headers = {{"Location", "/ggml-base.bin"}};
    fake.reply("GET", "/model", hop1);
    fake.reply("GET", "/hop", hop2);
    FakeReply file{200, body};
    file.content_type = "application/octet-stream";
    fake.reply("GET", "/ggml-base.bin", file);
    Daemon& daemon = start(bin / "vantled", hook_file("https://huggingface.co/model", body.size(), sha256_hex(body)));
    // Leftovers of an earlier run go.
    write_file(store / "models" / "ggml-small.bin.part", "x");
    // This and the part file above are planted once the daemon has been launched. The checks after
    // the install expect both gone, although the part file belongs to the model that was not asked
    // for.
    write_file(store / "work-1-1" / "audio.wav", "x");

    EXPECT_EQ(daemon.request(1, "captions_status").at("data").at("pinned"), true);
    Json done = daemon.request(2, "captions_install", {{"model", "base"}}, 120s);
    ASSERT_EQ(json::dump(done), R"({"data":{"installed":true},"id":2,"ok":true})");
    std::vector<Json> events;
    // The install has already been answered, so its events should be waiting; the loop takes them
    // in order until "done" or until five seconds pass without one.
    while (auto e = daemon.wait_event("captions-download", 5s)) {
        events.push_back(e->at("payload"));
        if (events.back().at("state") == "done") break;
    }
    // One event each for downloading, verifying and done is the least a fresh install may send.
    // Stopping here also keeps `events.size() - 2` below from wrapping around.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), (Json{{"pct", 0}, {"state", "downloading"}, {"what", "base"}}));
    unsigned last = 0;
    // Covers all but the last two events. Progress may repeat a number but never fall, and it
    // stops at 99, because 100 belongs to verifying and done.
    for (std::size_t i = 0; i + 2 < events.size(); ++i) {
        EXPECT_EQ(events[i].at("state"), "downloading");
        const unsigned pct = events[i].at("pct").get<unsigned>();
        EXPECT_LE(pct, 99u);
        EXPECT_GE(pct, last);
        last = pct;
    }
    EXPECT_EQ(events[events.size() - 2], (Json{{"pct", 100}, {"state", "verifying"}, {"what", "base"}}));
    EXPECT_EQ(events.back(), (Json{{"pct", 100}, {"state", "done"}, {"what", "base"}}));
    EXPECT_EQ(captions_slurp(store / "models" / "ggml-base.bin"), body);
    EXPECT_FALSE(fs::exists(store / "models" / "ggml-base.bin.part"));
    EXPECT_FALSE(fs::exists(store / "models" / "ggml-small.bin.part"));
    EXPECT_FALSE(fs::exists(store / "work-1-1"));
    EXPECT_EQ(fake.requests_to("GET", "/ggml-base.bin").size(), 1u);

    // With no model named, base is the default. The file is already in place, so the only event is
    // "done" and the request count for the file stays at one.
    Json again = daemon.request(3, "captions_install", Json::object(), 60s);
    EXPECT_EQ(json::dump(again), R"({"data":{"installed":true},"id":3,"ok":true})");
    auto only = daemon.wait_event("captions-download", 5s);
    ASSERT_TRUE(only);
    EXPECT_EQ(only->at("payload"), (Json{{"pct", 100}, {"state", "done"}, {"what", "base"}}));
    EXPECT_EQ(fake.requests_to("GET", "/ggml-base.bin").size(), 1u);
    EXPECT_EQ(daemon.request(4, "captions_status").at("data").at("models").at(0).at("installed"), true);
}

TEST_F(CaptionsE2E, ForeignRedirectAndCancelOfASilentServer) {
    with_fake_engine();
    const std::string body(1024 * 1024, 'q');
    FakeReply away{302, ""};
    away.headers = {{"Location", "https://evil.test/x"}};
    fake.reply("GET", "/model", away);
    Daemon& daemon = start(bin / "vantled", hook_file("https://huggingface.co/model", body.size(), sha256_hex(body)));
    const std::string refused = error_of(daemon.request(1, "captions_install", {{"model", "base"}}, 60s));
    // A search with rfind from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(refused.rfind("Could not download: ", 0), 0u) << refused;
    EXPECT_TRUE(refused.ends_with("redirect to a host that is not allowed (evil.test)")) << refused;
    EXPECT_TRUE(fake.requests_to("GET", "/x").empty());

    FakeReply silent{200, body};
    // This reply keeps the download at 0 percent until it is cancelled, which gives the test time
    // to ask for the status, try a second install and cancel.
    silent.declare_only = true;
    fake.reply("GET", "/model", silent);
    // Sent without waiting, because the reply to request 2 comes only after the cancel further
    // down; request() would block here until its timeout.
    daemon.send_json({{"id", 2}, {"cmd", "captions_install"}, {"model", "base"}});
    Json first;
    // Passes over events in other states, which the refused install before this may have left in
    // the queue.
    for (;;) {
        auto e = daemon.wait_event("captions-download", 60s);
        ASSERT_TRUE(e);
        if (e->at("payload").at("state") == "downloading") {
            first = e->at("payload");
            break;
        }
    }
    EXPECT_EQ(first.at("pct"), 0);
    EXPECT_EQ(daemon.request(3, "captions_status").at("data").at("download"),
              (Json{{"active", true}, {"pct", 0}, {"what", "base"}}));
    EXPECT_EQ(error_of(daemon.request(4, "captions_install", {{"model", "small"}})),
              "A caption download is already running.");
    EXPECT_EQ(json::dump(daemon.request(5, "captions_cancel")), R"({"data":{"cancelled":true},"id":5,"ok":true})");
    // A cancelled download answers its own request with success and `installed` false, unlike a
    // cancelled transcription, which answers with an error.
    auto reply = daemon.wait_reply(2, 60s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::dump(*reply), R"({"data":{"cancelled":true,"installed":false},"id":2,"ok":true})");
    // The very next event has to be the cancellation, still at 0 percent, so no progress may be
    // reported in between.
    auto last = daemon.wait_event("captions-download", 5s);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->at("payload"), (Json{{"pct", 0}, {"state", "cancelled"}, {"what", "base"}}));
    EXPECT_FALSE(fs::exists(store / "models" / "ggml-base.bin.part"));
    EXPECT_FALSE(fs::exists(store / "models" / "ggml-base.bin"));
    EXPECT_EQ(daemon.request(6, "captions_status").at("data").at("download"), Json(nullptr));
}

TEST_F(CaptionsE2E, FakeEngineTranscribes) {
    with_fake_engine();
    write_ffmpeg_clip(clips / "Ace.mp4", kCaptionClip);
    const fs::path out = t.path() / "out.json";
    const fs::path log = t.path() / "engine.log";
    // The result is not strict JSON: it holds a bare `nan` and a raw control character inside a
    // string, and both must be tolerated. Tokens join into words at leading spaces, so " Hel",
    // "lo" and "," become "Hello," from 0 to 520 ms, reported as 0.0 to 0.52 s. The `[_BEG_]`
    // marker is dropped and the control character becomes a space, giving "wor ld".
    write_file(out,
               "{\"result\":{\"language\":\"en\"},\"transcription\":["
               "{\"offsets\":{\"from\":0,\"to\":1000},\"text\":\" Hello, world\",\"tokens\":["
               "{\"text\":\"[_BEG_]\",\"offsets\":{\"from\":0,\"to\":0},\"p\":nan},"
               "{\"text\":\" Hel\",\"offsets\":{\"from\":0,\"to\":300}},"
               "{\"text\":\"lo\",\"offsets\":{\"from\":300,\"to\":500}},"
               "{\"text\":\",\",\"offsets\":{\"from\":500,\"to\":520}},"
               "{\"text\":\" wor\x01ld\",\"offsets\":{\"from\":600,\"to\":1000}}]}]}");
    // A made-up hash that the steering file is not built to match. The transcription is still
    // expected to run, so at this point the size is what has to fit.
    const std::string sha(64, 'a');
    steer("OUT='" + out.string() + "'; LOG='" + log.string() + "'");
    start(bin / "vantled", hook_file("https://huggingface.co/model", kBaseModelBytes, sha));

    // The blank and the capitals are deliberate: the engine must be handed plain `en`, which the
    // log check below confirms.
    Json r = transcribe({{"path", (clips / "Ace.mp4").string()}, {"language", " EN"}});
    ASSERT_TRUE(r.at("ok").get<bool>()) << r.dump();
    EXPECT_EQ(json::dump(r.at("data")),
              R"({"language":"en","model":"base","words":[{"e":0.52,"s":0.0,"w":"Hello,"},{"e":1.0,"s":0.6,"w":"wor ld"}]})");
    // The file keeps its own key order and carries the format number `v`, while the reply above
    // has sorted keys and no `v`. Both are compared as text, so either order changing fails the
    // test.
    EXPECT_EQ(captions_slurp(clips / "Ace.captions.json"),
              R"({"v":1,"language":"en","model":"base","words":[{"s":0.0,"e":0.52,"w":"Hello,"},{"s":0.6,"e":1.0,"w":"wor ld"}]})");
    const std::string seen = captions_slurp(log);
    EXPECT_NE(seen.find(" -l en "), std::string::npos) << seen;
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    // Counts the CPUs this process may run on, which the daemon inherits, so the expectation also
    // holds where a container or taskset narrows the set.
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const int cpus = CPU_COUNT(&set);
    // Two CPUs are left free and the count is capped at eight: 2 or 3 CPUs give 1 thread, 8 give
    // 6, and 16 give 8.
    const int threads = cpus >= 3 ? std::min(cpus - 2, 8) : 1;
    (void)n;
    EXPECT_NE(seen.find(" -t " + std::to_string(threads) + " -np"), std::string::npos) << seen;
    EXPECT_NE(seen.find("nice=10 "), std::string::npos) << seen;
    long pid = 0, group = 0;
    ASSERT_EQ(std::sscanf(seen.c_str(), "pid=%ld group=%ld", &pid, &group), 2) << seen;
    // The engine leads its own process group, so a signal sent to that group reaches its children,
    // such as the script's `sleep`, without touching the daemon.
    EXPECT_EQ(pid, group);
    EXPECT_NE(captions_slurp(t.path() / "encoder.log").find("-map 0:a:2 "), std::string::npos);
    EXPECT_TRUE(work_folders().empty());

    // What the engine may leave behind, and the arguments refused before it runs.
    struct Case {
        std::string steer;
        // When empty, out.json keeps what an earlier step wrote, which is harmless because those
        // cases set no OUT and nothing is copied.
        std::string out_json;
        std::string error;
    };
    std::string many = R"({"transcription":[{"text":")";
    // One word over the limit of 5000. The segment has only text and no tokens, so the words must
    // also be counted from plain text.
    for (int i = 0; i < 5001; ++i) many += "w ";
    many += "\"}]}";
    // Exit code 0 without a result file and a non-zero exit code must give different messages.
    // `[1]` is valid JSON of the wrong shape, so it gets past the parser and fails on the form.
    const std::vector<Case> cases = {
        {"", "", "The caption engine produced no result."},
        {"OUT='" + out.string() + "'", "[1]", "The caption engine's result was not in the expected form."},
        {"OUT='" + out.string() + "'", many, "A clip can have at most 5000 caption words."},
        {"CODE=3", "", "The caption engine stopped unexpectedly."},
    };
    for (const auto& c : cases) {
        if (!c.out_json.empty()) write_file(out, c.out_json);
        steer(c.steer);
        EXPECT_EQ(error_of(transcribe({{"path", (clips / "Ace.mp4").string()}})), c.error) << c.steer;
    }
    EXPECT_EQ(error_of(transcribe({{"path", (clips / "Ace.mp4").string()}, {"model", "tiny"}})),
              "That caption model does not exist.");
    // Case and blanks are forgiven, as " EN" showed, but a region suffix is not.
    EXPECT_EQ(error_of(transcribe({{"path", (clips / "Ace.mp4").string()}, {"language", "en-US"}})),
              "That caption language is not supported.");
    EXPECT_TRUE(work_folders().empty());
    // The earlier captions stayed through every failure.
    EXPECT_NE(captions_slurp(clips / "Ace.captions.json").find("Hello,"), std::string::npos);

    // A clip without sound.
    write_ffmpeg_clip(clips / "Mute.mp4", FfmpegClip{1, "30", 320, 240, true, 0, {}, ""});
    // The model file still says CODE=3 from the last case, so getting this message instead of
    // "stopped unexpectedly" shows that the sound check comes before the engine's outcome.
    EXPECT_EQ(error_of(transcribe({{"path", (clips / "Mute.mp4").string()}})), "This clip has no audio to caption.");
}

TEST_F(CaptionsE2E, CancelAndClipChangesWhileTheEngineRuns) {
    with_fake_engine();
    write_ffmpeg_clip(clips / "Ace.mp4", kCaptionClip);
    // Captions that already exist, so the end of the test can show that neither the cancelled nor
    // the outdated run replaced them.
    write_file(clips / "Ace.captions.json", R"({"v":1,"language":"en","model":"base","words":[]})");
    const fs::path out = t.path() / "out.json";
    const fs::path log = t.path() / "engine.log";
    write_file(out, R"({"transcription":[{"text":"new words"}]})");
    // The engine copies its result and then sleeps, so the cancel has to win even though a
    // finished result may already be on disk.
    steer("OUT='" + out.string() + "'; LOG='" + log.string() + "'; SLEEP=30");
    Daemon& daemon = start(bin / "vantled", hook_file("https://huggingface.co/model", kBaseModelBytes, std::string(64, 'a')));
    const std::string clip = (clips / "Ace.mp4").string();

    daemon.send_json({{"id", 100}, {"cmd", "transcribe_clip"}, {"path", clip}});
    // The log appears only once the engine is running, so what follows meets a live job and not
    // one still being prepared.
    ASSERT_TRUE(wait_for_file(log));
    // Only one transcription runs at a time, and the refusal is worded the same even when the clip
    // is the one in progress.
    EXPECT_EQ(error_of(daemon.request(101, "transcribe_clip", {{"path", clip}})),
              "Captions are already being generated for another clip.");
    EXPECT_EQ(json::dump(daemon.request(102, "captions_cancel")), R"({"data":{"cancelled":true},"id":102,"ok":true})");
    auto cancelled = daemon.wait_reply(100, 30s);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(error_of(*cancelled), "Captions were cancelled.");
    EXPECT_TRUE(work_folders().empty());

    // Without this, the next wait_for_file() would return at once on the log of the cancelled run,
    // and the clip could be touched before the new engine started.
    fs::remove(log);
    // One second of sleep is the window in which the clip's timestamp has to change, after the
    // engine has started and before its result is taken up.
    steer("OUT='" + out.string() + "'; LOG='" + log.string() + "'; SLEEP=1");
    daemon.send_json({{"id", 103}, {"cmd", "transcribe_clip"}, {"path", clip}});
    ASSERT_TRUE(wait_for_file(log));
    // UTIME_OMIT leaves the access time alone and only the modification time moves, to a fixed
    // moment in 2001. The bytes stay the same, so the changed timestamp alone must be enough to
    // discard the result.
    timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, clip.c_str(), times, 0), 0);
    auto changed = daemon.wait_reply(103, 60s);
    ASSERT_TRUE(changed);
    EXPECT_EQ(error_of(*changed), "The clip changed while its captions were being made. Try again.");
    EXPECT_EQ(captions_slurp(clips / "Ace.captions.json"), R"({"v":1,"language":"en","model":"base","words":[]})");
}

TEST_F(CaptionsE2E, RealEngineRefusesTheModelFile) {
    const fs::path engine = fs::path(vantled_binary()).parent_path() / "binaries" / "vantle-whisper";
    if (!fs::exists(engine)) GTEST_SKIP() << "no caption engine built (scripts/install-deps)";
    // The real engine goes into the `binaries` folder, while the fake one sits directly beside the
    // daemon; the tests rely on both places being found.
    fs::copy_file(engine, bin / "binaries" / "vantle-whisper");
    write_ffmpeg_clip(clips / "Ace.mp4", kCaptionClip);
    // The file has the pinned size, so it counts as installed and reaches the real engine, which
    // must then reject its content.
    steer("not a speech model");
    start(bin / "vantled", hook_file("https://huggingface.co/model", kBaseModelBytes, std::string(64, 'a')));
    EXPECT_EQ(error_of(transcribe({{"path", (clips / "Ace.mp4").string()}, {"language", "en"}})),
              "The caption engine stopped unexpectedly.");
    EXPECT_TRUE(work_folders().empty());
}

TEST_F(CaptionsE2E, RealEngineTranscribesWithATinyModel) {
    const fs::path engine = fs::path(vantled_binary()).parent_path() / "binaries" / "vantle-whisper";
    if (!fs::exists(engine)) GTEST_SKIP() << "no caption engine built (scripts/install-deps)";
    fs::copy_file(engine, bin / "binaries" / "vantle-whisper");
    write_ffmpeg_clip(clips / "Ace.mp4", kCaptionClip);
    fs::create_directories(store / "models");
    // The pin takes the size of the file just written, so this far smaller model counts as
    // installed as well.
    const std::uint64_t size = write_tiny_whisper_model(store / "models" / "ggml-base.bin");
    start(bin / "vantled", hook_file("https://huggingface.co/model", size, std::string(64, 'a')));
    Json r = transcribe({{"path", (clips / "Ace.mp4").string()}, {"language", "en"}});
    ASSERT_TRUE(r.at("ok").get<bool>()) << r.dump();
    // Only the language, model and files are checked; the recognised words are left open.
    EXPECT_EQ(r.at("data").at("language"), "en");
    EXPECT_EQ(r.at("data").at("model"), "base");
    EXPECT_TRUE(fs::exists(clips / "Ace.captions.json"));
    EXPECT_NE(captions_slurp(t.path() / "encoder.log").find("-map 0:a:2 "), std::string::npos);
    EXPECT_TRUE(work_folders().empty());
}

TEST_F(CaptionsE2E, EditsAndReads) {
    write_ffmpeg_clip(clips / "Ace.mp4", kCaptionClip);
    // Started with neither hook nor engine, so reading and editing captions must work without
    // them.
    Daemon& daemon = start(bin / "vantled");
    const std::string clip = (clips / "Ace.mp4").string();
    EXPECT_EQ(daemon.request(1, "get_clip_captions", {{"path", clip}}).at("data"), Json(nullptr));
    // One word covers the clean-up: blanks are trimmed, 1.23456 is rounded to three decimals as
    // 1.235, and the whole number 2 is stored as 2.0. Hand-made captions get the language `und`
    // and the model `edited`.
    Json set = daemon.request(2, "set_clip_captions",
                              {{"path", clip}, {"words", Json::parse(R"([{"w":" hi ","s":1.23456,"e":2}])")}});
    EXPECT_EQ(json::dump(set), R"({"data":{"language":"und","model":"edited","words":[{"e":2.0,"s":1.235,"w":"hi"}]},"id":2,"ok":true})");
    EXPECT_EQ(json::dump(daemon.request(3, "get_clip_captions", {{"path", clip}}).at("data")),
              R"({"language":"und","model":"edited","v":1,"words":[{"e":2.0,"s":1.235,"w":"hi"}]})");
    EXPECT_EQ(error_of(daemon.request(4, "set_clip_captions", {{"path", clip}, {"words", Json::parse("[[1,2]]")}})),
              "The captions are not in the expected shape.");
    EXPECT_EQ(error_of(daemon.request(5, "set_clip_captions", {{"path", clip}})),
              "The captions are not in the expected shape.");

    write_file(clips / "Ace.captions.json", R"({"v":2,"language":"en","model":"base","words":[]})");
    EXPECT_EQ(error_of(daemon.request(6, "get_clip_captions", {{"path", clip}})),
              "The captions file is from a newer version of Vantle.");
    // Reading a newer format is refused, but setting captions replaces such a file outright. An
    // empty list is valid and leaves a captions file with no words.
    Json replaced = daemon.request(7, "set_clip_captions", {{"path", clip}, {"words", Json::array()}});
    EXPECT_EQ(json::dump(replaced.at("data")), R"({"language":"und","model":"edited","words":[]})");
}

}  // namespace
}  // namespace vantle::testing
