// IsCloseSignal and IsExitSignal against a byte-for-byte reference: a message
// is a signal only when it is exactly the signal's text and its NUL. The
// input is the message, in a buffer of exactly its size.
#include "transport/control_signals.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// The two texts as they travel, their NUL included, written out here rather
// than taken from the library.
constexpr std::string_view close_signal{"{6FC3970E-86AA-4603-B3A6-12C208DEF753}\0", 39};
constexpr std::string_view exit_signal{"{FAAB514E-AA35-470f-BAA6-3B118D757414_VO_PIPE_EXIT}\0", 52};

bool is_exactly(std::string_view signal, const std::uint8_t* data, std::size_t size)
{
    const auto same = [](char s, std::uint8_t d) { return static_cast<std::uint8_t>(s) == d; };
    return size == signal.size() && std::equal(signal.begin(), signal.end(), data, same);
}

void check(const char* function, bool got, bool expected, std::size_t size)
{
    if (got != expected) {
        std::fprintf(stderr, "%s on %zu bytes: got %d, expected %d\n", function, size, got, expected);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto length = static_cast<std::uint32_t>(size);
    check("IsCloseSignal", IsCloseSignal(data, length), is_exactly(close_signal, data, size), size);
    check("IsExitSignal", IsExitSignal(data, length), is_exactly(exit_signal, data, size), size);
    check("IsCloseSignal without data", IsCloseSignal(nullptr, length), false, size);
    check("IsExitSignal without data", IsExitSignal(nullptr, length), false, size);
    return 0;
}
