/*
 * Turns the two path macros the build defines into functions.
 */
#include "test_paths.h"

namespace vantle::testing {

const char* vantled_binary() { return VANTLED_BINARY_PATH; }

const char* source_dir() { return VANTLE_SOURCE_DIR_PATH; }

}  // namespace vantle::testing
