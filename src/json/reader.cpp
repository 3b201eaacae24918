// The one JSON reader. Its messages and positions follow serde_json, whose texts
// the user interface and the stored files' error reports already know:
//  * syntax errors found by looking at the next byte point at that byte
//    (peek position), errors found after consuming a byte point at it (position);
//  * type errors consume a scalar before they are positioned, not an array/object;
//  * errors the record readers decide themselves (missing, duplicate, unknown field,
//    invalid length) are positioned after the reader tried to close the container.
#include "json/reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "util/text.h"

namespace vantle::json {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
// What the value reader reports when no value is current: it was already consumed, or the next
// element or member has not been asked for.
constexpr std::string_view kValueMissing = "value is missing";

// Adds up the sizes first so that the result is allocated once. The text is copied before
// returning, which lets callers pass temporaries such as std::to_string(n): they live until the
// end of the calling expression.
std::string cat(std::initializer_list<std::string_view> parts) {
    std::size_t n = 0;
    for (auto p : parts) n += p.size();
    std::string out;
    out.reserve(n);
    for (auto p : parts) out.append(p);
    return out;
}

// Dumping as JSON adds the quotes and escapes, so control characters stay visible in the message.
// The replace handler matters for values not read from text: invalid UTF-8 would otherwise make
// dump throw.
std::string string_description(const std::string& s) {
    return "string " + Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string number_description(const Number& n) {
    switch (n.kind) {
        case Number::Kind::Unsigned:
            return cat({"integer `", std::to_string(n.u), "`"});
        case Number::Kind::Signed:
            return cat({"integer `", std::to_string(n.i), "`"});
        case Number::Kind::Float:
            break;
    }
    return cat({"floating point `", float_text(n.f), "`"});
}

std::string invalid_type_text(std::string_view found, std::string_view expected) {
    return cat({"invalid type: ", found, ", expected ", expected});
}

std::string invalid_value_text(std::string_view found, std::string_view expected) {
    return cat({"invalid value: ", found, ", expected ", expected});
}

// The empty list gets its own wording because one_of would produce a list with nothing in it.
std::string unknown_variant_text(std::string_view s, const std::vector<std::string_view>& words) {
    if (words.empty()) return cat({"unknown variant `", s, "`, there are no variants"});
    return cat({"unknown variant `", s, "`, expected ", one_of(words)});
}

// The index, not the word, is the result, so the order of the caller's list decides what a number
// means. With repeated words the first one wins.
std::optional<std::size_t> find_word(std::string_view s, const std::vector<std::string_view>& words) {
    for (std::size_t i = 0; i < words.size(); ++i)
        if (words[i] == s) return i;
    return std::nullopt;
}

// Takes an int so that the -1 peek_byte gives at the end of the text can be passed straight in and
// counts as no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The bytes that end the plain run of a JSON string.
bool is_string_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Keeps the number's kind in the stored value, so reading it later through ValueIn gives the same
// Number: 5 stays unsigned, -5 signed, and -0 a float.
Json number_to_json(const Number& n) {
    switch (n.kind) {
        case Number::Kind::Unsigned:
            return Json(n.u);
        case Number::Kind::Signed:
            return Json(n.i);
        case Number::Kind::Float:
            break;
    }
    return Json(n.f);
}

// ---------------------------------------------------------------------------------
// Reader over text.

class TextIn final : public JsonIn {
public:
    // Only a view is kept, so the text must outlive the reader.
    TextIn(std::string_view text, int max_depth) : s_(text), max_depth_(max_depth) {}

    // Consumes a pending colon and the white space but not the value, so it can be repeated and a
    // read can follow it. Just the first byte is judged: the text nul is announced as Null and
    // fails later in read_null.
    Result<Peek> peek() override {
        VANTLE_ASSIGN_OR_RETURN(int c, value_start());
        switch (c) {
            case 'n':
                return Peek::Null;
            case 't':
            case 'f':
                return Peek::Bool;
            case '"':
                return Peek::String;
            case '[':
                return Peek::Array;
            case '{':
                return Peek::Object;
            default:
                if (c == '-' || is_digit(c)) return Peek::Number;
                return err_peek(kExpectedValue);
        }
    }

    Status read_null(std::string_view expected) override {
        VANTLE_ASSIGN_OR_RETURN(int c, value_start());
        // The first byte is still unread here, as invalid_type needs it: that method reads the
        // value again from its start to describe it.
        if (c != 'n') return invalid_type(expected);
        ++i_;
        return parse_ident("ull");
    }

    Result<bool> read_bool(std::string_view expected) override {
        VANTLE_ASSIGN_OR_RETURN(int c, value_start());
        if (c == 't') {
            ++i_;
            VANTLE_TRY(parse_ident("rue"));
            return true;
        }
        if (c == 'f') {
            ++i_;
            VANTLE_TRY(parse_ident("alse"));
            return false;
        }
        return invalid_type(expected);
    }

    Result<Number> read_number(std::string_view expected) override {
        VANTLE_ASSIGN_OR_RETURN(int c, value_start());
        if (c == '-') {
            // The minus must be consumed first: parse_integer(false) expects to stand on the first
            // digit and takes the byte before it as the start of the token.
            ++i_;
            return parse_integer(false);
        }
        if (is_digit(c)) return parse_integer(true);
        return invalid_type(expected);
    }

    Result<std::string> read_string(std::string_view expected) override {
        VANTLE_ASSIGN_OR_RETURN(int c, value_start());
        if (c != '"') return invalid_type(expected);
        ++i_;
        return parse_str();
    }

    Status begin_array(std::string_view expected) override {
        VANTLE_ASSIGN_OR_RETURN(int c, value_start());
        if (c != '[') return invalid_type(expected);
        return open(false);
    }

    // Drives a loop: true means the caller must now read one element, false that the bracket was
    // consumed and the frame dropped. For [1,2] the calls give true, true, false. In between, the
    // caller has to consume the element completely, or the next byte will be taken for a missing
    // comma.
    Result<bool> next_element() override {
        if (frames_.empty() || frames_.back().object) return misuse("next_element");
        Frame& f = frames_.back();
        int c = skip_ws();
        if (c == ']') {
            ++i_;
            frames_.pop_back();
            return false;
        }
        if (c == ',' && !f.first) {
            ++i_;
            c = skip_ws();
            if (c == ']') return err_peek(kTrailingComma);
            if (c < 0) return err_peek(kEofValue);
            return true;
        }
        if (c < 0) return err_peek(kEofList);
        if (!f.first) return err_peek(kListCommaOrEnd);
        // A leading comma is not caught here: for [,1] this call answers true and the following
        // read reports "expected value" at the comma.
        f.first = false;
        return true;
    }

    // For a caller that knows how many elements it wants and has not yet seen next_element answer
    // false. When two elements of [1,2,3] were read, the second comma is consumed and "trailing
    // characters" points at the 3, column 6.
    Status end_array() override {
        if (frames_.empty() || frames_.back().object) return misuse("end_array");
        int c = skip_ws();
        if (c == ']') {
            ++i_;
            frames_.pop_back();
            return Ok();
        }
        if (c == ',') {
            ++i_;
            if (skip_ws() == ']') return err_peek(kTrailingComma);
            return err_peek(kTrailingCharacters);
        }
        if (c < 0) return err_peek(kEofList);
        return err_peek(kTrailingCharacters);
    }

    Status begin_object(std::string_view expected) override {
        VANTLE_ASSIGN_OR_RETURN(int c, value_start());
        if (c != '{') return invalid_type(expected);
        return open(true);
    }

    // Returns the key with its colon still unread; the next value read consumes it through
    // take_colon. An empty optional means the closing brace was consumed and the frame dropped, so
    // the caller is back in the surrounding container.
    Result<std::optional<std::string>> next_key() override {
        if (frames_.empty() || !frames_.back().object) return misuse("next_key");
        // Without this check a second call would take the unread colon for a missing comma and
        // give a misleading message.
        if (colon_pending_) return misuse("next_key before the member's value");
        Frame& f = frames_.back();
        int c = skip_ws();
        if (c == '}') {
            ++i_;
            frames_.pop_back();
            return std::optional<std::string>();
        }
        if (c == ',' && !f.first) {
            ++i_;
            c = skip_ws();
        } else if (c < 0) {
            return err_peek(kEofObject);
        } else if (f.first) {
            // The first key needs no comma, so the byte already looked at goes to the quote test
            // below. A comma in first place fails there as "key must be a string".
            f.first = false;
        } else {
            return err_peek(kObjectCommaOrEnd);
        }
        if (c == '"') {
            ++i_;
            VANTLE_ASSIGN_OR_RETURN(std::string key, parse_str());
            colon_pending_ = true;
            return std::optional<std::string>(std::move(key));
        }
        // Reached only after a comma, since a brace directly after the opening one or after a
        // value has closed the object above.
        if (c == '}') return err_peek(kTrailingComma);
        if (c < 0) return err_peek(kEofValue);
        return err_peek(kKeyMustBeString);
    }

    // Leaves the innermost container without reading the value: the closer is consumed only if it
    // comes next. It prepares the position for an error and does not let reading go on. In
    // {"a":1,"a":2} the second key ends at byte 10, the colon is no closer, and the error that
    // follows is placed at column 10.
    Status skip_value() override {
        colon_pending_ = false;
        if (frames_.empty()) return Ok();
        const char closer = frames_.back().object ? '}' : ']';
        if (skip_ws() == closer) ++i_;
        frames_.pop_back();
        return Ok();
    }

    // Checks the syntax of one value and discards it. The nesting lives in a heap string instead
    // of frames_, so the depth limit does not apply here.
    Status ignore_value() override {
        VANTLE_TRY(take_colon());
        // Iterative, so that any nesting is skipped without deep recursion.
        std::string stack;
        // The container whose element or member value is read next, with its outer containers on
        // the stack; 0 at top level. For [1,{"a":2}] it is '[' while 1 is read; at the brace the
        // '[' goes on the stack, and it is '{' while 2 is read. The first closer brings '[' back
        // from the stack, the second finds the stack empty and ends the call.
        char enclosing = 0;
        for (;;) {
            int c = skip_ws();
            if (c < 0) return err_peek(kEofValue);
            char frame = 0;
            switch (c) {
                case 'n':
                    ++i_;
                    VANTLE_TRY(parse_ident("ull"));
                    break;
                case 't':
                    ++i_;
                    VANTLE_TRY(parse_ident("rue"));
                    break;
                case 'f':
                    ++i_;
                    VANTLE_TRY(parse_ident("alse"));
                    break;
                case '-':
                    ++i_;
                    VANTLE_TRY(ignore_integer());
                    break;
                case '"':
                    ++i_;
                    VANTLE_TRY(ignore_str());
                    break;
                case '[':
                case '{':
                    if (enclosing) stack.push_back(enclosing);
                    enclosing = 0;
                    ++i_;
                    frame = static_cast<char>(c);
                    break;
                default:
                    if (!is_digit(c)) return err_peek(kExpectedValue);
                    VANTLE_TRY(ignore_integer());
                    break;
            }
            bool accept_comma;
            if (frame) {
                // Directly after an opening bracket no comma is allowed, only the closer or a
                // first element.
                accept_comma = false;
            } else if (enclosing) {
                frame = enclosing;
                enclosing = 0;
                accept_comma = true;
            } else if (!stack.empty()) {
                frame = stack.back();
                stack.pop_back();
                accept_comma = true;
            } else {
                // A scalar outside any container is the whole value.
                return Ok();
            }
            // Closes as many containers as end here in a row, as in ]]}. After each closer the
            // container around it has just finished an element, so a comma becomes acceptable. A
            // trailing comma is not recognised by name: [1,] leaves with the comma, and the next
            // round reports "expected value" at the bracket.
            for (;;) {
                c = skip_ws();
                if (c == ',' && accept_comma) {
                    ++i_;
                    break;
                }
                const bool closes = (c == ']' && frame == '[') || (c == '}' && frame == '{');
                if (!closes) {
                    if (c < 0) return err_peek(frame == '[' ? kEofList : kEofObject);
                    if (accept_comma)
                        return err_peek(frame == '[' ? kListCommaOrEnd : kObjectCommaOrEnd);
                    break;
                }
                ++i_;
                if (stack.empty()) return Ok();
                frame = stack.back();
                stack.pop_back();
                accept_comma = true;
            }
            if (frame == '{') {
                // Each member's key and colon are taken here, before the loop goes round to read
                // its value. This serves both the first member and those after a comma.
                c = skip_ws();
                if (c < 0) return err_peek(kEofObject);
                if (c != '"') return err_peek(kKeyMustBeString);
                ++i_;
                VANTLE_TRY(ignore_str());
                c = skip_ws();
                if (c < 0) return err_peek(kEofObject);
                if (c != ':') return err_peek(kExpectedColon);
                ++i_;
            }
            enclosing = frame;
        }
    }

    // Accepts a variant without data in two forms, "word" or {"word":null}, and returns the word's
    // position in the list. An unknown word is positioned after its closing quote, as the string
    // has been consumed by then.
    Result<std::size_t> read_variant(const std::vector<std::string_view>& words) override {
        VANTLE_ASSIGN_OR_RETURN(int c, value_start());
        if (c == '"') {
            ++i_;
            VANTLE_ASSIGN_OR_RETURN(std::string s, parse_str());
            auto idx = find_word(s, words);
            if (!idx) return err_here(unknown_variant_text(s, words));
            return *idx;
        }
        if (c != '{') return err_peek(kExpectedValue);
        // No frame is pushed for this object because it is read to its end right here, but it
        // counts as a level so that the depth limit holds.
        if (static_cast<int>(frames_.size()) + 1 > max_depth_) return err_peek(kRecursionLimit);
        ++i_;
        // The key, read as a plain string value.
        c = skip_ws();
        if (c < 0) return err_peek(kEofValue);
        if (c != '"') return invalid_type("variant identifier");
        ++i_;
        VANTLE_ASSIGN_OR_RETURN(std::string s, parse_str());
        auto idx = find_word(s, words);
        if (!idx) return err_here(unknown_variant_text(s, words));
        c = skip_ws();
        if (c < 0) return err_peek(kEofObject);
        if (c != ':') return err_peek(kExpectedColon);
        ++i_;
        c = skip_ws();
        if (c < 0) return err_peek(kEofValue);
        // The variants carry no data, so null is the one value allowed; another well-formed value
        // is described as an invalid type.
        if (c != 'n') return invalid_type("unit");
        ++i_;
        VANTLE_TRY(parse_ident("ull"));
        c = skip_ws();
        // The object must end after this single member, so a comma here gives "expected value".
        if (c == '}') {
            ++i_;
            return *idx;
        }
        if (c < 0) return err_here(kEofObject);
        return err_here(kExpectedValue);
    }

    // Must be called while the offending value is unread, for it parses the value to describe it.
    // A malformed value yields its own syntax error instead of the type error. Asked for a
    // boolean, 12 is consumed and reported at column 2, while [1] stays unread and is reported at
    // column 0.
    Error invalid_type(std::string_view expected) override {
        auto start = value_start();
        if (!start.ok()) return std::move(start).take_error();
        std::string found;
        switch (*start) {
            case 'n': {
                ++i_;
                if (auto r = parse_ident("ull"); !r.ok()) return std::move(r).take_error();
                found = "null";
                break;
            }
            case 't': {
                ++i_;
                if (auto r = parse_ident("rue"); !r.ok()) return std::move(r).take_error();
                found = "boolean `true`";
                break;
            }
            case 'f': {
                ++i_;
                if (auto r = parse_ident("alse"); !r.ok()) return std::move(r).take_error();
                found = "boolean `false`";
                break;
            }
            case '"': {
                ++i_;
                auto r = parse_str();
                if (!r.ok()) return std::move(r).take_error();
                found = string_description(*r);
                break;
            }
            case '[':
                found = "sequence";
                break;
            case '{':
                found = "map";
                break;
            default: {
                const int c = *start;
                if (c != '-' && !is_digit(c)) return err_peek(kExpectedValue);
                // As in read_number, the sign goes first so that the description includes it.
                if (c == '-') ++i_;
                auto r = parse_integer(c != '-');
                if (!r.ok()) return std::move(r).take_error();
                found = number_description(*r);
                break;
            }
        }
        return err_here(invalid_type_text(found, expected));
    }

    Error error(std::string message) override { return err_here(message); }

    // White space may follow the value, nothing else. Without this call, text such as {} x would
    // pass as a complete document.
    Status finish() override {
        if (skip_ws() >= 0) return err_peek(kTrailingCharacters);
        return Ok();
    }

private:
    struct Frame {
        // Tells the two containers apart, so that an array call on an object is refused as misuse
        // and the other way round.
        bool object;
        // True until the first element or key is asked for: a comma is then not expected, and
        // afterwards one is required.
        bool first;
    };

    // --- bytes and positions ---

    int peek_byte() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
    int next_byte() { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : -1; }

    // Skips JSON white space; answers the next byte (not consumed) or -1 at the end.
    int skip_ws() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
            ++i_;
        }
        return -1;
    }

