/*
 * Cuts a byte stream into JSON values with a small state machine that only looks for where a value
 * ends; the JSON parser then judges whether it is valid. The bytes from start_ to scan_ belong to
 * the value being read, and the mode, depth and string flags carry over from one feed to the next,
 * so they must be reset together with the buffer.
 */
#include "autoclip/sources/rl_stream.h"

namespace vantle::autoclip {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// A number or word has no closing mark of its own, so one at the end of the buffer is held: "12"
// may still become "123".
bool ends_scalar(char c) {
    return is_space(c) || c == '"' || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}';
}

}  // namespace

void JsonStreamSplitter::clear() { drop_all(); }

void JsonStreamSplitter::drop_all() {
    buf_.clear();
    start_ = scan_ = 0;
    mode_ = Mode::Between;
    depth_ = 0;
    in_string_ = escape_ = false;
}

void JsonStreamSplitter::feed(std::string_view bytes, std::vector<json::Json>& out) {
    // Taken bytes go before new ones come in; the buffer's storage is kept.
    if (start_ > 0) {
        buf_.erase(0, start_);
        // scan_ is never behind start_, so this cannot wrap.
        scan_ -= start_;
        start_ = 0;
    }
    buf_.append(bytes);
    if (buf_.size() > kRlBufferLimit) return drop_all();

    // Parses the bytes from start_ up to `end` with exceptions off, so a bad value comes back as
    // discarded.
    auto take = [&](std::size_t end) -> bool {
        json::Json v = json::Json::parse(buf_.begin() + static_cast<std::ptrdiff_t>(start_),
                                         buf_.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
        if (v.is_discarded()) return false;
        out.push_back(std::move(v));
        start_ = end;
        mode_ = Mode::Between;
        return true;
    };

    const std::size_t n = buf_.size();
    while (scan_ < n) {
        const char c = buf_[scan_];
        switch (mode_) {
            case Mode::Between:
                if (is_space(c)) {
                    // Blanks between values count as taken, so buffered() does not report them.
                    start_ = ++scan_;
                    continue;
                }
                start_ = scan_;
                if (c == '{' || c == '[') {
                    mode_ = Mode::Container;
                    depth_ = 1;
                    in_string_ = escape_ = false;
                } else if (c == '"') {
                    mode_ = Mode::TopString;
                    escape_ = false;
                } else if (c == ',' || c == ':' || c == ']' || c == '}') {
                    return drop_all();
                } else {
                    mode_ = Mode::Scalar;
                }
                ++scan_;
                continue;
            case Mode::Scalar:
                if (ends_scalar(c)) {
                    if (!take(scan_)) return drop_all();
                    continue;  // the delimiter is looked at again between values
                }
                ++scan_;
                continue;
            case Mode::TopString:
                ++scan_;
                if (escape_) escape_ = false;
                else if (c == '\\') escape_ = true;
                else if (c == '"' && !take(scan_)) return drop_all();
                continue;
            case Mode::Container:
                ++scan_;
                // Brackets inside a string do not count, and an escaped quote does not end it:
                // {"a":"}"} closes at its last byte.
                if (in_string_) {
                    if (escape_) escape_ = false;
                    else if (c == '\\') escape_ = true;
                    else if (c == '"') in_string_ = false;
                } else if (c == '"') {
                    in_string_ = true;
                } else if (c == '{' || c == '[') {
                    if (++depth_ > kRlMaxDepth) return drop_all();
                } else if (c == '}' || c == ']') {
                    // Both bracket kinds share one count, so "{]" also reaches zero and is then
                    // turned down by the parser.
                    if (--depth_ == 0 && !take(scan_)) return drop_all();
                }
                continue;
        }
    }
}

}  // namespace vantle::autoclip
