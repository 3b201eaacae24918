/*
 * Runs one blocking HTTPS request per HttpClient::send, on a libcurl handle of its own, and
 * returns either the response or an error that names the stage it failed in. send sets the options
 * and starts the transfer; libcurl then calls the static callbacks, which fill the Transfer on
 * send's stack and can end the transfer early. Once libcurl returns, send reads the Transfer's
 * flags to tell a deliberate stop from a network failure. The trusted roots are loaded once and
 * shared by the whole process, while connections are shared only among calls of a client made by
 * reusing_connections.
 */
#include "web/http_client.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/utsname.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "core/log.h"
#include "util/text.h"
#include "web/test_hook.h"

namespace vantle::web {

namespace {

// The static makes the global setup run once, even when several threads arrive together. A failure
// is remembered, so make_http_client then returns nothing for the rest of the process.
bool curl_ready() {
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

// What the callbacks record during one send. libcurl reports a callback's refusal only as a
// general write or abort error, so a callback sets its flag here before it returns the refusing
// value.
struct Transfer {
    const HttpRequest* request = nullptr;
    HttpResponse response;
    bool saw_status = false;
    // Set at the end of the final reply's headers; it decides whether a later failure belongs to
    // the Body or the Send stage.
    bool headers_done = false;
    // Empty when the header is absent or is not a plain number that fits; the size limit is then
    // enforced only as the bytes arrive.
    std::optional<std::uint64_t> declared_length;
    std::uint64_t received = 0;
    bool too_large = false;
    bool stopped = false;
    bool skipped_body = false;  // a failure status whose body the caller did not want
};

// A status below 100, such as the 0 left by an unreadable status line, counts as final, so that it
// is not skipped like an interim reply.
bool is_final_status(int status) { return status >= 200 || status < 100; }

// libcurl hands over one header line per call, with its line end and no closing NUL. Returning
// anything other than `n` ends the transfer.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line: an interim (1xx) reply's headers are dropped with it.
        t->response.headers.clear();
        t->declared_length.reset();
        t->saw_status = true;
        // Takes the digits after the first space: "HTTP/1.1 404 Not Found" grows through 4 and 40
        // to 404. A line without a space leaves 0.
        int status = 0;
        const auto sp = line.find(' ');
        if (sp != std::string_view::npos)
            for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
                status = status * 10 + (line[i] - '0');
        t->response.status = status;
        return n;
    }
    if (line.empty()) {
        // The blank line after an interim reply does not finish the headers; the next status line
        // starts over.
        if (!t->saw_status || !is_final_status(t->response.status)) return n;
        t->headers_done = true;
        // Asked before the two checks below, so on_head also sees failure statuses and replies
        // that are about to be refused for their size.
        if (t->request->on_head && !t->request->on_head(t->response)) {
            t->stopped = true;
            return 0;
        }
        if (!t->request->read_error_body && !t->response.success()) {
            t->skipped_body = true;
            return 0;  // ends the transfer before the body
        }
        // Refuses an oversized reply by its announced length, before any of its body is taken.
        if (t->declared_length && *t->declared_length > t->request->max_body) {
            t->too_large = true;
            return 0;
        }
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    HttpHeader h{std::string(line.substr(0, colon)), std::string(text::trim(line.substr(colon + 1)))};
    if (text::iequals_ascii(h.name, "content-length")) {
        std::uint64_t v = 0;
        bool digits = !h.value.empty();
        for (char c : h.value) {
            // The bound keeps v * 10 + 9 within 64 bits, so an overlong number is dropped instead
            // of wrapping to a small one. "1048576" is accepted; "12, 12" stops at the comma and
            // leaves no declared length.
            if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) {
                digits = false;
                break;
            }
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (digits) t->declared_length = v;
    }
    t->response.headers.push_back(std::move(h));
    return n;
}

std::size_t on_body_piece(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Counted before the piece is passed on, so the limit is never exceeded. With max_body 100 and
    // 90 bytes taken, a piece of 20 makes 110 and is dropped whole.
    t->received += n;
    if (t->received > t->request->max_body) {
        t->too_large = true;
        return 0;
    }
    // With on_body set, the pieces go to the caller alone and response.body stays empty.
    if (t->request->on_body) {
        if (!t->request->on_body(std::string_view(data, n))) {
            t->stopped = true;
            return 0;
        }
        return n;
    }
    t->response.body.append(data, n);
    return n;
}

std::size_t on_body_wanted(char* out, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // The reader may give at most size * count bytes. Giving 0 tells libcurl that the body has
    // ended, while no value aborts the upload.
    const auto given = t->request->body_reader(out, size * count);
    if (!given) {
        t->stopped = true;
        return CURL_READFUNC_ABORT;
    }
    return *given;
}

// libcurl needs this when it has to send the body a second time, for example after a reused
// connection turned out to be closed.
int on_body_rewind(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    // libcurl only ever asks for the start again: the body is never resumed midway.
    if (origin != SEEK_SET || offset != 0 || !t->request->body_rewind) return CURL_SEEKFUNC_CANTSEEK;
    return t->request->body_rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    auto u = [](curl_off_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : std::uint64_t{0}; };
    // The order changes here: libcurl passes the download counts first, the request's callback
    // takes the upload counts first. Negative counts become 0.
    if (!t->request->on_progress(u(ulnow), u(ultotal), u(dlnow), u(dltotal))) {
        t->stopped = true;
        return 1;
    }
    return 0;
}

// Adds the test hook's CA to the connection's trust store, beside the system roots.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* pem_text) {
    const auto* pem = static_cast<const std::string*>(pem_text);
    // The BIO reads the text in place without copying it, so the string must outlive the loop.
    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    if (!bio) return CURLE_SSL_CERTPROBLEM;
    // This store still belongs to the context and is not freed here.
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        // The store takes its own reference, so the certificate is released here whether or not it
        // was added.
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
    }
    BIO_free(bio);
    // A text without a single usable certificate fails the connection instead of going on without
    // the CA.
    return added > 0 ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

// The system's trusted roots (the bundle and folder libcurl itself would read) in a new
// store; none when they cannot be read.
X509_STORE* load_system_roots() {
    // This handle makes no request; it is only asked for libcurl's default certificate paths.
    CURL* curl = curl_easy_init();
    if (!curl) return nullptr;
    char* file = nullptr;
    char* folder = nullptr;
    (void)curl_easy_getinfo(curl, CURLINFO_CAINFO, &file);
    (void)curl_easy_getinfo(curl, CURLINFO_CAPATH, &folder);
    X509_STORE* store = X509_STORE_new();
    bool loaded = false;
    // Either source is enough. Both path strings belong to the handle, which is why it is cleaned
    // up only after they are used.
    if (store && file && X509_STORE_load_file(store, file) == 1) loaded = true;
    if (store && folder && X509_STORE_load_path(store, folder) == 1) loaded = true;
    curl_easy_cleanup(curl);
    if (!loaded) {
        X509_STORE_free(store);
        return nullptr;
    }
    return store;
}

// The trusted roots of every connection, read once per process and shared by the
// connections' TLS contexts: reading the system's bundle, a few hundred certificates,
// costs tens of milliseconds, which every new connection paid (once per part of a
// multipart upload). With the test hook's CA (`extra_pem`), a store of its own holding
// the system's roots and that CA, one per CA text. None when the system's roots cannot
// be read; libcurl then reads them itself for each connection as before.
X509_STORE* trusted_roots(const std::string* extra_pem) {
    // A failed load is remembered as well: the pointer then stays null for the whole process.
    static X509_STORE* const system = load_system_roots();  // kept until the process ends
    if (!extra_pem || !system) return system;
    static std::mutex mu;
    static auto* with_ca = new std::map<std::string, X509_STORE*>();  // kept until the process ends
    // Held while the store is built, so two threads that arrive with the same CA do not both load
    // the system's roots.
    std::lock_guard lk(mu);
    if (auto it = with_ca->find(*extra_pem); it != with_ca->end()) return it->second;
    // A second load rather than an addition to `system`, which would make requests without the
    // extra CA trust it too.
    X509_STORE* store = load_system_roots();
    if (!store) return nullptr;
    int added = 0;
    BIO* bio = BIO_new_mem_buf(extra_pem->data(), static_cast<int>(extra_pem->size()));
    while (bio) {
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        if (!cert) break;
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
    }
    BIO_free(bio);
    if (added == 0) {  // each connection then fails on the CA as it always did
        X509_STORE_free(store);
        return nullptr;
    }
    with_ca->emplace(*extra_pem, store);
    return store;
}

// Gives a new connection the shared trusted roots (`store`).
CURLcode use_trusted_roots(CURL*, void* ssl_ctx, void* store) {
    // The "set1" form adds a reference for this context. Freeing the context drops only that
    // reference, and the shared store stays alive for the other connections.
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

// Owns a libcurl string list. libcurl keeps the pointer and does not copy the list, so the guard
// must live until the transfer has ended.
struct SlistGuard {
    curl_slist* list = nullptr;
    ~SlistGuard() { curl_slist_free_all(list); }
    void add(const std::string& line) {
        // A failed append returns null and leaves the old list intact; assigning it directly would
        // lose and leak the lines already added.
        if (auto* next = curl_slist_append(list, line.c_str())) list = next;
    }
};

std::string arch_name() {
    struct utsname u {};
    if (::uname(&u) == 0 && u.machine[0]) return u.machine;
    return "unknown";
}

}  // namespace

// The connections and TLS sessions that the calls of a reusing client leave for one
// another (a libcurl share), with a lock for each kind of shared data.
class ConnectionCache {
public:
    ConnectionCache() : share_(curl_share_init()) {
        if (!share_) return;
        // Calls on several threads may use the same cache, so libcurl needs these callbacks to
        // take turns on the shared data.
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ConnectionCache::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ConnectionCache::unlock);
        // The callbacks find the locks through this address, so the object must stay where it was
        // made. This is one reason why copying is deleted; the other is that two copies would
        // clean up the same share.
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~ConnectionCache() {
        // Runs before the members are destroyed, so the locks still exist if libcurl takes them
        // during the cleanup.
        if (share_) curl_share_cleanup(share_);  // closes the connections still open
    }
    ConnectionCache(const ConnectionCache&) = delete;
    ConnectionCache& operator=(const ConnectionCache&) = delete;
    // None when libcurl could not make one: each call then connects anew.
    CURLSH* handle() const { return share_; }

private:
    std::mutex& lock_of(curl_lock_data data) {
        const auto i = static_cast<std::size_t>(data);
        // An index outside the array falls back to the first lock.
        return locks_[i < CURL_LOCK_DATA_LAST ? i : 0];
    }
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<ConnectionCache*>(self)->lock_of(data).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<ConnectionCache*>(self)->lock_of(data).unlock();
    }

