/*
 * Keeps one last error code per thread, so calls on different threads cannot overwrite each
 * other's error.
 */
#include "platform/platform.h"
#include "platform/posix/static_tls.h"

namespace vo::platform {
namespace {

VO_STATIC_TLS thread_local std::uint32_t thread_last_error = 0;

}  // namespace

std::uint32_t last_error() { return thread_last_error; }

void set_last_error(std::uint32_t error) { thread_last_error = error; }

}  // namespace vo::platform
