// The interposed heap of failing_allocator.h.  Single-threaded by design:
// only the test's thread allocates while the rule is armed.
#include "failing_allocator.h"

#include <cstddef>

// AddressSanitizer brings its own heap, whose malloc and friends are weak
// aliases of its __interceptor_ functions: this file's definitions win and
// forward there, so that the sanitizer still sees every block.  In a plain
// build they forward to glibc's.
#if defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define FAILING_ALLOCATOR_UNDER_ASAN 1
#  endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#  define FAILING_ALLOCATOR_UNDER_ASAN 1
#endif

#ifdef FAILING_ALLOCATOR_UNDER_ASAN
#  define HEAP(name) __interceptor_##name
#else
#  define HEAP(name) __libc_##name
#endif

extern "C" {
void *HEAP(malloc)(std::size_t size);
void *HEAP(calloc)(std::size_t nmemb, std::size_t size);
void *HEAP(realloc)(void *p, std::size_t size);
void HEAP(free)(void *p);
}

namespace failing_allocator {
namespace {

bool armed = false;
Rule rule{Call::malloc, 0, 0, 0};
int matched = 0;
Counts counts;

constexpr int kTracked = 256;
void *tracked[kTracked];  // blocks handed out while armed

bool should_fail(Call call, std::size_t bytes) {
    if (call != rule.call || bytes != rule.bytes) return false;
    const int k = matched++;
    return k >= rule.skip && k < rule.skip + rule.fail;
}

void track(void *p) {
    for (void *&slot : tracked)
        if (slot == nullptr) {
            slot = p;
            ++counts.live;
            return;
        }
}

void untrack(void *p) {
    for (void *&slot : tracked)
        if (slot == p) {
            slot = nullptr;
            --counts.live;
            ++counts.frees;
            return;
        }
}

}  // namespace

void arm(const Rule &r) {
    rule = r;
    matched = 0;
    counts = Counts{};
    for (void *&slot : tracked) slot = nullptr;
    armed = true;
}

Counts disarm() {
    armed = false;
    return counts;
}

}  // namespace failing_allocator

using namespace failing_allocator;

extern "C" void *malloc(std::size_t size) {
    if (!armed) return HEAP(malloc)(size);
    if (counts.mallocs < 8) counts.malloc_bytes[counts.mallocs] = size;
    ++counts.mallocs;
    if (should_fail(Call::malloc, size)) {
        ++counts.failed;
        return nullptr;
    }
    void *p = HEAP(malloc)(size);
    if (p != nullptr) track(p);
    return p;
}

extern "C" void *calloc(std::size_t nmemb, std::size_t size) {
    if (!armed) return HEAP(calloc)(nmemb, size);
    ++counts.callocs;
    if (should_fail(Call::calloc, nmemb * size)) {
        ++counts.failed;
        return nullptr;
    }
    void *p = HEAP(calloc)(nmemb, size);
    if (p != nullptr) track(p);
    return p;
}

extern "C" void *realloc(void *p, std::size_t size) {
    if (armed) ++counts.reallocs;
    return HEAP(realloc)(p, size);
}

extern "C" void free(void *p) {
    if (armed && p != nullptr) untrack(p);
    HEAP(free)(p);
}
