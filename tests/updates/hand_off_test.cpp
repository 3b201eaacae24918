// The update cache, the payload signature check and the markers the stager leaves.
#include "updates/hand_off.h"

#include <gtest/gtest.h>

#include "health/health_fixture.h"
#include "updates/minisign_fixture.h"
#include "core/state.h"
#include "settings/record.h"
#include "updates/signature.h"
#include "updates/staging.h"
#include "web/fake_service.h"
#include "web/test_hook.h"

namespace vantle::updates {
namespace {

namespace fs = std::filesystem;

// Gives each test its own home folder with an existing update cache in it. The base set-up must
// run first, because the cache path is looked up under the home it prepares.
class UpdateFilesTest : public testing::HealthHomeTest {
protected:
    void SetUp() override {
        HealthHomeTest::SetUp();
        // Switched on because the tests read the landing and failure counts back from
        // release-health.json.
        release_health_switch(true);
        cache = *update_cache_dir();
        fs::create_directories(cache);
    }
    // A failed assertion here leaves only this helper; the calling test goes on.
    void put(const std::string& name, const std::string& bytes = "x") {
        ASSERT_TRUE(write_file_atomic(cache / name, bytes).ok());
    }
    // Counts are filed by version, and 0.7.51 is the one running in these tests.
    ReleaseCounts counts() { return read_release_health(file("release-health.json"))["0.7.51"]; }
    fs::path cache;
};

TEST_F(UpdateFilesTest, CacheFindsTheNewestSignedPayloadAndPrunes) {
    EXPECT_EQ(cache, root / "cache" / "vantle" / "updates");
    put("vantle-payload-0.9.0.zip");  // no signature beside it
    // Signed, but no newer than the running version. Together with the unsigned 0.9.0 and the
    // version with a space in it, this leaves nothing to find at the first check.
    put("vantle-payload-0.7.51.zip");
    put("vantle-payload-0.7.51.zip.sig");
    put("vantle-payload-0.8 0.zip");
    put("vantle-payload-0.8 0.zip.sig");
    EXPECT_FALSE(find_staged_payload(cache, "0.7.51"));
    put("vantle-payload-0.8.0.zip");
    put("vantle-payload-0.8.0.zip.sig");
    put("vantle-payload-0.8.1-rc.1.zip");
    put("vantle-payload-0.8.1-rc.1.zip.sig");
    auto staged = find_staged_payload(cache, "0.7.51");
    ASSERT_TRUE(staged);
    // A pre-release qualifies too: 0.8.1-rc.1 ranks above 0.8.0 because its patch number is
    // higher. The unsigned 0.9.0 is still passed over.
    EXPECT_EQ(staged->version, "0.8.1-rc.1");
    EXPECT_EQ(staged->path, cache / "vantle-payload-0.8.1-rc.1.zip");
    // A folder that does not exist counts as an empty one.
    EXPECT_FALSE(find_staged_payload(root / "nowhere", "0.7.51"));

    put("attempt.json", "{}");
    // Keeps the named version with its signature and removes the other payloads, including the
    // newer ones. attempt.json is no payload and stays.
    prune_update_cache(cache, std::string("0.8.0"));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(cache)) left.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before comparing.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"attempt.json", "vantle-payload-0.8.0.zip", "vantle-payload-0.8.0.zip.sig"}));
    // With no version to keep, every payload goes and attempt.json is the one entry left.
    prune_update_cache(cache, std::nullopt);
    EXPECT_EQ(std::distance(fs::directory_iterator(cache), fs::directory_iterator()), 1);
}

TEST_F(UpdateFilesTest, RelaunchMarkerIsReadOnceAndCountsALanding) {
    struct Case {
        const char* text;
        json::Json reply;
    };
    // Two words are handed back as text, after trimming and with their case respected. Other
    // content, even an empty file, still means a relaunch and gives plain true.
    for (const Case& c : std::vector<Case>{{"  hidden \n", "hidden"}, {"as-it-was", "as-it-was"},
                                           {"Hidden", true}, {"1", true}, {"", true}}) {
        ASSERT_TRUE(write_file_atomic(config / ".update-relaunch", c.text).ok());
        EXPECT_EQ(take_update_relaunch(), c.reply) << c.text;
        // The first call consumed the marker, so the second finds none and answers false.
        EXPECT_EQ(take_update_relaunch(), json::Json(false));
    }
    // Five rows and ten calls: only the call that finds a marker counts a landing.
    EXPECT_EQ(counts().update_landed, 5u);
    // With a failure beside it, the landing is not counted.
    ASSERT_TRUE(write_file_atomic(config / ".update-relaunch", "1").ok());
    ASSERT_TRUE(write_file_atomic(config / ".update-failed", R"({"message":"x"})").ok());
    // The relaunch is still reported; just the count stays at 5.
    EXPECT_EQ(take_update_relaunch(), json::Json(true));
    EXPECT_EQ(counts().update_landed, 5u);
}

