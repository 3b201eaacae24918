/*
 * Builds service requests, sends them and sorts the outcome into success, a renewed try or a
 * one-line error. `api_request_text` and `send_with` run the same loop: fetch a token, send, judge
 * the status, and after a first 401 swap the token and send again. They differ in what a 2xx gives
 * back: the first needs the body, the second only the status. Calls with a session share the
 * `AuthShared` passed in, while the HTTP client is made anew for each call.
 */
#include "web/service_client.h"

#include "util/text.h"
#include "web/access_token.h"
#include "web/stored_session.h"
#include "web/test_hook.h"

namespace vantle::web {

namespace {

constexpr std::size_t kServiceReplyLimit = 16 * 1024 * 1024;

// Without a token no Authorization header is added, which is how `api_send_anonymous` uses it. For
// GET and DELETE without a JSON body, `body` stays unset.
HttpRequest service_request(ApiMethod method, const std::string& url, const std::optional<std::string>& token,
                            const std::optional<json::Json>& body) {
    HttpRequest req;
    req.method = api_method_name(method);
    req.url = url;
    if (token) req.headers.push_back({"Authorization", "Bearer " + *token});
    req.headers.push_back({"Accept", "application/json"});
    if (body) {
        req.headers.push_back({"Content-Type", "application/json"});
        req.body = json::dump(*body);
    } else if (method != ApiMethod::Get && method != ApiMethod::Delete) {
        // No body, said as "Content-Length: 0": a server must not wait for one.
        req.body = std::string();
    }
    req.max_body = kServiceReplyLimit;
    return req;
}

// A reply can fail after its status line arrived, for instance while its body is read. The error
// then carries the status, so a 401 with a broken body is still handled as a 401.
int status_of(const HttpResult& res) { return res.ok() ? res.response().status : res.error().status; }

// A failed reply's body as text; one that could not be read counts as empty.
std::string failure_body(const HttpResult& res) {
    return res.ok() ? text::lossy_utf8(res.response().body) : std::string();
}

// The transport's text may quote a URL, so signed queries are masked before the text reaches a log
// or the UI.
std::string transport_failure(ApiMethod method, std::string_view where, const HttpError& e) {
    return std::string(api_method_name(method)) + " " + std::string(where) + ": " + redact_presigned_queries(e.text);
}

// Only a failure at the Send stage counts as no answer. Callers must test this before `status_of`,
// since the status of an error is judged only after a later stage.
bool sent(const HttpResult& res) { return res.ok() || res.error().stage != HttpError::Stage::Send; }

Status send_with(AuthShared& auth, EventSink& events, ApiMethod method, std::string_view path,
                 const std::optional<json::Json>& body, bool sign_out_on_401) {
    const std::string url = service_origin() + std::string(path);
    VANTLE_ASSIGN_OR_RETURN(const HttpClient client, api_http_client());
    VANTLE_ASSIGN_OR_RETURN(std::string token, auth_access_token(auth, events));
    // At most two sends. With replies 401 then 200 the token is renewed once and the result is Ok;
    // with 401 then 401 the second pass skips the renewal and ends in the error. Other statuses,
    // 500 included, return on the first pass.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const HttpResult res = client.send(service_request(method, url, token, body));
        if (!sent(res)) return Err(transport_failure(method, url, res.error()));
        const int status = status_of(res);
        if (status >= 200 && status <= 299) return Ok();
        if (status == 401 && attempt == 0) {
            // A failed renewal returns its own error from here, so the request is not sent again
            // and the drop below is not reached.
            VANTLE_ASSIGN_OR_RETURN(token, auth_access_token_refreshed(auth, events));
            continue;
        }
        if (status == 401 && sign_out_on_401) auth_drop_session(auth, events);
        return Err(api_status_error(method, url, status, failure_body(res)));
    }
    return Err("not signed in");
}

}  // namespace

Result<HttpClient> api_http_client() {
    HttpClientOptions o;
    o.connect_timeout = std::chrono::seconds(10);
    o.total_timeout = std::chrono::seconds(45);
    auto c = make_http_client(o);
    if (!c) return Err("http client: libcurl could not start");
    return std::move(*c);
}

Result<std::string> api_request_text(AuthShared& auth, EventSink& events, ApiMethod method, std::string_view path,
                                     const std::optional<json::Json>& body, ErrorNames names) {
    const std::string url = service_origin() + std::string(path);
    // `where` only views `url` or `path`. `url` is a local that outlives the loop, and the error
    // texts copy from the view.
    const std::string_view where = names == ErrorNames::url ? std::string_view(url) : path;
    VANTLE_ASSIGN_OR_RETURN(const HttpClient client, api_http_client());
    VANTLE_ASSIGN_OR_RETURN(std::string token, auth_access_token(auth, events));
    for (int attempt = 0; attempt < 2; ++attempt) {
        HttpResult res = client.send(service_request(method, url, token, body));
        if (!sent(res)) return Err(transport_failure(method, where, res.error()));
        const int status = status_of(res);
        if (status >= 200 && status <= 299) {
            // A 2xx whose body could not be read is an error here, because the caller needs the
            // text; `send_with` accepts the same reply.
            if (!res.ok()) return Err("read " + std::string(where) + ": " + res.error().text);
            return std::move(res.response().body);
        }
        if (status == 401 && attempt == 0) {
            VANTLE_ASSIGN_OR_RETURN(token, auth_access_token_refreshed(auth, events));
            continue;
        }
        // Reached by a 401 only on the second pass, so the session is dropped only after a renewed
        // token was refused too.
        if (status == 401) auth_drop_session(auth, events);
        return Err(api_status_error(method, where, status, failure_body(res)));
    }
    return Err("not signed in");
}

Result<json::Json> api_request_value(AuthShared& auth, EventSink& events, ApiMethod method, std::string_view path,
                                     const std::optional<json::Json>& body) {
    VANTLE_ASSIGN_OR_RETURN(const std::string text, api_request_text(auth, events, method, path, body, ErrorNames::path));
    auto value = json::parse_json(text);
    // A 2xx does not guarantee success: a body that does not parse becomes an error quoting an
    // excerpt of it. Use `api_send` where the answer may have no JSON.
    if (!value.ok())
        return Err("decode " + std::string(path) + ": " + value.error() + " - body: " + body_snippet(text));
    return std::move(value).value();
}

Status api_send(AuthShared& auth, EventSink& events, ApiMethod method, std::string_view path,
                const std::optional<json::Json>& body) {
    return send_with(auth, events, method, path, body, true);
}

Status api_send_keep_session(AuthShared& auth, EventSink& events, ApiMethod method, std::string_view path,
                             const std::optional<json::Json>& body) {
    return send_with(auth, events, method, path, body, false);
}

Status api_send_anonymous(ApiMethod method, std::string_view path, const std::optional<json::Json>& body) {
    const std::string url = service_origin() + std::string(path);
    VANTLE_ASSIGN_OR_RETURN(const HttpClient client, api_http_client());
    // Sent without a session, so a 401 is an ordinary failure: nothing to renew, nothing to sign
    // out.
    const HttpResult res = client.send(service_request(method, url, std::nullopt, body));
    if (!sent(res)) return Err(transport_failure(method, url, res.error()));
    const int status = status_of(res);
    if (status >= 200 && status <= 299) return Ok();
    return Err(api_status_error(method, url, status, failure_body(res)));
}

}  // namespace vantle::web
