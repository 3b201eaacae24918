/*
 * Tests uploads to presigned URLs from the outside: the bytes and headers storage receives, the
 * progress events in `sink`, the log lines and the final error text. Most cases presign a URL on
 * the fake storage, optionally script its next replies, run the upload and then compare the
 * records. The case of a dropped connection needs control over the socket itself, so it brings its
 * own small TLS server on a thread. Progress is told in slices of 256 KiB, which is where the
 * recurring 262144 comes from.
 */
#include "web/presigned_upload.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "util/sha256.h"
#include "util/text.h"
#include "web/test_hook.h"
#include "web/upload_fixture.h"

namespace vantle::testing {
namespace {

using namespace vantle::web;

// Storage on 127.0.0.1 (with the fake service's certificate) that answers the first
// PUT on a connection it keeps open, reads the second in full and then closes that
// connection without a word, as a server does that drops an idle connection just as
// the client takes it again; a later connection's PUT is answered. It keeps the
// bodies it read, and stops by itself: at most two connections, each read with a
// 30-second limit.
class DroppingStorage {
public:
    DroppingStorage() {
        ctx_ = SSL_CTX_new(TLS_server_method());
        const auto& certs = test_certificates();
        if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, certs.cert_pem.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, certs.key_pem.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("the dropping storage's TLS context");
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so the system picks a free one, and `getsockname` then writes it back
        // into `a`.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("the dropping storage could not listen");
        port_ = ntohs(a.sin_port);
        // Started last, when the context and the listening socket it uses are ready. The socket
        // already listens, so a client may connect as soon as the constructor returns.
        thread_ = std::thread([this] { serve(); });
    }
    ~DroppingStorage() {
        ::shutdown(listener_, SHUT_RDWR);  // ends a waiting accept
        // Has to come before the close and the free below, as `serve` uses both the socket and the
        // context. If a connection is still open, this waits until its read ends or times out.
        thread_.join();
        ::close(listener_);
        SSL_CTX_free(ctx_);
    }
    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
    // The bodies read, with the connection each came over (0, 1).
    std::vector<std::pair<int, std::string>> bodies() {
        std::lock_guard lk(mu_);
        return bodies_;
    }

private:
    // One request's body (its headers read and dropped); none when the peer went away.
    static std::optional<std::string> read_request(SSL* ssl) {
        std::string in;
        char buf[65536];
        std::size_t head_end = std::string::npos;
        std::uint64_t length = 0;
        while (true) {
            // Looks for the blank line until it is found once; `head_end` is then moved past its
            // four characters to the first byte of the body. With the blank line at 120 and a
            // length of 1000, the body starts at 124 and the request is complete at 1124 bytes.
            if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
                const std::string head = text::ascii_lower(in.substr(0, head_end));
                const auto at = head.find("\r\ncontent-length:");
                // 17 is the length of `\r\ncontent-length:`, matched in lower case as header names
                // ignore case. `stoull` skips the space and stops at the line's end. Without the
                // header the length stays 0 and the body is empty.
                if (at != std::string::npos) length = std::stoull(head.substr(at + 17));
                head_end += 4;
            }
            // Tested before the next read, since waiting for more after the last byte would block
            // until the time limit.
            if (head_end != std::string::npos && in.size() >= head_end + length)
                return in.substr(head_end, length);
            const int n = SSL_read(ssl, buf, sizeof buf);
            // Covers a closed connection, a TLS error and the receive time-out alike.
            if (n <= 0) return std::nullopt;
            in.append(buf, static_cast<std::size_t>(n));
        }
    }
    void serve() {
        for (int conn = 0; conn < 2; ++conn) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // Reached when the destructor shuts the listener down before a second connection came.
            if (fd < 0) return;
            const timeval limit{30, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                // Two requests on the first connection, one on the second, after which the thread
                // ends.
                for (int request = 0; request < (conn == 0 ? 2 : 1); ++request) {
                    const auto body = read_request(ssl);
                    if (!body) break;
                    {
                        std::lock_guard lk(mu_);
                        // Recorded before the drop below, so the test can see that the unanswered
                        // PUT had arrived in full.
                        bodies_.emplace_back(conn, *body);
                    }
                    if (conn == 0 && request == 1) break;  // dropped unanswered
                    // The zero length tells the client that the reply is complete, which lets it
                    // keep the connection for the next PUT.
                    const std::string ok = "HTTP/1.1 200 OK\r\nETag: \"e\"\r\nContent-Length: 0\r\n\r\n";
                    SSL_write(ssl, ok.data(), static_cast<int>(ok.size()));
                }
            }
            // Freed without `SSL_shutdown`, so no closing message is sent. The descriptor is not
            // owned by the SSL object and is closed separately.
            SSL_free(ssl);
            ::close(fd);
        }
    }

    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    // Guarded by `mu_`, as the serving thread appends while the test may be reading.
    std::vector<std::pair<int, std::string>> bodies_;
};