TEST_F(UpdateFilesTest, FailureMarkerIsReportedOnceWhenItHoldsAMessage) {
    ASSERT_EQ(config, root / "config" / "vantle");
    const fs::path marker = config / ".update-failed";
    EXPECT_EQ(read_update_failure(), json::Json(nullptr));
    ASSERT_TRUE(write_file_atomic(marker, R"({"message":"x"})").ok());
    EXPECT_EQ(read_update_failure(), (json::Json{{"message", "x"}}));
    // Reading removes the marker, so one failure is neither shown nor counted twice.
    EXPECT_EQ(read_update_failure(), json::Json(nullptr));
    EXPECT_EQ(counts().update_failed, 1u);
    // Text that is not JSON, an empty file, a blank message, a message that is no string and a
    // value that is no object all give null. The marker is deleted even so, or each start would
    // read it again.
    for (const char* bad : {"not json", "", R"({"message":"  "})", R"({"message":1})", "[]"}) {
        ASSERT_TRUE(write_file_atomic(marker, bad).ok());
        EXPECT_EQ(read_update_failure(), json::Json(nullptr)) << bad;
        EXPECT_FALSE(fs::exists(marker)) << bad;
    }
    EXPECT_EQ(counts().update_failed, 1u);
}

TEST_F(UpdateFilesTest, NothingIsHandedOffWithoutAStagerBesideTheProgram) {
    put("vantle-payload-0.8.0.zip");
    put("vantle-payload-0.8.0.zip.sig");
    // A missing stager is an ordinary "nothing handed off": the result is ok and false, and the
    // payload stays in the cache.
    auto r = updater_apply_staged(true, false, false);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    EXPECT_TRUE(fs::exists(cache / "vantle-payload-0.8.0.zip"));
    // The host is taken from the service settings, so the expected texts follow it.
    const std::string host = web::service_host();
    EXPECT_EQ(find_update_stager().error(), "No installer found beside Vantle. Reinstall from " + host + " to update.");
    EXPECT_EQ(install_update_refusal(), "Download the new version from " + host + "/download.");
}

TEST_F(UpdateFilesTest, PayloadSignaturesVerifyOnlyWithTheirKey) {
    testing::make_minisign_key(root, "update");
    testing::make_minisign_key(root, "other");
    const auto key = *read_small_file(root / "update.pub", 4096);
    const auto other_key = *read_small_file(root / "other.pub", 4096);
    // minisign has an older form that signs the file itself and a newer one that signs its hash.
    // Both must pass the same checks.
    for (bool legacy : {false, true}) {
        put("p.zip", "payload bytes");
        testing::minisign_file(root / "update.sec", cache / "p.zip", legacy);
        const auto sig = *read_small_file(cache / "p.zip.sig", 4096);
        EXPECT_TRUE(verify_minisign(cache / "p.zip", sig, key).ok()) << legacy;
        EXPECT_EQ(verify_minisign(cache / "p.zip", sig, other_key).error(), "the signature was made with another key");
        // One byte changes and the length stays the same, so it takes the signature itself to
        // notice.
        put("p.zip", "payload bytez");
        EXPECT_EQ(verify_minisign(cache / "p.zip", sig, key).error(), "the signature does not match the file");
        std::string forged = sig;
        // The trusted comment has a signature of its own. The payload is put back to its first
        // contents, so the altered comment is the one thing left to fail.
        forged.replace(forged.find("timestamp"), 9, "timestamq");
        put("p.zip", "payload bytes");
        EXPECT_EQ(verify_minisign(cache / "p.zip", forged, key).error(),
                  "the signature's trusted comment does not match");
    }
    // A malformed signature or key gives an error result like any other mismatch.
    EXPECT_FALSE(verify_minisign(cache / "p.zip", "garbage", key).ok());
    EXPECT_FALSE(verify_minisign(cache / "p.zip", *read_small_file(cache / "p.zip.sig", 4096), "garbage").ok());
}

}  // namespace
}  // namespace vantle::updates

