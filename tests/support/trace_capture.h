// Collects the library's trace texts for as long as it lives.
#pragma once

#include <string>
#include <vector>

namespace vo::test {

class trace_capture {
public:
    trace_capture();   // installs the sink, with nothing captured yet
    ~trace_capture();  // removes it
    trace_capture(const trace_capture&) = delete;
    trace_capture& operator=(const trace_capture&) = delete;

    std::vector<std::string> texts() const;

    // Whether `text` was traced.
    bool contains(const std::string& text) const;
};

}  // namespace vo::test
