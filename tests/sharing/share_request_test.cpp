/*
 * Checks the parts around an upload: reading a share request from JSON, settling its visibility,
 * and cancelling by path. The registry hands out a flag per upload, and cancelling sets that flag
 * but leaves the entry in place until the share unregisters itself.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/harness.h"
#include "sharing/share_clip.h"
#include "sharing/share_request.h"
#include "sharing/upload_registry.h"

namespace vantle::sharing {
namespace {

namespace fs = std::filesystem;

TEST(ShareRequestReading, ObjectAndArrayForms) {
    auto obj = share_request_arg(json::Json{{"path", "/c.mp4"}, {"title", "t"}, {"game_volume", 2}});
    ASSERT_TRUE(obj.ok()) << obj.error();
    EXPECT_EQ(obj->game_volume, 2.0f);
    EXPECT_FALSE(obj->guest);
    EXPECT_TRUE(obj->cuts.empty());

    // Here position decides the field: index 2 is start_seconds, 4 cuts, 7 game_id, 13 guest and
    // 14 people. A field inserted midway would shift all later ones.
    json::Json arr = json::Json::array({"/c.mp4", "t", 1.5, nullptr, json::Json::array({json::Json::array({1, 2})}),
                                        nullptr, "G", 7, "v", "unlisted", nullptr, 0.5, nullptr, true,
                                        json::Json::array({"ann"})});
    auto a = share_request_arg(arr);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a->start_seconds, 1.5);
    EXPECT_EQ(a->cuts.size(), 1u);
    EXPECT_EQ(a->game_id, 7u);
    EXPECT_TRUE(a->guest);
    EXPECT_EQ(a->people, std::vector<std::string>{"ann"});

    // people may be left out, as above, but an explicit null is refused.
    EXPECT_EQ(share_request_arg(json::Json{{"path", "p"}, {"title", "t"}, {"people", nullptr}}).error(),
              "bad share request: invalid type: null, expected a sequence");
}

TEST(ShareVisibility, OnlyTheThreeWordsExactly) {
    EXPECT_EQ(share_visibility(std::nullopt).value(), "public");
    EXPECT_EQ(share_visibility(std::string()).value(), "public");
    EXPECT_EQ(share_visibility(std::string("private")).value(), "private");
    EXPECT_EQ(share_visibility(std::string("Public")).error(), "invalid visibility: Public");
}

TEST(UploadRegistryCancel, ByTheRegisteredTextOrItsCanonicalForm) {
    testing::TempDir t;
    const fs::path real = fs::canonical(t.path()) / "c.mp4";
    testing::write_file(real, "x");
    fs::create_symlink(real, t.path() / "link.mp4");
    UploadRegistry reg;
    const auto flag = register_share_upload(reg, real.string());
    EXPECT_FALSE(cancel_share_path(reg, ""));
    EXPECT_FALSE(cancel_share_path(reg, (t.path() / "none.mp4").string()));
    EXPECT_FALSE(flag->load());
    // The link is not the registered text; it matches only after being resolved to the real file.
    EXPECT_TRUE(cancel_share_path(reg, (t.path() / "link.mp4").string()));
    EXPECT_TRUE(flag->load());
    EXPECT_TRUE(cancel_share_path(reg, real.string()));

    // A later share of the same path keeps its entry when the earlier one ends.
    const auto second = register_share_upload(reg, real.string());
    // The entry now holds the second flag, so unregistering with the first one must leave it
    // alone. Without that comparison, the later share could no longer be cancelled.
    unregister_share_upload(reg, real.string(), flag);
    EXPECT_TRUE(cancel_upload_for_path(reg, real.string()));
    EXPECT_TRUE(second->load());
    unregister_share_upload(reg, real.string(), second);
    EXPECT_FALSE(cancel_upload_for_path(reg, real.string()));
}

}  // namespace
}  // namespace vantle::sharing
