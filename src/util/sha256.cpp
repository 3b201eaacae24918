/*
 * Wraps OpenSSL's digest calls in a hasher that is ready from construction on: update feeds bytes,
 * and finish returns the digest and prepares the next hash. A failing init, update or final call
 * aborts the process, so callers have no error to handle. The free function sha256 runs one such
 * cycle over a whole text.
 */
#include "util/sha256.h"

#include <cstdlib>

#include <openssl/evp.h>

namespace vantle {

struct Sha256::Context {
    EVP_MD_CTX* md = nullptr;
    ~Context() { EVP_MD_CTX_free(md); }
};

namespace {

void start_sha256(EVP_MD_CTX* md) {
    // Only memory exhaustion makes these fail; hashing on without a context is not
    // an option.
    if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) std::abort();
}

}  // namespace

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
    ctx_->md = EVP_MD_CTX_new();
    start_sha256(ctx_->md);
}

// std::unique_ptr needs the complete Context to delete it, and the header only declares that type,
// so the destructor is defined here.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) != 1) std::abort();
}

Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_->md, out.data(), &len) != 1 || len != out.size()) std::abort();
    // A finalised context takes no more data until it is initialised again.
    start_sha256(ctx_->md);
    return out;
}

Sha256Digest sha256(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish();
}

std::string digest_hex(const Sha256Digest& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (std::uint8_t b : digest) {
        // High half first: 0xA5 becomes "a5".
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) { return digest_hex(sha256(bytes)); }

}  // namespace vantle
