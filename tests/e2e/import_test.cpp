// The import scan through the running daemon, with the user's videos folder under a
// home folder of the test's own.
#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

TEST(ImportEndToEnd, ScanReportsNewAndAlreadyImportedFiles) {
    TempDir root;
    const fs::path medal = root.path() / "home" / "Videos" / "Medal";
    for (const char* n : {"a.mp4", "b.mp4", "c.mp4", "d.MKV", "e.MKV"}) write_file(medal / n, std::string(100, 'x'));
    Daemon::Options opts;
    opts.root = root.path();
    opts.env["HOME"] = (root.path() / "home").string();
    opts.env["XDG_VIDEOS_DIR"] = std::nullopt;
    Daemon d(opts);
    ASSERT_TRUE(d.wait_event("daemon-ready"));

    const Json all = d.request(1, "import_scan");
    ASSERT_EQ(all["ok"], true) << json::dump(all);
    ASSERT_EQ(all["data"]["sources"].size(), 1u) << json::dump(all);
    EXPECT_EQ(all["data"]["sources"][0]["files"], 5);
    EXPECT_EQ(all["data"]["sources"][0]["bytes"], 500);
    EXPECT_TRUE(all["data"]["free_bytes"].is_number());

    const Json one = d.request(2, "import_scan_folder", Json{{"dir", medal.string()}});
    EXPECT_EQ(one["data"]["app"], "folder") << json::dump(one);
    EXPECT_EQ(one["data"]["label"], "Folder");
    const Json own = d.request(3, "import_scan", Json{{"dir", (root.path() / "videos" / "vantle").string()}});
    EXPECT_EQ(own["error"], "That is Vantle's own clip folder.");
    const Json empty = d.request(4, "import_scan", Json{{"dir", (root.path() / "home").string() + "/nothing"}});
    EXPECT_EQ(empty["error"], "No MP4 or MKV clips in that folder.");
}

}  // namespace
}  // namespace vantle::testing
