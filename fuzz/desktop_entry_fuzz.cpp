// Fuzz target for the reader of desktop entry files (anyone's: the user's own folder
// holds them): any text gives an entry's keys or none, any Exec value its words or none,
// and those words, run by an interpreter, what it runs or none, never a crash or an
// over-read.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop_entries.h"
#include "platform/linux/interpreters.h"

namespace {

// What an interpreter given the words runs.
void runs_of(const std::optional<std::vector<std::string>>& words) {
    if (!words || words->empty()) return;
    for (const char* interpreter : {"java", "python3"})
        if (const auto target = vantle::platform::run_target(interpreter, *words))
            if (target->jar && *target->jar >= words->size()) __builtin_trap();  // a jar names a word
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto entry = vantle::platform::parse_desktop_entry(text); entry && entry->exec)
        runs_of(vantle::platform::exec_words(*entry->exec));
    runs_of(vantle::platform::exec_words(text));
    return 0;
}
