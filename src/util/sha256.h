// SHA-256 through OpenSSL's EVP interface: of a whole text, or fed in pieces (a
// download checked as it arrives).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vantle {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // The digest of everything fed so far; the hasher starts over afterwards.
    Sha256Digest finish();

private:
    struct Context;
    std::unique_ptr<Context> ctx_;
};

Sha256Digest sha256(std::string_view bytes);
// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
std::string digest_hex(const Sha256Digest& digest);

}  // namespace vantle