    Error at(std::string_view message, std::size_t index) const {
        const std::string_view before = s_.substr(0, index);
        const std::size_t nl = before.rfind('\n');
        const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
        std::size_t line = 1;
        for (std::size_t k = 0; k < line_start; ++k)
            if (s_[k] == '\n') ++line;
        return Err(cat({message, " at line ", std::to_string(line), " column ",
                        std::to_string(index - line_start)}));
    }
    // After the last consumed byte.
    Error err_here(std::string_view message) const { return at(message, i_); }
    // At the byte looked at (capped at the end).
    Error err_peek(std::string_view message) const {
        // One past the unread byte is its own column. At the end of the text there is no such
        // byte, so the cap leaves the position of the last one.
        return at(message, std::min(s_.size(), i_ + 1));
    }
    Error misuse(std::string_view what) const {
        return err_here(cat({"JSON reader misused: ", what}));
    }

    // --- structure ---

    Status take_colon() {
        // Does nothing for array elements and top-level values, so value_start can call it in
        // front of each value without knowing where it stands.
        if (!colon_pending_) return Ok();
        // Cleared before the byte is checked: the key's colon is dealt with once, whether it is
        // there or not.
        colon_pending_ = false;
        const int c = skip_ws();
        if (c == ':') {
            ++i_;
            return Ok();
        }
        if (c < 0) return err_peek(kEofObject);
        return err_peek(kExpectedColon);
    }

