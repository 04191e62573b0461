// Pipe names unique to the test and the process, so that tests run in parallel.
#pragma once

#include <string>

namespace vo::test {

// "vo-<process id>-<test suite>.<test name>-<suffix>"
std::string unique_pipe_name(const std::string& suffix = "");

// "\\.\pipe\" followed by `name`.
std::string pipe_path(const std::string& name);

}  // namespace vo::test
