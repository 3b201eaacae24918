// Fuzz target for the reader of desktop entry files (anyone's: the user's own folder
// holds them): any text gives an entry's keys or none, and any Exec value its words or
// none, never a crash or an over-read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/desktop_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto entry = vantle::platform::parse_desktop_entry(text); entry && entry->exec)
        (void)vantle::platform::exec_words(*entry->exec);
    (void)vantle::platform::exec_words(text);
    return 0;
}
