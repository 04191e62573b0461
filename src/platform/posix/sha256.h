// SHA-256, for mapping pipe names of any length onto socket addresses of a
// fixed length without two names ever meeting.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vo::platform::posix {

std::array<std::uint8_t, 32> sha256(std::string_view data);

}  // namespace vo::platform::posix
