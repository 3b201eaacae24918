// The texts of the web-service client: what the UI reads in a failed request.
#include "web/service_text.h"

#include <gtest/gtest.h>

#include <string>


namespace vantle::web {
namespace {

TEST(ServiceText, SnippetIsOneLineOfAtMost240Bytes) {
    // The first pair is input, the second is expected text; an empty body gives an empty snippet
    // with no ellipsis.
    EXPECT_EQ(body_snippet(""), "");
    // Tab, line feed and carriage return each turn into one space and runs are not merged, so the
    // "\r\n" before "d" leaves two spaces.
    EXPECT_EQ(body_snippet("a\tb\nc\r\nd"), "a b c  d");
    // Other control characters, DEL and C1 controls are dropped; invalid UTF-8 replaced.
    EXPECT_EQ(body_snippet(std::string("x\x01y\x7fz\u0085!") + "\xff"), "xyz!\uFFFD");
    // Exactly 240 bytes come back unchanged. One byte more drops the excess and adds the ellipsis,
    // so the mark stands for lost text and never for a text that just fits.
    const std::string exact(240, 'a');
    EXPECT_EQ(body_snippet(exact), exact);
    EXPECT_EQ(body_snippet(exact + "b"), exact + "\u2026");
    // The 240th byte falls inside a two-byte character: cut before it.
    const std::string split = std::string(239, 'a') + "\u00e9" + "tail";
    EXPECT_EQ(body_snippet(split), std::string(239, 'a') + "\u2026");
    // A long HTML page becomes one line.
    std::string html = "<html>\n<body>";
    for (int i = 0; i < 100; ++i) html += "<p>too big</p>\n";
    const std::string s = body_snippet(html);
    EXPECT_EQ(s.find('\n'), std::string::npos);
    // The page is 13 + 100 * 15 = 1513 bytes long. The limit counts the kept text only, so the
    // three UTF-8 bytes of the ellipsis come on top and the result has 243 bytes.
    EXPECT_EQ(s.size(), 240u + std::string("\u2026").size());
}

TEST(ServiceText, PresignedQueriesAreMasked) {
    // Only a query that holds the signature name, in either letter case, is masked. "?a=1" in the
    // third row stays because white space ends that query before the signed one starts, and U+3000
    // counts as white space in the same way. A lone "?" is left as it is.
    const std::pair<const char*, const char*> cases[] = {
        // The query runs to the white space, so a colon right after it goes too.
        {"PUT https://s.test/k?X-Amz-Signature=abc&x=1: connection reset",
         "PUT https://s.test/k?<presigned> connection reset"},
        {"error (https://s.test/k?x-amz-signature=abc) here", "error (https://s.test/k?<presigned>) here"},
        {"https://s.test/k?a=1 and ?X-AMZ-SIGNATURE=2\tend", "https://s.test/k?a=1 and ?<presigned>\tend"},
        {"no query here", "no query here"},
        {"a?b\u3000?x-amz-signature", "a?b\u3000?<presigned>"},
        {"?", "?"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(redact_presigned_queries(in), out) << in;
}

TEST(ServiceText, FailedStatusTexts) {
    // Both long bodies are over the snippet limit: the page is no JSON at all, while big_json is
    // valid JSON of 5008 bytes and must still be shortened.
    const std::string html = "<html>" + std::string(300, 'x') + "</html>";
    const std::string big_json = "{\"a\":\"" + std::string(5000, 'y') + "\"}";
    struct Case {
        unsigned status;
        std::string body;
        std::string text;
    };
    // Statuses 413 and 429 choose their prefix by number alone. For 422 the body decides: a known
    // "error" text or the mere presence of "size_bytes", even when null, picks the prefix;
    // otherwise the general sentence is used. Short JSON is passed on byte for byte, including the
    // leading spaces of "  [1]".
    const Case cases[] = {
        {413, R"({"max":10})", R"(clip_too_large:{"max":10})"},
        {413, html, "clip_too_large:" + body_snippet(html)},
        {429, R"({"retry":5})", R"(rate_limited:{"retry":5})"},
        {429, "  [1]", "rate_limited:  [1]"},
        {429, big_json, "rate_limited:" + body_snippet(big_json)},
        {429, "", "rate_limited:"},
        {422, R"({"error":"game_not_allowed","game":"x"})", R"(game_not_allowed:{"error":"game_not_allowed","game":"x"})"},
        {422, R"({"errors":{"size_bytes":["too big"]}})", R"(quota_exceeded:{"errors":{"size_bytes":["too big"]}})"},
        {422, R"({"error":5,"errors":{"size_bytes":null}})", R"(quota_exceeded:{"error":5,"errors":{"size_bytes":null}})"},
        {422, R"({"errors":{"title":["blank"]}})", R"(GET /api/x failed (422 Unprocessable Entity): {"errors":{"title":["blank"]}})"},
        {422, "nope", "GET /api/x failed (422 Unprocessable Entity): nope"},
        {404, "not\nfound", "GET /api/x failed (404 Not Found): not found"},
        {401, "", "GET /api/x failed (401 Unauthorized): "},
    };
    for (const auto& c : cases) EXPECT_EQ(api_status_error(ApiMethod::Get, "/api/x", c.status, c.body), c.text) << c.body;
    // The address is repeated as the caller gave it, so a full URL appears in full where a path
    // appears as a path.
    EXPECT_EQ(api_status_error(ApiMethod::Delete, "https://h.test/api/clips/1", 500, "x"),
              "DELETE https://h.test/api/clips/1 failed (500 Internal Server Error): x");
}

TEST(ServiceText, RetryTest) {
    // The decision rests on the text alone, so these rows tie it to the wording checked above. The
    // four code prefixes and a 403 are final, a 503 is worth another try, and a text with no
    // status, such as a refused connection, is too. A text cut off after "failed (" has no status
    // to read and counts as final.
    const std::pair<const char*, bool> cases[] = {
        {"rate_limited:{}", false},
        {"quota_exceeded:{}", false},
        {"game_not_allowed:{}", false},
        {"clip_too_large:x", false},
        {"POST /api/clips failed (503 Service Unavailable): ", true},
        {"POST /api/clips failed (403 Forbidden): no", false},
        {"POST /api/clips failed (", false},
        {"PUT /x: connection refused", true},
        {"read /api/me: unexpected end", true},
        {"decode /api/me: oops - body: ", true},
    };
    for (const auto& [text, retry] : cases) EXPECT_EQ(api_error_is_retryable(text), retry) << text;
}

TEST(ServiceText, OAuthErrorDetail) {
    EXPECT_EQ(oauth_error_detail(R"({"error":"invalid_grant","error_description":"expired"})"),
              "error=invalid_grant error_description=expired");
    // Values that are not strings are skipped, so the number 5 and the null leave no trace and no
    // extra space.
    EXPECT_EQ(oauth_error_detail(R"({"error_uri":"https://x","error":5,"error_description":null})"),
              "error_uri=https://x");
    const std::string long_text(300, 'd');
    // The 300 characters are cut to 240 without an ellipsis, unlike in body_snippet.
    EXPECT_EQ(oauth_error_detail(R"({"error_description":")" + long_text + "\"}"),
              "error_description=" + std::string(240, 'd'));
    // Empty text, broken JSON, an array, an object without a known field and a bare string all
    // give an empty detail instead of a failure.
    for (const char* body : {"", "nope", "[1]", R"({"other":"x"})", R"("error")"})
        EXPECT_EQ(oauth_error_detail(body), "") << body;
}

}  // namespace
}  // namespace vantle::web
