/*
 * Turns a shared clip into a Discord message and can later take that message down. A post checks
 * the webhook URL and the link, sends the JSON body, repeats it without buttons on a 400, and
 * yields the message id, which goes into the clip's share record beside the URL stripped of its
 * token. A removal starts from those two values, looks up the whole URL in the private record and
 * sends a DELETE. The URL helpers cut path, query and token in one shared way, so what is stored
 * and what is looked up agree.
 */
#include "integrations/discord/webhook.h"

#include <array>

#include "integrations/discord/webhook_record.h"
#include "json/writer.h"
#include "library/clip_paths.h"
#include "library/share_sidecar.h"
#include "util/fd_io.h"
#include "util/text.h"
#include "web/test_hook.h"

namespace vantle::discord {

namespace {

constexpr std::string_view kNotAWebhook =
    "That doesn't look like a Discord webhook URL. Create one in Server Settings \u2192 Integrations \u2192 "
    "Webhooks.";
constexpr std::string_view kWebhookPath = "/api/webhooks/";

// The first `n` characters of a reply body, for a refusal's text.
std::string first_chars(std::string_view body, std::size_t n) {
    const std::string valid = text::is_valid_utf8(body) ? std::string(body) : text::lossy_utf8(body);
    return std::string(text::take_chars(valid, n));
}

// `url` (no query of its own assumed) with `params` added as its query or to it.
std::string with_query(std::string_view url, std::string_view params) {
    // A webhook URL may carry a query already: "…/abc" becomes "…/abc?wait=true", while
    // "…/abc?thread_id=5" becomes "…/abc?thread_id=5&wait=true".
    std::string out(url);
    out += url.find('?') == std::string_view::npos ? '?' : '&';
    out += params;
    return out;
}

// The URL's path part and its query ("?…", or empty).
std::pair<std::string_view, std::string_view> split_query(std::string_view url) {
    const auto q = url.find('?');
    if (q == std::string_view::npos) return {url, {}};
    return {url.substr(0, q), url.substr(q)};
}

std::string_view drop_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// The token: the last path segment after "/api/webhooks/<id>/"; empty when none.
std::string_view webhook_token(std::string_view url) {
    // For "…/api/webhooks/12/abc/?thread_id=5" the path loses its query and final slash, the rest
    // is "12/abc" and the token "abc". With "…/api/webhooks/12" the rest has no slash, so the
    // result is empty. The view points into the caller's text and must not outlive it.
    const auto [path, query] = split_query(text::trim(url));
    const std::string_view p = drop_trailing_slashes(path);
    const auto at = p.find(kWebhookPath);
    if (at == std::string_view::npos) return {};
    const std::string_view rest = p.substr(at + kWebhookPath.size());
    const auto slash = rest.rfind('/');
    if (slash == std::string_view::npos) return {};
    return rest.substr(slash + 1);
}

}  // namespace

// The id becomes a path segment of the DELETE address, so letting only digits through keeps
// slashes and query signs out of it.
bool message_id_accepted(std::string_view id) {
    if (id.empty() || id.size() > 32) return false;
    for (char c : id)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string webhook_without_token(std::string_view url) {
    const auto [path, query] = split_query(text::trim(url));
    const std::string_view p = drop_trailing_slashes(path);
    const std::string_view token = webhook_token(url);
    if (token.empty()) return {};
    // The token ends the path, so cutting its length and one slash turns "…/api/webhooks/12/abc"
    // into "…/api/webhooks/12"; the query goes back on behind that.
    std::string out(p.substr(0, p.size() - token.size() - 1));
    out += query;
    return out;
}

std::string redact_webhook_token(std::string_view input, std::string_view url) {
    std::string out(input);
    const std::string_view token = webhook_token(url);
    if (token.empty()) return out;
    // The search goes on behind the three asterisks just written, so it ends even for a token that
    // itself contains asterisks. An empty token has returned above, because it would match
    // everywhere.
    for (auto at = out.find(token); at != std::string::npos; at = out.find(token, at + 3))
        out.replace(at, token.size(), "***");
    return out;
}

json::Json build_webhook_body(std::string_view content, std::string_view share_url, bool with_buttons) {
    // The empty "parse" list tells Discord to ping nobody, so a clip title with "@everyone" in it
    // stays plain text.
    json::Json body = {{"content", std::string(content)},
                       {"username", "Vantle"},
                       {"allowed_mentions", {{"parse", json::Json::array()}}}};
    if (with_buttons) {
        const json::Json watch = {{"type", 2},
                                  {"style", 5},
                                  {"label", "Watch on " + web::service_host()},
                                  {"url", std::string(share_url)}};
        const json::Json get = {
            {"type", 2},
            {"style", 5},
            {"label", "Get Vantle for PC"},
            {"url", web::service_origin() + "/download?utm_source=discord&utm_medium=webhook-button"}};
        body["components"] = json::Json::array({{{"type", 1}, {"components", {watch, get}}}});
    }
    return body;
}

// A refusal by Discord comes back as a result whose status the caller must judge. "wait=true"
// makes Discord answer with the message it created, which is where the caller reads the id.
Result<web::HttpResponse> send_webhook_request(const web::HttpClient& client, std::string_view url,
                                               const json::Json& body, bool with_buttons) {
    web::HttpRequest req;
    req.method = "POST";
    req.url = with_query(url, with_buttons ? "wait=true&with_components=true" : "wait=true");
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = json::dump(body);
    web::HttpResult res = client.send(req);
    if (!res.ok()) return Err("Discord request failed: " + redact_webhook_token(res.error().text, url));
    return std::move(res.response());
}

Result<std::string> post_clip_to_discord_webhook(std::string_view webhook_url, std::string_view title,
                                                 std::string_view share_url) {
    const std::string_view url = text::trim(webhook_url);
    if (!is_discord_webhook_url(url)) return Err(std::string(kNotAWebhook));
    if (share_url.empty())
        return Err("Share the clip first. The webhook posts the " + web::service_host() + " link.");
    const std::string_view heading = text::trim(title);
    const std::string content = heading.empty() ? std::string(share_url)
                                                : "**" + std::string(heading) + "**\n" + std::string(share_url);
    web::HttpClientOptions options;
    options.total_timeout = std::chrono::seconds(15);
    const auto client = web::make_http_client(options);
    if (!client) return Err("http client: libcurl could not start");

    // A link over 512 bytes, Discord's limit for a button address, goes without buttons from the
    // start; the message text still holds it.
    const bool buttons = share_url.size() <= 512;
    VANTLE_ASSIGN_OR_RETURN(web::HttpResponse res,
                            send_webhook_request(*client, url, build_webhook_body(content, share_url, buttons), true));
    // A 400 means Discord made no message, so a second post cannot double it. The second reply
    // takes the place of the first in `res`, and the checks below judge that one. Other refusals,
    // such as 404 or 429, are not tried again.
    if (res.status == 400) {
        write_stderr_line("[vantle/discord] buttons refused, posting without: " + first_chars(res.body, 200));
        VANTLE_ASSIGN_OR_RETURN(res,
                                send_webhook_request(*client, url, build_webhook_body(content, share_url, false), false));
    }
    if (res.success()) {
        auto answer = json::parse_json(res.body);
        if (!answer.ok()) return Err("Discord response parse failed: " + answer.error());
        const auto id = answer->is_object() ? answer->find("id") : answer->end();
        if (!answer->is_object() || id == answer->end()) return Err("Discord response parse failed: missing field `id`");
        if (!id->is_string()) return Err("Discord response parse failed: invalid type for `id`, expected a string");
        return id->get<std::string>();
    }
    // Discord's own reply text goes into the error, so the token is blanked over the whole
    // sentence before it is returned.
    std::string refused = "Discord rejected the webhook (" + web::status_text(res.status) + ")";
    if (!res.body.empty()) refused += ": " + first_chars(res.body, 200);
    return Err(redact_webhook_token(refused, url));
}

void record_discord_post_in_sidecar(const std::filesystem::path& clip, std::string_view webhook_url,
                                    std::string_view message_id) {
    auto record = share_sidecar_read(clip);
    if (!record) return;
    const std::string short_url = webhook_without_token(webhook_url);
    if (short_url.empty()) return;
    // The whole URL first: a share record must never name a post that cannot be removed.
    if (const Status kept = remember_webhook(short_url, text::trim(webhook_url)); !kept.ok()) {
        write_stderr_line("[vantle/discord] could not keep the webhook for a later removal: " + kept.error());
        return;
    }
    record->discord_webhook_url = short_url;
    record->discord_message_id = std::string(message_id);
    (void)share_sidecar_write(clip, *record);
}

Status poll_discord_post_task(const Settings& settings, std::string_view webhook_url, std::string_view title,
                              std::string_view share_url, const std::optional<std::string>& clip_path) {
    std::optional<std::string> clip;
    if (clip_path) {
        VANTLE_ASSIGN_OR_RETURN(clip, resolve_selected_clip(settings, *clip_path));
    }
    VANTLE_ASSIGN_OR_RETURN(const std::string message_id,
                            post_clip_to_discord_webhook(webhook_url, title, share_url));
    if (clip) record_discord_post_in_sidecar(*clip, webhook_url, message_id);
    return Ok();
}

void delete_discord_post(std::string_view webhook_url, std::string_view message_id) {
    const std::string_view kept = text::trim(webhook_url);
    if (!is_discord_webhook_url(kept) || !message_id_accepted(message_id)) return;
    // Older records hold the whole URL; newer ones the URL without its token.
    std::string whole(kept);
    // A whole URL from an older record normally has no entry and stays as it is; a shortened one
    // is exchanged for the URL with its token. When a shortened one has no entry, the token test
    // below ends the removal.
    if (const auto remembered = remembered_webhook(kept)) whole = *remembered;
    whole = std::string(text::trim(whole));
    if (!is_discord_webhook_url(whole) || webhook_token(whole).empty()) return;
    const auto [path, query] = split_query(whole);
    // The message path goes between token and query: "…/12/abc?thread_id=5" with id 99 gives
    // "…/12/abc/messages/99?thread_id=5".
    const std::string target =
        std::string(drop_trailing_slashes(path)) + "/messages/" + std::string(message_id) + std::string(query);
    web::HttpClientOptions options;
    options.total_timeout = std::chrono::seconds(10);
    const auto client = web::make_http_client(options);
    if (!client) return;
    web::HttpRequest req;
    req.method = "DELETE";
    req.url = target;
    req.read_error_body = false;
    (void)client->send(req);
}

}  // namespace vantle::discord
