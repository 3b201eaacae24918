#include "web/sign_in.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "platform/opener.h"
#include "util/fd_io.h"
#include "util/random.h"
#include "util/sha256.h"
#include "util/text.h"
#include "util/threads.h"
#include "util/url_head.h"
#include "web/access_token.h"
#include "web/code_exchange.h"
#include "web/test_hook.h"

namespace vantle::web {

namespace {

// These 66 characters are the ones PKCE permits in a verifier. They are also unreserved in URLs.
constexpr std::string_view kVerifierAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
constexpr std::string_view kStateAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// How often the listener and the time-out look again at the record.
constexpr auto kSignInPollInterval = std::chrono::milliseconds(200);

void signin_stderr(const std::string& line) { write_stderr_line("[vantle/auth] " + line); }

// `count` characters, each uniform over `alphabet`: bytes at or above the largest
// multiple of its size are drawn again, so no character is favoured.
std::string uniform_text(std::string_view alphabet, std::size_t count) {
    // For the 66-character alphabet the limit is 256 - 58 = 198, three byte values per character;
    // for 62 characters it is 256 - 8 = 248, four per character. The alphabet must hold between 1
    // and 256 characters: a longer one would make the limit 0 and the loop endless.
    const unsigned limit = 256 - 256 % static_cast<unsigned>(alphabet.size());
    std::string out;
    out.reserve(count);
    unsigned char pool[64];
    // Skipped bytes mean that one pool may not be enough, so fresh ones are drawn until the text
    // is full; what is left of the last pool is dropped.
    while (out.size() < count) {
        random_bytes(pool, sizeof pool);
        for (const unsigned char b : pool) {
            if (b >= limit) continue;
            out += alphabet[b % alphabet.size()];
            if (out.size() == count) break;
        }
    }
    return out;
}

// Needed for text that comes from the callback's query and is shown in the page. One pass over the
// input means an ampersand written here is not escaped again: a<b&c becomes a&lt;b&amp;c. Working
// byte by byte is fine for UTF-8, whose multi-byte sequences contain none of these characters.
std::string html_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        switch (c) {
            case '"': out += "&quot;"; break;
            case '&': out += "&amp;"; break;
            case '\'': out += "&#39;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

// The tab's icon: a small violet disc, as a PNG.
constexpr std::string_view kPageIconPng =
    "iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAYAAAAf8/9hAAAAN0lEQVR42mNgoAWoifn/HxumSDNRhhDSjNcQYjVjNYRUzRiGjBpABQMojkaqJCSqJGWqZCZSAQAyhrp4aOctZwAAAABJRU5ErkJggg==";

// Equal length, then every byte, in a time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b) {
    // The early return gives away only the length, which is the fixed 32 characters of
    // make_csrf_state.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
    return diff == 0;
}

// A plain integer, so that the listener's deadline fits in an atomic. The value has meaning only
// next to others from the same clock.
std::int64_t mono_ns(const platform::Clock& clock) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
}

std::int64_t lifetime_ns(std::chrono::seconds s) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(s).count();
}

void close_quietly(int fd) {
    if (fd >= 0) ::close(fd);
}

