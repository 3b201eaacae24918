#include <gtest/gtest.h>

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
            EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
        }
    }
    EXPECT_TRUE(registry.uploads.empty());
}

TEST_F(GuestShareTest, SlotRefusalAndNonMp4Files) {
    const auto file = clip(1000);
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

}  // namespace
}  // namespace vantle::testing
