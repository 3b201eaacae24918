// The update check against the fake service: the manifest's rules, eligibility, the
// channel header and the staged rollout.
#include "updates/update_check.h"

#include <gtest/gtest.h>

#include "game_fixes/rollout_seed.h"
#include "health/health_fixture.h"
#include "json/writer.h"
#include "web/fake_service.h"

namespace vantle::updates {
namespace {

using json::Json;

TEST(UpdateVersions, NewerIsDecidedPieceByPiece) {
    struct Case {
        const char* candidate;
        bool newer;
    };
    for (const Case& c : std::vector<Case>{{"0.7.51", false},
                                           {"0.7.51-beta.3", false},
                                           {"0.7.51+build.9", false},
                                           {"0.7.52", true},
                                           {"0.8", true},
                                           {"0.7.51.1", true},
                                           {"1", true},
                                           {"0.7.5", false},
                                           {"0.x.99", false},
                                           {" 0 . 7 . 52 ", true},
                                           {"0.7.99999999999999999999", false}})
        EXPECT_EQ(version_is_newer(c.candidate, "0.7.51"), c.newer) << c.candidate;
    // An empty version still yields one piece, 0, not an empty list.
    EXPECT_EQ(version_parts(""), std::vector<std::uint64_t>{0});
}

// A rollout must fit in an unsigned byte, so 256, -1 and 1.5 are refused. The version must be
// present and be text, and a platform entry without a signature fails the whole manifest.
TEST(UpdateManifest, BadManifestsAreRefused) {
    for (const char* bad : {R"({"notes":"n"})", R"({"version":"1","rollout":256})", R"({"version":"1","rollout":-1})",
                            R"({"version":"1","rollout":1.5})", R"({"version":1})",
                            R"({"version":"1","platforms":{"x":{"url":"u"}}})", "[1"}) {
        EXPECT_FALSE(parse_manifest(bad).ok()) << bad;
    }
    // Column 28 is the last digit of 256, which fills columns 26 to 28.
    EXPECT_EQ(parse_manifest(R"({"version":"1","rollout":256})").error(),
              "invalid value: integer `256`, expected u8 at line 1 column 28");
    // Null counts as absent for optional fields, and an unknown field is passed over.
    auto ok = parse_manifest(R"({"version":"1","rollout":null,"pub_date":null,"extra":[]})");
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_FALSE(ok->rollout);
    EXPECT_FALSE(ok->pub_date);
}

// Each test sets the manifest with serve, runs update_check, then looks at the result or at the
// requests the fake recorded.
class UpdateCheckTest : public testing::HealthHomeTest {
protected:
    void SetUp() override {
        HealthHomeTest::SetUp();
        fake.use_in_process();
    }
    void serve(Json manifest) { fake.reply("GET", "/downloads/latest.json", {200, json::dump(manifest)}); }
    static Json manifest(const std::string& version, Json platform_entry, Json rollout = nullptr) {
        return Json{{"version", version}, {"notes", "n"}, {"platforms", {{kUpdatePlatformKey, platform_entry}}},
                    {"rollout", rollout}};
    }
    // The default signature is plain text that no key made: update_check wants one that is not
    // blank but does not verify it.
    static Json entry(const std::string& url = "https://vantle.test/v.zip", const std::string& sig = "sig") {
        return Json{{"signature", sig}, {"url", url}};
    }
    testing::FakeService fake;
};

TEST_F(UpdateCheckTest, ANewerSignedReleaseOnTheServiceHostIsAvailable) {
    serve(manifest("0.7.52", entry()));
    // The first argument asks for the beta channel, the second marks a manual check.
    auto r = update_check(false, false);
    ASSERT_TRUE(r.ok()) << r.error();
    // The url reported is the download page, not the zip named in the manifest entry.
    EXPECT_EQ(json::dump(update_check_json(*r)),
              R"({"available":true,"can_install":false,"current":"0.7.51","held_back":false,"latest":"0.7.52",)"
              R"("notes":"n","pub_date":null,"url":"https://vantle.test/download"})");
    auto req = fake.requests_to("GET", "/downloads/latest.json");
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].headers.count("x-vantle-channel"), 0u);

