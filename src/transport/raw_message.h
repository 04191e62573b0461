// Which of a caller's messages can be written as they are, as one raw pipe
// message.
#pragma once

#include <cstdint>

namespace vo {

// A receiver reads a raw message as something else when it begins like a
// chunk or its bytes are exactly a control signal; such a message, and one
// too long for a single pipe message, travels framed in chunks instead,
// which a receiver always puts back together as data.
bool travels_raw(const void* data, std::uint32_t length);

}  // namespace vo
