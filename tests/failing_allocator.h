// A test-only heap for the executable that links failing_allocator.cpp: it
// defines malloc, calloc, realloc and free, forwarding to glibc's own
// (__libc_malloc and friends), or to AddressSanitizer's heap in a build with it,
// so the library's calls through the PLT land here.  While armed it counts
// what is asked for and fails chosen requests.
#ifndef COST_TERMS_TESTS_FAILING_ALLOCATOR_H
#define COST_TERMS_TESTS_FAILING_ALLOCATOR_H

#include <cstddef>

namespace failing_allocator {

enum class Call { malloc, calloc };

// Fail requests of exactly `bytes` (nmemb * size for calloc) made through
// `call`: let the first `skip` of them through, then fail the next `fail`.
struct Rule {
    Call call;
    std::size_t bytes;
    int skip = 0;
    int fail = 1;
};

struct Counts {
    int mallocs = 0, callocs = 0, reallocs = 0;  // requests made while armed
    int failed = 0;                              // of which returned null
    int frees = 0;                               // of blocks handed out while armed
    int live = 0;                                // blocks handed out and not yet freed
    std::size_t malloc_bytes[8] = {};            // sizes of the first 8 mallocs
};

// Arm with a rule (counts reset); a rule with fail = 0 only counts.  Arm only
// around the call under test, and keep the test's own allocations out of it.
void arm(const Rule &rule);
Counts disarm();

}  // namespace failing_allocator

#endif
