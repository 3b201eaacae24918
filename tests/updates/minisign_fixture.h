// Update keys and signatures made at test time with the `minisign` program.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vantle::testing {

// A key pair in `dir`: `<name>.pub` and `<name>.sec` (no password).
inline void make_minisign_key(const std::filesystem::path& dir, const std::string& name) {
    const std::string cmd = "minisign -G -W -f -p '" + (dir / (name + ".pub")).string() + "' -s '" +
                            (dir / (name + ".sec")).string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "minisign is needed (scripts/install-deps)";
}

// Signs `file` into `file.sig` (pre-hashed, or the plain form with `legacy`).
inline void minisign_file(const std::filesystem::path& secret_key, const std::filesystem::path& file,
                          bool legacy = false) {
    const std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + secret_key.string() +
                            "' -m '" + file.string() + "' -x '" + file.string() + ".sig' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace vantle::testing