    ASSERT_TRUE(update_check(true, false).ok());
    EXPECT_EQ(fake.requests_to("GET", "/downloads/latest.json").at(1).header("x-vantle-channel"), "beta");
}

// A url needs a path after the host, the host must match in case, and a signature of white space
// counts as none. held_back stays false because it tells of a staged rollout, not of an unusable
// entry.
TEST_F(UpdateCheckTest, IneligibleReleasesAreNeitherAvailableNorHeldBack) {
    for (const Json& e : {entry("https://vantle.test"), entry("https://elsewhere.test/v.zip"),
                          entry("https://VANTLE.test/v.zip"), entry("https://vantle.test/v.zip", " \n ")}) {
        serve(manifest("0.7.52", e));
        auto r = update_check(false, false);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_FALSE(r->available) << e;
        EXPECT_FALSE(r->held_back) << e;
    }
    serve(manifest("0.7.52", entry("https://old-vantle.test/v.zip")));
    EXPECT_TRUE(update_check(false, false)->available);
    serve(Json{{"version", "0.7.52"}, {"platforms", {{"darwin-aarch64", entry()}}}});
    EXPECT_FALSE(update_check(false, false)->available);
    serve(manifest("0.7.51", entry()));
    EXPECT_FALSE(update_check(false, false)->available);
}

TEST_F(UpdateCheckTest, StagedRolloutHoldsBackUnlessManual) {
    // A release this install's seed leaves out of a 50 % rollout.
    const std::uint64_t seed = game_fixes::rollout_seed();
    std::string version;
    // The bucket depends on the version text, so the search tries patches from 52, newer than the
    // current 51, until one falls outside 50 %.
    for (int patch = 52; patch < 400 && version.empty(); ++patch)
        if (!in_rollout(seed, "0.7." + std::to_string(patch), 50)) version = "0.7." + std::to_string(patch);
    ASSERT_FALSE(version.empty());
    serve(manifest(version, entry(), 50));
    auto r = update_check(false, false);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->available);
    EXPECT_TRUE(r->held_back);
    r = update_check(false, true);
    EXPECT_TRUE(r->available);
    EXPECT_FALSE(r->held_back);
    // 0 means no staging, not nobody: the version left out at 50 is offered at 0 just as at 100.
    for (int everyone : {0, 100}) {
        serve(manifest(version, entry(), everyone));
        EXPECT_TRUE(update_check(false, false)->available) << everyone;
    }
}

TEST_F(UpdateCheckTest, FailuresSayWhatWentWrong) {
    fake.reply("GET", "/downloads/latest.json", {404, "nope"});
    EXPECT_EQ(update_check(false, false).error(), "update check failed: HTTP 404 Not Found");
    fake.reply("GET", "/downloads/latest.json", {200, R"({"notes":"n"})"});
    // rfind with position 0 matches just at the start, so the text after the field name is left
    // open.
    EXPECT_EQ(update_check(false, false).error().rfind("bad manifest: missing field `version`", 0), 0u);
}

TEST(UpdateRollout, SeedHashesTheVersionText) {
    // The seeded hash, by the published FNV-1a rule, decides the bucket.
    const std::uint64_t seed = 12345;
    // Buckets run from 0 to 99 and those below the percentage are in: 50 takes 0 to 49.
    EXPECT_EQ(in_rollout(seed, "0.7.52", 50), game_fixes::seeded_fnv1a(seed, "update-0.7.52") % 100 < 50);
    Manifest m;
    m.version = "0.7.52";
    m.platforms[kUpdatePlatformKey] = {"sig", "https://" + web::service_host() + "/x"};
    m.rollout = 0;
    EXPECT_TRUE(decide_update(m, seed, false).available);
}

}  // namespace
}  // namespace vantle::updates
