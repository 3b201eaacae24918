/*
 * Runs account uploads against a fake service, which hands out reservations, and a fake storage,
 * which receives the bytes through presigned addresses. A test first installs the service's
 * replies, then starts an upload built by upload_of, and afterwards compares the recorded
 * requests, the emitted events and the digest of the stored object. The sign-in record, event sink
 * and cancel flag belong to the fixture and are shared by all uploads of one test, so counts add
 * up from one upload to the next. The last tests cover the paged search that turns a share id into
 * a numeric id.
 */
#include "web/share_upload.h"

#include <gtest/gtest.h>

#include "util/sha256.h"
#include "web/memory_secret_store.h"
#include "web/upload_fixture.h"

namespace vantle::testing {
namespace {

using namespace vantle::web;

constexpr std::uint64_t kMiB = 1024 * 1024;

// A signed-in user on top of the upload fixture, with helpers that install the service's answers
// and build clips and upload requests.
class AccountUploadTest : public UploadTest {
protected:
    void SetUp() override {
        UploadTest::SetUp();
        auth = std::make_shared<AuthShared>(
            SessionStorage{std::make_shared<MemorySecretStore>(), dir.path() / "config", false},
            std::make_shared<platform::ManualClock>());
        const User ann{42, "Ann", "", std::nullopt, "ann"};
        auth->tokens = AuthTokens{"access-0", "refresh-0", DEFAULT_SCOPE, ann, 0};
        // The expiry is set in a second step because auth_unix_now reads the record's own clock,
        // which exists only once the record is built. An hour ahead keeps the access token valid,
        // so the uploads send "access-0" as it is.
        auth->tokens->expires_at = auth_unix_now(*auth) + 3600;
        auth->state = AuthState::authenticated(ann);
    }

    // The service's reservations: one PUT URL, or `parts` URLs of `part_size`.
    void serve_single(const std::string& object = "clips/s.mp4") {
        // The object name is captured by value: the handler runs when the request arrives, long
        // after serve_single has returned. A later call with another name takes over for the
        // uploads that follow.
        service.respond("POST", "/api/clips/upload-url", [this, object](const FakeRequest&) {
            const json::Json a = {{"upload_url", storage.presign(object, "video/mp4")},
                                  {"object_key", object},
                                  {"share_id", "sh1"}};
            return FakeReply{200, json::dump(a)};
        });
    }
    void serve_multipart(std::uint64_t part_size, std::vector<std::uint32_t> numbers,
                         const std::string& object = "clips/m.mp4") {
        // Copies of the arguments are captured for the same reason as above, and the fixture by
        // pointer for its storage.
        service.respond("POST", "/api/clips/multipart/start", [=, this](const FakeRequest&) {
            json::Json parts = json::Json::array();
            // The numbers are listed exactly as given, without sorting or checking, so that a test
            // can offer zeros, repeats and gaps.
            for (std::uint32_t n : numbers)
                parts.push_back({{"part_number", n}, {"url", storage.presign(object, "video/mp4", 900, int(n), "up1")}});
            const json::Json a = {{"share_id", "sh2"},      {"object_key", object}, {"upload_id", "up1"},
                                  {"part_size", part_size}, {"parts", parts}};
            return FakeReply{200, json::dump(a)};
        });
        service.reply("POST", "/api/clips/multipart/complete", FakeReply{200, "{}"});
        service.reply("POST", "/api/clips/multipart/abort", FakeReply{200, "{}"});
    }
    // The request borrows the record and the sink as plain pointers, which the fixture outlives,
    // and shares the cancel flag, so a test can stop an upload under way. The size is passed
    // separately and must match the file.
    AccountUpload upload_of(const std::filesystem::path& file, std::uint64_t size) {
        AccountUpload up;
        up.file = file;
        up.key = file.string();
        up.size = size;
        up.auth = auth.get();
        up.sink = &sink;
        up.cancel = cancel;
        return up;
    }
    // A clip of `size` bytes without writing them one by one (sparse zeros, then a
    // marker at each end so that a misplaced part changes the digest).
    std::filesystem::path big_clip(std::uint64_t size) {
        // The name is made from the size, so two clips of the same size within one test would be
        // the same file.
        const auto p = dir.path() / ("big-" + std::to_string(size) + ".mp4");
        write_file(p, "");
        std::filesystem::resize_file(p, size);
        // Opened for update in place; a mode that truncates would throw away the length just set.
        FILE* f = std::fopen(p.c_str(), "r+b");
        std::fputs("head", f);
        std::fseek(f, static_cast<long>(size / 2), SEEK_SET);
        std::fputs("middle", f);
        // The last marker has four bytes and starts four before the end, so it finishes exactly at
        // the given size and does not lengthen the file.
        std::fseek(f, static_cast<long>(size - 4), SEEK_SET);
        std::fputs("tail", f);
        std::fclose(f);
        return p;
    }
    // Counts since the start of the test; a test with several uploads has to subtract what was
    // there before.
    std::size_t count(const std::string& method, const std::string& path) {
        return service.requests_to(method, path).size();
    }

