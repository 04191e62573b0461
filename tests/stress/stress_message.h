// The messages of the stress run: every byte follows from the run's seed and
// the message's identity, so that the server side can check each delivery
// without keeping a copy of what was sent.
//
// A message starts with a 24-byte header: a 64-bit tag mixed from the seed,
// the sender and the sequence number, then the sender, the sequence number,
// the length and the server index (little-endian). The bytes after it are a
// stream drawn from the tag. A message shorter than the header is the
// header's first bytes; the tag comes first so that even the shortest ones
// differ from each other most of the time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vo::stress {

inline constexpr std::size_t header_size = 24;

struct message_id {
    std::uint32_t sender = 0;
    std::uint32_t sequence = 0;
    std::uint32_t server = 0;
    std::uint32_t length = 0;
};

// The whole message.
std::string make_message(std::uint64_t seed, const message_id& id);

// Its first bytes, at most header_size: what identifies a delivery.
std::string message_key(std::uint64_t seed, const message_id& id);

// Whether `data` is a whole, untouched message of this run for `server`:
// a header that agrees with itself, the length and the server, and the
// stream after it. Messages shorter than the header have nothing to check
// beyond their key.
bool message_intact(std::uint64_t seed, const unsigned char* data, std::size_t length, std::uint32_t server);

// A well-mixed 64-bit value of `value` (splitmix64's finaliser).
std::uint64_t mix64(std::uint64_t value);

}  // namespace vo::stress
