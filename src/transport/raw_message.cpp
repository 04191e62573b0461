/*
 * Tests the length first, then the content, to tell whether a caller's bytes can go out unframed.
 */
#include "transport/raw_message.h"

#include "common/pipe_constants.h"
#include "transport/control_signals.h"
#include "transport/frame_header.h"

namespace vo {

bool travels_raw(const void* data, std::uint32_t length)
{
    return length <= PIPE_BUFFER_SIZE && !is_chunk(static_cast<const std::uint8_t*>(data), length) &&
           !IsCloseSignal(data, length) && !IsExitSignal(data, length);
}

}  // namespace vo
