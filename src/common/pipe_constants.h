// The wire format's sizes and control strings, shared by every sender and
// receiver of the library.
#pragma once

#include <cstdint>

namespace vo {

// Largest message written raw in one write; the pipe's buffer sizes; the size
// of a chunk buffer and of a receiver's read buffer.
inline constexpr std::uint32_t PIPE_BUFFER_SIZE = 0x200000;

// Bytes of a chunk header: magic, total length, offset, chunk length, reserved.
inline constexpr std::uint32_t PIPE_FRAME_HEADER_SIZE = 20;

// Payload of every chunk but the last, so that a whole chunk is one 2 MiB message.
inline constexpr std::uint32_t PIPE_CHUNK_DATA_SIZE = PIPE_BUFFER_SIZE - PIPE_FRAME_HEADER_SIZE;

inline constexpr std::uint32_t PIPE_FRAME_MAGIC = 0xF1F2F3F4;

// Sent by a server to its own pipe as it shuts down; never delivered.
inline constexpr char PIPE_EXIT_SIGNAL[] = "{FAAB514E-AA35-470f-BAA6-3B118D757414_VO_PIPE_EXIT}";

// The last message of a client's connection.
inline constexpr char PIPE_CLOSE_SIGNAL[] = "{6FC3970E-86AA-4603-B3A6-12C208DEF753}";

// Every pipe path is this prefix followed by the pipe name.
inline constexpr char PIPE_PATH_PREFIX[] = "\\\\.\\pipe\\";

// Bytes of a pipe path buffer, terminator included: names of at most 290 characters.
inline constexpr std::uint32_t PIPE_PATH_SIZE = 300;

// Instances that a name may have; on Win32 the value that means no limit.
inline constexpr std::uint32_t PIPE_MAX_INSTANCES = 255;

static_assert(sizeof(PIPE_EXIT_SIGNAL) == 52);
static_assert(sizeof(PIPE_CLOSE_SIGNAL) == 39);
static_assert(sizeof(PIPE_PATH_PREFIX) - 1 == 9);

}  // namespace vo
