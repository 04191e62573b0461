// What a server makes of the pipe messages of one client, read one by one:
// which of them it delivers, which it drops, and where it stops reading. It
// follows the server's rules from the bytes alone, whatever the writer meant
// them to be, so that a test can tell exactly what must reach the callback.
#pragma once

#include <cstdint>
#include <string>

namespace vo::test {

class wire_model {
public:
    enum class effect {
        delivered_whole,      // a whole message, delivered as it was read
        delivered_assembled,  // a chunk that completed its message
        chunk_accepted,       // a chunk that starts or continues a message
        chunk_rejected,       // a chunk that does not fit: dropped, with the message under assembly
        empty_skipped,        // a read of 0 bytes
        exit_dropped,         // the exit signal, read whole
        close_ended,          // the close signal, read whole: the connection ends
        unread,               // written after the close signal
    };
    static constexpr int effect_count = 8;

    // The effect of the next message of the connection; `delivered` receives
    // the delivered message for the two delivering effects.
    effect read(const std::string& bytes, std::string& delivered);

    // The connection ends; true when that gave up a message under assembly.
    bool end_connection();

private:
    // Drops the message under assembly; true when there was one.
    bool give_up();
    bool accepts(std::uint32_t total, std::uint32_t offset, std::uint32_t length, std::size_t read_length) const;

    bool m_closed = false;
    bool m_assembling = false;
    std::uint32_t m_total = 0;
    std::string m_received;  // the bytes of the message under assembly so far
};

const char* effect_name(wire_model::effect effect);

}  // namespace vo::test
