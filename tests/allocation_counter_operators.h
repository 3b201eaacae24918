// The replacement operators that count for allocations_during (allocation_counter.h).
// Included by exactly one file of a test program; deliberately without an include guard
// of its own, so that a second inclusion is a build error rather than a silent no-op.
#include <cstdlib>
#include <new>

#include "allocation_counter.h"

// Every plain form is replaced, so that whatever the program allocates is freed by the
// matching call. (The replacement operators pair malloc with free, which the compiler
// cannot see across the replacement.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    if (vantle::testing::allocation_counter_detail::counting) ++vantle::testing::allocation_counter_detail::allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (vantle::testing::allocation_counter_detail::counting) ++vantle::testing::allocation_counter_detail::allocations;
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
