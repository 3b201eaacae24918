/*
 * Opens a TCP connection to the Twitch chat server, runs the TLS handshake over it and returns the
 * result as a stream that owns both. Each resolved address is tried in turn with a bounded wait
 * until one connects. The handshake runs under long socket time-outs, and the read time-out is cut
 * only afterwards, so a reading caller regains control often. OpenSSL keeps its errors in a queue
 * per thread, which is emptied around the calls so that an old entry is not taken for a new
 * failure.
 */
#include "streamer/chat_connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "web/test_hook.h"

namespace vantle::streamer {

namespace {

// Applies to each address, not to the whole attempt: three silent addresses take about 24 seconds.
constexpr int CONNECT_TIMEOUT_MS = 8000;

std::string errno_sentence(int err) { return std::strerror(err); }

// The most recent TLS error of this thread, as text (the queue is emptied).
std::string tls_error_text(const char* fallback) {
    // The queue hands out its oldest entry first, so the last one taken is the newest.
    unsigned long code = 0, last = 0;
    while ((code = ERR_get_error()) != 0) last = code;
    if (last == 0) return fallback;
    char buf[256];
    ERR_error_string_n(last, buf, sizeof buf);
    return buf;
}

void add_pem_certificates(X509_STORE* store, std::string_view pem) {
    if (pem.empty()) return;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return;
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!infos) {
        ERR_clear_error();
        return;
    }
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        const X509_INFO* info = sk_X509_INFO_value(infos, i);
        // The store takes its own reference to the certificate, so the list can be freed below.
        if (info->x509) X509_STORE_add_cert(store, info->x509);  // a duplicate is refused, harmlessly
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    // Refused duplicates leave entries in the queue, which a later `tls_error_text` would
    // otherwise report.
    ERR_clear_error();
}

// Made once per process, then shared read-only: TLS 1.2 and 1.3 with the library's
// default suites and groups, no client certificate, peers checked against the roots
// built into the program (and the test hook's CA).
SSL_CTX* twitch_tls_config() {
    // The initialiser runs once, even with several threads arriving together. Its result is kept
    // even when null, and the extra CA is read only at that moment.
    static SSL_CTX* const ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        if (!c) return c;
        SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
        // A server that just drops the connection has closed it.
        SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
        X509_STORE* store = SSL_CTX_get_cert_store(c);
        add_pem_certificates(store, builtin_root_certificates());
        add_pem_certificates(store, web::extra_ca_pem());
        return c;
    }();
    return ctx;
}

// Owns the descriptor and the TLS object. The descriptor is closed separately, because
// `SSL_set_fd` does not hand its ownership to OpenSSL.
class TlsChatStream final : public ChatStream {
public:
    TlsChatStream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    ~TlsChatStream() override {
        SSL_free(ssl_);
        ::close(fd_);
    }
    Read read(char* buf, std::size_t cap, std::size_t& got) override {
        ERR_clear_error();
        // The length is an int in OpenSSL, so larger buffers are capped at 1 GiB per call.
        const int n = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(cap, 1 << 30)));
        if (n > 0) {
            got = static_cast<std::size_t>(n);
            return Read::Data;
        }
        // Saved at once, since the calls that follow may change errno.
        const int saved = errno;
        const int err = SSL_get_error(ssl_, n);
        ERR_clear_error();
        switch (err) {
            case SSL_ERROR_ZERO_RETURN: return Read::End;
            case SSL_ERROR_WANT_READ:
            // When the socket's receive time-out passes, OpenSSL reports that it wants to read
            // again. The connection is still good, and the caller may simply read once more.
            case SSL_ERROR_WANT_WRITE: return Read::TimedOut;
            case SSL_ERROR_SYSCALL:
                if (saved == EAGAIN || saved == EWOULDBLOCK || saved == EINTR) return Read::TimedOut;
                return saved == 0 ? Read::End : Read::Failed;
            default: return Read::Failed;
        }
    }
    // When this returns false, part of the bytes may already have been sent.
    bool write_all(std::string_view bytes) override {
        while (!bytes.empty()) {
            ERR_clear_error();
            const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)));
            if (n <= 0) {
                const int err = SSL_get_error(ssl_, n);
                ERR_clear_error();
                // Nothing was taken off `bytes`, so the retry passes the same data and length, as
                // OpenSSL demands for a repeated write.
                if (err == SSL_ERROR_WANT_WRITE || (err == SSL_ERROR_SYSCALL && errno == EINTR)) continue;
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

private:
    int fd_;
    SSL* ssl_;
};

