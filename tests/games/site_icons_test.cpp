// Site icons in process: a fake web service and image host on loopback, a manual
// clock for the passes, and the retry file.
#include "games/site_icons.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "game_fixes/catalog.h"
#include "games/game_icons.h"
#include "games/games_fixture.h"
#include "image/png.h"
#include "web/fake_service.h"
#include "web/http_client.h"

namespace vantle::games {
namespace {

namespace fs = std::filesystem;
using testing::FakeReply;
using testing::FakeService;

constexpr const char* kPath = "/api/game-icons";
constexpr std::uint64_t kStart = 1'767'225'600;  // the manual clock's wall start, 2026-01-01

std::string small_png() {
    image::Image img = image::blank_image(16, 16, 4);
    // Every fourth byte is alpha and set to 255; the colour bytes are 90, which gives an opaque
    // grey.
    for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = i % 4 == 3 ? 255 : 90;
    return *image::encode_png(img);
}

// run() fetches on the calling thread, so a test can check its results as soon as it returns. The
// manual clock lets the waits between passes go by without real time.
class SiteIcons : public ::testing::Test {
protected:
    void SetUp() override {
        auto n = fake.network();
        // The image host leads to the same fake server as the web service, so one request log
        // shows both and the tests tell them apart by path.
        n.hosts["cdn2.steamgriddb.com"] = fake.target();
        web::test_hook_testing::set(n);
        icons = root.path() / "icons";
    }
    // The hook is process-wide and points at this test's server, so it must not outlast the
    // fixture.
    void TearDown() override { web::test_hook_testing::set(std::nullopt); }
    std::vector<std::string> asked() {
        std::vector<std::string> out;
        // Keeps what follows the "?". For a target without one, npos + 1 wraps to 0 and the whole
        // target is kept.
        for (const auto& r : fake.requests_to("GET", kPath)) out.push_back(r.target.substr(r.target.find('?') + 1));
        return out;
    }
    void run(const std::vector<std::string>& names) { fetch_site_icons(names, sink, icons, clock); }
    std::map<std::string, std::uint64_t> retries() { return read_site_icon_retries(icons / "site/asked.json"); }

