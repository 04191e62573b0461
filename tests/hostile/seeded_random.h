// Random choices that come out the same for a seed on every target: the
// engine is defined bit for bit by the standard, and the distributions are
// our own, since those of the standard libraries differ.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace vo::test {

class seeded_random {
public:
    explicit seeded_random(std::uint64_t seed) : m_engine(seed) {}

    std::uint64_t next() { return m_engine(); }

    // A number in [low, high]; the slight bias of the modulo does not matter here.
    std::uint64_t between(std::uint64_t low, std::uint64_t high)
    {
        const std::uint64_t span = high - low + 1;
        return span == 0 ? next() : low + next() % span;
    }
    std::uint32_t between32(std::uint64_t low, std::uint64_t high)
    {
        return static_cast<std::uint32_t>(between(low, high));
    }

    // True in `chances` cases out of `out_of`.
    bool chance(std::uint64_t chances, std::uint64_t out_of) { return between(1, out_of) <= chances; }

    std::string bytes(std::size_t length)
    {
        std::string out(length, '\0');
        for (std::size_t i = 0; i < length; i += 8) {
            std::uint64_t word = next();
            for (std::size_t j = i; j < length && j < i + 8; ++j, word >>= 8)
                out[j] = static_cast<char>(word & 0xFF);
        }
        return out;
    }

private:
    std::mt19937_64 m_engine;
};

}  // namespace vo::test
