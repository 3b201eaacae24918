/*
 * Gives tests the path in VANTLED_BINARY_PATH as a C string.
 */
#include "e2e/harness.h"

namespace vantle::testing {

const char* vantled_binary() { return VANTLED_BINARY_PATH; }

}  // namespace vantle::testing
