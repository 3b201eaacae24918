/*
 * Fills a buffer from three sources in turn, getrandom, then /dev/urandom, then
 * std::random_device, with each later one carrying on at the byte where the one before it stopped.
 */
#include "util/random.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/random.h>
#include <unistd.h>

namespace vantle {

void random_bytes(void* out, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(out);
    std::size_t got = 0;
    while (got < size) {
        // A call may deliver fewer bytes than asked for, so `got` moves on by what came and the
        // loop asks for the rest.
        const ssize_t n = ::getrandom(bytes + got, size - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got == size) return;
    // getrandom is missing (very old kernel): the same source through its device.
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    // When the open fails, fd is -1, the loop is skipped and std::random_device fills what is
    // left.
    while (fd >= 0 && got < size) {
        const ssize_t n = ::read(fd, bytes + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (fd >= 0) ::close(fd);
    if (got < size) {
        std::random_device rd;
        for (std::size_t i = got; i < size; ++i) bytes[i] = static_cast<unsigned char>(rd());
    }
}

std::uint64_t random_u64() {
    std::uint64_t v = 0;
    random_bytes(&v, sizeof v);
    return v;
}

}  // namespace vantle
