// Fuzz target for the reader of the kept encoder verdicts (a file in the daemon's cache
// folder, which anything may have written over): any bytes give programs or none, never
// a crash or a deep recursion, and what it gives is written back to text that reads the
// same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "encoder/kept_verdicts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto programs = vantle::parse_kept_verdicts(text);
    if (!programs) return 0;
    if (programs->size() > vantle::kKeptProgramsMax) __builtin_trap();
    const auto again = vantle::parse_kept_verdicts(vantle::kept_verdicts_text(*programs));
    if (!again || again->size() != programs->size()) __builtin_trap();
    for (std::size_t i = 0; i < programs->size(); ++i) {
        const auto& a = (*programs)[i];
        const auto& b = (*again)[i];
        if (!(a.identity == b.identity) || a.encoders != b.encoders || a.passed != b.passed) __builtin_trap();
    }
    return 0;
}
