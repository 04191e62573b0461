// SHA-256, for mapping pipe names of any length onto socket addresses of a
// fixed length without two names ever meeting.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vo::platform::posix {

// A digest of bytes given one at a time, so that a name is hashed as it is
// folded, without a copy.
class sha256_hash {
public:
    void add(std::uint8_t byte);
    // The digest; the hash takes nothing more after it.
    std::array<std::uint8_t, 32> finish();

private:
    std::uint32_t m_state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::uint8_t m_block[64] = {};
    std::size_t m_filled = 0;
    std::uint64_t m_length = 0;
};

std::array<std::uint8_t, 32> sha256(std::string_view data);

}  // namespace vo::platform::posix
