/*
 * Checks a file against a minisign signature and public key given as text, with libsodium doing
 * the cryptography. The text is split into lines, the base64 lines become raw bytes, and lengths,
 * algorithm letters and key id are compared before the file is opened. The file is then read in
 * pieces, into a running hash or into memory, and its signature is checked. Last comes the second
 * signature, which covers the first one and the trusted comment. The first step that fails ends
 * the check with an error text.
 */
#include "updates/signature.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "util/fd_io.h"
#include "util/text.h"

namespace vantle::updates {

namespace {

// A decoded public key is two algorithm letters, this id and the key, 2 + 8 + 32 = 42 bytes; a
// decoded signature is 2 + 8 + 64 = 74 bytes.
constexpr std::size_t kKeyIdBytes = 8;

// The lines of a minisign file, without line ends.
std::vector<std::string> lines_of(std::string_view text) {
    // Empty lines at the end are dropped so that the callers' line counts are not met by blanks;
    // an empty line in the middle stays, because callers pick lines by index.
    std::vector<std::string> out;
    for (std::string_view line : text::split(text, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.emplace_back(line);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

// The output is never longer than the text, so the buffer starts at that size and is cut
// afterwards. No characters are skipped: a space or line end fails, hence the trimming by the
// callers.
Result<std::vector<unsigned char>> base64(std::string_view b64) {
    std::vector<unsigned char> out(b64.size());
    std::size_t len = 0;
    if (sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return Err("not base64");
    out.resize(len);
    return out;
}

// Feeds the file to `take` in pieces.
Status read_pieces(const std::filesystem::path& file, const std::function<void(const unsigned char*, std::size_t)>& take) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Err(errno_text(errno));
    std::array<unsigned char, 1 << 16> buf;
    while (true) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, since close may overwrite errno.
            const int e = errno;
            ::close(fd);
            return Err(errno_text(e));
        }
        if (n == 0) break;
        take(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return Ok();
}

}  // namespace

Status verify_minisign(const std::filesystem::path& file, std::string_view signature,
                       std::string_view public_key) {
    // libsodium returns 1 when it is already initialised, so only a negative value is a failure
    // and repeated calls are fine.
    if (sodium_init() < 0) return Err("the signature library could not start");

    const auto key_lines = lines_of(public_key);
    if (key_lines.size() < 2) return Err("the update key is not a minisign public key");
    auto key = base64(text::trim(key_lines[1]));
    if (!key.ok() || key->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || (*key)[0] != 'E' ||
        (*key)[1] != 'd')
        return Err("the update key is not a minisign public key");

    const auto sig_lines = lines_of(signature);
    if (sig_lines.size() < 4 || !sig_lines[2].starts_with("trusted comment: "))
        return Err("the signature is not a minisign signature");
    auto sig = base64(text::trim(sig_lines[1]));
    if (!sig.ok() || sig->size() != 2 + kKeyIdBytes + crypto_sign_BYTES)
        return Err("the signature is not a minisign signature");
    // "ED" signs the file's BLAKE2b hash, "Ed" the file's own bytes; the key itself carries "Ed"
    // in both cases.
    const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
    const bool plain = (*sig)[0] == 'E' && (*sig)[1] == 'd';
    if (!prehashed && !plain) return Err("the signature's algorithm is not known");
    if (std::memcmp(sig->data() + 2, key->data() + 2, kKeyIdBytes) != 0)
        return Err("the signature was made with another key");
    const unsigned char* pk = key->data() + 2 + kKeyIdBytes;
    const unsigned char* file_sig = sig->data() + 2 + kKeyIdBytes;

    if (prehashed) {
        crypto_generichash_state st;
        crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
        VANTLE_TRY(read_pieces(file, [&](const unsigned char* p, std::size_t n) { crypto_generichash_update(&st, p, n); }));
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest;
        crypto_generichash_final(&st, digest.data(), digest.size());
        if (crypto_sign_verify_detached(file_sig, digest.data(), digest.size(), pk) != 0)
            return Err("the signature does not match the file");
    } else {
        // The detached check takes the whole message at once, so this branch holds the full file
        // in memory.
        std::vector<unsigned char> bytes;
        VANTLE_TRY(read_pieces(file, [&](const unsigned char* p, std::size_t n) { bytes.insert(bytes.end(), p, p + n); }));
        if (crypto_sign_verify_detached(file_sig, bytes.data(), bytes.size(), pk) != 0)
            return Err("the signature does not match the file");
    }

    // The trusted comment is signed together with the file's signature.
    const std::string comment = sig_lines[2].substr(std::strlen("trusted comment: "));
    auto global = base64(text::trim(sig_lines[3]));
    if (!global.ok() || global->size() != crypto_sign_BYTES) return Err("the signature is not a minisign signature");
    // The signed message is the 64 raw signature bytes followed by the comment without its
    // "trusted comment: " prefix.
    std::vector<unsigned char> signed_comment(file_sig, file_sig + crypto_sign_BYTES);
    signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), pk) != 0)
        return Err("the signature's trusted comment does not match");
    return Ok();
}

}  // namespace vantle::updates
