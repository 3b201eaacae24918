/*
 * Tests the verified download from address to finished file: which addresses and redirects are
 * accepted, how size and checksum are enforced, and what is left on disk afterwards. The fixture
 * points the download hosts at an in-process fake service, so URLs with real host names never
 * leave the machine. Each test scripts replies, runs `fetch`, then looks at the result, the
 * progress reports, the destination and the `.part` file beside it. The hook behind this is
 * global, so TearDown has to reset it.
 */
#include "web/download.h"

#include <gtest/gtest.h>

#include <fstream>

#include "util/sha256.h"
#include "web/fake_service.h"
#include "web/test_hook.h"

namespace vantle::web {
namespace {

namespace fs = std::filesystem;
using testing::FakeReply;
using testing::FakeService;

// Repeatable bytes, starting 7, 138, 18. The pattern repeats every 251 bytes, which divides no
// power-of-two buffer size, so a block lost or written in the wrong place changes the content.
std::string download_body(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
    return s;
}

// A missing file reads as an empty string, so compare with known content or check that the file
// exists.
std::string download_slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class VerifiedDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestNetwork n = fake.network();
        // Every listed host resolves to the same fake, which is why the tests script replies by
        // path and not by host.
        for (const auto& host : testing::kFakeDownloadHosts) n.hosts[host] = fake.target();
        test_hook_testing::set(n);
        char tmpl[] = "/tmp/vantle-dl-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The models folder is not created here; a download into the empty directory has to make
        // it.
        dest = dir / "models" / "ggml-base.bin";
    }
    void TearDown() override {
        test_hook_testing::set(std::nullopt);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Downloads to `dest` with the fixture's cancel flag and adds each progress call to `reports`,
    // which is not cleared between calls.
    Result<DownloadOutcome> fetch(const std::string& url, const std::string& sha, std::uint64_t size) {
        auto client = build_download_client();
        EXPECT_TRUE(client.ok());
        return download_verified_file(*client, DownloadSpec{url, sha, size}, dest,
                                      [this](bool verifying, unsigned pct) { reports.emplace_back(verifying, pct); },
                                      cancel);
    }
    // The suffix goes after the full name: ggml-base.bin.part.
    bool partial_left() const { return fs::exists(fs::path(dest.string() + ".part")); }

    FakeService fake;
    fs::path dir, dest;
    std::atomic<bool> cancel{false};
    std::vector<std::pair<bool, unsigned>> reports;
    // 307200 bytes. It must stay declared before `digest`, since members are initialised in that
    // order and the digest is computed from it.
    const std::string body = download_body(300 * 1024);
    const std::string digest = sha256_hex(body);
};

TEST_F(VerifiedDownloadTest, FollowsTrustedRedirectsAndPlacesAVerifiedFile) {
    FakeReply hop1{302, ""};
    hop1.headers = {{"Location", "https://cdn-lfs.hf.co/hop2"}};
    FakeReply hop2{301, ""};
    hop2.headers = {{"Location", "/file"}};  // relative to the hop's own host
    fake.reply("GET", "/start", hop1);
    fake.reply("GET", "/hop2", hop2);
    FakeReply file{200, body};
    file.content_type = "application/octet-stream";
    fake.reply("GET", "/file", file);
    // An existing (older) model is replaced only by a verified one.
    fs::create_directories(dest.parent_path());
    std::ofstream(dest) << "old";

    // The upper-case digest and the mixed-case host below check that both are compared without
    // regard to case.
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto r = fetch("https://HuggingFace.co/start", upper, body.size());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, DownloadOutcome::Completed);
    EXPECT_EQ(download_slurp(dest), body);
    EXPECT_FALSE(partial_left());
    ASSERT_GE(reports.size(), 2u);
    // Progress starts at 0 while downloading and ends with a single 100 for verifying. A 100 is
    // never reported with `verifying` false, so a full bar means the checksum stage was reached.
    EXPECT_EQ(reports.front(), std::make_pair(false, 0u));
    EXPECT_EQ(reports.back(), std::make_pair(true, 100u));
    EXPECT_EQ(std::count(reports.begin(), reports.end(), std::make_pair(true, 100u)), 1);
    EXPECT_EQ(std::count(reports.begin(), reports.end(), std::make_pair(false, 100u)), 0);
    EXPECT_EQ(fake.requests_to("GET", "/file").at(0).header("user-agent"), daemon_user_agent());
}