Status set_timeout(int fd, int option, long usec) {
    // Splits into whole seconds and the rest: 500'000 becomes 0 s and 500'000 µs, 8'000'000
    // becomes 8 s and 0 µs.
    timeval tv{usec / 1'000'000, usec % 1'000'000};
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return Err(errno_sentence(errno));
    return Ok();
}

// Connects within the time-out; the descriptor stays blocking.
Result<int> connect_one(const addrinfo* ai) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) return Err(errno_sentence(errno));
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        do rc = ::poll(&p, 1, CONNECT_TIMEOUT_MS);
        while (rc < 0 && errno == EINTR);
        if (rc == 0) {
            ::close(fd);
            return Err("connection timed out");
        }
        int so = 0;
        socklen_t len = sizeof so;
        // A ready socket only means that the attempt has ended; SO_ERROR tells how. The outcome
        // goes back into `rc` and `errno`, so the check below also covers a connect that failed at
        // once.
        if (rc < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) != 0) so = errno;
        rc = so == 0 ? 0 : -1;
        errno = so;
    }
    if (rc != 0) {
        const int err = errno;
        ::close(fd);
        return Err(errno_sentence(err));
    }
    // The send and receive time-outs set later act only on a blocking socket.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

}  // namespace

Result<std::unique_ptr<ChatStream>> connect_twitch_chat() {
    const std::string host(TWITCH_CHAT_HOST);
    std::string node = host, service = std::to_string(TWITCH_CHAT_PORT);
    // The hook changes only where the connection goes: "name:9000" splits at its last colon, and
    // without a colon the usual port stays. The certificate is still checked against `host`.
    if (const auto target = web::connect_target(host)) {
        const std::size_t colon = target->rfind(':');
        node = target->substr(0, colon);
        if (colon != std::string::npos) service = target->substr(colon + 1);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(node.c_str(), service.c_str(), &hints, &list) != 0 || !list) {
        if (list) ::freeaddrinfo(list);
        return Err("no address for the chat server");
    }
    Result<int> fd = Err("no address for the chat server");
    // The first address that connects wins; when none does, the error of the last one is returned.
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        fd = connect_one(ai);
        if (fd.ok()) break;
    }
    ::freeaddrinfo(list);
    if (!fd.ok()) return std::move(fd).take_error();

    const int one = 1;
    (void)::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
        if (auto st = set_timeout(*fd, option, 8'000'000); !st.ok()) {
            ::close(*fd);
            return Err(st.error());
        }
    }
    SSL_CTX* ctx = twitch_tls_config();
    SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
    if (!ssl) {
        ::close(*fd);
        return Err(tls_error_text("could not start TLS"));
    }
    // From here the stream owns the descriptor and `ssl`, so the early returns below release both
    // without closing anything by hand.
    auto stream = std::make_unique<TlsChatStream>(*fd, ssl);
    SSL_set_fd(ssl, *fd);
    SSL_set_tlsext_host_name(ssl, host.c_str());
    // The name sent above only tells the server which site is wanted. This line makes the
    // handshake check the certificate's name; without it, a valid certificate for another host
    // would be accepted.
    SSL_set1_host(ssl, host.c_str());
    ERR_clear_error();
    if (SSL_connect(ssl) != 1) {
        // A failed certificate check has its own result, which says more than the general
        // handshake error in the queue.
        const long verify = SSL_get_verify_result(ssl);
        std::string text = verify != X509_V_OK ? X509_verify_cert_error_string(verify)
                                               : tls_error_text("the TLS handshake failed");
        ERR_clear_error();
        return Err(std::move(text));
    }
    // Reads now give up after half a second and answer `TimedOut`, while writes keep their eight
    // seconds.
    if (auto st = set_timeout(*fd, SO_RCVTIMEO, 500'000); !st.ok()) return Err(st.error());
    return std::unique_ptr<ChatStream>(std::move(stream));
}

}  // namespace vantle::streamer
