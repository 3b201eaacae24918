// Counts the allocations a piece of code makes on the calling thread, for the tests that
// show a hot path allocates nothing in its steady state.
//
// Counting replaces the global operator new and delete, which a program may define only
// once: exactly one file of a test program includes "allocation_counter_operators.h".
#pragma once

#include <cstddef>
#include <utility>

namespace vantle::testing {

namespace allocation_counter_detail {
inline thread_local bool counting = false;
inline thread_local std::size_t allocations = 0;
}  // namespace allocation_counter_detail

// The allocations through operator new (the standard library's included) that `run`
// makes on this thread.
template <class F>
std::size_t allocations_during(F&& run) {
    namespace d = allocation_counter_detail;
    d::allocations = 0;
    d::counting = true;
    std::forward<F>(run)();
    d::counting = false;
    return d::allocations;
}

}  // namespace vantle::testing

