#include "common/os_error.h"
#include "common/pipe_constants.h"
#include "common/trace.h"
#include "threads/auto_locker.h"
#include "transport/pipe.h"
#include "transport/pipe_ends.h"
#include "transport/send_lock.h"

namespace {

constexpr std::uint32_t retries_ordinary = 6;
constexpr std::uint32_t retries_fewer = 2;
constexpr std::uint32_t pause_between_opens_ms = 1000;

// Only a server that is absent or busy can come or be free a moment later;
// any other failure to open (a name the system refuses, access denied) stays.
bool open_may_succeed_later(std::uint32_t error)
{
    return error == vo::os_error::file_not_found || error == vo::os_error::pipe_busy;
}

}  // namespace

std::uint32_t CPipe::SendMsg(std::string_view strPipe, const void* lpData, std::uint32_t dwLen, bool fewerRetries)
{
    if (strPipe.empty() || lpData == nullptr || dwLen == 0)
        return vo::os_error::invalid_parameter;

    auto_locker lock(g_csSendMsg.get());
    std::uint32_t retries = fewerRetries ? retries_fewer : retries_ordinary;
    vo::platform::handle pipe = VoOpenPipe(strPipe);
    while (!vo::platform::is_valid(pipe) && retries > 0 && open_may_succeed_later(vo::platform::last_error())) {
        --retries;
        vo::platform::sleep_ms(pause_between_opens_ms);
        pipe = VoOpenPipe(strPipe);
    }
    if (!vo::platform::is_valid(pipe)) {
        const std::uint32_t error = vo::platform::last_error();
        TraceMsg("CPipe::SendMsg VoOpenPipe error = 0x%x\n", static_cast<unsigned>(error));
        return error;
    }

    // With fewer retries the message is the server's own exit signal, which
    // must reach it raw; a caller's message goes as VoWritePipe frames it.
    const std::uint32_t status = fewerRetries ? vo::write_signal(pipe, static_cast<const char*>(lpData), dwLen)
                                              : VoWritePipe(pipe, lpData, dwLen);
    std::uint32_t written = 0;
    vo::platform::write_pipe(pipe, vo::PIPE_CLOSE_SIGNAL, sizeof vo::PIPE_CLOSE_SIGNAL, written);
    vo::platform::close_handle(pipe);
    return status;
}
