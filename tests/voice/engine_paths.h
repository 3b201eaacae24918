#pragma once

// The speech engines the voice tests load, compiled into one file only
// (tests/voice/engine_paths.cpp; see tests/test_paths.h for why).

namespace vantle::testing {

// The stand-in engine built with the tests (tests/voice/fake_vosk.c).
const char* fake_voice_engine();
// The same, lacking one entry point.
const char* fake_voice_engine_lacking();
// The real engine's Linux library from scripts/install-deps (may be missing).
const char* real_voice_engine();

}  // namespace vantle::testing
