/*
 * Inflates the built-in Steam app table into one string and reads names from it line by line, with
 * no JSON document built in between. steam_db_text keeps the text in a function-local static, and
 * known_name_file_map walks it to build its own static, so the first map call also triggers the
 * inflation. A failed inflation is kept like a good one: the text stays empty for the rest of the
 * run, and the map then holds built-in names alone.
 */
#include "detection/steam_db.h"

#include <zlib.h>

#include <atomic>
#include <limits>
#include <mutex>

#include "detection/known_games.h"
#include "detection/steam_db_data.h"
#include "json/reader.h"
#include "util/fd_io.h"
#include "util/file_name.h"
#include "util/text.h"

namespace vantle::detection {

namespace {

// Raised inside the static initialiser of steam_db_text, so direct calls of text_from do not
// count.
std::atomic<unsigned> g_inflations{0};

// zlib may leave msg null; the result is then the bare number, such as "-5" for Z_BUF_ERROR.
std::string zlib_status_text(int status, const z_stream& z) {
    std::string out = std::to_string(status);
    if (z.msg) {
        out += " (";
        out += z.msg;
        out += ')';
    }
    return out;
}

// A name that cleaning leaves unchanged needs no way back and is not entered. try_emplace keeps
// the earlier entry, so the order of calls decides which name a shared safe form leads to.
void enter_safe_name(std::unordered_map<std::string, std::string>& map, const std::string& name) {
    std::string safe = sanitize_file_name(name);
    if (safe == name) return;
    map.try_emplace(std::move(safe), name);
}

}  // namespace

InflateOutcome inflate_raw(std::string_view deflated) {
    InflateOutcome out;
    z_stream z{};
    // Negative window bits tell zlib to expect raw DEFLATE without header or check value; 15
    // allows the full 32 KiB window.
    if (inflateInit2(&z, -15) != Z_OK) {
        out.error = "inflate init failed";
        return out;
    }
    // zlib counts in uInt. Half its range is the limit so that the first output buffer, twice the
    // input, fits as well.
    if (deflated.size() > std::numeric_limits<uInt>::max() / 2) {
        inflateEnd(&z);
        out.error = "input too large";
        return out;
    }
    // The floor of 64 matters for empty input, since doubling a size of zero would stay at zero.
    std::string buf(std::max<std::size_t>(deflated.size() * 2, 64), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
    z.avail_in = static_cast<uInt>(deflated.size());
    std::size_t produced = 0;
    for (;;) {
        // Set anew each round because resize may move the buffer. With 100 bytes of input, a full
        // 200-byte buffer grows to 400 and writing goes on at offset 200.
        z.next_out = reinterpret_cast<Bytef*>(buf.data() + produced);
        z.avail_out = static_cast<uInt>(buf.size() - produced);
        const int status = inflate(&z, Z_NO_FLUSH);
        produced = buf.size() - z.avail_out;
        if (status == Z_STREAM_END) break;
        if (status == Z_OK && z.avail_out == 0) {
            buf.resize(buf.size() * 2, '\0');
            ++out.doublings;
            continue;
        }
        // Z_OK with room left means the input ran out before the stream's end;
        // Z_BUF_ERROR the same; anything else is a corrupt stream.
        out.error = status == Z_OK ? zlib_status_text(Z_BUF_ERROR, z) : zlib_status_text(status, z);
        inflateEnd(&z);
        return out;
    }
    inflateEnd(&z);
    buf.resize(produced);
    out.text = std::move(buf);
    return out;
}

namespace steam_db_testing {

unsigned inflate_count() { return g_inflations.load(); }

std::string text_from(std::string_view deflated) {
    auto outcome = inflate_raw(deflated);
    if (!outcome.text) {
        write_stderr_line("[vantle/games] steam DB decompress failed: " + outcome.error);
        return {};
    }
    if (!text::is_valid_utf8(*outcome.text)) {
        write_stderr_line("[vantle/games] steam DB not UTF-8 after inflate: invalid utf-8 sequence");
        return {};
    }
    return std::move(*outcome.text);
}

}  // namespace steam_db_testing

const std::string& steam_db_text() {
    static const std::string text = [] {
        g_inflations.fetch_add(1);
        return steam_db_testing::text_from(steam_db_deflated());
    }();
    return text;
}

std::optional<std::string> parse_json_string_literal(std::string_view text) {
    auto decoded = json::from_text<std::string>(text, &json::read_string);
    if (!decoded.ok()) return std::nullopt;
    return std::move(*decoded);
}

// In `  "a.exe": "B",` the separator is at 8, the value starts at 12 and the last quote is at 13,
// which gives `B`. Searching for the quote from the end keeps escaped quotes inside the value. An
// empty value gives an empty view, not none.
std::optional<std::string_view> steam_db_line_value(std::string_view line) {
    const auto sep = line.find("\": \"");
    if (sep == std::string_view::npos) return std::nullopt;
    const std::size_t start = sep + 4;
    const auto close = line.rfind('"');
    if (close == std::string_view::npos || close < start) return std::nullopt;
    return line.substr(start, close - start);
}

std::optional<std::string> steam_db_line_name(std::string_view line) {
    const auto value = steam_db_line_value(line);
    if (!value) return std::nullopt;
    // Most names hold no escape and are taken as they are.
    if (value->find('\\') == std::string_view::npos) return std::string(*value);
    // The JSON reader needs a whole literal, so the quotes that steam_db_line_value cut off are
    // put back.
    std::string quoted;
    quoted.reserve(value->size() + 2);
    quoted += '"';
    quoted += *value;
    quoted += '"';
    return parse_json_string_literal(quoted);
}

const std::unordered_map<std::string, std::string>& known_name_file_map() {
    static const std::unordered_map<std::string, std::string> map = [] {
        std::unordered_map<std::string, std::string> m;
        for (const auto& row : builtin_game_table()) enter_safe_name(m, std::string(row.name));
        // The brace lines have no value and drop out here, as do names that are empty or do not
        // decode.
        for_each_table_line(steam_db_text(), [&](std::string_view line) {
            if (auto name = steam_db_line_name(line); name && !name->empty()) enter_safe_name(m, *name);
        });
        return m;
    }();
    return map;
}

}  // namespace vantle::detection
