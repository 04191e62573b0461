// One order of recording for everything that test recorders see, so that a
// test can tell which of two recorders saw its event first.
#pragma once

#include <atomic>
#include <cstdint>

namespace vo::test {

inline std::uint64_t next_sequence()
{
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}

}  // namespace vo::test
