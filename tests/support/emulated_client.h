// A raw client of the Linux emulation: a socket that the first instance of a
// name has taken, as the emulation's client end would be, through which a
// test writes bytes that no client end would write.
#pragma once

#if !defined(_WIN32)

#include <string>

namespace vo::test {

// A stream socket connected to the door of the first instance of `name`, or
// -1 when that instance does not listen.
int connect_to_first_instance(const std::string& name);

}  // namespace vo::test

#endif