void send_all_quietly(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; without it the SIGPIPE
        // would by default end the whole process. Errors are dropped because the sign-in does not
        // depend on the page arriving.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Closing a socket whose input was not all read makes the kernel reset the
// connection, and a browser may then show the reset instead of the page: the rest of
// the request (its headers) is taken in and dropped first, up to a bound.
void close_after_answer(int fd) {
    (void)::shutdown(fd, SHUT_WR);
    char sink[4096];
    // Does not wait for more input: it stops when nothing is queued, when the peer has closed, or
    // after 64 KiB.
    for (std::size_t dropped = 0; dropped < 64 * 1024;) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n <= 0) break;
        dropped += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// The request line, up to and including its line feed, of at most
// LOOPBACK_REQUEST_LINE_LIMIT bytes; a closed connection ends it early.
Result<std::string> read_request_line(int fd) {
    std::string line;
    char buf[1024];
    while (line.size() < LOOPBACK_REQUEST_LINE_LIMIT) {
        // Never asks for more than is left of the limit, so the line cannot grow past it.
        const std::size_t want = std::min(sizeof buf, LOOPBACK_REQUEST_LINE_LIMIT - line.size());
        // Peeking leaves the bytes in the socket, so the position of the line feed is known before
        // anything is consumed. The second recv then takes just that much and leaves the headers
        // to close_after_answer.
        const ssize_t n = ::recv(fd, buf, want, MSG_PEEK);
        if (n < 0 && errno == EINTR) continue;
        // The receive timeout set by serve_connection also ends up here, as an error.
        if (n < 0) return Err(errno_text(errno));
        if (n == 0) break;
        const std::string_view got(buf, static_cast<std::size_t>(n));
        const std::size_t lf = got.find('\n');
        const std::size_t take = lf == std::string_view::npos ? got.size() : lf + 1;
        // Consume only the line itself: what follows it is never read.
        const ssize_t taken = ::recv(fd, buf, take, 0);
        if (taken <= 0) return Err(taken < 0 ? errno_text(errno) : "connection closed");
        line.append(buf, static_cast<std::size_t>(taken));
        if (lf != std::string_view::npos) break;
    }
    // A line whose line feed is the last permitted byte still passes; one that fills the limit
    // without it does not.
    if (line.size() >= LOOPBACK_REQUEST_LINE_LIMIT && line.back() != '\n')
        return Err("request line longer than " + std::to_string(LOOPBACK_REQUEST_LINE_LIMIT) + " bytes");
    // callback_of decodes the line into characters, so it must be valid UTF-8 by then.
    if (!text::is_valid_utf8(line)) return Err("stream did not contain valid UTF-8");
    return line;
}

// The callback's parameters when the request line asks for /callback.
std::optional<CallbackParams> callback_of(std::string_view request_line) {
    // Split at white space, read as characters (the line is UTF-8 or empty).
    std::vector<std::string> pieces;
    std::string piece;
    for (const char32_t c : text::to_u32(request_line)) {
        if (text::is_unicode_whitespace(c)) {
            if (!piece.empty()) pieces.push_back(std::move(piece));
            piece.clear();
        } else {
            text::append_utf8(piece, c);
        }
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    // Needs a method and a target; the HTTP version is not looked at. An empty line, left by a
    // failed read, stops here too.
    if (pieces.size() < 2 || !text::iequals_ascii(pieces[0], "GET")) return std::nullopt;
    // The target is only a path and query, so a scheme and host are put in front to make it parse.
    // "/callback?code=a&state=b" then yields the path /callback, whereas a request for
    // /favicon.ico is no callback and leaves the sign-in alone.
    auto url = parse_url("http://127.0.0.1" + pieces[1]);
    if (!url.ok() || url->path != "/callback") return std::nullopt;
    return callback_params(url->query.value_or(""));
}

void serve_connection(const std::shared_ptr<AuthShared>& auth, const std::shared_ptr<EventSink>& events, int conn,
                      bool& accepted) {
    // The receive timeout works only on a blocking socket, so the non-blocking flag is cleared
    // first.
    const int flags = ::fcntl(conn, F_GETFL);
    if (flags >= 0) (void)::fcntl(conn, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{};
    // One thread serves the connections in turn. A browser may open one and send nothing, and
    // without a timeout that would hold up the real callback behind it.
    tv.tv_sec = 5;
    (void)::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string line;
    if (auto read = read_request_line(conn); read.ok()) line = std::move(read).value();
    else signin_stderr("loopback read request: " + read.error());
    // After a failed read the line is empty and there is no callback, but the connection still
    // gets an answer.
    const auto callback = callback_of(line);
    const bool error_page = callback && callback->error;
    send_all_quietly(conn, sign_in_http_answer(sign_in_page(error_page, error_page ? callback->error : std::optional<std::string>())));
    close_after_answer(conn);
    // Handled after the answer has gone out, so the browser does not wait for it. Without a
    // callback `accepted` keeps its value and the listener goes on.
    if (callback) accepted = auth_handle_callback(auth, events, *callback);
}

}  // namespace

// PKCE asks for 43 to 128 characters; 64 lies within that.
std::string make_code_verifier() { return uniform_text(kVerifierAlphabet, 64); }

// 32 characters out of 62 carry about 190 bits, far too many for a callback to match by chance.
std::string make_csrf_state() { return uniform_text(kStateAlphabet, 32); }

// The S256 method of PKCE: the hash is taken over the verifier's text, and its 32 raw bytes become
// 43 characters of unpadded base64url. The service repeats this on the verifier sent with the
// code, so the encoding has to agree exactly.
std::string code_challenge(std::string_view verifier) {
    const Sha256Digest d = sha256(verifier);
    return text::base64url_encode_unpadded(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// The redirect address must be the same here and in the code exchange, which is why it is kept in
// the pending sign-in and not built a second time.
std::string authorize_url(std::string_view redirect_uri, std::string_view csrf_state, std::string_view challenge) {
    return service_origin() + "/oauth/authorize?response_type=code&client_id=" + OAUTH_CLIENT_ID +
           "&redirect_uri=" + text::percent_encode(redirect_uri) + "&scope=" + text::percent_encode(DEFAULT_SCOPE) +
           "&state=" + text::percent_encode(csrf_state) + "&code_challenge=" + text::percent_encode(challenge) +
           "&code_challenge_method=S256";
}

std::string sign_in_page(bool error, const std::optional<std::string>& error_text) {
    std::string hint;
    if (error) {
        hint = "<b>To try again,</b> close this tab and press <code>Sign in</code> in Vantle.";
        // The text comes from the callback's query, so it is escaped before it enters the page.
        if (error_text) hint += " The server said: <code>" + html_escape(*error_text) + "</code>";
    }
    std::string page;
    page.reserve(4096);
    // Icon, styles and drawings are all inline. The listener stops after an accepted callback, so
    // a separate request for any of them might find nobody to answer.
    page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "<meta name=\"color-scheme\" content=\"dark\">\n<title>Vantle desktop sign-in</title>\n"
            "<link rel=\"icon\" type=\"image/png\" href=\"data:image/png;base64,";
    page += kPageIconPng;
    page += "\">\n<style>\n"
            ":root{color-scheme:dark}\n"
            "body{margin:0;min-height:100vh;display:flex;flex-direction:column;align-items:center;"
            "justify-content:center;gap:28px;background:#0d0e13;color:#e9e9f1;"
            "font-family:system-ui,-apple-system,\"Segoe UI\",Roboto,\"Helvetica Neue\",Arial,sans-serif}\n"
            ".wordmark{height:28px;color:#e9e9f1}\n"
            ".card{width:min(420px,calc(100vw - 48px));padding:32px;border-radius:16px;background:#171922;"
            "border:1px solid #262936;box-shadow:0 20px 60px rgba(0,0,0,.45);text-align:center}\n"
            ".label{font-size:12px;letter-spacing:.12em;text-transform:uppercase;color:#8b8fa3}\n"
            ".mark{width:64px;height:64px;margin:20px auto;border-radius:50%;display:flex;align-items:center;"
            "justify-content:center;animation:pop .45s cubic-bezier(.2,1.4,.4,1) both}\n"
            ".mark.ok{background:#1f9d55}.mark.err{background:#d64545}\n"
            ".mark svg{width:30px;height:30px;stroke:#fff;stroke-width:3.2;fill:none;stroke-linecap:round;"
            "stroke-linejoin:round;stroke-dasharray:40;stroke-dashoffset:40;animation:draw .4s .25s ease-out forwards}\n"
            "h1{font-size:22px;margin:0 0 10px}\np{margin:0;color:#b7bacb;line-height:1.5}\n"
            ".hint{margin-top:20px;padding:12px 14px;border-radius:10px;background:#221a1d;border:1px solid #4a2a30;"
            "color:#e3c9cd;font-size:14px;line-height:1.5;text-align:left}\n"
            "code{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;font-size:13px}\n"
            "@keyframes pop{from{transform:scale(.6);opacity:0}to{transform:scale(1);opacity:1}}\n"
            "@keyframes draw{to{stroke-dashoffset:0}}\n"
            "@media (prefers-reduced-motion: reduce){.mark,.mark svg{animation:none}"
            ".mark svg{stroke-dashoffset:0}}\n"
            "</style>\n</head>\n<body>\n"
            "<svg class=\"wordmark\" viewBox=\"0 0 132 28\" role=\"img\" aria-label=\"Vantle\">"
            "<path d=\"M2 4l10 20L22 4\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"3.4\" "
            "stroke-linecap=\"round\" stroke-linejoin=\"round\"/>"
            "<text x=\"30\" y=\"22\" fill=\"currentColor\" font-size=\"22\" font-weight=\"700\" "
            "font-family=\"system-ui,sans-serif\" letter-spacing=\".5\">vantle</text></svg>\n"
            "<main class=\"card\">\n<div class=\"label\">Desktop sign-in</div>\n";
    if (error) {
        page += "<div class=\"mark err\"><svg viewBox=\"0 0 24 24\"><path d=\"M6 6l12 12M18 6L6 18\"/></svg></div>\n"
                "<h1>Sign-in cancelled</h1>\n"
                "<p>Nothing was changed. You can close this tab and try again from Vantle.</p>\n"
                "<div class=\"hint\">";
        page += hint;
        page += "</div>\n";
    } else {
        page += "<div class=\"mark ok\"><svg viewBox=\"0 0 24 24\"><path d=\"M5 12.5l4.5 4.5L19 7.5\"/></svg></div>\n"
                "<h1>You're signed in</h1>\n"
                "<p>You can go back to Vantle now. This tab can be closed.</p>\n";
    }
    page += "</main>\n</body>\n</html>\n";
    return page;
}

// The length counts bytes, as HTTP requires, so text outside ASCII needs no special care. No-store
// keeps the answer to an address that carries the code out of the browser's cache. The status is
// 200 for the error page as well.
std::string sign_in_http_answer(std::string_view page) {
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                      std::to_string(page.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    out += page;
    return out;
}

// Unknown names are ignored, and when a name is repeated the later pair replaces the earlier one.
// A name that does not occur stays unset, which differs from one given with an empty value.
CallbackParams callback_params(std::string_view query) {
    CallbackParams p;
    for (auto& [name, value] : form_pairs(query)) {
        if (name == "code") p.code = std::move(value);
        else if (name == "state") p.state = std::move(value);
        else if (name == "error") p.error = std::move(value);
    }
    return p;
}

// True means this callback used up the pending sign-in, whatever the outcome, and tells the
// loopback listener to stop. False means nothing was changed, so a stray request cannot end an
// attempt that the user is still completing.
bool auth_handle_callback(const std::shared_ptr<AuthShared>& auth, const std::shared_ptr<EventSink>& events,
                          const CallbackParams& params) {
    if (!params.state) {
        signin_stderr("callback missing state \u2014 ignoring, keep listening");
        return false;
    }
    PendingSignIn taken;
    {
        // Check and removal happen under one lock, so of two callbacks arriving together only one
        // gets the verifier and starts an exchange.
        std::lock_guard<std::mutex> lk(auth->mu);
        if (!auth->pending) {
            signin_stderr("callback arrived but no pending sign-in \u2014 ignoring");
            return false;
        }
        // Compared before anything is taken: on a mismatch the pending sign-in must stay in place
        // for the right callback.
        if (!same_secret(*params.state, auth->pending->csrf_state)) {
            signin_stderr("CSRF mismatch \u2014 ignoring callback, keep listening");
            return false;
        }
        taken = std::move(*auth->pending);
        // Moving out of an optional leaves it engaged, so without the reset the attempt would
        // still count as pending.
        auth->pending.reset();
    }
    // The lock has been released by now. An error wins over a code when both are given.
    if (params.error) {
        signin_stderr("server reported error: " + *params.error);
        auth_set_state(*auth, *events, AuthState::failed("authorization denied: " + *params.error));
        return true;
    }
    if (params.code) {
        signin_stderr("CSRF ok, exchanging code for tokens\u2026");
        // Runs on the daemon's runtime so that the caller does not wait for the network. The task
        // holds its own shared pointers, which keep the record and the sink alive until it
        // finishes.
        daemon_runtime().spawn([auth, events, code = *params.code, verifier = std::move(taken.code_verifier),
                                redirect = std::move(taken.redirect_uri)] {
            exchange_code_task(*auth, *events, code, verifier, redirect);
        });
        return true;
    }
    signin_stderr("missing code in callback");
    auth_set_state(*auth, *events, AuthState::failed("missing code in callback"));
    return true;
}

void auth_handle_callback_url(const std::shared_ptr<AuthShared>& auth, const std::shared_ptr<EventSink>& events,
                              std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed.ok()) {
        signin_stderr("malformed callback URL: " + parsed.error());
        auth_set_state(*auth, *events, AuthState::failed("malformed callback URL: " + parsed.error()));
        return;
    }
    if (parsed->scheme == "vantle" && parsed->host && *parsed->host == "oauth" && parsed->path == "/callback") {
        // Logs a fixed text and not the address itself, because the query holds the code and the
        // state.
        signin_stderr("handle_callback_url: vantle://oauth/callback (query redacted)");
        (void)auth_handle_callback(auth, events, callback_params(parsed->query.value_or("")));
        return;
    }
    signin_stderr("ignoring unexpected vantle:// URL");
}

// Ends one attempt that got no answer. The generation ties it to that attempt, so a timer left
// over from an earlier one leaves a newer sign-in untouched.
void sign_in_timeout_task(AuthShared& auth, EventSink& events, std::uint64_t generation,
                          platform::Clock::MonoTime deadline) {
    while (auth.clock->now() < deadline) {
        {
            std::lock_guard<std::mutex> lk(auth.mu);
            if (auth.sign_in_generation != generation) return;  // a newer attempt or a cancel
        }
        // Sleeps in short steps so that the thread ends soon after its attempt is replaced or
        // cancelled, instead of staying until the deadline.
        std::this_thread::sleep_for(kSignInPollInterval);
    }
    {
        std::lock_guard<std::mutex> lk(auth.mu);
        // Looks at everything again under the lock. If a callback has just taken the pending
        // sign-in, the exchange decides the outcome and a time-out must not overwrite it with a
        // failure.
        if (auth.sign_in_generation != generation || auth.state.kind != AuthState::Kind::authenticating ||
            !auth.pending)
            return;
        // Also stops the loopback listener at its next look, and a late callback then finds
        // nothing pending.
        auth.pending.reset();
    }
    signin_stderr("sign-in timed out (generation " + std::to_string(generation) + ")");
    auth_set_state(auth, events, AuthState::failed("sign-in timed out - try again"));
}

// Owns listen_fd and closes it on every way out of the loop. The socket must be non-blocking;
// otherwise accept4 would sit waiting, and neither a cleared sign-in nor the deadline would be
// noticed.
void loopback_listener_run(const std::shared_ptr<AuthShared>& auth, const std::shared_ptr<EventSink>& events,
                           int listen_fd, std::shared_ptr<std::atomic<std::int64_t>> deadline) {
    while (true) {
        {
            std::lock_guard<std::mutex> lk(auth->mu);
            if (!auth->pending) {
                signin_stderr("loopback listener: pending cleared, exiting");
                break;
            }
        }
        // Read anew on each turn, because pressing sign-in again while waiting moves this
        // deadline.
        if (mono_ns(*auth->clock) >= deadline->load()) {
            signin_stderr("loopback listener: hard deadline, exiting");
            break;
        }
        // Close-on-exec keeps the connection from being inherited by programs the process starts,
        // such as a browser opener.
        const int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            // None of these says anything against the listening socket: there is no connection
            // yet, a signal came, or the browser gave up before it was accepted. Other errors end
            // the listener.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
                // Wait for a browser, but look at the record again at least this often.
                pollfd p{listen_fd, POLLIN, 0};
                (void)::poll(&p, 1, static_cast<int>(kSignInPollInterval.count()));
                continue;
            }
            signin_stderr("loopback accept error: " + errno_text(errno));
            break;
        }
        bool accepted = false;
        serve_connection(auth, events, conn, accepted);
        // Requests for other paths and callbacks with the wrong state do not count, and the loop
        // keeps waiting for the real one.
        if (accepted) break;
    }
    close_quietly(listen_fd);
}

// The socket is prepared before the shared record is touched, so a failure up to that point leaves
// the current sign-in state as it was.
Status auth_begin_sign_in(const std::shared_ptr<AuthShared>& auth, const std::shared_ptr<EventSink>& events) {
    PendingSignIn fresh{make_code_verifier(), make_csrf_state(), {}};

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Err("bind loopback listener: " + errno_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Bound to loopback only, so other machines cannot connect. Port 0 lets the kernel choose a
    // free port, which getsockname reads back for the redirect address.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        // Saved first because close may change errno.
        const int err = errno;
        ::close(fd);
        return Err("bind loopback listener: " + errno_text(err));
    }
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int err = errno;
        ::close(fd);
        return Err("loopback local_addr: " + errno_text(err));
    }
    fresh.redirect_uri = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/callback";

    const std::int64_t listener_end = mono_ns(*auth->clock) + lifetime_ns(LOOPBACK_LIFETIME);
    PendingSignIn in_use;
    bool reused = false;
    std::uint64_t generation = 0;
    std::shared_ptr<std::atomic<std::int64_t>> deadline;
    {
        std::lock_guard<std::mutex> lk(auth->mu);
        // A second press while an attempt is waiting keeps its verifier, state and address, so a
        // tab that is already open still works. The socket made above is then not needed and is
        // closed below.
        reused = auth->state.kind == AuthState::Kind::authenticating && auth->pending.has_value();
        if (reused) {
            // The browser goes back to the same listener: it serves on from now.
            if (auth->loopback_deadline) auth->loopback_deadline->store(listener_end);
        } else {
            auth->pending = fresh;
            // The listener gets its own hold on this value. When a later attempt puts a new one in
            // the record, the older listener's deadline does not move with it.
            deadline = std::make_shared<std::atomic<std::int64_t>>(listener_end);
            auth->loopback_deadline = deadline;
        }
        // Copied under the lock, since a callback may take the pending sign-in as soon as the lock
        // is released.
        in_use = *auth->pending;
        // Raised for a reused attempt too: the earlier timer sees a number that is no longer its
        // own and stops, and the new timer gives the user the full time again.
        generation = ++auth->sign_in_generation;
    }
    const std::string challenge = code_challenge(in_use.code_verifier);

    if (reused) {
        ::close(fd);
    } else {
        const int flags = ::fcntl(fd, F_GETFL);
        // Without a listener the attempt still goes on, since the callback can also come through
        // the custom address.
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            signin_stderr("loopback set_nonblocking failed: " + errno_text(errno) + " \u2014 aborting listener");
            ::close(fd);
        } else {
            // The socket passes to the thread only if the thread starts; if it does not, it is
            // closed here.
            auto listener = spawn_named_thread("vantle-sign-in", [auth, events, fd, deadline] {
                loopback_listener_run(auth, events, fd, deadline);
            });
            if (listener.ok()) {
                listener->detach();
            } else {
                signin_stderr("loopback listener could not start: " + listener.error() + " \u2014 aborting listener");
                ::close(fd);
            }
        }
    }

    // Its own thread rather than the shared runtime: it waits two minutes, and the
    // runtime's few workers serve every request of the daemon. The deadline is taken
    // here, not when the thread first runs: a thread that starts late on a busy machine
    // must not move it.
    const platform::Clock::MonoTime timeout_at = auth->clock->now() + SIGN_IN_TIMEOUT;
    // The task takes plain references, so the copies of the shared pointers in this lambda are
    // what keep both objects alive for the detached thread.
    auto timer = spawn_named_thread("vantle-sign-in-timeout", [auth, events, generation, timeout_at] {
        sign_in_timeout_task(*auth, *events, generation, timeout_at);
    });
    if (timer.ok()) timer->detach();
    else signin_stderr("sign-in time-out could not start: " + timer.error());

    // Built from the values in use, not the fresh ones: for a reused attempt the fresh address
    // points at the socket that was just closed.
    const std::string url = authorize_url(in_use.redirect_uri, in_use.csrf_state, challenge);
    // Set before the browser opens. Set afterwards, it could overwrite the result of a callback
    // that came back while the opener was still being waited for.
    auth_set_state(*auth, *events, AuthState{AuthState::Kind::authenticating, std::nullopt, {}});
    // The state stays `authenticating` when the browser cannot be shown: the listener
    // and the time-out go on, and the user can still come back through the custom address.
    if (auto opened = platform::open_and_wait(url, OPENER_WAIT); !opened.ok())
        return Err("open browser: " + opened.error());
    return Ok();
}

}  // namespace vantle::web