TEST_F(UploadTest, AKeptConnectionDroppedUnderAPutIsResentWholeOnANewOne) {
    DroppingStorage dropping;
    TestNetwork net = service.network();
    // Sends the name to the dropping server, while the URL keeps the host that the upload code
    // accepts.
    net.hosts["storage.test"] = dropping.target();
    test_hook_testing::set(net);
    const std::string url = "https://storage.test/bucket/k.mp4?X-Amz-Expires=900";
    const auto first = pattern_bytes(1000);
    const auto second = clip(600 * 1024);
    // Both PUTs must share a client that keeps its connection. Otherwise the second would arrive
    // on connection 1, be answered at once, and the drop would not be tested.
    const auto client = upload_http_client().value().reusing_connections();
    const auto put = [&](const UploadBody& body) {
        return put_with_retries(client, url, build_upload_headers(url, {}, "video/mp4", body.size()), body,
                                UploadProgress{&sink, "share-progress", "k", 0, body.size()}, cancel, {},
                                std::nullopt);
    };
    ASSERT_TRUE(put(UploadBody::from_bytes(first)).ok());
    // Forgets the first PUT's progress, so the list below belongs to the second alone.
    sink.events.clear();
    const auto r = put(UploadBody::from_file(second, 0, 600 * 1024));
    ASSERT_TRUE(r.ok()) << r.error();

    // The second PUT went out on the kept connection, was dropped there, and went out
    // again whole on a new one, within its one attempt.
    const auto bodies = dropping.bodies();
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[0], std::make_pair(0, first));
    EXPECT_EQ(bodies[1], std::make_pair(0, read_file(second)));
    EXPECT_EQ(bodies[2], std::make_pair(1, read_file(second)));
    // Its progress moved forward only, each slice told once.
    std::vector<std::uint64_t> uploaded;
    for (const auto& e : sink.payloads()) {
        uploaded.push_back(e["uploaded"].get<std::uint64_t>());
        EXPECT_EQ(e["attempt"], 1);
    }
    // 600 KiB is 614400 bytes: two full slices of 262144 and a last one of 90112. A resend that
    // reported from the start again would repeat the early values.
    EXPECT_EQ(uploaded, (std::vector<std::uint64_t>{262144, 524288, 614400}));
    // The resend belongs to the connection handling and does not use up one of the three attempts.
    EXPECT_FALSE(log_has("upload attempt 1/3 failed"));
}

TEST_F(UploadTest, SinglePutSendsSignedHeadersExactLengthAndProgressPerSlice) {
    // 1 MiB, or exactly four slices, so there is no shorter last event.
    const auto file = clip(1 << 20);
    const std::string url = storage.presign("clips/a.mp4", "video/mp4");
    ASSERT_TRUE(presigned_put_upload(put_of(url, file, 1 << 20)).ok());

    EXPECT_TRUE(storage.refusals().empty());
    // The fake stores a body only after its own checks pass, so equal hashes also confirm that the
    // signed URL was used unchanged.
    EXPECT_EQ(storage.sha256_of("clips/a.mp4"), sha256_hex(read_file(file)));
    const auto puts = storage.puts("clips/a.mp4");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].header("content-type"), "video/mp4");
    EXPECT_EQ(puts[0].header("content-length"), "1048576");
    EXPECT_EQ(puts[0].header("x-amz-acl"), "public-read");
    EXPECT_EQ(puts[0].header("transfer-encoding"), "");
    // Compared as a prefix, which leaves room for a port after the name.
    EXPECT_EQ(puts[0].header("host").rfind("storage.test", 0), 0u);

    const auto events = sink.payloads();
    ASSERT_EQ(events.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(events[i]["uploaded"], 262144u * (i + 1));
        EXPECT_EQ(events[i]["total"], 1048576u);
        EXPECT_EQ(events[i]["attempt"], 1);
        EXPECT_EQ(events[i]["key"], file.string());
    }
}

TEST_F(UploadTest, ProgressOfOddSizesAndInMemoryBodies) {
    struct Case {
        std::size_t size;
        std::vector<std::uint64_t> uploaded;
    };
    // A single byte gives one event, an uneven size ends with a short slice, and an empty body
    // gives no event yet still uploads.
    for (const Case& c : {Case{1, {1}}, Case{600 * 1024, {262144, 524288, 614400}}, Case{0, {}}}) {
        sink.events.clear();
        PresignedPut p;
        // The size is part of the name, so each case has its own stored object to compare.
        p.url = storage.presign("clips/m" + std::to_string(c.size), "image/png");
        p.content_type = "image/png";
        p.body = UploadBody::from_bytes(pattern_bytes(c.size));
        p.progress = UploadProgress{&sink, "avatar-progress", "avatar", 0, 0};
        p.cancel = cancel;
        ASSERT_TRUE(presigned_put_upload(p).ok()) << c.size;
        std::vector<std::uint64_t> seen;
        for (auto& e : sink.payloads()) seen.push_back(e["uploaded"].get<std::uint64_t>());
        EXPECT_EQ(seen, c.uploaded) << c.size;
        EXPECT_EQ(storage.sha256_of("clips/m" + std::to_string(c.size)), sha256_hex(pattern_bytes(c.size)));
    }
}

