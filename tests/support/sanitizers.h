// Whether this program runs under AddressSanitizer or ThreadSanitizer. Their
// shadow memory, quarantine and records of ended threads count in what the
// system says a process holds, so bounds on the process's memory are judged
// only without them; and ThreadSanitizer's shadow of memory that a call reads
// becomes resident, four times the bytes read.
#pragma once

// gcc names each sanitizer with a macro, clang through __has_feature.
#if defined(__has_feature)
#define VO_TEST_HAS_FEATURE(name) __has_feature(name)
#else
#define VO_TEST_HAS_FEATURE(name) 0
#endif

namespace vo::test {

#if defined(__SANITIZE_ADDRESS__) || VO_TEST_HAS_FEATURE(address_sanitizer)
inline constexpr bool under_address_sanitizer = true;
#else
inline constexpr bool under_address_sanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__) || VO_TEST_HAS_FEATURE(thread_sanitizer)
inline constexpr bool under_thread_sanitizer = true;
#else
inline constexpr bool under_thread_sanitizer = false;
#endif

inline constexpr bool under_memory_sanitizer = under_address_sanitizer || under_thread_sanitizer;

inline constexpr const char* memory_sanitizer_skip =
    "the process's memory includes the sanitizer's shadow and quarantine here; the bound is judged in the "
    "builds without a sanitizer";

}  // namespace vo::test