    CURLSH* share_;
    std::mutex locks_[CURL_LOCK_DATA_LAST];
};

const std::string& daemon_user_agent() {
    static const std::string ua = std::string("Vantle/") + PROGRAM_VERSION + " (linux; " + arch_name() + ")";
    return ua;
}

// Gives the number and its standard reason: 404 reads "404 Not Found", while 299, which the table
// lacks, reads "299 <unknown status code>".
std::string status_text(int status) {
    static constexpr std::pair<int, std::string_view> kReasons[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
        {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
        {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
        {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
        {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
        {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
        {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
        {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"},
        {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"},
        {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
        {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    for (const auto& [code, reason] : kReasons)
        if (code == status) return std::to_string(status) + " " + std::string(reason);
    return std::to_string(status) + " <unknown status code>";
}

// Joins the causes with ": " and skips one that is empty or already contained in the text: "a"
// with the causes "b" and "b" gives "a: b". At most six causes are looked at, and skipped ones
// count towards the six.
std::string error_chain_text(std::string_view message, const std::vector<std::string>& causes) {
    std::string out(message);
    std::size_t taken = 0;
    for (const auto& cause : causes) {
        if (taken == 6) break;
        ++taken;
        if (cause.empty() || out.find(cause) != std::string::npos) continue;
        out += ": " + cause;
    }
    return out;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    // The first match wins; later headers of the same name are not seen here.
    for (const auto& h : headers)
        if (text::iequals_ascii(h.name, name)) return h.value;
    return std::nullopt;
}

// A reply with a failure status is still a response, so a 404 does not come back as an HttpError.
// Everything the request points to, its body and callbacks included, must stay valid until this
// returns.
HttpResult HttpClient::send(const HttpRequest& request) const {
    // Kept until the easy handle below is gone, which hands its connection back first.
    const std::shared_ptr<ConnectionCache> connections = connections_;
    CURL* curl = curl_easy_init();
    if (!curl) return HttpError{HttpError::Stage::Send, 0, "the HTTP client could not start"};
    struct EasyGuard {
        CURL* c;
        ~EasyGuard() { curl_easy_cleanup(c); }
    } easy_guard{curl};

    Transfer t;
    t.request = &request;
    // Starts empty because libcurl may leave it untouched; error_chain_text then skips it and the
    // general error text stands alone.
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for its timeouts, which would disturb a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    // A redirect comes back as an ordinary 3xx response, so the caller decides whether its target
    // may be requested.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, daemon_user_agent().c_str());
    if (connections && connections->handle()) curl_easy_setopt(curl, CURLOPT_SHARE, connections->handle());
    // Zero means no limit on the whole transfer, which a long download needs.
    if (options_.total_timeout.count() > 0)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
    if (options_.connect_timeout.count() > 0)
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    if (options_.tcp_keepalive.count() > 0) {
        curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.tcp_keepalive.count()));
        curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.tcp_keepalive.count()));
    }
    if (options_.no_data_limit.count() > 0) {
        // Ends the transfer when it stays below one byte per second for the given time.
        // Milliseconds are rounded up to whole seconds: 1500 becomes 2, and 1 becomes 1 rather
        // than 0, which would switch the check off.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>((options_.no_data_limit.count() + 999) / 1000));
    }

    // The method and body. libcurl would add a form content type to a body and an
    // "Expect: 100-continue" to a large one; neither is ours to send.
    SlistGuard headers;
    // Lower-cased only for the comparisons below; the method is sent as the caller spelled it.
    const std::string method = text::ascii_lower(request.method);
    if (request.body_reader) {
        // This option makes the request a PUT, so any other method has to be named explicitly
        // further down.
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_length));
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_body_wanted);
        curl_easy_setopt(curl, CURLOPT_READDATA, &t);
        if (request.body_rewind) {
            curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, on_body_rewind);
            curl_easy_setopt(curl, CURLOPT_SEEKDATA, &t);
        }
        if (method != "put") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        headers.add("Expect:");
    } else if (request.body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        // libcurl does not copy these bytes but reads them from the request. The size set just
        // before lets the body contain NUL bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
        if (method != "post") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        bool typed = false;
        for (const auto& h : request.headers) typed = typed || text::iequals_ascii(h.name, "content-type");
        // A name with nothing after its colon tells libcurl to leave that header out.
        if (!typed) headers.add("Content-Type:");
        headers.add("Expect:");
    } else if (method == "head") {
        // Tells libcurl not to wait for a body, which a HEAD reply never has.
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method != "get") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // "Name;" is libcurl's notation for a header with an empty value; "Name:" would remove the
    // header instead.
    for (const auto& h : request.headers)
        headers.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    if (headers.list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);

    // The network test hook: its hosts reach their loopback fakes (the TLS name stays
    // the host's), and its CA is trusted beside the system's roots.
    SlistGuard connect_to;
    std::string no_proxy;
    if (const auto& hook = test_network()) {
        for (const auto& [host, target] : hook->hosts) {
            connect_to.add(host + "::" + target);
            // These hosts must also bypass a configured proxy, or the request would go there and
            // not to the local fake.
            no_proxy += (no_proxy.empty() ? "" : ",") + host;
        }
        if (connect_to.list) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to.list);
        if (!no_proxy.empty()) curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
    }
    const std::string* extra_ca = nullptr;
    if (const auto& hook = test_network(); hook && !hook->ca_pem.empty()) extra_ca = &hook->ca_pem;
    if (X509_STORE* roots = trusted_roots(extra_ca)) {
        // Clearing both paths keeps libcurl from reading the bundle again for this connection; the
        // callback below supplies the roots instead.
        curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, use_trusted_roots);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, roots);
    } else if (extra_ca) {
        // Without a shared store libcurl loads its own roots first, and this callback then adds
        // the CA to them.
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(extra_ca));
    }

    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body_piece);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    // Installed only when the caller set one, because the static on_progress calls it without
    // checking. libcurl leaves progress reports off by default.
    if (request.on_progress) {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    }

    const CURLcode code = curl_easy_perform(curl);
    // When on_header_line cut off an unwanted error body, libcurl reports a write error, yet
    // status and headers are complete, so this counts as a response.
    if (code == CURLE_OK || t.skipped_body) {
        if (t.skipped_body) t.response.body.clear();
        return std::move(t.response);
    }
    HttpError err;
    err.status = t.saw_status ? t.response.status : 0;
    err.text = error_chain_text(curl_easy_strerror(code), {errbuf});
    // The flags are checked before the stage: a stop by one of the callbacks would otherwise pass
    // for a broken connection.
    if (t.too_large) {
        err.stage = HttpError::Stage::TooLarge;
        err.text = "the reply is larger than " + std::to_string(request.max_body) + " bytes";
    } else if (t.stopped) {
        err.stage = HttpError::Stage::Stopped;
        err.text = "stopped";
    } else {
        // Send covers everything up to the end of the final headers, even when an interim reply
        // had already arrived.
        err.stage = t.headers_done ? HttpError::Stage::Body : HttpError::Stage::Send;
    }
    return err;
}

// Copies the options but starts with an empty cache, so this client itself is unchanged. The cache
// lives as long as a client or a running send still holds it.
HttpClient HttpClient::reusing_connections() const {
    HttpClient c(options_);
    c.connections_ = std::make_shared<ConnectionCache>();
    return c;
}

std::optional<HttpClient> make_http_client(HttpClientOptions options) {
    if (!curl_ready()) return std::nullopt;
    return HttpClient(options);
}

std::optional<HttpClient> build_http_client() {
    HttpClientOptions o;
    // Covers the whole request, from the name lookup to the last byte of the reply, not just the
    // connecting.
    o.total_timeout = std::chrono::seconds(10);
    return make_http_client(o);
}

}  // namespace vantle::web
