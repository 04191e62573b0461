// The index of a name's held slots: a file in the name's directory that the
// serving account rewrites, under the directory's lock, whenever an instance
// takes or gives up a slot, so that a client connects only to the slots
// that hold an instance instead of trying all of them.
//
// Any process may read the index, but it is only a hint: a directory that
// another account made for the name may hold anything at its place. A
// client that finds no index, or one it cannot read whole, tries every slot,
// and a slot that the index names but that holds no instance costs a connect
// and nothing more.
#pragma once

#include "common/pipe_constants.h"

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vo::platform::posix {

class pipe_address;

namespace slot_index {

using slots = std::bitset<PIPE_MAX_INSTANCES>;

// The file's name in the directory, and the name it is written under first
// and renamed from, so that a reader sees an old index or a new one whole.
inline constexpr const char* file_name = "index";
inline constexpr const char* next_file_name = "index-next";

// A magic word, then one bit per slot, slot 0 in the low bit of the first byte.
inline constexpr std::size_t encoded_size = 8 + (PIPE_MAX_INSTANCES + 7) / 8;
using encoded = std::array<std::uint8_t, encoded_size>;

encoded encode(const slots& held);

// The slots that `size` bytes name, if they are an index: null for any other
// length, another word, or a bit past the last slot.
std::optional<slots> decode(const std::uint8_t* bytes, std::size_t size);

enum class found { index, unreadable, no_directory };

// The index of `address` as a client finds it: `unreadable` (held untouched)
// when the directory is there without an index that decodes, `no_directory`
// when the name has no directory, so that no instance of it exists.
found read(const pipe_address& address, slots& held);

}  // namespace slot_index
}  // namespace vo::platform::posix