    // Consumes a pending colon and white space; answers the first byte of the value.
    Result<int> value_start() {
        VANTLE_TRY(take_colon());
        const int c = skip_ws();
        if (c < 0) return err_peek(kEofValue);
        return c;
    }

    Status open(bool object) {
        // Tested before the bracket is consumed, so the error points at it. With a limit of 2, the
        // third bracket of [[[ finds two frames, and 3 > 2 fails.
        if (static_cast<int>(frames_.size()) + 1 > max_depth_) return err_peek(kRecursionLimit);
        ++i_;
        frames_.push_back(Frame{object, true});
        return Ok();
    }

    // The caller has consumed the first letter. The wrong byte is consumed before it is reported,
    // so the position is its own: nulx fails at column 4.
    Status parse_ident(std::string_view rest) {
        for (char expected : rest) {
            const int c = next_byte();
            if (c < 0) return err_here(kEofValue);
            if (c != static_cast<unsigned char>(expected)) return err_here(kExpectedIdent);
        }
        return Ok();
    }

    // --- numbers ---

    // At the first digit; for a negative number the '-' was consumed just before.
    Result<Number> parse_integer(bool positive) {
        // The token starts at the sign, because float_from_token later hands the whole stretch,
        // minus included, to std::from_chars.
        const std::size_t start = positive ? i_ : i_ - 1;
        const int c = next_byte();
        if (c < 0) return err_here(kEofValue);
        std::uint64_t sig = 0;
        bool overflowed = false;
        if (c == '0') {
            // JSON forbids leading zeros, so 01 fails at the 1. A lone 0 leaves sig at 0 and goes
            // on to the checks for a fraction or exponent.
            if (is_digit(peek_byte())) return err_peek(kInvalidNumber);
        } else if (c >= '1' && c <= '9') {
            sig = static_cast<std::uint64_t>(c - '0');
            for (int p = peek_byte(); is_digit(p); p = peek_byte()) {
                const auto d = static_cast<std::uint64_t>(p - '0');
                // Asks whether sig * 10 + d still fits, without computing it. For sig
                // 1844674407370955161 the digit 5 gives exactly that bound and fits, the largest
                // 64-bit value; the digit 6 gives a bound of 1844674407370955160 and overflows.
                if (sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
                    overflowed = true;
                    break;
                }
                ++i_;
                sig = sig * 10 + d;
            }
            // The digit that did not fit is still unread. The rest of the run is consumed so that
            // the token is complete for the float conversion or for a following fraction or
            // exponent.
            if (overflowed)
                while (is_digit(peek_byte())) ++i_;
        } else {
            return err_here(kInvalidNumber);
        }
        const int p = peek_byte();
        if (p == '.') return parse_decimal(positive, start);
        if (p == 'e' || p == 'E') return parse_exponent(positive, start);
        // Too long for 64 bits is not an error: 18446744073709551616 becomes a float, correctly
        // rounded from its text and not from the truncated sig.
        if (overflowed) return float_from_token(positive, start);
        Number n;
        if (positive) {
            n.kind = Number::Kind::Unsigned;
            n.u = sig;
        } else if (sig == 0) {
            // An integer has no negative zero, so -0 becomes the float -0.0. As a result the
            // integer readers refuse it as a floating point number.
            n.kind = Number::Kind::Float;
            n.f = -0.0;
        } else if (sig <= (std::uint64_t{1} << 63)) {
            n.kind = Number::Kind::Signed;
            // The magnitude 2^63 does not fit a signed 64-bit integer and cannot be negated as
            // one, so the minimum is written directly. -9223372036854775808 is thus still an
            // integer, and one further down becomes a float.
            n.i = sig == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                  : -static_cast<std::int64_t>(sig);
        } else {
            n.kind = Number::Kind::Float;
            n.f = -static_cast<double>(sig);
        }
        return n;
    }

