// The Steam app table carried inside the program: executable file names of games sold
// on Steam and their display names, inflated on first use and shared read-only after.
//
// The text is a JSON object written one member per line, and readers rely on that
// layout: "{", then lines `  "<exe>": "<name>",` (the last without the comma), then
// "}" and a line feed. Keys are lower-case executable names ending in ".exe"; values
// may hold the JSON escapes \" and \\.
//
// Threads: the first call from any thread inflates (others wait); afterwards the text
// and the file-name map are immutable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantle::detection {

// The inflated table; the empty text when it could not be inflated (said once on
// standard error).
const std::string& steam_db_text();

// Decodes a text holding one JSON string literal (white space around it allowed).
std::optional<std::string> parse_json_string_literal(std::string_view text);

// The value of one table line: what follows the first `": "` up to the line's last
// double quote, still escaped; none when the line has no such value.
std::optional<std::string_view> steam_db_line_value(std::string_view line);

// The decoded value of one table line; none when the line has no value or it does not
// decode.
std::optional<std::string> steam_db_line_name(std::string_view line);
// Calls `on_line` with each line of `text` (without its line feed).
template <class F>
void for_each_table_line(std::string_view text, F&& on_line) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        on_line(text.substr(pos, end - pos));
        pos = end + 1;
    }
}

// File-name-safe form of a game name -> the game name, for the names the file-name
// cleaning changes (built-in games first, then the table; the first name of a safe form
// stays). "Counter-Strike_ GO" -> "Counter-Strike: GO".
const std::unordered_map<std::string, std::string>& known_name_file_map();

// Raw DEFLATE into text. The output starts at twice the input's size and doubles
// whenever it is full. On failure `error` holds the decompressor's status.
struct InflateOutcome {
    std::optional<std::string> text;
    std::string error;
    unsigned doublings = 0;
};
InflateOutcome inflate_raw(std::string_view deflated);

namespace steam_db_testing {
// How many times the built-in table was inflated in this run.
unsigned inflate_count();
// Inflates `deflated` the way the built-in table is (messages, UTF-8 check).
std::string text_from(std::string_view deflated);
}  // namespace steam_db_testing

}  // namespace vantle::detection
