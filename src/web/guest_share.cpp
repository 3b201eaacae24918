/*
 * Keeps the installation's random guest id and exchanges JSON with the service's guest endpoints,
 * without an account. Both requests sort their result in the same order: no reply at all, then a
 * status outside 2xx, then a body that does not read as expected. A refusal prefers the service's
 * own words when service_message accepts them; the GET marks them with a "server_said:" prefix,
 * the POST with the `said` flag. The readers turn a JSON answer into a record and stop at the
 * first field that is missing or has the wrong type.
 */
#include "web/guest_share.h"

#include <cstdio>

#include "core/folders.h"
#include "util/atomic_file.h"
#include "util/random.h"
#include "util/text.h"
#include "web/service_client.h"
#include "web/share_upload.h"
#include "web/test_hook.h"

namespace vantle::web {

namespace {

// Upper-case digits fail too, so only the form that load_or_create_guest_id writes is accepted
// back.
bool is_guest_id(std::string_view s) {
    if (s.size() != 32) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The object check comes before the lookup, so a list or a number gets a type error. A null value
// is a wrong type, not a missing field, and an empty string passes.
Result<std::string> required_text(const json::Json& o, const char* key) {
    if (!o.is_object()) return Err("invalid type: " + json::describe(o) + ", expected a map");
    const auto it = o.find(key);
    if (it == o.end()) return Err(std::string("missing field `") + key + "`");
    if (!it->is_string()) return Err("invalid type: " + json::describe(*it) + ", expected a string");
    return it->get<std::string>();
}

}  // namespace

std::string load_or_create_guest_id(const std::optional<std::filesystem::path>& config_dir) {
    if (config_dir) {
        auto bytes = read_small_file(*config_dir / "guest-id", 4096);
        if (bytes.ok()) {
            // Trimming lets a file that ends in a newline still count; the 32-digit check applies
            // to what remains.
            const std::string_view id = text::trim(*bytes);
            if (is_guest_id(id)) return std::string(id);
        }
    }
    // Two numbers of 16 zero-padded digits and the closing NUL make 33 bytes. Without the padding
    // a small number would give a shorter id, which the next load would reject.
    char id[33];
    std::snprintf(id, sizeof id, "%016llx%016llx", static_cast<unsigned long long>(random_u64()),
                  static_cast<unsigned long long>(random_u64()));
    if (config_dir) {
        // Neither a failed folder nor a failed write is reported: the caller still gets its id,
        // but the next call finds no valid file and makes another.
        std::error_code ec;
        std::filesystem::create_directories(*config_dir, ec);
        (void)write_file_atomic(*config_dir / "guest-id", std::string_view(id, 32));
    }
    return std::string(id, 32);
}

std::string load_or_create_guest_id() {
    auto dir = config_dir_path();
    // Without a configuration folder nothing can be saved, so each such call returns a fresh id.
    return load_or_create_guest_id(dir.ok() ? std::optional<std::filesystem::path>(*dir) : std::nullopt);
}

std::optional<std::string> service_message(std::string_view body) {
    auto value = json::parse_json(body);
    if (!value.ok() || !value->is_object()) return std::nullopt;
    const auto it = value->find("message");
    if (it == value->end() || !it->is_string()) return std::nullopt;
    const std::string raw = it->get<std::string>();
    // `m` is a view into `raw`, which therefore has to live until the copy at the end.
    const std::string_view m = text::trim(raw);
    if (m.empty() || m.size() > 300) return std::nullopt;
    for (std::size_t i = 0; i < m.size(); ++i) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fall below 0x20,
        // so accented text would be refused without this cast.
        const unsigned char c = static_cast<unsigned char>(m[i]);
        if (c < 0x20 || c == 0x7f || c == '<' || c == '>') return std::nullopt;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (c == 0xc2 && i + 1 < m.size() && static_cast<unsigned char>(m[i + 1]) <= 0x9f) return std::nullopt;
    }
    return std::string(m);
}

std::string strip_server_said(std::string_view error) {
    constexpr std::string_view kPrefix = "server_said:";
    if (error.substr(0, kPrefix.size()) == kPrefix) error.remove_prefix(kPrefix.size());
    return std::string(error);
}

Result<GuestInfo> guest_share_info_fetch() {
    const std::string url = service_origin() + "/api/guest/clips/info";
    VANTLE_ASSIGN_OR_RETURN(const HttpClient client, api_http_client());
    HttpRequest req;
    req.url = url;
    req.headers.push_back({"Accept", "application/json"});
    HttpResult res = client.send(req);
    // Only the Send stage means that no final reply arrived. A later failure keeps its status, so
    // a 404 whose body broke off is still reported as a 404, with an empty body.
    if (!res.ok() && res.error().stage == HttpError::Stage::Send)
        return Err("GET " + url + ": " + redact_presigned_queries(res.error().text));
    const int status = res.ok() ? res.response().status : res.error().status;
    const std::string body = res.ok() ? text::lossy_utf8(res.response().body) : std::string();
    if (status < 200 || status > 299) {
        if (auto said = service_message(body)) return Err("server_said:" + *said);
        return Err(api_status_error(ApiMethod::Get, url, status, body));
    }
    auto unexpected = [&](const std::string& why) { return Err("GET " + url + ": unexpected answer (" + why + ")"); };
    // The status was 2xx but the body could not be read to its end.
    if (!res.ok()) return unexpected(res.error().text);
    auto value = json::parse_json(body);
    if (!value.ok()) return unexpected(value.error());
    GuestInfo info;
    const json::Json& v = *value;
    // Null, which also stands for an absent key, leaves the default: false or 0. All three values
    // are checked before `info` is written, so an error never leaves it half filled. For `days`,
    // -1 and 4294967296 are both refused.
    auto read_three = [&](const json::Json& enabled, const json::Json& days, const json::Json& max) -> Status {
        if (!enabled.is_null() && !enabled.is_boolean())
            return Err("invalid type: " + json::describe(enabled) + ", expected a boolean");
        if (!days.is_null() && !(days.is_number_unsigned() && days.get<std::uint64_t>() <= UINT32_MAX))
            return Err("invalid type: " + json::describe(days) + ", expected u32");
        if (!max.is_null() && !max.is_number_unsigned())
            return Err("invalid type: " + json::describe(max) + ", expected u64");
        info.enabled = enabled.is_boolean() && enabled.get<bool>();
        info.days = days.is_null() ? 0 : static_cast<std::uint32_t>(days.get<std::uint64_t>());
        info.max_bytes = max.is_null() ? 0 : max.get<std::uint64_t>();
        return Ok();
    };
    // The null that `at` returns by reference for an absent key; it is declared out here so that
    // it outlives the lookups.
    const json::Json none;
    Status read = Ok();
    if (v.is_object()) {
        auto at = [&](const char* k) -> const json::Json& {
            const auto it = v.find(k);
            return it == v.end() ? none : *it;
        };
        read = read_three(at("enabled"), at("days"), at("max_bytes"));
    } else if (v.is_array() && v.size() == 3) {
        // The list form goes by position: enabled, days, max_bytes.
        read = read_three(v[0], v[1], v[2]);
    } else {
        read = Err("invalid type: " + json::describe(v) + ", expected struct GuestInfo");
    }
    if (!read.ok()) return unexpected(read.error());
    return info;
}

json::Json guest_info_to_json(const GuestInfo& info) {
    return json::Json{{"days", info.days}, {"enabled", info.enabled}, {"max_bytes", info.max_bytes}};
}

Result<GuestSlot> read_guest_slot(const json::Json& answer) {
    GuestSlot s;
    VANTLE_ASSIGN_OR_RETURN(s.share_id, required_text(answer, "share_id"));
    VANTLE_ASSIGN_OR_RETURN(s.claim_token, required_text(answer, "claim_token"));
    VANTLE_ASSIGN_OR_RETURN(s.upload_url, required_text(answer, "upload_url"));
    VANTLE_ASSIGN_OR_RETURN(s.headers, read_signed_headers(answer));
    return s;
}

Result<ConfirmedClip> read_confirmed(const json::Json& answer) {
    if (!answer.is_object() || !answer.contains("clip")) return Err("missing field `clip`");
    // Read only after the check above has found the key. A `clip` that is not an object is
    // reported by the first required_text.
    const json::Json& c = answer["clip"];
    ConfirmedClip r;
    VANTLE_ASSIGN_OR_RETURN(r.share_id, required_text(c, "share_id"));
    VANTLE_ASSIGN_OR_RETURN(r.share_url, required_text(c, "share_url"));
    VANTLE_ASSIGN_OR_RETURN(r.video_url, required_text(c, "video_url"));
    VANTLE_ASSIGN_OR_RETURN(r.expires_at, required_text(c, "expires_at"));
    VANTLE_ASSIGN_OR_RETURN(r.keep_url, required_text(c, "keep_url"));
    return r;
}

std::variant<json::Json, GuestFailure> guest_post(std::string_view path, const json::Json& body) {
    const std::string url = service_origin() + std::string(path);
    auto client = api_http_client();
    // A client that could not be built is a local failure, so `said` stays false.
    if (!client.ok()) return GuestFailure{client.error(), false};
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
    req.body = json::dump(body);
    HttpResult res = client->send(req);
    if (!res.ok() && res.error().stage == HttpError::Stage::Send)
        return GuestFailure{"POST " + std::string(path) + ": " + redact_presigned_queries(res.error().text), false};
    const int status = res.ok() ? res.response().status : res.error().status;
    const std::string text = res.ok() ? text::lossy_utf8(res.response().body) : std::string();
    if (status < 200 || status > 299) {
        // The one place where `said` becomes true: the text is the service's message alone,
        // without the path.
        if (auto said = service_message(text)) return GuestFailure{*said, true};
        return GuestFailure{api_status_error(ApiMethod::Post, path, status, text), false};
    }
    auto value = json::parse_json(text);
    if (!value.ok()) return GuestFailure{"POST " + std::string(path) + ": unexpected answer (" + value.error() + ")", false};
    return std::move(value).value();
}

}  // namespace vantle::web
