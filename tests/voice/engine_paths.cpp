/*
 * Turns three path macros into plain functions, so callers never see the macros themselves.
 */
#include "voice/engine_paths.h"

namespace vantle::testing {

const char* fake_voice_engine() { return VANTLE_FAKE_VOSK_PATH; }
const char* fake_voice_engine_lacking() { return VANTLE_FAKE_VOSK_LACKING_PATH; }
const char* real_voice_engine() { return VANTLE_REAL_VOSK_PATH; }

}  // namespace vantle::testing
