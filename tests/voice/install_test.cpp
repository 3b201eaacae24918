/*
 * Tests the path from a voice archive to an installed engine and model. The VoiceUnpack tests
 * build small zips and check what voice_unpack refuses, what it keeps and which marker it leaves.
 * The VoiceInstall tests run voice_install against a loopback server, with the hosts, sizes and
 * digests replaced through a global test hook, and then load the result. Throughout, .complete
 * marks a finished folder, and a failed unpack must leave neither the target nor the working
 * folder behind.
 */
#include "voice/install.h"

#include <gtest/gtest.h>

#include <fstream>

#include "util/sha256.h"
#include "voice/engine_paths.h"
#include "voice/recognizer.h"
#include "voice/voice_fixture.h"
#include "voice/voice_zip.h"
#include "web/fake_service.h"

namespace vantle::voice {
namespace {

namespace fs = std::filesystem;
using testing::VoiceFolder;
using testing::VoiceZipEntry;
using testing::voice_zip;
using testing::FakeReply;

constexpr const char* kNotSafe = "The voice download is not safe to unpack.";
constexpr const char* kUnreadable = "The voice download could not be read.";

// Packs the entries into a.zip and unpacks them to "target" in the same folder. The stream is a
// temporary, so it is closed, and the archive fully written, before voice_unpack opens it.
Status unpack(const VoiceFolder& f, const std::vector<VoiceZipEntry>& entries, VoiceArchiveRule rule) {
    std::ofstream(f.dir / "a.zip", std::ios::binary) << voice_zip(entries);
    return voice_unpack(f.dir, f.dir / "a.zip", f.dir / "target", rule);
}

TEST(VoiceUnpack, RefusesUnsafeAndUnreadableArchives) {
    struct Case {
        std::string name;
        std::vector<VoiceZipEntry> entries;
        VoiceArchiveRule rule;
        std::string error;
    };
    // A well-formed engine entry, with the library directly inside one top folder; the later cases
    // differ from it by depth or by a bad neighbour.
    const VoiceZipEntry lib{"vosk-linux-x86_64-0.3.42/libvosk.so", "ELF"};
    std::vector<VoiceZipEntry> many;
    // Each entry is harmless by itself, so only their number can cause the refusal.
    for (int i = 0; i < 65; ++i) many.push_back({"m/f" + std::to_string(i), "x"});
    // Unsafe names, links and counts give one message, and archives that merely lack the expected
    // layout give the other. The engine library must sit at exactly the second level, so one level
    // up or down is refused. A bad entry condemns the whole archive, even under the Engine rule,
    // which would not have kept that entry.
    const std::vector<Case> cases = {
        {"65 entries", many, VoiceArchiveRule::Model, kNotSafe},
        {"symbolic link", {{"m/link", "/etc/passwd", true}, {"m/a", "x"}}, VoiceArchiveRule::Model, kNotSafe},
        {"space", {{"m/a b", "x"}}, VoiceArchiveRule::Model, kNotSafe},
        {"parent", {{"m/../a", "x"}}, VoiceArchiveRule::Model, kNotSafe},
        {"ends with a dot", {{"m/a./b", "x"}}, VoiceArchiveRule::Model, kNotSafe},
        {"seven parts", {{"a/b/c/d/e/f/g", "x"}}, VoiceArchiveRule::Model, kNotSafe},
        {"absolute", {{"/m/a", "x"}}, VoiceArchiveRule::Model, kNotSafe},
        {"unsafe after a good entry", {lib, {"x/y z", "x"}}, VoiceArchiveRule::Engine, kNotSafe},
        {"library at the top", {{"libvosk.so", "ELF"}}, VoiceArchiveRule::Engine, kUnreadable},
        {"library at the third level", {{"a/b/libvosk.so", "ELF"}}, VoiceArchiveRule::Engine, kUnreadable},
        {"model without a folder", {{"readme", "x"}}, VoiceArchiveRule::Model, kUnreadable},
        {"only folders", {{"m/", ""}, {"m/n/", ""}}, VoiceArchiveRule::Model, kUnreadable},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case, so the checks for leftovers cannot be affected by the case
        // before.
        VoiceFolder f;
        auto s = unpack(f, c.entries, c.rule);
        ASSERT_FALSE(s.ok()) << c.name;
        EXPECT_EQ(s.error(), c.error) << c.name;
        // A refusal must not leave a half-filled target that could later pass for an installation.
        EXPECT_FALSE(fs::exists(f.dir / "target")) << c.name;
        EXPECT_FALSE(fs::exists(f.dir / "unpacking")) << c.name;
    }
    VoiceFolder f;
    // Written directly because the unpack helper would wrap the entries in a well-formed archive.
    std::ofstream(f.dir / "a.zip") << "not a zip";
    auto s = voice_unpack(f.dir, f.dir / "a.zip", f.dir / "target", VoiceArchiveRule::Model);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), kUnreadable);
}

