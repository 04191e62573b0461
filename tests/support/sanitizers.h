// Whether this program runs under AddressSanitizer or ThreadSanitizer. Their
// shadow memory, quarantine and records of ended threads count in what the
// system says a process holds, so bounds on the process's memory are judged
// only without them; and ThreadSanitizer's shadow of memory that a call reads
// becomes resident, four times the bytes read.
#pragma once

namespace vo::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool under_memory_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool under_memory_sanitizer = true;
#else
inline constexpr bool under_memory_sanitizer = false;
#endif
#else
inline constexpr bool under_memory_sanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool under_thread_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool under_thread_sanitizer = true;
#else
inline constexpr bool under_thread_sanitizer = false;
#endif
#else
inline constexpr bool under_thread_sanitizer = false;
#endif

inline constexpr const char* memory_sanitizer_skip =
    "the process's memory includes the sanitizer's shadow and quarantine here; the bound is judged in the "
    "builds without a sanitizer";

}  // namespace vo::test
