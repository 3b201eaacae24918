// Which encoders an encoder program has. A program built without an encoder fails only
// after it was started (0.7 to 1.5 s for each try), so the program's own list of encoders
// (`-hide_banner -encoders`) is read once per program path and kept for the run; an
// encoder it does not name is never started.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vantle {

// The encoder names of an `-encoders` listing: the second word of each line under the
// rule of dashes that ends its legend. None when there is no rule or no name under it.
std::optional<std::set<std::string>> parse_encoder_listing(std::string_view listing);

// What the program's list says of one encoder.
struct ProgramEncoderCheck {
    // The list was read and does not name the encoder.
    bool missing = false;
    // `missing`, and this is the first time it was asked for this program and encoder.
    bool first_time = false;
};

// Reads the program's list at the first question about it (at most 5 s; standard input
// from the null device) and answers from the kept list afterwards. A program whose list
// cannot be read (it does not start, exits with a failure, prints no list, or takes
// longer) is asked nothing again and counts as having every encoder.
ProgramEncoderCheck check_program_encoder(const std::filesystem::path& program, std::string_view codec);

// The same question, `missing` alone: it leaves the first time of saying so to the
// selection.
bool program_lacks_encoder(const std::filesystem::path& program, std::string_view codec);

namespace program_encoders_testing {
// Forgets every list read so far.
void forget();
}  // namespace program_encoders_testing

}  // namespace vantle