TEST(VoiceUnpack, StopsAnEntryThatInflatesPastItsLimitWhileCopying) {
    VoiceFolder f;
    // 64u << 20 is 67,108,864, so the entry is one byte larger than 64 MiB.
    auto s = unpack(f, {{"m/big", std::string((64u << 20) + 1, '\0')}}, VoiceArchiveRule::Model);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), kNotSafe);
    EXPECT_FALSE(fs::exists(f.dir / "target"));
    EXPECT_FALSE(fs::exists(f.dir / "unpacking"));
}

TEST(VoiceUnpack, EngineRuleTakesOnlyTheLibraryAndRecordsItsDigest) {
    VoiceFolder f;
    // Debris from an interrupted run and an older target are both in place beforehand. Neither may
    // block the unpacking or show up in the result.
    fs::create_directories(f.dir / "unpacking" / "left-by-a-crash");
    fs::create_directories(f.dir / "target");
    std::ofstream(f.dir / "target" / "old") << "x";
    ASSERT_TRUE(unpack(f,
                       {{"vosk-linux-x86_64-0.3.42/", ""},
                        {"vosk-linux-x86_64-0.3.42/vosk_api.h", "header"},
                        {"vosk-linux-x86_64-0.3.42/LibVosk.so", "ELF library"}},
                       VoiceArchiveRule::Engine)
                    .ok());
    // Directory order is unspecified, so the names are sorted before comparing. The list shows
    // that the header and the old file are gone, and that LibVosk.so was matched regardless of
    // case but stored in lower case.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(f.dir / "target")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".complete", "libvosk.so"}));
    EXPECT_EQ(testing::voice_file_bytes(f.dir / "target" / "libvosk.so"), "ELF library");
    // The engine's marker holds the SHA-256 of the library as unpacked. voice_engine_load refuses
    // an engine whose marker does not match, so the two must stay in step.
    EXPECT_EQ(testing::voice_file_bytes(f.dir / "target" / ".complete"), sha256_hex("ELF library"));
    EXPECT_FALSE(fs::exists(f.dir / "unpacking"));
}

TEST(VoiceUnpack, ModelRuleDropsTheTopFolder) {
    VoiceFolder f;
    ASSERT_TRUE(unpack(f, {{"vosk-model-small-en-us-0.15/am/final.mdl", "m"}, {"vosk-model-small-en-us-0.15/README", "r"}},
                       VoiceArchiveRule::Model)
                    .ok());
    // Only the first path part is removed: vosk-model-small-en-us-0.15/am/final.mdl lands in
    // am/final.mdl.
    EXPECT_EQ(testing::voice_file_bytes(f.dir / "target" / "am" / "final.mdl"), "m");
    EXPECT_EQ(testing::voice_file_bytes(f.dir / "target" / "README"), "r");
    EXPECT_TRUE(fs::is_regular_file(f.dir / "target" / ".complete"));
    // Unlike the engine's marker, the model's is an empty file; its presence alone says the folder
    // is complete.
    EXPECT_EQ(fs::file_size(f.dir / "target" / ".complete"), 0u);
}

