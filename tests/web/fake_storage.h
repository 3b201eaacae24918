// Object storage on "storage.test" for upload tests, served by a `FakeService`: it
// hands out presigned URLs carrying the six X-Amz-* parameters (signing the host and
// an `x-amz-acl` that travels in the query) and checks every PUT against what it
// issued: method, path, `Content-Type`, an exact `Content-Length`, the signed
// headers and the expiry. A mismatch gets 403; an accepted PUT gets an ETag, and the
// storage keeps the SHA-256 of each object (parts joined by part number).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "web/fake_service.h"

namespace vantle::testing {

class FakeStorage {
public:
    explicit FakeStorage(FakeService& service) : service_(service) {}

    // A URL for one PUT of `object` ("clips/x.mp4") with `content_type`, valid for
    // `lifetime_s`; with `part` > 0, a part of the multipart upload `upload_id`.
    std::string presign(const std::string& object, const std::string& content_type, int lifetime_s = 900,
                        int part = 0, const std::string& upload_id = "");
    // Answers for the next PUTs to `object`, given before any check (the body is
    // still read in full), one per PUT.
    void script_next(const std::string& object, std::vector<FakeReply> replies);
    // Accepted parts answer without an ETag.
    void omit_etags(bool omit) {
        std::lock_guard lk(mu_);
        omit_etag_ = omit;
    }

    // The hex SHA-256 of the stored object (its parts in part-number order); empty
    // when nothing was stored.
    std::string sha256_of(const std::string& object) const;
    // The stored object's bytes (parts joined).
    std::string bytes_of(const std::string& object) const;
    // Why PUTs were refused, in order.
    std::vector<std::string> refusals() const;
    // Every PUT to the object that reached the storage.
    std::vector<FakeRequest> puts(const std::string& object) const;
    // The ETag given to a part.
    std::string etag_of(const std::string& object, int part) const;

private:
    struct Issued {
        std::string content_type;
        std::chrono::steady_clock::time_point expires;
    };
    FakeReply handle(const std::string& object, const FakeRequest& req);

    FakeService& service_;
    mutable std::mutex mu_;
    std::map<std::string, Issued> issued_;  // by the URL's query
    std::map<std::string, std::deque<FakeReply>> scripted_;
    std::map<std::string, std::map<int, std::string>> objects_;  // object -> part -> bytes
    std::map<std::string, std::map<int, std::string>> etags_;
    std::vector<std::string> refusals_;
    bool omit_etag_ = false;
};

}  // namespace vantle::testing