TEST_F(VerifiedDownloadTest, AddressRules) {
    struct Case {
        std::string url;
        std::string error;
    };
    // The first five each break one rule: not https, an explicit port (even the default 443), user
    // info, a subdomain of an allowed host, an unknown host. The last is no URL at all and gets
    // its own message.
    const std::vector<Case> cases = {
        {"http://huggingface.co/m", "The download address is not one Vantle trusts."},
        {"https://huggingface.co:443/m", "The download address is not one Vantle trusts."},
        {"https://user@huggingface.co/m", "The download address is not one Vantle trusts."},
        {"https://sub.huggingface.co/m", "The download address is not one Vantle trusts."},
        {"https://evil.test/m", "The download address is not one Vantle trusts."},
        {"not an address", "The download address is not valid."},
    };
    for (const auto& c : cases) {
        auto r = fetch(c.url, digest, body.size());
        ASSERT_FALSE(r.ok()) << c.url;
        EXPECT_EQ(r.error(), c.error) << c.url;
    }
    // The address is refused before anything is sent.
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(VerifiedDownloadTest, RedirectRules) {
    auto target = parse_download_address("https://cdn-lfs.hf.co/x");
    ASSERT_TRUE(target);
    // The target is allowed in both calls, so only the number of earlier hops decides: four pass,
    // five do not.
    EXPECT_TRUE(download_redirect_check(*target, {"a", "b", "c", "d"}).ok());
    auto five = download_redirect_check(*target, {"a", "b", "c", "d", "e"});
    ASSERT_FALSE(five.ok());
    EXPECT_EQ(five.error(), "too many redirects");
    auto foreign = download_redirect_check(*parse_download_address("https://evil.test/x"), {"a"});
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error(), "redirect to a host that is not allowed (evil.test)");
    EXPECT_EQ(trusted_download_hosts().size(), 12u);
}

TEST_F(VerifiedDownloadTest, ForeignRedirectFetchesNothingThere) {
    FakeReply hop{302, ""};
    hop.headers = {{"Location", "https://evil.test/payload"}};
    fake.reply("GET", "/m", hop);
    auto r = fetch("https://huggingface.co/m", digest, body.size());
    ASSERT_FALSE(r.ok());
    // The start and end of the text are checked apart, leaving open what the HTTP client puts
    // between them.
    EXPECT_EQ(r.error().rfind("Could not download: ", 0), 0u) << r.error();
    EXPECT_TRUE(r.error().ends_with("redirect to a host that is not allowed (evil.test)")) << r.error();
    EXPECT_TRUE(fake.requests_to("GET", "/payload").empty());
}

TEST_F(VerifiedDownloadTest, FourRedirectsAreFollowedAndAFifthIsNot) {
    // Sets up r0 to r4, each redirecting to the next. The reply set for /r4 after the loop
    // replaces its redirect with the file, which leaves exactly four hops: r0 to r1, r1 to r2, r2
    // to r3, r3 to r4.
    for (int i = 0; i < 5; ++i) {
        FakeReply hop{302, ""};
        hop.headers = {{"Location", "https://cdn-lfs.hf.co/r" + std::to_string(i + 1)}};
        fake.reply("GET", "/r" + std::to_string(i), hop);
    }
    fake.reply("GET", "/r4", FakeReply{200, body});
    auto ok = fetch("https://huggingface.co/r0", digest, body.size());
    ASSERT_TRUE(ok.ok()) << ok.error();

    // Turning /r4 back into a redirect adds the fifth hop.
    FakeReply more{302, ""};
    more.headers = {{"Location", "https://cdn-lfs.hf.co/r5"}};
    fake.reply("GET", "/r4", more);
    auto r = fetch("https://huggingface.co/r0", digest, body.size());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("too many redirects"), std::string::npos) << r.error();
}