    std::shared_ptr<AuthShared> auth;
};

TEST_F(AccountUploadTest, SinglePutReservesAnnouncesThenUploads) {
    const auto file = clip(1 << 20);
    serve_single();
    const auto done = upload_account_clip(upload_of(file, 1 << 20));
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(done->share_id, "sh1");
    EXPECT_EQ(done->object_key, "clips/s.mp4");

    const auto reserve = service.requests_to("POST", "/api/clips/upload-url");
    ASSERT_EQ(reserve.size(), 1u);
    // Both sides are compared as parsed JSON, so the order of the keys in the body does not
    // matter.
    EXPECT_EQ(json::parse_json(reserve[0].body).value(),
              (json::Json{{"content_type", "video/mp4"}, {"extension", "mp4"}, {"size_bytes", 1 << 20}}));
    EXPECT_EQ(reserve[0].header("authorization"), "Bearer access-0");
    const auto names = sink.names();
    ASSERT_FALSE(names.empty());
    // The link must be announced before the first progress event, so the UI can show it while the
    // bytes are still going up.
    EXPECT_EQ(names.front(), "share-reserved");
    EXPECT_EQ(sink.named("share-reserved")[0],
              (json::Json{{"path", file.string()}, {"share_id", "sh1"}, {"share_url", "https://vantle.test/c/sh1"}}));
    // Progress comes every 262144 bytes, and 1048576 / 262144 = 4.
    EXPECT_EQ(sink.named("share-progress").size(), 4u);
    EXPECT_EQ(storage.sha256_of("clips/s.mp4"), sha256_hex(read_file(file)));
}

TEST_F(AccountUploadTest, FortyMiBGoesUpInThreePartsCompletedInOrder) {
    const auto file = big_clip(40 * kMiB);
    // Parts of 16 MiB split 40 MiB into 16, 16 and 8, so the last part is shorter than the offered
    // size.
    serve_multipart(16 * kMiB, {1, 2, 3});
    const auto done = upload_account_clip(upload_of(file, 40 * kMiB));
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(done->share_id, "sh2");
    // The multipart road makes its own reservation; asking for a single PUT address as well would
    // reserve a second share.
    EXPECT_EQ(count("POST", "/api/clips/upload-url"), 0u);
    EXPECT_EQ(storage.sha256_of("clips/m.mp4"), sha256_hex(read_file(file)));
    const auto complete = service.requests_to("POST", "/api/clips/multipart/complete");
    ASSERT_EQ(complete.size(), 1u);
    json::Json parts = json::Json::array();
    // Each part is completed with the ETag that storage returned for that very number, so a
    // mixed-up pair would fail here.
    for (int n = 1; n <= 3; ++n) parts.push_back({{"etag", storage.etag_of("clips/m.mp4", n)}, {"part_number", n}});
    EXPECT_EQ(json::parse_json(complete[0].body).value(),
              (json::Json{{"object_key", "clips/m.mp4"}, {"parts", parts}, {"share_id", "sh2"}, {"upload_id", "up1"}}));
    const auto progress = sink.named("share-progress");
    // 40 MiB in steps of 256 KiB gives 160 events, 64 for each full part. Event 64, counted from
    // zero, is therefore the first of part two, and its value of 16 MiB + 262144 shows that
    // progress counts over the whole clip and does not restart with each part.
    ASSERT_EQ(progress.size(), 160u);
    EXPECT_EQ(progress[64]["uploaded"], 16 * kMiB + 262144);
    EXPECT_EQ(progress.back()["uploaded"], 40 * kMiB);
    EXPECT_EQ(count("POST", "/api/clips/multipart/abort"), 0u);
    // The parts follow one another over one connection.
    const auto puts = storage.puts("clips/m.mp4");
    ASSERT_EQ(puts.size(), 3u);
    // Two ports that were never recorded would both be zero and compare equal, so the first is
    // checked on its own. Equal client ports then mean one connection.
    EXPECT_NE(puts[0].remote_port, 0);
    EXPECT_EQ(puts[1].remote_port, puts[0].remote_port);
    EXPECT_EQ(puts[2].remote_port, puts[0].remote_port);
}

TEST_F(AccountUploadTest, ThresholdAndFallBackToOnePut) {
    // One byte under the threshold must not even ask for a multipart upload; the threshold itself,
    // below, must.
    const auto below = big_clip(kMultipartThreshold - 1);
    serve_single("clips/below.mp4");
    ASSERT_TRUE(upload_account_clip(upload_of(below, kMultipartThreshold - 1)).ok());
    EXPECT_EQ(count("POST", "/api/clips/multipart/start"), 0u);
    EXPECT_EQ(storage.puts("clips/below.mp4").size(), 1u);

    const auto at = big_clip(kMultipartThreshold);
    // A new object name keeps the second clip apart from the first, so the digest at the end
    // belongs to this upload alone.
    serve_single("clips/at.mp4");
    // No multipart endpoint: the fake answers 404.
    ASSERT_TRUE(upload_account_clip(upload_of(at, kMultipartThreshold)).ok());
    // The endpoint is asked once, and its 404 leads to the single PUT instead of an error.
    EXPECT_EQ(count("POST", "/api/clips/multipart/start"), 1u);
    EXPECT_TRUE(log_has("[vantle/share] server has no multipart upload endpoints; falling back to a single PUT"));
    EXPECT_EQ(storage.sha256_of("clips/at.mp4"), sha256_hex(read_file(at)));
}

TEST_F(AccountUploadTest, MultipartRefusalsAndWhetherTheyAbort) {
    const auto file = clip(3 * 1000);
    struct Case {
        std::uint64_t part_size;
        std::vector<std::uint32_t> parts;
        std::string error;
        bool aborted;
    };
    // A plan for 3000 bytes at 1000 per part needs 3000 / 1000 = 3 parts. The first two rows fail
    // on the plan as a whole and expect no abort; the others fail on one part number and expect
    // the upload to be aborted. Numbers start at 1 and may not repeat. Part 4 would begin at (4 -
    // 1) * 1000 = 3000, which is already the end of the clip.
    const std::vector<Case> cases = {
        {0, {1}, "server returned a zero-byte part size", false},
        {1000, {1, 2}, "server offered 2 upload parts, but 3000 bytes at 1000 per part needs 3", false},
        {1000, {1, 1, 2}, "server listed an invalid upload part 1", true},
        {1000, {0, 1, 2}, "server listed an invalid upload part 0", true},
        {1000, {1, 2, 4}, "server asked for part 4 which starts past the end of the clip", true},
    };
    for (const Case& c : cases) {
        // Events of the row before are removed, so that the first name checked below belongs to
        // this row.
        sink.events.clear();
        // The service keeps its requests over all rows, so the abort is found as a difference.
        const std::size_t aborts = count("POST", "/api/clips/multipart/abort");
        serve_multipart(c.part_size, c.parts);
        // Calls the multipart road directly, so the size threshold plays no part and tiny clips
        // will do.
        const auto r = upload_multipart(upload_of(file, 3000));
        ASSERT_FALSE(r.ok()) << c.error;
        EXPECT_EQ(r.error(), c.error);
        // The share is announced even for a plan that is then refused, so a reserved event is no
        // promise that the upload succeeds.
        EXPECT_EQ(sink.names().front(), "share-reserved");
        EXPECT_EQ(count("POST", "/api/clips/multipart/abort") - aborts, c.aborted ? 1u : 0u) << c.error;
    }
}

TEST_F(AccountUploadTest, PartsInTheServiceOrderAndAnEtaglessPartAborts) {
    const auto file = clip(3 * 1000);
    // With part 2 first, the bytes must be taken from the offset of the part number, not from the
    // place in the list; the digest below would differ otherwise.
    serve_multipart(1000, {2, 1, 3});
    ASSERT_TRUE(upload_multipart(upload_of(file, 3000)).ok());
    const auto body = json::parse_json(service.requests_to("POST", "/api/clips/multipart/complete")[0].body).value();
    // The completion names the parts in the order in which the service listed them and does not
    // sort them.
    EXPECT_EQ(body["parts"][0]["part_number"], 2);
    EXPECT_EQ(body["parts"][1]["part_number"], 1);
    EXPECT_EQ(storage.sha256_of("clips/m.mp4"), sha256_hex(read_file(file)));

    // The service's replies stay in force, and only the storage changes: it takes the bytes but
    // returns no ETag, without which a part cannot be named in the completion.
    storage.omit_etags(true);
    const auto r = upload_multipart(upload_of(file, 3000));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "storage accepted the part but returned no usable ETag (got 0 bytes)");
    const auto aborts = service.requests_to("POST", "/api/clips/multipart/abort");
    // The successful upload above sent no abort, so the single one belongs to the failed upload.
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(json::parse_json(aborts[0].body).value(),
              (json::Json{{"object_key", "clips/m.mp4"}, {"share_id", "sh2"}, {"upload_id", "up1"}}));
}

TEST_F(AccountUploadTest, CompletionIsRetriedWhenTransientAndAbortedOtherwise) {
    const auto file = clip(2000);
    serve_multipart(1000, {1, 2});
    // Two temporary refusals, then success: the third and last allowed attempt is the one that
    // counts.
    service.script("POST", "/api/clips/multipart/complete",
                   {FakeReply{503, "{}"}, FakeReply{503, "{}"}, FakeReply{200, "{}"}});
    ASSERT_TRUE(upload_multipart(upload_of(file, 2000)).ok());
    EXPECT_EQ(count("POST", "/api/clips/multipart/complete"), 3u);
    EXPECT_TRUE(log_has("[vantle/share] multipart complete attempt 1/3 failed transiently ("));
    EXPECT_TRUE(log_has("); retrying in 2000ms"));
    // An abort between attempts would destroy the parts that the next attempt is meant to join, so
    // there must be none.
    EXPECT_EQ(count("POST", "/api/clips/multipart/abort"), 0u);

    // A conflict is not temporary: the upload ends with the service's answer as its error and is
    // aborted.
    service.script("POST", "/api/clips/multipart/complete", {FakeReply{409, R"({"message":"conflict"})"}});
    const auto r = upload_multipart(upload_of(file, 2000));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "POST https://vantle.test/api/clips/multipart/complete failed (409 Conflict): "
                         "{\"message\":\"conflict\"}");
    EXPECT_EQ(count("POST", "/api/clips/multipart/abort"), 1u);
}

