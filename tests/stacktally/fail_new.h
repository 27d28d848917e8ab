// Makes operator new fail on demand, for the paths that must survive
// std::bad_alloc.
//
// Linking fail_new.cpp replaces the global operator new and delete (the plain,
// array, sized and nothrow forms) with versions on malloc and free for the whole
// process, libstacktally.so included. Failures are armed per thread; the count
// of live allocations is process-wide.
#ifndef STACKTALLY_TESTS_FAIL_NEW_H
#define STACKTALLY_TESTS_FAIL_NEW_H

#include <cstdint>

namespace fail_new {

// The calling thread's operator new calls after the next `succeed` ones fail
// (throwing std::bad_alloc, or giving null for the nothrow forms) until
// disarm() is called.
void fail_after(uint64_t succeed) noexcept;
void disarm() noexcept;
// Operator new calls made by the calling thread so far.
uint64_t thread_calls() noexcept;
// Blocks handed out by operator new and not yet given back, process-wide.
int64_t live() noexcept;

}  // namespace fail_new

#endif  // STACKTALLY_TESTS_FAIL_NEW_H
