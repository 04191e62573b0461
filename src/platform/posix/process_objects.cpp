// The emulation's process-wide objects, in one place so that their order is
// fixed. They are made before the other static objects and destroyed after
// them, since other static objects close handles as they are destroyed: the
// library's registry closes its pipes when the library is unloaded. The
// service goes before the table it uses. (Priority 101 is left to the C++
// runtime's teardown in the shared library.)
#include "platform/posix/handle_table.h"
#include "platform/posix/pipe_service.h"

namespace vo::platform::posix {
namespace {

__attribute__((init_priority(102))) handle_table process_handles;
__attribute__((init_priority(103))) pipe_service process_pipe_service;

}  // namespace

handle_table& handle_table::instance() { return process_handles; }

pipe_service& pipe_service::instance() { return process_pipe_service; }

}  // namespace vo::platform::posix
