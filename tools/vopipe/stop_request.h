// Ctrl-C, and on Linux SIGTERM too, as a request to stop that the main thread
// polls.
#pragma once

namespace vo::tool {

// From here on, Ctrl-C no longer ends the process but sets the request.
void catch_stop_request();

bool stop_requested();

}  // namespace vo::tool
