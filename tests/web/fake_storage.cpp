/*
 * Plays the object store for upload tests, holding what it accepts in maps. `presign` records a
 * URL's query text with its content type and expiry, then registers a PUT handler for the object's
 * path. `handle` runs for each such PUT: a scripted reply goes out first if one waits, otherwise
 * the request is checked against the record and its body stored by object and part number. The
 * hash, byte and ETag getters read those maps under the same mutex that `handle` holds.
 */
#include "web/fake_storage.h"

#include "util/sha256.h"

namespace vantle::testing {

namespace {

constexpr const char* kBucket = "/bucket/";

std::string query_of(const std::string& target) {
    const auto q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
}

}  // namespace

std::string FakeStorage::presign(const std::string& object, const std::string& content_type, int lifetime_s,
                                 int part, const std::string& upload_id) {
    // Goes into the signature, so two URLs alike in object, type and lifetime still differ and get
    // separate entries in `issued_`.
    static int serial = 0;
    std::string query = "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=TESTKEY%2F20260101%2Fauto%2Fs3%2Faws4_request"
                        "&X-Amz-Date=20260101T000000Z&X-Amz-Expires=" +
                        std::to_string(lifetime_s) + "&X-Amz-SignedHeaders=host%3Bx-amz-acl&x-amz-acl=public-read";
    if (part > 0) query += "&partNumber=" + std::to_string(part) + "&uploadId=" + upload_id;
    {
        // Released before `respond`, so the service is not called with `mu_` held, which its
        // handler also takes.
        std::lock_guard lk(mu_);
        query += "&X-Amz-Signature=" + std::to_string(++serial) + "abcdef";
        issued_[query] = Issued{content_type, std::chrono::steady_clock::now() + std::chrono::seconds(lifetime_s)};
    }
    const std::string path = kBucket + object;
    // Captures `this`, so the storage must outlive the requests routed here.
    service_.respond("PUT", path, [this, object](const FakeRequest& req) { return handle(object, req); });
    return "https://storage.test" + path + "?" + query;
}

void FakeStorage::script_next(const std::string& object, std::vector<FakeReply> replies) {
    std::lock_guard lk(mu_);
    for (auto& r : replies) scripted_[object].push_back(std::move(r));
}

FakeReply FakeStorage::handle(const std::string& object, const FakeRequest& req) {
    std::lock_guard lk(mu_);
    auto& script = scripted_[object];
    if (!script.empty()) {
        FakeReply r = script.front();
        script.pop_front();
        // Returns before the checks and the storing, so even a scripted 200 leaves no object or
        // ETag.
        return r;
    }
    auto refuse = [&](const std::string& why) {
        refusals_.push_back(why);
        return FakeReply{403, "<Error><Code>SignatureDoesNotMatch</Code><Message>" + why + "</Message></Error>"};
    };
    const std::string query = query_of(req.target);
    // Matches the whole query text, so reordered or re-encoded parameters count as a different
    // URL.
    const auto found = issued_.find(query);
    if (found == issued_.end()) return refuse("no such presigned URL");
    if (std::chrono::steady_clock::now() > found->second.expires) return refuse("expired");
    if (req.header("content-type") != found->second.content_type) return refuse("content type");
    if (req.header("content-length") != std::to_string(req.body.size())) return refuse("content length");
    if (!req.header("transfer-encoding").empty()) return refuse("chunked body");
    if (req.header("x-amz-acl") != "public-read") return refuse("signed header x-amz-acl");
    int part = 0;
    const auto pn = query.find("partNumber=");
    // 11 is the length of `partNumber=`; `stoi` stops at the next `&`, so
    // `partNumber=3&uploadId=u` gives 3. A plain PUT stays part 0.
    if (pn != std::string::npos) part = std::stoi(query.substr(pn + 11));
    objects_[object][part] = req.body;
    FakeReply ok{200, ""};
    const std::string etag = "\"" + sha256_hex(req.body).substr(0, 32) + "\"";
    // Recorded even when the header is left out below, so `etag_of` still knows it.
    etags_[object][part] = etag;
    if (!omit_etag_) ok.headers.emplace_back("ETag", etag);
    return ok;
}

std::string FakeStorage::sha256_of(const std::string& object) const {
    std::lock_guard lk(mu_);
    const auto it = objects_.find(object);
    if (it == objects_.end()) return {};
    Sha256 h;
    // The integer keys iterate in ascending order, so part 10 follows part 2 whatever the order of
    // arrival.
    for (const auto& [part, bytes] : it->second) h.update(bytes);
    return digest_hex(h.finish());
}

std::string FakeStorage::bytes_of(const std::string& object) const {
    std::lock_guard lk(mu_);
    std::string out;
    const auto it = objects_.find(object);
    if (it != objects_.end())
        for (const auto& [part, bytes] : it->second) out += bytes;
    return out;
}

std::vector<std::string> FakeStorage::refusals() const {
    std::lock_guard lk(mu_);
    return refusals_;
}

std::vector<FakeRequest> FakeStorage::puts(const std::string& object) const {
    // Read from the service's log, so refused and scripted PUTs count too.
    return service_.requests_to("PUT", kBucket + object);
}

std::string FakeStorage::etag_of(const std::string& object, int part) const {
    std::lock_guard lk(mu_);
    const auto it = etags_.find(object);
    if (it == etags_.end() || !it->second.count(part)) return {};
    return it->second.at(part);
}

}  // namespace vantle::testing
