/*
 * Turns replies and error texts into the short strings that are shown, logged and tested later.
 * `api_status_error` picks a coded prefix or the general " failed (" form, and
 * `api_error_is_retryable` reads the same prefixes and the same form back out of the text. The two
 * must therefore change together: a new prefix or a reworded general form in one alters retries
 * through the other. The functions keep no state.
 */
#include "web/service_text.h"

#include <optional>

#include "json/reader.h"
#include "util/text.h"
#include "web/http_client.h"

namespace vantle::web {

const char* api_method_name(ApiMethod method) {
    switch (method) {
        case ApiMethod::Get: return "GET";
        case ApiMethod::Post: return "POST";
        case ApiMethod::Patch: return "PATCH";
        case ApiMethod::Put: return "PUT";
        case ApiMethod::Delete: return "DELETE";
    }
    return "GET";
}

namespace {

constexpr std::size_t kSnippetBytes = 240;
constexpr std::size_t kWholeBodyBytes = 4096;

// 413 and 429 show a short JSON body whole, anything else as an excerpt.
std::string coded_passage(std::string_view body) {
    // Decoded only to look at the first character past leading white space. The size test uses the
    // raw body: 4096 bytes of JSON are kept whole, 4097 become a 240-byte excerpt.
    const std::string text = text::is_valid_utf8(body) ? std::string(body) : text::lossy_utf8(body);
    const std::string_view start = text::trim_start(text);
    if (!start.empty() && (start.front() == '{' || start.front() == '[') && body.size() <= kWholeBodyBytes)
        return std::string(body);
    return body_snippet(body);
}

// Arrays, plain values and broken JSON all give none, so callers may use `find` on the result
// without checking its type.
std::optional<json::Json> json_object(std::string_view body) {
    auto v = json::parse_json(body);
    if (!v.ok() || !v->is_object()) return std::nullopt;
    return std::move(v).value();
}

}  // namespace

std::string body_snippet(std::string_view body) {
    const std::string decoded = text::lossy_utf8(body);
    std::string spaced;
    spaced.reserve(decoded.size());
    // Line breaks and tabs become spaces before the controls are stripped; the other way round,
    // "a\nb" would come out as "ab".
    for (char c : decoded) spaced.push_back(c == '\t' || c == '\n' || c == '\r' ? ' ' : c);
    std::string line = text::strip_controls(spaced);
    if (line.size() <= kSnippetBytes) return line;
    // The limit counts bytes, so the cut falls on a character boundary. The ellipsis adds three
    // bytes in UTF-8, for up to 243 in all.
    std::string cut(text::cut_at_boundary(line, kSnippetBytes));
    cut += "\u2026";
    return cut;
}

std::string redact_presigned_queries(std::string_view input) {
    const std::string valid = text::is_valid_utf8(input) ? std::string(input) : text::lossy_utf8(input);
    // Works on code points so that the white-space test sees whole characters, not single UTF-8
    // bytes.
    const std::u32string chars = text::to_u32(valid);
    std::string out;
    out.reserve(valid.size());
    std::size_t i = 0;
    while (i < chars.size()) {
        if (chars[i] != U'?') {
            text::append_utf8(out, chars[i++]);
            continue;
        }
        std::size_t end = i + 1;
        while (end < chars.size() && chars[end] != U')' && !text::is_unicode_whitespace(chars[end])) ++end;
        std::string query;
        for (std::size_t k = i; k < end; ++k) text::append_utf8(query, chars[k]);
        if (text::ascii_lower(query).find("x-amz-signature") != std::string::npos) out += "?<presigned>";
        else out += query;
        i = end;
    }
    return out;
}

std::string api_status_error(ApiMethod method, std::string_view where, int status,
                             std::string_view body) {
    if (status == 413) return "clip_too_large:" + coded_passage(body);
    if (status == 429) return "rate_limited:" + coded_passage(body);
    // A body such as {"errors":{"size_bytes":["too big"]}} gives "quota_exceeded:" and the body
    // uncut. `error` is tested first, so it wins when both match; any other 422 falls through to
    // the general text.
    if (status == 422) {
        if (auto obj = json_object(body)) {
            auto err = obj->find("error");
            if (err != obj->end() && err->is_string() && err->get<std::string>() == "game_not_allowed")
                return "game_not_allowed:" + std::string(body);
            auto errors = obj->find("errors");
            if (errors != obj->end() && errors->is_object() && errors->contains("size_bytes"))
                return "quota_exceeded:" + std::string(body);
        }
    }
    return std::string(api_method_name(method)) + " " + std::string(where) + " failed (" +
           status_text(status) + "): " + body_snippet(body);
}

bool api_error_is_retryable(std::string_view error) {
    for (std::string_view coded : {"quota_exceeded:", "rate_limited:", "game_not_allowed:", "clip_too_large:"})
        if (error.substr(0, coded.size()) == coded) return false;
    constexpr std::string_view kFailed = " failed (";
    const auto at = error.find(kFailed);
    // No status in the text means the failure came from elsewhere, such as the transport, and may
    // be tried again.
    if (at == std::string_view::npos) return true;
    const std::size_t next = at + kFailed.size();
    // The first digit decides: " failed (503" is retried, " failed (404" is not.
    return next < error.size() && error[next] == '5';
}

std::string oauth_error_detail(std::string_view body) {
    auto obj = json_object(body);
    if (!obj) return {};
    std::string out;
    // Parts appear in the order of the calls below, whatever their order in the body:
    // "error=invalid_grant error_description=expired". The space is added only after an earlier
    // part.
    auto add = [&](const char* key, bool cut) {
        auto it = obj->find(key);
        if (it == obj->end() || !it->is_string()) return;
        const std::string value = it->get<std::string>();
        if (!out.empty()) out += ' ';
        out += key;
        out += '=';
        out += cut ? std::string(text::take_chars(value, 240)) : value;
    };
    add("error", false);
    add("error_description", true);
    add("error_uri", false);
    return out;
}

}  // namespace vantle::web