// The loopback server serving both archives under trusted hosts.
struct VoiceDownloads {
    testing::FakeService fake;
    std::string engine_zip, model_zip;
    VoiceFolder folder;
    // With pin set, both downloads get an address, size and digest that match the archives built
    // here; without it no such entries are added, as in the first failure case.
    explicit VoiceDownloads(bool pin = true) {
        engine_zip = voice_zip({{"vosk-linux-x86_64-0.3.42/libvosk.so",
                                 testing::voice_file_bytes(testing::fake_voice_engine())}});
        model_zip = voice_zip({{"vosk-model-small-en-us-0.15/vocabulary", "clip\nit\nvan\ntell\n"},
                               {"vosk-model-small-en-us-0.15/tones", "500 clip it van tell\n"}});
        FakeReply e(200, engine_zip), m(200, model_zip);
        e.content_type = m.content_type = "application/zip";
        fake.reply("GET", "/alphacep/vosk-api/releases/download/v0.3.42/vosk-linux-x86_64-0.3.42.zip", e);
        fake.reply("GET", "/vosk/models/vosk-model-small-en-us-0.15.zip", m);
        web::TestNetwork n = fake.network();
        // The download addresses keep their public host names; this map sends each of those hosts
        // to the loopback server.
        for (const auto& host : testing::kFakeDownloadHosts) n.hosts[host] = fake.target();
        if (pin) {
            n.downloads["voice_engine"] = {
                "https://github.com/alphacep/vosk-api/releases/download/v0.3.42/vosk-linux-x86_64-0.3.42.zip",
                engine_zip.size(), sha256_hex(engine_zip)};
            n.downloads["voice_model"] = {"https://alphacephei.com/vosk/models/vosk-model-small-en-us-0.15.zip",
                                          model_zip.size(), sha256_hex(model_zip)};
        }
        web::test_hook_testing::set(n);
    }
    // The hook is global and would otherwise outlive the server it points to. The destructor body
    // runs before the members are destroyed, so the hook is gone before fake is.
    ~VoiceDownloads() { web::test_hook_testing::set(std::nullopt); }
    fs::path dir() const { return folder.dir / "voice"; }
};
TEST(VoiceInstall, FetchesAndUnpacksBothThenLoads) {
    VoiceDownloads d;
    ASSERT_TRUE(voice_install(d.dir()).ok());
    EXPECT_TRUE(voice_install_complete(d.dir()));
    EXPECT_TRUE(fs::is_regular_file(d.dir() / "engine-0.3.42" / "libvosk.so"));
    // Neither finished nor partial downloads, nor the working folder, may remain after success.
    for (const char* left : {"engine.zip.tmp", "model.zip.tmp", "engine.zip.tmp.part", "unpacking"})
        EXPECT_FALSE(fs::exists(d.dir() / left)) << left;
    // Loading checks the digest, the entry points and the model together, so it shows the files
    // are usable and not just present.
    auto rec = voice_engine_load(d.dir() / "engine-0.3.42", d.dir() / "model-small-en-us-0.15", {});
    EXPECT_TRUE(rec.ok()) << rec.error();
}

TEST(VoiceInstall, AnInstalledEngineIsNotFetchedAgain) {
    VoiceDownloads d;
    // The engine folder holds nothing but an empty marker. That is enough for voice_install to
    // skip the download, since it goes by the marker and leaves checking the library to the
    // loader.
    fs::create_directories(d.dir() / "engine-0.3.42");
    std::ofstream(d.dir() / "engine-0.3.42" / ".complete");
    ASSERT_TRUE(voice_install(d.dir()).ok());
    EXPECT_TRUE(d.fake.requests_to("GET", "/alphacep/vosk-api/releases/download/v0.3.42/vosk-linux-x86_64-0.3.42.zip")
                    .empty());
    EXPECT_EQ(d.fake.requests_to("GET", "/vosk/models/vosk-model-small-en-us-0.15.zip").size(), 1u);
}

TEST(VoiceInstall, FailuresTable) {
    {
        // Without download entries the installation must fail before it sends any request.
        VoiceDownloads d(false);
        auto s = voice_install(d.dir());
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), "This build cannot download the voice engine yet.");
        EXPECT_TRUE(d.fake.requests().empty());
    }
    {
        VoiceDownloads d;
        // Works on a copy of the active settings and puts it back changed. Only the model's digest
        // differs, so the engine still installs and the failure comes at the second download.
        auto n = *web::test_network();
        n.downloads["voice_model"].sha256 = std::string(64, '0');
        web::test_hook_testing::set(n);
        auto s = voice_install(d.dir());
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), "The download did not match its checksum, so it was discarded.");
        // The engine installed before the model failed stays installed.
        EXPECT_TRUE(fs::is_regular_file(d.dir() / "engine-0.3.42" / ".complete"));
        // Both parts are needed, so a finished engine alone does not count as a complete
        // installation.
        EXPECT_FALSE(voice_install_complete(d.dir()));
        EXPECT_FALSE(fs::exists(d.dir() / "model.zip.tmp"));
        EXPECT_FALSE(fs::exists(d.dir() / "model.zip.tmp.part"));
    }
    {
        // An engine archive whose library lacks an entry point installs, and is then
        // refused at load.
        VoiceDownloads d;
        const auto lacking = voice_zip({{"vosk-linux-x86_64-0.3.42/libvosk.so",
                                         testing::voice_file_bytes(testing::fake_voice_engine_lacking())}});
        FakeReply e(200, lacking);
        d.fake.reply("GET", "/lacking.zip", e);
        auto n = *web::test_network();
        // Size and digest belong to the lacking archive itself, so the checksum passes and the
        // missing entry point is the only thing left to object to.
        n.downloads["voice_engine"] = {"https://github.com/lacking.zip", lacking.size(), sha256_hex(lacking)};
        web::test_hook_testing::set(n);
        ASSERT_TRUE(voice_install(d.dir()).ok());
        auto rec = voice_engine_load(d.dir() / "engine-0.3.42", d.dir() / "model-small-en-us-0.15", {});
        ASSERT_FALSE(rec.ok());
        EXPECT_EQ(rec.error(), "The voice engine is not the expected version.");
    }
}

}  // namespace
}  // namespace vantle::voice