    Result<Number> parse_decimal(bool positive, std::size_t start) {
        ++i_;  // '.'
        bool any = false;
        while (is_digit(peek_byte())) {
            ++i_;
            any = true;
        }
        // JSON needs a digit after the point: 1.x is an invalid number at the x, while 1. at the
        // end of the text is an unexpected end.
        if (!any) return err_peek(i_ < s_.size() ? kInvalidNumber : kEofValue);
        const int p = peek_byte();
        if (p == 'e' || p == 'E') return parse_exponent(positive, start);
        return float_from_token(positive, start);
    }

    Result<Number> parse_exponent(bool positive, std::size_t start) {
        // Marks where the digits before the exponent stop, so that the zero test below does not
        // look at the exponent's own digits.
        const std::size_t mantissa_end = i_;
        ++i_;  // 'e'
        bool positive_exp = true;
        if (peek_byte() == '+') {
            ++i_;
        } else if (peek_byte() == '-') {
            ++i_;
            positive_exp = false;
        }
        const int c = next_byte();
        if (c < 0) return err_here(kEofValue);
        if (!is_digit(c)) return err_here(kInvalidNumber);
        std::int32_t exp = c - '0';
        while (is_digit(peek_byte())) {
            const int d = s_[i_] - '0';
            ++i_;
            // The same overflow test as in parse_integer, for 32 bits: 214748364 followed by 7
            // still fits, followed by 8 it does not.
            if (exp > (std::numeric_limits<std::int32_t>::max() - d) / 10) {
                // With an exponent this large the digits alone decide. 0e9999999999 is zero
                // whatever the exponent, 1e-9999999999 underflows to zero, and 1e9999999999 is out
                // of range. The remaining exponent digits are consumed so that reading goes on
                // after the token.
                bool zero = true;
                for (std::size_t k = start; k < mantissa_end; ++k)
                    if (s_[k] >= '1' && s_[k] <= '9') zero = false;
                if (!zero && positive_exp) return err_here(kNumberOutOfRange);
                while (is_digit(peek_byte())) ++i_;
                Number n;
                n.kind = Number::Kind::Float;
                n.f = positive ? 0.0 : -0.0;
                return n;
            }
            exp = exp * 10 + d;
        }
        return float_from_token(positive, start);
    }

    // The token s_[start, i_) is a well-formed JSON number; converts it exactly
    // rounded. Overflow is an error, underflow gives zero.
    Result<Number> float_from_token(bool positive, std::size_t start) {
        const char* first = s_.data() + start;
        const char* last = s_.data() + i_;
        double v = 0.0;
        const auto r = std::from_chars(first, last, v);
        // from_chars reports overflow and underflow with the same code and leaves v unchanged, so
        // the token's magnitude has to tell them apart: 1e400 gives 400 and is an error, 1e-400
        // gives -400 and becomes zero.
        if (r.ec == std::errc::result_out_of_range) {
            if (decimal_magnitude(std::string_view(first, last - first)) > 0)
                return err_here(kNumberOutOfRange);
            // Keeps the sign, so a tiny negative number becomes -0.0.
            v = positive ? 0.0 : -0.0;
        } else if (r.ec != std::errc() || r.ptr != last) {
            return err_here(kInvalidNumber);
        }
        if (std::isinf(v)) return err_here(kNumberOutOfRange);
        Number n;
        n.kind = Number::Kind::Float;
        n.f = v;
        return n;
    }