TEST_F(VerifiedDownloadTest, BadRepliesLeaveNothingAndKeepTheOldFile) {
    fs::create_directories(dest.parent_path());
    std::ofstream(dest) << "old";
    // A chunked reply declares no length, so a wrong size can only be noticed while the body
    // arrives.
    auto chunked = [](std::string b) {
        FakeReply r{200, std::move(b)};
        r.chunked = true;
        return r;
    };
    struct Case {
        FakeReply reply;
        std::string sha;
        std::string error;
    };
    // Well-formed as a digest, so it fails on comparison and not on its format.
    const std::string wrong_sha(64, 'a');
    // The same extra byte is caught in two ways: a declared length of 307201 is refused as the
    // wrong size, while the chunked reply is stopped once it goes past 307200. The last case has
    // the right size, so only the checksum can reject it.
    const std::vector<Case> cases = {
        {FakeReply{404, "no"}, digest, "The download server answered 404."},
        {FakeReply{200, body + "x"}, digest, "The download is not the size Vantle expected."},
        {chunked(body + "x"), digest, "The download was larger than expected, so it was stopped."},
        {chunked(body.substr(1)), digest, "The download ended early."},
        {FakeReply{200, body}, wrong_sha, "The download did not match its checksum, so it was discarded."},
    };
    for (const auto& c : cases) {
        fake.reply("GET", "/m", c.reply);
        auto r = fetch("https://huggingface.co/m", c.sha, body.size());
        ASSERT_FALSE(r.ok()) << c.error;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_FALSE(partial_left()) << c.error;
        // The old model must survive each failure, because a download replaces it only after it
        // has been verified.
        EXPECT_EQ(download_slurp(dest), "old") << c.error;
    }
    // Without a declared length the exact bytes still succeed.
    fake.reply("GET", "/m", chunked(body));
    auto r = fetch("https://huggingface.co/m", digest, body.size());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(download_slurp(dest), body);
}

TEST_F(VerifiedDownloadTest, CancelWhileTheServerIsSilent) {
    FakeReply silent{200, body};
    // The length is announced but the body does not follow, so the download is left waiting for
    // data.
    silent.declare_only = true;
    fake.reply("GET", "/m", silent);
    // Waiting for the first request makes the cancel arrive during the transfer and not before it
    // starts.
    std::thread canceller([&] {
        fake.wait_requests(1);
        cancel.store(true);
    });
    auto r = fetch("https://huggingface.co/m", digest, body.size());
    canceller.join();
    // A cancel is a successful result with its own outcome, not an error.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, DownloadOutcome::Cancelled);
    EXPECT_FALSE(partial_left());
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(VerifiedDownloadTest, PinsAreEmptyUntilConfiguredAndTheHookReplacesThem) {
    const DownloadSpec built = pinned_download("caption_model_base");
    EXPECT_EQ(built.size, 147951465u);
    // A known size alone does not make a pin. An unknown name also gives an unpinned spec instead
    // of failing.
    EXPECT_FALSE(download_is_pinned(built));
    EXPECT_EQ(pinned_download("caption_model_small").size, 487601967u);
    EXPECT_FALSE(download_is_pinned(pinned_download("nothing")));

    TestNetwork n = fake.network();
    // The hook's entry takes the place of the built-in one, size included: 3 instead of 147951465.
    // An upper-case digest counts as a pin as well.
    n.downloads["caption_model_base"] = {"https://huggingface.co/b", 3, std::string(64, 'F')};
    test_hook_testing::set(n);
    const DownloadSpec hooked = pinned_download("caption_model_base");
    EXPECT_EQ(hooked.url, "https://huggingface.co/b");
    EXPECT_EQ(hooked.size, 3u);
    EXPECT_TRUE(download_is_pinned(hooked));
}

}  // namespace
}  // namespace vantle::web
