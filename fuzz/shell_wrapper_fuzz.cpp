// Fuzz target for the reader of shell scripts that start games (the wrappers desktop
// entries name, which anyone can write): any text gives the command it ends with or
// none, and its "#!" line an interpreter or none, never a crash, a deep recursion or an
// over-read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/linux/shell_wrappers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)vantle::platform::shebang_interpreter(text);
    const auto command =
        vantle::platform::last_shell_command(text, "/opt/game/start.sh", {{"HOME", "/home/player"}});
    if (command && command->words.empty()) __builtin_trap();  // a command names its program
    return 0;
}
