#pragma once

// Paths the build knows: compiled into one file only (tests/test_paths.cpp), since a
// definition on every test file would put an absolute path into each compile line, and
// ccache would then miss in a checkout at another path.

namespace vantle::testing {

// The daemon binary this build made.
const char* vantled_binary();

// The checkout's top folder (fixtures under tests/).
const char* source_dir();

}  // namespace vantle::testing
