// Minisign signatures (Ed25519, libsodium): a staged update payload is handed to the
// update stager only when its `.sig` verifies against the update public key installed
// beside the program.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace vantle::updates {

// The update public key: a minisign public-key file beside the running executable.
inline constexpr const char* kUpdateKeyFileName = "vantle-update.pub";

// Checks `file` against the minisign signature text `signature` (both the file's
// signature, plain or pre-hashed with BLAKE2b-512, and the signature over its trusted
// comment) with the minisign public-key text `public_key`. The error says what is
// wrong.
Status verify_minisign(const std::filesystem::path& file, std::string_view signature,
                       std::string_view public_key);

}  // namespace vantle::updates
