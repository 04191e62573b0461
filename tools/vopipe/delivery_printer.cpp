#include "delivery_printer.h"

#include "byte_format.h"
#include "console.h"
#include "status_text.h"

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>

namespace vo::tool {
namespace {

constexpr std::size_t text_preview_bytes = 48;
constexpr std::size_t hex_preview_bytes = 16;

// Local wall-clock time with milliseconds, e.g. "14:03:27.512".
std::string time_stamp()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis));
    return stamp;
}

// The errors with which a server's close ends the connection that it cuts:
// the closed pipe, or an abandoned read of a message not yet whole.
constexpr std::uint32_t closed_pipe_error = 6;
constexpr std::uint32_t abandoned_read_error = 995;

// The error that ended the connection, read from the notice byte by byte
// since it is little-endian on every host. While the server closes, the
// errors of a cut are the close's doing.
std::string offline_error(std::span<const unsigned char> notice, bool closing)
{
    if (notice.size() != sizeof(PIPE_OFFLINE_INFO))
        return "(not a notice of " + std::to_string(sizeof(PIPE_OFFLINE_INFO)) + " bytes)";
    const auto at = offsetof(PIPE_OFFLINE_INFO, dwError);
    const std::uint32_t error = std::uint32_t{notice[at]} | std::uint32_t{notice[at + 1]} << 8 |
                                std::uint32_t{notice[at + 2]} << 16 | std::uint32_t{notice[at + 3]} << 24;
    if (error == 0)
        return "0 (close signal)";
    if (closing && (error == closed_pipe_error || error == abandoned_read_error))
        return std::to_string(error) + " (cut by the server's close)";
    return status_label(error);
}

}  // namespace

int32_t VOPIPE_CALL delivery_printer::callback(uint32_t message_code, const void* data, uint32_t length,
                                              const char*, void* printer) noexcept
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    static_cast<delivery_printer*>(printer)->take(message_code, {bytes, bytes ? length : 0});
    return 0;
}

void delivery_printer::take(uint32_t message_code, std::span<const unsigned char> bytes)
{
    const bool offline = message_code == PIPE_MSG_OFFLINE;
    {
        const std::lock_guard lock(m_lock);
        // Past the limit the main thread is about to close the server; what
        // still arrives, a notice included, is not taken in.
        if (m_counts.data >= m_options.limit)
            return;
        ++(offline ? m_counts.offline : m_counts.data);
        // Printed before a waiter wakes, so that a delivery's line comes
        // before whatever the waiter prints next.
        if (!m_options.quiet) {
            const std::string preview = offline ? offline_error(bytes, m_closing)
                                        : m_options.style == preview_style::hex
                                            ? hex_preview(bytes, hex_preview_bytes)
                                            : text_preview(bytes, text_preview_bytes);
            print_line(time_stamp() + (offline ? " OFFLINE " : " DATA ") + std::to_string(bytes.size()) + " " +
                       preview);
        }
    }
    m_taken.notify_all();
}

bool delivery_printer::wait_for(const delivery_counts& wanted, std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(m_lock);
    return m_taken.wait_until(lock, deadline, [&] { return m_counts.reached(wanted); });
}

void delivery_printer::close_begins()
{
    const std::lock_guard lock(m_lock);
    m_closing = true;
}

delivery_counts delivery_printer::counts()
{
    const std::lock_guard lock(m_lock);
    return m_counts;
}

}  // namespace vo::tool
