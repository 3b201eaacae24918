// Which encoders an encoder program has. A program built without an encoder fails only
// after it was started (0.7 to 1.5 s for each try), so the program's own list of encoders
// (`-hide_banner -encoders`) is read once per program path and kept for the run; an
// encoder it does not name is never started.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vantle {

class DroppableStep;

// The encoder names of an `-encoders` listing: the second word of each line under the
// rule of dashes that ends its legend. None when there is no rule or no name under it.
std::optional<std::set<std::string>> parse_encoder_listing(std::string_view listing);

// How long a reading of the list may take; a recording's own reading, at its own
// priority, takes the default (on a machine busy enough, one program start takes
// seconds, and a list not read to its end tells the recording nothing).
inline constexpr std::chrono::milliseconds kListingLimit{30000};

// How one question about the list is asked.
struct ListingAsk {
    std::chrono::milliseconds limit = kListingLimit;
    // A step that may be dropped, told the reading's child (none: the caller's own).
    DroppableStep* step = nullptr;
};

// What the program's list says of one encoder.
struct ProgramEncoderCheck {
    // The list was read and does not name the encoder.
    bool missing = false;
    // `missing`, and this is the first time it was asked for this program and encoder.
    bool first_time = false;
    // The reading ran out of time or was ended from outside: nothing is known yet.
    bool unfinished = false;
};

// Reads the program's list at the first question about it (standard input from the null
// device) and answers from the kept list afterwards. A program whose list cannot be read
// (it does not start, exits with a failure or prints no list) is asked nothing again and
// counts as having every encoder. A reading that ran out of time (the program starved
// on a busy machine, or hung) or whose child was ended from outside is no answer
// (`unfinished`: the encoder selection tries none of the program's encoders on it), and
// the list is read again once `read_unfinished_listing_again` asks for it. A list read
// to its end is kept for later runs (encoder/kept_verdicts.h), and one an earlier run
// kept of the same program file is used without starting it.
ProgramEncoderCheck check_program_encoder(const std::filesystem::path& program, std::string_view codec,
                                          const ListingAsk& ask = {});

// The same question, without the first time of saying so (left to the selection).
ProgramEncoderCheck program_encoder_listed(const std::filesystem::path& program, std::string_view codec,
                                           const ListingAsk& ask = {});

// An unfinished reading of the program's list is made again at the next question (each
// encoder choice asks for it once, so a program that never answers costs one limit a
// choice, not one a question).
void read_unfinished_listing_again(const std::filesystem::path& program);

namespace program_encoders_testing {
// Forgets every list read so far.
void forget();
}  // namespace program_encoders_testing

}  // namespace vantle
