// Fuzz target for the session journal reader: any bytes must give contents or an
// error, never a crash, a hang or a read outside the input.
//
// The first input byte picks the form. Even: the rest is a journal file as it is.
// Odd: the rest is a list of records (type, u16 length, payload) that get the magic and
// their check values here, so that the fuzzer reaches past the CRC into the records'
// meaning; bytes left over that do not make a whole record are appended as they are
// (a torn tail).
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "buffer/journal_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string bytes;
    if (data[0] & 1) {
        bytes = "VNTLJRN1";
        std::size_t at = 1;
        while (at + 3 <= size) {
            const std::size_t len =
                std::min<std::size_t>(static_cast<std::size_t>(data[at + 1] | (data[at + 2] << 8)), size - at - 3);
            std::uint8_t head[3] = {data[at], static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8)};
            uLong crc = ::crc32(0L, head, 3);
            crc = ::crc32(crc, data + at + 3, static_cast<uInt>(len));
            bytes.append(reinterpret_cast<const char*>(head), 3);
            bytes.append(reinterpret_cast<const char*>(data + at + 3), len);
            for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((crc >> (8 * i)) & 0xff));
            at += 3 + len;
        }
        bytes.append(reinterpret_cast<const char*>(data + at), size - at);
    } else {
        bytes.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    }

    const vantle::JournalReadResult r = vantle::journal_read_bytes(bytes);
    if (!r.ok()) return 0;
    if (const auto& v = r.contents->video)
        (void)vantle::journal_frames_duration_ms(v->frames, 0, v->frames.size());
    return 0;
}
