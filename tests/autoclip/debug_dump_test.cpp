// The debug dump of game-state payloads: private files, the token redacted, at most
// 500 a run, nothing without the variable.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "autoclip/source.h"

namespace vantle::autoclip {
namespace {

namespace fs = std::filesystem;

TEST(AutoclipDebugDump, PrivateRedactedAndBounded) {
    // The process id keeps parallel runs apart. Both folder levels are missing at first, so the
    // dump has to create them itself.
    const fs::path dir = fs::temp_directory_path() / ("vantle-dump-" + std::to_string(::getpid())) / "dumps";
    fs::remove_all(dir.parent_path());
    const json::Json payload = json::Json::parse(R"({"auth":{"token":"secret-token-0123"},"player":{"name":"me"}})");
    ::unsetenv("VANTLE_AUTOCLIP_DUMP");
    autoclip_debug_dump("cs2", payload);
    EXPECT_FALSE(fs::exists(dir));

    ::setenv("VANTLE_AUTOCLIP_DUMP", dir.c_str(), 1);
    // One call more than the limit: the last must write nothing. Numbering starts at 0, so the
    // 500th file ends in -499.
    for (int i = 0; i < 501; ++i) autoclip_debug_dump("cs2", payload);
    ::unsetenv("VANTLE_AUTOCLIP_DUMP");
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: 0700 for the folder, 0600 for
    // each file, here checked on the first.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 500u);
    std::sort(files.begin(), files.end());
    EXPECT_TRUE(files.back().filename().string().ends_with("-499.json")) << files.back();
    EXPECT_TRUE(files.front().filename().string().starts_with("cs2-"));
    ASSERT_EQ(::stat(files.front().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(files.front());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The raw text is searched first, so the token may not survive anywhere in the file, not just
    // under its own key.
    EXPECT_EQ(text.find("secret-token"), std::string::npos);
    EXPECT_EQ(json::Json::parse(text)["auth"]["token"], "redacted");
    EXPECT_NE(text.find("\n  \"auth\": {"), std::string::npos);  // two-space indentation
    fs::remove_all(dir.parent_path());
}

}  // namespace
}  // namespace vantle::autoclip