namespace vantle::updates {
namespace {

// Times are in seconds here, and a day is 86,400. An attempt 86,399 s old still blocks a retry of
// the same version; at exactly 86,400 s it no longer does.
TEST(UpdateAttempt, AVersionHandedOverIsRetriedAfterADay) {
    const std::uint64_t now = 1'800'000'000;
    auto attempt = [](std::uint64_t at, const char* version = "0.8.0") {
        return json::dump(json::Json{{"at", at}, {"version", version}});
    };
    EXPECT_TRUE(attempt_is_recent(attempt(now - 86'399), "0.8.0", now));
    EXPECT_FALSE(attempt_is_recent(attempt(now - 86'400), "0.8.0", now));
    EXPECT_TRUE(attempt_is_recent(attempt(now + 10), "0.8.0", now));  // a clock set back
    // The wait belongs to one version, so a newer payload is not held up by it.
    EXPECT_FALSE(attempt_is_recent(attempt(now), "0.8.1", now));
    // A record with a negative, fractional or missing time, or one that cannot be parsed, counts
    // as no attempt.
    for (const char* other : {R"({"at":-1,"version":"0.8.0"})", R"({"at":1.5,"version":"0.8.0"})",
                              R"({"version":"0.8.0"})", "[]", "not json"})
        EXPECT_FALSE(attempt_is_recent(other, "0.8.0", now)) << other;
}

// Times are in milliseconds here. A deadline equal to now has not passed; one a millisecond
// earlier has. The values -5, 1.5 and "1" would all lie in the past if they were converted, so
// false shows that they are ignored.
TEST(UpdateAttempt, DeadlineCountsOnlyAsANonNegativeInteger) {
    const std::uint64_t now = 1'800'000'000'000;
    EXPECT_FALSE(apply_deadline_passed(json::Json(now), now));
    EXPECT_TRUE(apply_deadline_passed(json::Json(now - 1), now));
    EXPECT_FALSE(apply_deadline_passed(json::Json(-5), now));
    EXPECT_FALSE(apply_deadline_passed(json::Json(1.5), now));
    EXPECT_FALSE(apply_deadline_passed(json::Json("1"), now));
    EXPECT_FALSE(apply_deadline_passed(json::Json(nullptr), now));
}

// Runs the stager loop on the test's thread against a fake service. The cache starts with a
// payload and an attempt record, so a test can tell whether pruning took place.
class UpdateStagerTest : public testing::HealthHomeTest {
protected:
    void SetUp() override {
        HealthHomeTest::SetUp();
        fake.use_in_process();
        state = std::make_shared<SharedState>(Settings{});
        cache = *update_cache_dir();
        fs::create_directories(cache);
        ASSERT_TRUE(write_file_atomic(cache / "vantle-payload-0.8.0.zip", "x").ok());
        ASSERT_TRUE(write_file_atomic(cache / "attempt.json", "{}").ok());
    }
    std::size_t checks() const { return fake.requests_to("GET", "/downloads/latest.json").size(); }
    // The callback is asked before each look. run(2) answers yes twice and no the third time,
    // which ends the loop.
    void run(int looks) { update_stager_loop(*clock, state, [&] { return looks-- > 0; }); }
    testing::FakeService fake;
    StateHandle state;
    fs::path cache;
};

TEST_F(UpdateStagerTest, AttemptsCheckAndPruneOnTheirRhythm) {
    fake.script("GET", "/downloads/latest.json", {{500, ""}, {200, R"({"version":"0.7.52"})"}});
    // 180 s: the first attempt fails (nothing pruned); it is retried an hour later,
    // at the seventh look (looks come every 600 s).
    std::vector<std::size_t> seen;
    bool kept_after_failure = false;
    // Notes how many checks had been made before each look. The eighth call returns false, so
    // seven looks run and eight values are noted.
    update_stager_loop(*clock, state, [&] {
        seen.push_back(checks());
        if (seen.size() == 2) kept_after_failure = fs::exists(cache / "vantle-payload-0.8.0.zip");
        return seen.size() <= 7;
    });
    // Looks fall at 180, 780, 1380, 1980, 2580, 3180 and 3780 s. The retry is due at 180 + 3600 =
    // 3780 s, so the second check shows up in the eighth value.
    EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 1, 1, 1, 1, 1, 2}));
    EXPECT_TRUE(kept_after_failure);
    // The second check succeeded and named 0.7.52, so the 0.8.0 payload is pruned.
    EXPECT_FALSE(fs::exists(cache / "vantle-payload-0.8.0.zip"));
    EXPECT_TRUE(fs::exists(cache / "attempt.json"));
}

TEST_F(UpdateStagerTest, NoAttemptWhileAGameRunsOrTheSettingIsOff) {
    // A default DetectedGame is enough, since a value being present is what marks a running game.
    lock_or_recover(*state)->game = DetectedGame{};
    run(2);
    // Cleared so that the second run is held back by the setting alone. Two looks are enough,
    // because the first attempt would otherwise come at the first look.
    lock_or_recover(*state)->game.reset();
    lock_or_recover(*state)->settings.auto_update_on_launch = false;
    run(2);
    EXPECT_EQ(checks(), 0u);
}

}  // namespace
}  // namespace vantle::updates