    // Rough decimal exponent of a number token (only its sign matters: it tells
    // overflow from underflow).
    static long long decimal_magnitude(std::string_view tok) {
        // The power of ten of the first non-zero digit: 2 for 123.4 and -3 for 0.001. The written
        // exponent is added at the end, so 0.001e400 gives 397.
        long long mag = 0;
        bool found = false;
        long long int_digits = 0;
        std::size_t k = 0;
        if (k < tok.size() && tok[k] == '-') ++k;
        for (; k < tok.size() && is_digit(tok[k]); ++k) {
            // Counting starts at the first non-zero digit, so leading zeros do not raise the
            // magnitude.
            if (found) ++int_digits;
            else if (tok[k] != '0') found = true, int_digits = 1;
        }
        if (found) mag = int_digits - 1;
        if (k < tok.size() && tok[k] == '.') {
            ++k;
            long long pos = 0;
            for (; k < tok.size() && is_digit(tok[k]); ++k) {
                ++pos;
                // Used only when the integer part was all zeros; the first non-zero digit at place
                // 3 after the point gives -3.
                if (!found && tok[k] != '0') found = true, mag = -pos;
            }
        }
        // Capped at 10^12 digit by digit, so that a very long exponent cannot overflow the sum
        // while its sign stays right.
        long long exp = 0;
        if (k < tok.size() && (tok[k] == 'e' || tok[k] == 'E')) {
            ++k;
            bool neg = false;
            if (k < tok.size() && (tok[k] == '+' || tok[k] == '-')) neg = tok[k++] == '-';
            for (; k < tok.size() && is_digit(tok[k]); ++k)
                exp = std::min<long long>(exp * 10 + (tok[k] - '0'), 1'000'000'000'000LL);
            if (neg) exp = -exp;
        }
        return mag + exp;
    }

    // Follows the number grammar without converting, so no range applies: 1e999 is fine in a
    // skipped value although read_number refuses it. ignore_value has already consumed a minus
    // sign.
    Status ignore_integer() {
        const int c = peek_byte();
        if (c == '0') {
            ++i_;
            if (is_digit(peek_byte())) return err_peek(kInvalidNumber);
        } else if (c >= '1' && c <= '9') {
            ++i_;
            while (is_digit(peek_byte())) ++i_;
        } else {
            // Consumes the wrong byte so that err_here points at it; at the end of the text there
            // is nothing to consume.
            if (c >= 0) ++i_;
            return err_here(kInvalidNumber);
        }
        const int p = peek_byte();
        if (p == '.') {
            ++i_;
            bool any = false;
            while (is_digit(peek_byte())) {
                ++i_;
                any = true;
            }
            if (!any) return err_peek(kInvalidNumber);
        }
        const int e = peek_byte();
        if (e == 'e' || e == 'E') {
            ++i_;
            if (peek_byte() == '+' || peek_byte() == '-') ++i_;
            const int d = peek_byte();
            // Taken before the test for the same reason: the error position is the byte that
            // should have been a digit.
            if (d >= 0) ++i_;
            if (!is_digit(d)) return err_here(kInvalidNumber);
            while (is_digit(peek_byte())) ++i_;
        }
        return Ok();
    }

    // --- strings ---

    Result<std::uint16_t> decode_hex_escape() {
        // With fewer than four bytes left the escape cannot be complete, so the position jumps to
        // the end and the error speaks of the string, not of the escape.
        if (i_ + 4 > s_.size()) {
            i_ = s_.size();
            return err_here(kEofString);
        }
        std::uint16_t n = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = hex_value(static_cast<unsigned char>(s_[i_]));
            ++i_;
            if (h < 0) return err_here(kInvalidEscape);
            // Each digit moves the earlier ones up by four bits: 00e9 runs through 0, 0, 0xE and
            // 0xE9. Four digits fill the 16 bits exactly.
            n = static_cast<std::uint16_t>((n << 4) + h);
        }
        return n;
    }

    // Called with the backslash already consumed; appends the decoded character to the text
    // gathered so far. On an error the caller abandons the string, so a partial result does not
    // matter.
    Status parse_escape(std::string& out) {
        const int c = next_byte();
        switch (c) {
            case -1:
                return err_here(kEofString);
            case '"':
                out.push_back('"');
                return Ok();
            case '\\':
                out.push_back('\\');
                return Ok();
            case '/':
                out.push_back('/');
                return Ok();
            case 'b':
                out.push_back('\b');
                return Ok();
            case 'f':
                out.push_back('\f');
                return Ok();
            case 'n':
                out.push_back('\n');
                return Ok();
            case 'r':
                out.push_back('\r');
                return Ok();
            case 't':
                out.push_back('\t');
                return Ok();
            case 'u':
                break;
            default:
                return err_here(kInvalidEscape);
        }
        VANTLE_ASSIGN_OR_RETURN(std::uint16_t n1, decode_hex_escape());
        // A trailing surrogate has no meaning without a leading one before it, and encoding it
        // alone would give invalid UTF-8.
        if (n1 >= 0xDC00 && n1 <= 0xDFFF) return err_here(kLoneSurrogate);
        if (n1 < 0xD800 || n1 > 0xDBFF) {
            text::append_utf8(out, n1);
            return Ok();
        }
        // A leading surrogate must be followed by the escape of a trailing one.
        for (char want : {'\\', 'u'}) {
            const int b = peek_byte();
            if (b < 0) return err_here(kEofString);
            ++i_;
            if (b != want) return err_here(kEndOfHexEscape);
        }
        VANTLE_ASSIGN_OR_RETURN(std::uint16_t n2, decode_hex_escape());
        if (n2 < 0xDC00 || n2 > 0xDFFF) return err_here(kLoneSurrogate);
        text::append_utf8(out, 0x10000 + ((char32_t{n1} - 0xD800) << 10) + (char32_t{n2} - 0xDC00));
        return Ok();
    }

    // After the opening quote. Strings must be UTF-8 (escapes included).
    Result<std::string> parse_str() {
        // Plain bytes are copied in whole runs, not one at a time: a run is appended when an
        // escape or the closing quote ends it, and start then moves behind the escape. For a\nb
        // the runs are a and b, with the newline added between them by parse_escape.
        std::string out;
        std::size_t start = i_;
        for (;;) {
            while (i_ < s_.size() && !is_string_special(static_cast<unsigned char>(s_[i_]))) ++i_;
            if (i_ == s_.size()) return err_here(kEofString);
            const char c = s_[i_];
            if (c == '"') {
                out.append(s_.substr(start, i_ - start));
                ++i_;
                // The text is checked once, as a whole, after the closing quote, so an encoding
                // error is positioned there and not at the bad byte.
                if (!text::is_valid_utf8(out)) return err_here(kInvalidCodePoint);
                return out;
            }
            if (c == '\\') {
                out.append(s_.substr(start, i_ - start));
                ++i_;
                VANTLE_TRY(parse_escape(out));
                start = i_;
                continue;
            }
            // Consumed first, so that the position is that of the control character itself.
            ++i_;
            return err_here(kControlCharacter);
        }
    }

    // Skipping a string checks its escapes but keeps nothing (and, as serde_json
    // does, neither pairs surrogates nor checks UTF-8).
    Status ignore_str() {
        for (;;) {
            while (i_ < s_.size() && !is_string_special(static_cast<unsigned char>(s_[i_]))) ++i_;
            if (i_ == s_.size()) return err_here(kEofString);
            const char c = s_[i_];
            if (c == '"') {
                ++i_;
                return Ok();
            }
            if (c != '\\') return err_here(kControlCharacter);
            ++i_;
            // The byte after the backslash is consumed here, so an escaped quote is not taken for
            // the end of the string.
            const int e = next_byte();
            switch (e) {
                case -1:
                    return err_here(kEofString);
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't':
                    break;
                case 'u': {
                    auto h = decode_hex_escape();
                    if (!h.ok()) return std::move(h).take_error();
                    break;
                }
                default:
                    return err_here(kInvalidEscape);
            }
        }
    }

    std::string_view s_;
    // Index of the first unread byte. Both error positions are derived from it, so a byte must be
    // consumed before err_here and left unread before err_peek if the message is to point at it.
    std::size_t i_ = 0;
    int max_depth_;
    // The open containers, innermost last. Their number is the current depth that open and
    // read_variant compare with the limit.
    std::vector<Frame> frames_;
    // A member's key was read; its colon comes before the value.
    bool colon_pending_ = false;
};

