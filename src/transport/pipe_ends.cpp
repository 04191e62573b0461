#include "transport/pipe_ends.h"

#include "common/os_error.h"
#include "common/pipe_constants.h"
#include "common/trace.h"
#include "platform/fault_injection.h"
#include "platform/hold_points.h"
#include "transport/frame_header.h"
#include "transport/pipe_path.h"
#include "transport/raw_message.h"

#include <algorithm>
#include <memory>
#include <new>

namespace {

constexpr std::uint32_t pause_after_write_ms = 100;

void pause_after_write()
{
    if (!vo::platform::fault_injection::write_pauses_skipped())
        vo::platform::sleep_ms(pause_after_write_ms);
}

// The path of `name`, or false with the last error set.
bool path_of(std::string_view name, vo::pipe_path_buffer& path)
{
    if (vo::build_pipe_path(name, path))
        return true;
    vo::platform::set_last_error(vo::os_error::filename_exceeds_range);
    return false;
}

std::uint32_t write_whole(vo::platform::handle pipe, const void* data, std::uint32_t length)
{
    std::uint32_t written = 0;
    const bool ok = vo::platform::write_pipe(pipe, data, length, written);
    // Taken before the pause, whose own system calls could replace the last error.
    const std::uint32_t status = ok ? vo::os_error::success : vo::platform::last_error();
    pause_after_write();
    return status;
}

// Each chunk is its header and a slice of the caller's bytes, written as one
// message from where they are. Only a system that writes a message from one
// buffer needs them joined, in a room made once for every chunk of the send.
std::uint32_t write_chunks(vo::platform::handle pipe, const std::uint8_t* data, std::uint32_t length)
{
    std::unique_ptr<std::uint8_t[]> room;
    if constexpr (vo::platform::write_parts_joined_in_room) {
        try {
            room.reset(new std::uint8_t[vo::PIPE_FRAME_HEADER_SIZE + std::min(length, vo::PIPE_CHUNK_DATA_SIZE)]);
        } catch (const std::bad_alloc&) {
            return vo::os_error::not_enough_memory;
        }
    }
    // The offset grows by each chunk's payload, so it ends at `length` and
    // never passes 0xFFFFFFFF: a step of a whole chunk past the last one would
    // wrap for lengths within a chunk of the top.
    std::uint32_t payload = 0;
    for (std::uint32_t offset = 0; offset < length; offset += payload) {
        payload = std::min(length - offset, vo::PIPE_CHUNK_DATA_SIZE);
        std::uint8_t header[vo::PIPE_FRAME_HEADER_SIZE];
        vo::write_frame_header({vo::PIPE_FRAME_MAGIC, length, offset, payload, 0}, header);
        vo::platform::hold_points::pass(vo::platform::hold_points::point::chunk_writing);
        std::uint32_t written = 0;
        if (!vo::platform::write_pipe_parts(pipe, header, sizeof header, data + offset, payload, room.get(),
                                            written)) {
            const std::uint32_t error = vo::platform::last_error();
            TraceMsg("CPipe::SendMsg VoWritePipe error = 0x%x\n", static_cast<unsigned>(error));
            return error;
        }
        pause_after_write();
    }
    return vo::os_error::success;
}

}  // namespace

vo::platform::handle VoCreatePipe(std::string_view name)
{
    vo::pipe_path_buffer path;
    if (!path_of(name, path))
        return vo::platform::null_handle;
    return vo::platform::create_pipe_instance(path.data(), vo::platform::pipe_instance_kind::first);
}

vo::platform::handle VoOpenPipe(std::string_view name)
{
    vo::pipe_path_buffer path;
    if (!path_of(name, path))
        return vo::platform::null_handle;
    return vo::platform::open_pipe(path.data());
}

std::uint32_t VoWritePipe(vo::platform::handle pipe, const void* data, std::uint32_t length)
{
    if (vo::travels_raw(data, length))
        return write_whole(pipe, data, length);
    return write_chunks(pipe, static_cast<const std::uint8_t*>(data), length);
}

namespace vo {

// Bypasses the travels_raw test: VoWritePipe would frame these bytes as data, and the receiver
// would deliver them instead of acting on them.
std::uint32_t write_signal(vo::platform::handle pipe, const char* signal, std::uint32_t length)
{
    return write_whole(pipe, signal, length);
}

}  // namespace vo