    FakeService fake;
    testing::TempDir root;
    fs::path icons;
    testing::KeptEvents sink;
    platform::ManualClock clock;
};

TEST_F(SiteIcons, AnIconIsFetchedSavedAndAnnounced) {
    fake.reply("GET", kPath, FakeReply{200, R"({"icons":{"Nope":"https://cdn2.steamgriddb.com/i/nope.png"}})"});
    FakeReply png{200, small_png()};
    png.content_type = "image/png";
    fake.reply("GET", "/i/nope.png", png);
    run({"Nope"});
    // "names[]" with its brackets percent-encoded.
    EXPECT_EQ(asked(), std::vector<std::string>{"names%5B%5D=Nope"});
    EXPECT_EQ(fake.requests_to("GET", kPath)[0].header("user-agent"), web::daemon_user_agent());
    auto img = image::decode_png(testing::read_file(icons / "site/nope.png"));
    ASSERT_TRUE(img.ok());
    // The 16-pixel picture was brought to the common icon size before it was saved.
    EXPECT_EQ(img->width, 128u);
    const auto changed = sink.named("game-icons-changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0], (json::Json{{"count", 1}}));
    EXPECT_EQ(testing::log_lines_holding("icons: 1 from vantle.test"), 1u);
    // A name that got its icon needs no retry time, but the file is still written.
    EXPECT_EQ(testing::read_file(icons / "site/asked.json"), "{}");
    // A stem that has its icon is never asked again.
    run({"Nope"});
    EXPECT_EQ(asked().size(), 1u);
}

TEST_F(SiteIcons, PendingNamesAreAskedInThreePasses) {
    fake.reply("GET", kPath, FakeReply{200, R"({"pending":["Later Game"]})"});
    std::vector<std::uint64_t> at;
    // Notes the manual clock's time at each request. The callback refers to the local `at`, so it
    // is removed again before the test ends.
    fake.on_request([&](const testing::FakeRequest&) {
        at.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count());
    });
    run({"Later Game", "Gone"});
    fake.on_request({});
    // "Gone" is neither answered nor pending, so it drops out after the first pass and "Later
    // Game" alone is asked twice more, 45 seconds apart.
    EXPECT_EQ(asked(), (std::vector<std::string>{"names%5B%5D=Later+Game&names%5B%5D=Gone", "names%5B%5D=Later+Game",
                                                 "names%5B%5D=Later+Game"}));
    EXPECT_EQ(at, (std::vector<std::uint64_t>{kStart, kStart + 45, kStart + 90}));
    // A name still pending waits 600 seconds from the last pass: 90 + 600 = 690 after the start.
    // An unknown one waits 604,800 seconds, seven days, from the first pass.
    EXPECT_EQ(retries(), (std::map<std::string, std::uint64_t>{{"later-game", kStart + 90 + 600},
                                                               {"gone", kStart + 604'800}}));
    EXPECT_TRUE(sink.events.empty());
    // Both wait now: nothing is asked.
    run({"Later Game", "Gone"});
    // The clock stands at 90 seconds, before both retry times.
    EXPECT_EQ(asked().size(), 3u);
}

TEST_F(SiteIcons, SixtyNamesAFetchEachOnce) {
    fake.reply("GET", kPath, FakeReply{200, "{}"});
    // 63 entries but 62 different names. "Twice" takes one place and Game 0 to Game 58 the other
    // 59, which makes 60; Game 59 is the next and is left for a later fetch.
    std::vector<std::string> names = {"Twice", "Twice"};
    for (int i = 0; i < 61; ++i) names.push_back("Game " + std::to_string(i));
    run(names);
    ASSERT_EQ(asked().size(), 1u);
    const std::string q = asked()[0];
    std::size_t pairs = 0;
    // find starts again one character after each match, so the loop counts every occurrence and
    // stops at npos.
    for (std::size_t p = 0; (p = q.find("names%5B%5D=", p)) != std::string::npos; ++p) ++pairs;
    EXPECT_EQ(pairs, 60u);
    EXPECT_EQ(q.find("Twice&names%5B%5D=Twice"), std::string::npos);
    EXPECT_EQ(q.find("Game+59"), std::string::npos) << "the 61st name waits";
    EXPECT_EQ(retries().size(), 60u);
}

TEST_F(SiteIcons, BadServiceRepliesRecordNothing) {
    // A repeated key, an error status, an empty body, a body of more than 300,000 bytes and a list
    // where an object belongs.
    const std::vector<FakeReply> replies = {
        FakeReply{200, R"({"icons":{},"icons":{}})"}, FakeReply{503, "{}"}, FakeReply{200, ""},
        FakeReply{200, R"({"pending":[)" + std::string(300'000, ' ') + "]}"}, FakeReply{200, "[]"}};
    for (const auto& r : replies) {
        fake.reply("GET", kPath, r);
        run({"Nope"});
        EXPECT_FALSE(fs::exists(icons / "site/asked.json")) << r.body.substr(0, 40);
    }
    // Each bad reply was followed by a new request for the same name. A recorded retry time would
    // have held the later ones back.
    EXPECT_EQ(asked().size(), replies.size());
}

TEST_F(SiteIcons, RefusedImagesWaitSevenDays) {
    // Each address fails in its own way: A is plain http, B is on a host not allowed for images, C
    // is 3,000,000 bytes that are no picture, and D redirects to another host.
    fake.reply("GET", kPath,
               FakeReply{200, R"({"icons":{"A":"http://cdn2.steamgriddb.com/a.png","B":"https://vantle.test/b.png",)"
                              R"("C":"https://cdn2.steamgriddb.com/c.png","D":"https://cdn2.steamgriddb.com/d.png"}})"});
    // This would be a usable picture, so B and D fail because of where they point and not because
    // of what they would get.
    fake.reply("GET", "/b.png", FakeReply{200, small_png()});
    fake.reply("GET", "/c.png", FakeReply{200, std::string(3'000'000, 'x')});
    FakeReply moved{302, ""};
    moved.headers = {{"Location", "https://vantle.test/b.png"}};
    fake.reply("GET", "/d.png", moved);
    run({"A", "B", "C", "D"});
    EXPECT_TRUE(fake.requests_to("GET", "/b.png").empty()) << "an off-list host is never asked, nor a redirect followed";
    EXPECT_EQ(retries(), (std::map<std::string, std::uint64_t>{
                             {"a", kStart + 604'800}, {"b", kStart + 604'800}, {"c", kStart + 604'800},
                             {"d", kStart + 604'800}}));
    EXPECT_FALSE(fs::exists(icons / "site/a.png"));
    EXPECT_TRUE(sink.events.empty());
}

// This test goes through the thread and the real config folder, so that folder is moved under the
// test root for its duration.
TEST_F(SiteIcons, TheCatalogFlagAndOneFetchAtATime) {
    ::setenv("XDG_CONFIG_HOME", root.path().c_str(), 1);
    config_dir_testing::reset_for_tests();
    fake.reply("GET", kPath, FakeReply{200, "{}"});
    // Shared ownership keeps the sink alive for a fetch that is still running after the spawn call
    // returned.
    auto sink_handle = std::make_shared<testing::KeptEvents>();
    game_fixes::GameFixes off;
    // A flag of 0 in the catalog turns the fetch off. The default catalog stored below has no such
    // flag, so "On" is the one name the service sees.
    off.flags["site_icons"] = 0;
    game_fixes::store_game_fixes(off);
    spawn_site_icons_thread({"Off"}, sink_handle);
    game_fixes::store_game_fixes({});
    spawn_site_icons_thread({"On"}, sink_handle);
    ASSERT_TRUE(fake.wait_requests(1));
    EXPECT_EQ(asked(), std::vector<std::string>{"names%5B%5D=On"});
    // The fetch ends once it wrote its retry file.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The request is seen before the fetch is over. Waiting for its file, up to 60 seconds, keeps
    // the config folder in place until the thread has written there.
    while (!fs::exists(root.path() / "vantle/icons/site/asked.json") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fs::exists(root.path() / "vantle/icons/site/asked.json"));
    ::unsetenv("XDG_CONFIG_HOME");
    config_dir_testing::reset_for_tests();
}

}  // namespace
}  // namespace vantle::games