// ---------------------------------------------------------------------------------
// Reader over a parsed value.

class ValueIn final : public JsonIn {
public:
    // Keeps a pointer into the caller's value, which must outlive the reader and stay unchanged
    // while it is read.
    explicit ValueIn(const Json& v) : cur_(&v) {}

    // Does not consume. The types without a case of their own, binary among them, are announced as
    // Null; read_null then refuses a binary value and describes it as a byte array.
    Result<Peek> peek() override {
        if (!cur_) return Err(std::string(kValueMissing));
        switch (cur_->type()) {
            case Json::value_t::boolean:
                return Peek::Bool;
            case Json::value_t::number_integer:
            case Json::value_t::number_unsigned:
            case Json::value_t::number_float:
                return Peek::Number;
            case Json::value_t::string:
                return Peek::String;
            case Json::value_t::array:
                return Peek::Array;
            case Json::value_t::object:
                return Peek::Object;
            default:
                return Peek::Null;
        }
    }

    Status read_null(std::string_view expected) override {
        if (!cur_ || !cur_->is_null()) return invalid_type(expected);
        // A consumed value is no longer current. A second read without next_element or next_key
        // between them reports a missing value and does not see the same one twice.
        cur_ = nullptr;
        return Ok();
    }

    Result<bool> read_bool(std::string_view expected) override {
        if (!cur_ || !cur_->is_boolean()) return invalid_type(expected);
        const bool b = cur_->get<bool>();
        cur_ = nullptr;
        return b;
    }

    Result<Number> read_number(std::string_view expected) override {
        if (!cur_ || !cur_->is_number()) return invalid_type(expected);
        Number n;
        // Asked first because is_number_integer is also true for unsigned values, and those above
        // the signed maximum would not survive the signed conversion.
        if (cur_->is_number_unsigned()) {
            n.kind = Number::Kind::Unsigned;
            n.u = cur_->get<std::uint64_t>();
        } else if (cur_->is_number_integer()) {
            const auto i = cur_->get<std::int64_t>();
            // A value built in code may hold 5 as a signed integer. It is passed on as unsigned,
            // as the text reader does, so that both readers give the same Number.
            if (i >= 0) {
                n.kind = Number::Kind::Unsigned;
                n.u = static_cast<std::uint64_t>(i);
            } else {
                n.kind = Number::Kind::Signed;
                n.i = i;
            }
        } else {
            n.kind = Number::Kind::Float;
            n.f = cur_->get<double>();
        }
        cur_ = nullptr;
        return n;
    }

    Result<std::string> read_string(std::string_view expected) override {
        if (!cur_ || !cur_->is_string()) return invalid_type(expected);
        std::string s = cur_->get<std::string>();
        cur_ = nullptr;
        return s;
    }

    Status begin_array(std::string_view expected) override {
        if (!cur_ || !cur_->is_array()) return invalid_type(expected);
        // The container moves from current value to frame, so a read before next_element finds no
        // value.
        frames_.push_back(Frame{cur_, false, 0, {}});
        cur_ = nullptr;
        return Ok();
    }

    Result<bool> next_element() override {
        if (frames_.empty() || frames_.back().object) return Err("JSON reader misused: next_element");
        Frame& f = frames_.back();
        if (f.index < f.v->size()) {
            // The index moves on as the element is handed out, so an element the caller leaves
            // unread is passed over by the next call.
            cur_ = &(*f.v)[f.index++];
            return true;
        }
        frames_.pop_back();
        cur_ = nullptr;
        return false;
    }

    Status end_array() override {
        if (frames_.empty() || frames_.back().object) return Err("JSON reader misused: end_array");
        const Frame& f = frames_.back();
        // Elements are left over. The message names the array's full length: two fields read from
        // three elements give "invalid length 3".
        if (f.index < f.v->size())
            return Err(cat({"invalid length ", std::to_string(f.v->size()),
                            ", expected fewer elements in array"}));
        frames_.pop_back();
        cur_ = nullptr;
        return Ok();
    }

    Status begin_object(std::string_view expected) override {
        if (!cur_ || !cur_->is_object()) return invalid_type(expected);
        // The iterator starts at the first member, and next_key moves it forward. Members
        // therefore come in the order the Json object stores them.
        frames_.push_back(Frame{cur_, true, 0, cur_->begin()});
        cur_ = nullptr;
        return Ok();
    }

    Result<std::optional<std::string>> next_key() override {
        if (frames_.empty() || !frames_.back().object) return Err("JSON reader misused: next_key");
        Frame& f = frames_.back();
        if (f.it != f.v->end()) {
            std::string key = f.it.key();
            // Points at the value inside the object itself, so moving the iterator afterwards does
            // not affect it.
            cur_ = &f.it.value();
            ++f.it;
            return std::optional<std::string>(std::move(key));
        }
        frames_.pop_back();
        cur_ = nullptr;
        return std::optional<std::string>();
    }

    Status skip_value() override {
        // As in the text reader, this leaves the container, not just one value; here that takes no
        // more than dropping the frame.
        if (!frames_.empty()) frames_.pop_back();
        cur_ = nullptr;
        return Ok();
    }

    Status ignore_value() override {
        if (!cur_) return Err(std::string(kValueMissing));
        cur_ = nullptr;
        return Ok();
    }

    Result<std::size_t> read_variant(const std::vector<std::string_view>& words) override {
        if (!cur_) return Err(std::string(kValueMissing));
        const Json& v = *cur_;
        // Consumed before it is judged, so failures leave no current value either. The reference
        // stays usable because the caller owns the value.
        cur_ = nullptr;
        if (v.is_string()) {
            const auto& s = v.get_ref<const std::string&>();
            auto idx = find_word(s, words);
            if (!idx) return Err(unknown_variant_text(s, words));
            return *idx;
        }
        if (!v.is_object()) return Err(invalid_type_text(describe(v), "string or map"));
        // This also guards the next line: an empty object has no first member to look at.
        if (v.size() != 1) return Err(invalid_value_text("map", "map with a single key"));
        const auto it = v.begin();
        auto idx = find_word(it.key(), words);
        if (!idx) return Err(unknown_variant_text(it.key(), words));
        if (!it.value().is_null()) return Err(invalid_type_text(describe(it.value()), "unit"));
        return *idx;
    }

