/*
 * Checks the parts around guest sharing: the stored guest id, the filter for messages the service
 * sends, and the parsing of the info endpoint's answer. The first two run on plain strings and a
 * temporary directory, while the last goes through the fake service of `UploadTest`. Expected
 * texts are compared in full, so a change of wording shows up here.
 */
#include "web/guest_share.h"

#include <gtest/gtest.h>

#include "web/upload_fixture.h"

namespace vantle::testing {
namespace {

using namespace vantle::web;

TEST(GuestId, KeptWhenWellFormedReplacedOtherwise) {
    TempDir t;
    const auto dir = t.path() / "config";
    const std::string good(32, 'a');
    write_file(dir / "guest-id", good + "\n");
    EXPECT_EQ(load_or_create_guest_id(dir), good);
    // Upper case at the right length, then one character too few and one too many: each must be
    // replaced by a new id that is written back and returned by the next call.
    for (const std::string& bad : {std::string(32, 'A'), std::string(31, 'a'), std::string(33, 'a'), std::string("xyz")}) {
        write_file(dir / "guest-id", bad);
        const std::string id = load_or_create_guest_id(dir);
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(read_file(dir / "guest-id"), id);
        EXPECT_EQ(load_or_create_guest_id(dir), id);
    }
    // With no directory to keep it in, an id is still made.
    EXPECT_EQ(load_or_create_guest_id(std::nullopt).size(), 32u);
}

TEST(GuestMessages, OnlyShortPlainTexts) {
    struct Case {
        std::string body;
        std::optional<std::string> said;
    };
    const std::vector<Case> cases = {
        {R"({"message":"  Too big  "})", "Too big"},
        {R"({"message":")" + std::string(300, 'x') + R"("})", std::string(300, 'x')},
        {R"({"message":")" + std::string(301, 'x') + R"("})", std::nullopt},
        {R"({"message":"a <b>"})", std::nullopt},
        {R"({"message":"a\nb"})", std::nullopt},
        {R"({"message":"a\u0085b"})", std::nullopt},
        {R"({"message":5})", std::nullopt},
        {R"({"message":"   "})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(service_message(c.body), c.said) << c.body;
    EXPECT_EQ(strip_server_said("server_said:Too big"), "Too big");
    EXPECT_EQ(strip_server_said("rate_limited:x"), "rate_limited:x");
}

TEST_F(UploadTest, GuestInfoAnswersAndRefusals) {
    struct Case {
        FakeReply reply;
        std::string result;
    };
    // Missing fields become zero or false, and an array fills the fields by position: enabled,
    // days, max_bytes.
    const std::vector<Case> cases = {
        {FakeReply{200, R"({"enabled":true,"days":7,"max_bytes":104857600})"},
         R"({"days":7,"enabled":true,"max_bytes":104857600})"},
        {FakeReply{200, "{}"}, R"({"days":0,"enabled":false,"max_bytes":0})"},
        {FakeReply{200, "[true,3,9]"}, R"({"days":3,"enabled":true,"max_bytes":9})"},
        {FakeReply{503, R"({"message":"Too big"})"}, "server_said:Too big"},
        {FakeReply{200, R"({"days":"x"})"},
         "GET https://vantle.test/api/guest/clips/info: unexpected answer (invalid type: string \"x\", expected u32)"},
    };
    for (const auto& c : cases) {
        service.reply("GET", "/api/guest/clips/info", c.reply);
        auto r = guest_share_info_fetch();
        EXPECT_EQ(r.ok() ? json::dump(guest_info_to_json(*r)) : r.error(), c.result);
    }
}

}  // namespace
}  // namespace vantle::testing