TEST_F(UploadTest, TransientFailureIsRetriedFromTheStart) {
    const auto file = clip(600 * 1024);
    const std::string url = storage.presign("clips/r.mp4", "video/mp4");
    // One scripted reply only: the first PUT gets the 503 and the second passes through the real
    // checks. The same URL works again because the fake keeps its record after use.
    storage.script_next("clips/r.mp4", {FakeReply{503, "busy"}});
    ASSERT_TRUE(presigned_put_upload(put_of(url, file, 600 * 1024)).ok());
    EXPECT_TRUE(log_has("[vantle/api] upload attempt 1/3 failed (upload failed (503 Service Unavailable): busy); "
                        "retrying in 1s"));
    const auto events = sink.payloads();
    // Three slices for each of two attempts. Index 3 opens the second attempt, where the count
    // falls back to 262144, as the whole body is sent again.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[3]["uploaded"], 262144u);
    EXPECT_EQ(events[3]["attempt"], 2);
    EXPECT_EQ(storage.sha256_of("clips/r.mp4"), sha256_hex(read_file(file)));
}

TEST_F(UploadTest, FailuresThatAreNotRetried) {
    const auto file = clip(1000);
    struct Case {
        FakeReply reply;
        std::string error;
    };
    const std::vector<Case> cases = {
        {FakeReply{403, "<Error>bad</Error>"},
         "upload rejected by storage (403). Content-Type/length mismatch? Body: <Error>bad</Error>"},
        {FakeReply{400, "nope"}, "upload failed (400 Bad Request): nope"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A separate object per case keeps the PUT counts apart.
        const std::string object = "clips/f" + std::to_string(n++);
        const std::string url = storage.presign(object, "video/mp4");
        // The 200 waits behind the failure, so a retry would succeed. The error and the single PUT
        // together show that none was made.
        storage.script_next(object, {c.reply, FakeReply{200, ""}});
        const Status s = presigned_put_upload(put_of(url, file, 1000));
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), c.error);
        EXPECT_EQ(storage.puts(object).size(), 1u);
    }
}

TEST_F(UploadTest, ForeignOrPlainHostsAreRefusedBeforeAnythingIsSent) {
    const auto file = clip(10);
    struct Case {
        std::string url, error;
    };
    // The first host is an accepted one, refused here for its plain `http`; the second is foreign;
    // the third has no host to name.
    for (const Case& c : {Case{"http://storage.test/bucket/x?a=1", "refusing to upload to unexpected host: storage.test"},
                          Case{"https://evil.test/bucket/x", "refusing to upload to unexpected host: evil.test"},
                          Case{"not a url", "refusing to upload to unexpected host: <unparseable>"}}) {
        const Status s = presigned_put_upload(put_of(c.url, file, 10));
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), c.error);
    }
    EXPECT_TRUE(service.requests().empty());
    // Without this variable `storage.test` is no longer accepted, while the two other hosts pass
    // without it.
    unsetenv("VANTLE_R2_ACCOUNT_HOST");
    EXPECT_TRUE(storage_host_allowed("https://acct.r2.cloudflarestorage.com/b/x"));
    EXPECT_TRUE(storage_host_allowed("https://cdn.vantle.test/b/x"));
    EXPECT_FALSE(storage_host_allowed("https://storage.test/b/x"));
}

TEST_F(UploadTest, SilentStorageStallsAndAnExpiringUrlIsNotRetried) {
    const auto file = clip(1000);
    // A lifetime of 60 seconds instead of the default 900 makes the time left too short for
    // another attempt.
    const std::string url = storage.presign("clips/s.mp4", "video/mp4", 60);
    FakeReply silent;
    silent.hang = true;
    storage.script_next("clips/s.mp4", {silent});
    PresignedPut p = put_of(url, file, 1000);
    // Shortens the wait for a sign of life, so the hanging reply ends the attempt after one
    // second.
    p.tuning.stall_timeout = std::chrono::seconds(1);
    const Status s = presigned_put_upload(p);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "upload stalled: storage took nothing and said nothing for 1 seconds");
    EXPECT_TRUE(log_has("[vantle/api] not retrying upload: presigned URL is about to expire"));
    // Never a second attempt. (On a busy machine the second of silence may end before
    // the request itself reached storage, so it may have seen none.)
    EXPECT_LE(storage.puts("clips/s.mp4").size(), 1u);
}