    // Needs the value to be current and consumes it. When nothing is current, the missing value is
    // reported in place of the type.
    Error invalid_type(std::string_view expected) override {
        if (!cur_) return Err(std::string(kValueMissing));
        std::string found = describe(*cur_);
        cur_ = nullptr;
        return Err(invalid_type_text(found, expected));
    }

    // A parsed value has no lines or columns, so the message goes out without a position.
    Error error(std::string message) override { return Err(std::move(message)); }

    // The reader was given exactly one value, so there is no trailing text to find.
    Status finish() override { return Ok(); }

private:
    struct Frame {
        const Json* v;
        bool object;
        // Arrays advance by this index and objects by the iterator below; the other one stays
        // unused in each frame.
        std::size_t index;
        Json::const_iterator it;
    };
    const Json* cur_;
    std::vector<Frame> frames_;
};

// Narrows a parsed number to the requested type or fails with the number in the message. A whole
// number outside the range is an invalid value: for u32, both -1 and 4294967296 are. For an
// unsigned type a negative number has no accepting case and falls through to that error.
template <class T>
Result<T> integer_in_range(JsonIn& in, const Number& n, std::string_view expected) {
    constexpr auto lo = std::numeric_limits<T>::min();
    constexpr auto hi = std::numeric_limits<T>::max();
    switch (n.kind) {
        case Number::Kind::Unsigned:
            if (n.u <= static_cast<std::uint64_t>(hi)) return static_cast<T>(n.u);
            break;
        case Number::Kind::Signed:
            if constexpr (std::numeric_limits<T>::is_signed) {
                if (n.i >= static_cast<std::int64_t>(lo) && n.i <= static_cast<std::int64_t>(hi))
                    return static_cast<T>(n.i);
            }
            break;
        // A float is an invalid type even when it has no fraction. Since the text reader turns
        // integers beyond 64 bits into floats, they also end up here and not in the range error.
        case Number::Kind::Float:
            return in.error(invalid_type_text(number_description(n), expected));
    }
    return in.error(invalid_value_text(number_description(n), expected));
}

template <class T>
Result<T> read_integer(JsonIn& in, std::string_view expected) {
    VANTLE_ASSIGN_OR_RETURN(Number n, in.read_number(expected));
    return integer_in_range<T>(in, n, expected);
}

}  // namespace

// ---------------------------------------------------------------------------------

double Number::as_double() const {
    // Integers above 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    switch (kind) {
        case Kind::Unsigned:
            return static_cast<double>(u);
        case Kind::Signed:
            return static_cast<double>(i);
        case Kind::Float:
            break;
    }
    return f;
}


// Uses the same words as TextIn::invalid_type, so that a type error reads alike from text and from
// a parsed value, apart from the position.
std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::boolean:
            return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_unsigned:
            return cat({"integer `", std::to_string(v.get<std::uint64_t>()), "`"});
        case Json::value_t::number_integer:
            return cat({"integer `", std::to_string(v.get<std::int64_t>()), "`"});
        case Json::value_t::number_float:
            return cat({"floating point `", float_text(v.get<double>()), "`"});
        case Json::value_t::string:
            return string_description(v.get_ref<const std::string&>());
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        case Json::value_t::binary:
            return "byte array";
        default:
            return "null";
    }
}

// One name stands alone, two are joined with "or", and three give "one of `a`, `b`, `c`". An empty
// list would leave the bare "one of", so the callers here handle that case themselves.
std::string one_of(const std::vector<std::string_view>& names) {
    if (names.size() == 1) return cat({"`", names[0], "`"});
    if (names.size() == 2) return cat({"`", names[0], "` or `", names[1], "`"});
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += cat({"`", names[i], "`"});
    }
    return out;
}

// The reader keeps a view of the text, so the text must stay alive as long as the reader does.
std::unique_ptr<JsonIn> text_reader(std::string_view text, int max_depth) {
    return std::make_unique<TextIn>(text, max_depth);
}

// The reader points at the argument without copying it. A temporary would be gone after the call
// and must not be passed.
std::unique_ptr<JsonIn> value_reader(const Json& value) { return std::make_unique<ValueIn>(value); }

Result<Json> parse_json(std::string_view text, int max_depth) {
    TextIn in(text, max_depth);
    auto v = read_any(in);
    if (!v.ok()) return v;
    // Makes sure the text holds one value and nothing more; the parsed value is dropped if
    // something follows it.
    VANTLE_TRY(in.finish());
    return v;
}

Result<std::string> read_string(JsonIn& in) { return in.read_string("a string"); }
Result<bool> read_bool(JsonIn& in) { return in.read_bool("a boolean"); }
// The type's name appears in the message as what was expected, for both a wrong type and a value
// out of range.
Result<std::uint32_t> read_u32(JsonIn& in) { return read_integer<std::uint32_t>(in, "u32"); }
Result<std::uint64_t> read_u64(JsonIn& in) { return read_integer<std::uint64_t>(in, "u64"); }
Result<std::int32_t> read_i32(JsonIn& in) { return read_integer<std::int32_t>(in, "i32"); }
Result<std::int64_t> read_i64(JsonIn& in) { return read_integer<std::int64_t>(in, "i64"); }

Result<float> read_f32(JsonIn& in) {
    VANTLE_ASSIGN_OR_RETURN(Number n, in.read_number("f32"));
    // Integers go to the nearest float directly, other numbers through their double.
    switch (n.kind) {
        case Number::Kind::Unsigned:
            return static_cast<float>(n.u);
        case Number::Kind::Signed:
            return static_cast<float>(n.i);
        case Number::Kind::Float:
            break;
    }
    const auto f = static_cast<float>(n.f);
    // A finite double too large for a float, such as 1e39, turns into infinity and is refused. An
    // infinity already present in a Json value is let through.
    if (std::isinf(f) && std::isfinite(n.f)) return in.error(std::string(kNumberOutOfRange));
    return f;
}

Result<double> read_f64(JsonIn& in) {
    VANTLE_ASSIGN_OR_RETURN(Number n, in.read_number("f64"));
    return n.as_double();
}

