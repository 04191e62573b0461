/*
 * Repeats OpenPipe while its status says that the server is absent or busy, and returns the last
 * status with the number of opens made.
 */
#include "kept_handle.h"

#include <VoPipe.h>

#include <thread>

namespace vo::tool {
namespace {

constexpr std::uint32_t error_file_not_found = 2;
constexpr std::uint32_t error_pipe_busy = 231;

}  // namespace

open_result open_kept_handle(const char* pipe_name)
{
    open_result result{OpenPipe(pipe_name), 1};
    while ((result.status == error_file_not_found || result.status == error_pipe_busy) &&
           result.attempts < kept_handle_attempts) {
        // The pause comes before each retry, so 60 opens have 59 pauses, 5.9 s in all.
        std::this_thread::sleep_for(kept_handle_pause);
        result.status = OpenPipe(pipe_name);
        ++result.attempts;
    }
    return result;
}

}  // namespace vo::tool
