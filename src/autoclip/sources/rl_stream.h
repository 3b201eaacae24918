// Rocket League's Stats API writes JSON messages back to back on a TCP stream, cut
// wherever the network cuts them. The splitter keeps the bytes that are not a whole
// value yet and where its scan of them stopped, so a value cut into many reads is
// scanned once and parsed once, when its last byte arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.h"

namespace vantle::autoclip {

inline constexpr std::size_t kRlBufferLimit = 4194304;
inline constexpr int kRlMaxDepth = 128;

class JsonStreamSplitter {
public:
    // Appends the bytes and adds every value they complete to `out`, in order. A value
    // cut off by the end waits for more; any other syntax error drops the rest of the
    // buffer (values found before it are still added). A buffer over 4 MiB is emptied.
    void feed(std::string_view bytes, std::vector<json::Json>& out);
    // Bytes held for a value still to come.
    std::size_t buffered() const { return buf_.size() - start_; }
    void clear();

private:
    enum class Mode : std::uint8_t { Between, Container, TopString, Scalar };
    void drop_all();

    std::string buf_;
    std::size_t start_ = 0;  // first byte not yet taken
    std::size_t scan_ = 0;   // first byte not yet scanned
    Mode mode_ = Mode::Between;
    int depth_ = 0;
    bool in_string_ = false;
    bool escape_ = false;
};

}  // namespace vantle::autoclip