// An empty array gives an empty list. The first element that is not a string ends the call with
// its error, and the strings read before it are dropped.
Result<std::vector<std::string>> read_string_list(JsonIn& in) {
    VANTLE_TRY(in.begin_array("a sequence"));
    std::vector<std::string> out;
    for (;;) {
        VANTLE_ASSIGN_OR_RETURN(bool more, in.next_element());
        if (!more) return out;
        VANTLE_ASSIGN_OR_RETURN(std::string s, in.read_string("a string"));
        out.push_back(std::move(s));
    }
}

// Calls itself once for each level of nesting. For text, the reader's depth limit bounds this,
// because begin_array and begin_object fail before the recursion goes deeper; the value reader
// sets no such bound.
Result<Json> read_any(JsonIn& in) {
    VANTLE_ASSIGN_OR_RETURN(JsonIn::Peek p, in.peek());
    switch (p) {
        case JsonIn::Peek::Null:
            VANTLE_TRY(in.read_null("unit"));
            return Json(nullptr);
        case JsonIn::Peek::Bool: {
            VANTLE_ASSIGN_OR_RETURN(bool b, in.read_bool("a boolean"));
            return Json(b);
        }
        case JsonIn::Peek::Number: {
            VANTLE_ASSIGN_OR_RETURN(Number n, in.read_number("a number"));
            return number_to_json(n);
        }
        case JsonIn::Peek::String: {
            VANTLE_ASSIGN_OR_RETURN(std::string s, in.read_string("a string"));
            return Json(std::move(s));
        }
        case JsonIn::Peek::Array: {
            VANTLE_TRY(in.begin_array("a sequence"));
            Json arr = Json::array();
            for (;;) {
                VANTLE_ASSIGN_OR_RETURN(bool more, in.next_element());
                if (!more) return arr;
                VANTLE_ASSIGN_OR_RETURN(Json v, read_any(in));
                arr.push_back(std::move(v));
            }
        }
        case JsonIn::Peek::Object:
            break;
    }
    VANTLE_TRY(in.begin_object("a map"));
    Json obj = Json::object();
    // Works on the underlying map, so a key can be looked up and inserted without the Json
    // wrapper.
    auto& members = obj.get_ref<Json::object_t&>();
    for (;;) {
        VANTLE_ASSIGN_OR_RETURN(std::optional<std::string> key, in.next_key());
        if (!key) return obj;
        // Checked before the second value is read, so a duplicate is reported even if its value is
        // malformed. skip_value comes first because it settles the position that error uses.
        if (members.count(*key) != 0) {
            VANTLE_TRY(in.skip_value());
            return in.error(cat({"duplicate field `", *key, "`"}));
        }
        VANTLE_ASSIGN_OR_RETURN(Json v, read_any(in));
        members.emplace(std::move(*key), std::move(v));
    }
}

Result<std::size_t> read_enum(JsonIn& in, const std::vector<std::string_view>& words) {
    return in.read_variant(words);
}

// Accepts a record as an object, or as an array with the values in the order of spec.fields.
// read_field gets the field's index and must consume exactly one value from the reader. Fields
// read before an error have already been handed over, so a failed call can leave the caller's
// target partly filled.
Status read_record(JsonIn& in, const RecordSpec& spec, const FieldReader& read_field,
                   const std::function<void(std::size_t index)>& on_missing) {
    const std::string expected = cat({"struct ", spec.name});
    const std::size_t count = spec.fields.size();
    VANTLE_ASSIGN_OR_RETURN(JsonIn::Peek p, in.peek());
    std::vector<bool> seen(count, false);

    if (p == JsonIn::Peek::Array) {
        VANTLE_TRY(in.begin_array(expected));
        bool ended = false;
        for (std::size_t idx = 0; idx < count; ++idx) {
            // Once next_element has answered false, the array's frame is gone and another call
            // would act on the container around it, so the flag stops further calls.
            if (!ended) {
                VANTLE_ASSIGN_OR_RETURN(bool more, in.next_element());
                ended = !more;
            }
            if (ended) {
                // Missing optional fields at the end are accepted. With three required fields and
                // two elements, the loop stops at index 2 with "invalid length 2" and "with 3
                // elements".
                if (spec.fields[idx].required)
                    return in.error(cat({"invalid length ", std::to_string(idx), ", expected ", expected,
                                         " with ", std::to_string(count),
                                         count == 1 ? " element" : " elements"}));
                continue;
            }
            VANTLE_TRY(read_field(idx, in));
            seen[idx] = true;
        }
        // When each field found an element, the closing bracket is still unread, and further
        // elements are an error. This also handles a record without fields, where the loop does
        // not run at all.
        if (!ended) VANTLE_TRY(in.end_array());
    } else if (p == JsonIn::Peek::Object) {
        VANTLE_TRY(in.begin_object(expected));
        for (;;) {
            VANTLE_ASSIGN_OR_RETURN(std::optional<std::string> key, in.next_key());
            if (!key) break;
            // An index equal to the count stands for "no such field", as real ones are below it.
            std::size_t idx = count;
            for (std::size_t k = 0; k < count; ++k) {
                const std::string_view name = spec.fields[k].key;
                if (name.size() == key->size() && name == *key) {
                    idx = k;
                    break;
                }
            }
            if (idx == count) {
                if (spec.deny_unknown) {
                    VANTLE_TRY(in.skip_value());
                    if (count == 0) return in.error(cat({"unknown field `", *key, "`, there are no fields"}));
                    std::vector<std::string_view> names;
                    names.reserve(count);
                    for (const auto& f : spec.fields) names.push_back(f.key);
                    return in.error(cat({"unknown field `", *key, "`, expected ", one_of(names)}));
                }
                // The unknown member's value is checked for syntax and dropped. It has to be
                // consumed, or next_key would refuse to go on before the member's value.
                VANTLE_TRY(in.ignore_value());
                continue;
            }
            // The repeated value is not read, so read_field runs at most once for each field.
            if (seen[idx]) {
                VANTLE_TRY(in.skip_value());
                return in.error(cat({"duplicate field `", *key, "`"}));
            }
            VANTLE_TRY(read_field(idx, in));
            seen[idx] = true;
        }
        // Checked only after the closing brace, since members may come in any order. If several
        // required fields are missing, the first in the order of spec.fields is named.
        for (std::size_t idx = 0; idx < count; ++idx)
            if (!seen[idx] && spec.fields[idx].required)
                return in.error(cat({"missing field `", spec.fields[idx].key, "`"}));
    } else {
        return in.invalid_type(expected);
    }

    // Runs only when the whole record was read without an error. A missing required field has
    // returned by then, so the callback sees just the optional ones, in ascending order, for
    // example to fill in defaults.
    if (on_missing)
        for (std::size_t idx = 0; idx < count; ++idx)
            if (!seen[idx]) on_missing(idx);
    return Ok();
}

}  // namespace vantle::json