TEST_F(UploadTest, CancelStopsBeforeTheNextSlice) {
    const auto file = clip(1 << 20);
    const std::string url = storage.presign("clips/c.mp4", "video/mp4");
    // Runs as progress is reported and raises the flag at the second slice. The flag is looked at
    // before the third, so exactly two events are told.
    sink.on_event = [&](const json::Json& p) {
        if (p["uploaded"] == 524288u) cancel->store(true);
    };
    const Status s = presigned_put_upload(put_of(url, file, 1 << 20));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "upload cancelled");
    EXPECT_EQ(sink.payloads().size(), 2u);
    // The body broke off half way, so the fake had no complete request to store.
    EXPECT_TRUE(storage.sha256_of("clips/c.mp4").empty());

    // Already cancelled: nothing is sent.
    const std::size_t before = service.requests().size();
    // `cancel` is still set from the first upload, and the unchanged request count shows that the
    // check comes before the first send.
    EXPECT_EQ(presigned_put_upload(put_of(url, file, 1 << 20)).error(), "upload cancelled");
    EXPECT_EQ(service.requests().size(), before);
}

TEST(UploadHeaders, SignedHeadersFromTheServiceAndTheQuery) {
    // `%3B` separates the signed names. `x-amz-acl` has its value in the query and is sent;
    // `x-amz-meta-a` has none there and is left out; `x-amz-bad` decodes to a value with a line
    // break and is dropped, as it could start a header of its own.
    const std::string url =
        "https://storage.test/b/k?X-Amz-Expires=900&X-Amz-SignedHeaders=host%3Bx-amz-acl%3Bx-amz-meta-a%3BBad_Name"
        "%3Bx-amz-bad&x-amz-acl=public-read&x-amz-bad=a%0Ab";
    struct Case {
        SignedHeaders given;
        std::vector<std::pair<std::string, std::string>> sent;
        std::string log;
    };
    // The headers given by the service come first and win over the query and the default type. The
    // length sent is the body's own: ` +42 ` reads as 42 and passes quietly, while 7 is replaced
    // by 42 and logged.
    const std::vector<Case> cases = {
        {{}, {{"x-amz-acl", "public-read"}, {"Content-Type", "video/mp4"}, {"Content-Length", "42"}}, ""},
        {{{"Content-Length", " +42 "}},
         {{"x-amz-acl", "public-read"}, {"Content-Type", "video/mp4"}, {"Content-Length", "42"}},
         ""},
        {{{"Content-Length", "7"}, {"content-type", "image/png"}},
         {{"content-type", "image/png"}, {"x-amz-acl", "public-read"}, {"Content-Length", "42"}},
         "[vantle/api] presign declared content-length \"7\" but body is 42; sending 42"},
        {{{"x-amz-acl", "private"}}, {{"x-amz-acl", "private"}, {"Content-Type", "video/mp4"}, {"Content-Length", "42"}},
         ""},
        // Headers the service may not set, or could use to write others.
        {{{"Host", "evil.test"}, {"Authorization", "x"}, {"Transfer-Encoding", "chunked"}, {"Bad Name", "x"},
          {"x-amz-meta-b", "a\r\nX-Injected: y"}},
         {{"x-amz-acl", "public-read"}, {"Content-Type", "video/mp4"}, {"Content-Length", "42"}},
         "[vantle/api] skipping signed header with unsafe value: \"x-amz-meta-b\""},
    };
    for (const auto& c : cases) {
        const auto headers = build_upload_headers(url, c.given, "video/mp4", 42);
        // Compared as an ordered list, so the sequence of headers counts as well as their values.
        std::vector<std::pair<std::string, std::string>> sent;
        for (auto& h : headers) sent.emplace_back(h.name, h.value);
        EXPECT_EQ(sent, c.sent);
        if (!c.log.empty()) {
            EXPECT_TRUE(log_has(c.log));
        }
    }
    EXPECT_TRUE(log_has("[vantle/api] skipping malformed signed header: \"bad_name\""));
    EXPECT_TRUE(log_has("[vantle/api] skipping signed header with unsafe value: \"x-amz-bad\""));
    EXPECT_EQ(presigned_lifetime(url), 900u);
    // The parameter name matches in any case, and `%2B60` decodes to `+60`, read as 60. Text that
    // is not a number gives no lifetime, just like a missing parameter.
    EXPECT_EQ(presigned_lifetime("https://s.test/k?x-amz-expires=%2B60"), 60u);
    EXPECT_EQ(presigned_lifetime("https://s.test/k?X-Amz-Expires=soon"), std::nullopt);
    EXPECT_EQ(presigned_lifetime("https://s.test/k"), std::nullopt);
}

}  // namespace
}  // namespace vantle::testing