TEST_F(AccountUploadTest, CancelDuringPartTwoAbortsTheUpload) {
    const auto file = big_clip(3 * kMiB);
    serve_multipart(kMiB, {1, 2, 3});
    // Raises the flag at the first progress step of part two, 1048576 + 262144 = 1310720 bytes.
    // The announcement carries no "uploaded" field, hence the check before reading it.
    sink.on_event = [&](const json::Json& p) {
        if (p.contains("uploaded") && p["uploaded"] == kMiB + 262144) cancel->store(true);
    };
    const auto r = upload_multipart(upload_of(file, 3 * kMiB));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "upload cancelled");
    // The flag is still raised when the abort goes out, so cancelling must stop the upload but not
    // the request that cleans up after it.
    EXPECT_EQ(count("POST", "/api/clips/multipart/abort"), 1u);
    EXPECT_EQ(count("POST", "/api/clips/multipart/complete"), 0u);
}

TEST_F(AccountUploadTest, NumericIdLookupFollowsThePages) {
    // Each page has one row, so page 3 holds share "s3" with id 30. The outer page fields claim a
    // single page while "meta" says five; the search must go by "meta", or it would stop after the
    // first page.
    service.respond("GET", "/api/me/clips", [](const FakeRequest& req) {
        const int page = std::stoi(req.target.substr(req.target.find("page=") + 5));
        json::Json rows = json::Json::array({{{"id", page * 10}, {"share_id", "s" + std::to_string(page)}}});
        return FakeReply{200, json::dump(json::Json{{"data", rows},
                                                    {"current_page", 1},
                                                    {"last_page", 1},
                                                    {"meta", {{"current_page", page}, {"last_page", 5}}}})};
    });
    const auto found = find_numeric_id(*auth, sink, "s3");
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(*found, 30u);
    // The search ends at the page with the hit and does not fetch pages 4 and 5.
    EXPECT_EQ(count("GET", "/api/me/clips"), 3u);
    const auto missing = find_numeric_id(*auth, sink, "zz");
    ASSERT_TRUE(missing.ok());
    // A full search without a hit is a success with no value, which callers can tell apart from a
    // failed request.
    EXPECT_EQ(*missing, std::nullopt);
    EXPECT_TRUE(log_has("[vantle/share] find_numeric_id(zz) miss after 5 page(s), 5 row(s) scanned, "
                        "last_meta=current=5/last=5"));

    // Without page fields nobody can say whether the list is complete, so a missing share is
    // reported as an error and not as a miss.
    service.respond("GET", "/api/me/clips", [](const FakeRequest&) {
        return FakeReply{200, R"({"data":[{"id":1,"share_id":"a"}]})"};
    });
    EXPECT_EQ(find_numeric_id(*auth, sink, "b").error(), "the clip list came back without pagination");
}

// A list longer than the lookup reads is no proof that a share is gone.
TEST_F(AccountUploadTest, NumericIdLookupAtItsPageCapIsNotAMiss) {
    // The service claims 500 pages, more than the 200 the search reads.
    service.respond("GET", "/api/me/clips", [](const FakeRequest& req) {
        const int page = std::stoi(req.target.substr(req.target.find("page=") + 5));
        return FakeReply{200, json::dump(json::Json{{"data", {{{"id", page}, {"share_id", "s" + std::to_string(page)}}}},
                                                    {"meta", {{"current_page", page}, {"last_page", 500}}}})};
    });
    const auto r = find_numeric_id(*auth, sink, "zz");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "the clip list has more than 200 pages; clip zz was not among the first 200");
    // The cap is exact: 200 pages are read, and page 201 is not requested.
    EXPECT_EQ(count("GET", "/api/me/clips"), 200u);
}

}  // namespace
}  // namespace vantle::testing
