/*
 * Drives a guest share against a fake service and storage, from the upload slot to the confirm
 * that yields the link. The fixture gives the slot request a standing answer, and the tests script
 * the confirm or replace the slot answer to steer a share into success, refusal or retry. Two
 * tests call share_as_guest directly and check its error texts, its attempts and the registry. The
 * last one goes through share_clip_task with a trimmed clip, to see what is left on disk when the
 * failure is announced.
 */
#include <gtest/gtest.h>

#include "core/state.h"
#include "mp4/mp4_fixtures.h"
#include "scoped_env.h"
#include "sharing/share_clip.h"
#include "web/upload_fixture.h"

namespace vantle::testing {
namespace {

using sharing::ShareRequest;

// The guest road with the fake service: the slot, the PUT, the confirm and its retries.
class GuestShareTest : public UploadTest {
protected:
    void SetUp() override {
        UploadTest::SetUp();
        // The handler runs anew for each request, so a test that shares several times gets a
        // freshly presigned URL each time.
        service.respond("POST", "/api/guest/clips/upload-url", [this](const FakeRequest&) {
            return FakeReply{200, json::dump(json::Json{{"upload_url", storage.presign("guest/g.mp4", "video/mp4")},
                                                        {"share_id", "g1"},
                                                        {"claim_token", "c1"}})};
        });
    }
    Result<sharing::ShareOutcome> share(const std::filesystem::path& file) {
        ShareRequest r;
        r.path = file.string();
        r.title = "t";
        r.guest = true;
        return sharing::share_as_guest(r, file, file, registry, sink);
    }
    // A running total for the whole test, so the attempts of one share are the difference between
    // two readings.
    std::size_t confirms() { return service.requests_to("POST", "/api/guest/clips").size(); }

    UploadRegistry registry;
    const std::string confirmed_ =
        R"({"clip":{"share_id":"g1","share_url":"https://vantle.test/c/g1","video_url":"https://cdn.vantle.test/g1",)"
        R"("expires_at":"e","keep_url":"https://vantle.test/k"}})";
};

TEST_F(GuestShareTest, ConfirmRetriesUnlessTheServiceSaidWhy) {
    const auto file = clip(1000);
    struct Case {
        std::vector<FakeReply> replies;
        std::string error;  // empty: success
        std::size_t attempts;
    };
    // An error reply without a message is tried again, up to three attempts in all; a message in
    // the reply is final and becomes the error. So the 400 costs one confirm, and the bare 429
    // costs three.
    const std::vector<Case> cases = {
        {{FakeReply{500, "{}"}, FakeReply{500, "{}"}, FakeReply{200, confirmed_}}, "", 3},
        {{FakeReply{400, R"({"message":"Too big"})"}}, "Too big", 1},
        {{FakeReply{429, "{}"}}, "rate_limited:", 3},
    };
    for (const auto& c : cases) {
        const std::size_t before = confirms();
        service.script("POST", "/api/guest/clips", c.replies);
        auto r = share(file);
        EXPECT_EQ(confirms() - before, c.attempts);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(r->keep_url, "https://vantle.test/k");
        } else {
            ASSERT_FALSE(r.ok());
            // Tests for a prefix, because the rate limit error may carry more text after its
            // colon.
            EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
        }
    }
    // Successful and failed shares alike must have taken their entry out of the registry.
    EXPECT_TRUE(registry.uploads.empty());
}

TEST_F(GuestShareTest, SlotRefusalAndNonMp4Files) {
    const auto file = clip(1000);
    // Replaces the fixture's answer for the rest of this test. The two bad files below still get
    // their own errors and not "Too big", so they are refused before the slot's answer counts.
    service.respond("POST", "/api/guest/clips/upload-url",
                    [](const FakeRequest&) { return FakeReply{413, R"({"message":"Too big"})"}; });
    EXPECT_EQ(share(file).error(), "Too big");
    const auto mov = dir.path() / "c.mov";
    write_file(mov, "abc");
    EXPECT_EQ(share(mov).error(), "A guest link takes MP4 clips only.");
    const auto empty = dir.path() / "e.mp4";
    write_file(empty, "");
    EXPECT_EQ(share(empty).error(), "clip file is empty");
}

TEST_F(GuestShareTest, AFailedShareHasRemovedItsMixWhenItSaysSo) {
    namespace fs = std::filesystem;
    // The mix is made in this test's own work folder.
    const ScopedEnv cache("XDG_CACHE_HOME", (dir.path() / "cache").c_str());
    // Canonical, so that the clip's resolved path still lies under output_dir when the temporary
    // folder is reached through a symlink.
    const fs::path clips = fs::canonical(dir.path()) / "clips";
    write_ffmpeg_clip(clips / "Ace.mp4", FfmpegClip{.seconds = 2.0});
    Settings settings = settings_default();
    settings.output_dir = clips.string();
    auto state = std::make_shared<SharedState>(std::move(settings));
    lock_or_recover(*state)->encoder_program = "/usr/bin/ffmpeg";
    service.script("POST", "/api/guest/clips", {FakeReply{400, R"({"message":"Too big"})"}});
    const fs::path mixes = dir.path() / "cache" / "vantle" / "work" / "share-mix";
    auto heard = std::make_shared<ActingSink>();
    // Stays empty if share-failed is never sent, which keeps a missing event apart from a folder
    // found empty.
    std::optional<std::vector<std::string>> mixes_at_failure;
    // The folder is read while the event is being delivered; a look after the task returned would
    // miss a mix removed too late.
    heard->on_event = [&](const json::Json&) {
        if (heard->names().back() != "share-failed") return;
        mixes_at_failure.emplace();
        // directory_iterator throws on a missing folder, so share-mix itself has to exist even
        // when its files are gone.
        for (const auto& e : fs::directory_iterator(mixes)) mixes_at_failure->push_back(e.path().filename());
    };
    ShareRequest r;
    r.path = (clips / "Ace.mp4").string();
    r.title = "t";
    r.guest = true;
    r.start_seconds = 0.5;  // a trim: the upload is a mix
    r.end_seconds = 1.5;

    const auto shared = sharing::share_clip_task(r, state, nullptr, std::make_shared<UploadRegistry>(), heard);

    ASSERT_FALSE(shared.ok());
    EXPECT_EQ(shared.error(), "Too big");
    EXPECT_EQ(mixes_at_failure, std::vector<std::string>{});
}

}  // namespace
}  // namespace vantle::testing
