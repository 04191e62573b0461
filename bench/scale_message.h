// The messages of the scale run and the record of which arrived: every byte
// follows from the sender and the message's number, so the receiving host
// checks each delivery whole; a bitmap per sender records the numbers seen.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench::scale {

inline constexpr std::uint32_t header_size = 12;  // sender, number, length

std::vector<std::uint8_t> make_message(std::uint32_t sender, std::uint32_t number, std::uint32_t length);

// The sender and number of a delivery whose every byte is right; false for
// anything else.
bool check_message(const void* data, std::uint32_t length, std::uint32_t& sender, std::uint32_t& number);

// A set of message numbers written as hex digits, four numbers a digit.
class number_set {
public:
    explicit number_set(std::uint32_t size = 0) : m_bits(size, false) {}
    static number_set from_text(const std::string& text, std::uint32_t size);

    void add(std::uint32_t number) { if (number < m_bits.size()) m_bits[number] = true; }
    bool has(std::uint32_t number) const { return number < m_bits.size() && m_bits[number]; }
    std::uint32_t size() const { return static_cast<std::uint32_t>(m_bits.size()); }
    std::string text() const;

private:
    std::vector<bool> m_bits;
};

}  // namespace bench::scale
