// A point that a child process tells its parent it has reached: an empty
// file in the temporary directory, which both processes see alike, named by
// a token that the parent passes on the child's command line.
#pragma once

#include <chrono>
#include <string>

namespace vo::test {

class marker_file {
public:
    // `token` is a file name without spaces (a child's arguments are not
    // quoted); a marker left by an earlier run is removed.
    explicit marker_file(std::string token);
    ~marker_file();  // removes the marker
    marker_file(const marker_file&) = delete;
    marker_file& operator=(const marker_file&) = delete;

    const std::string& token() const { return m_token; }

    // Waits until the child has reached the point, at most `timeout`.
    bool wait(std::chrono::milliseconds timeout) const;

    // Called by the child at the point; false if the marker could not be made.
    static bool reach(const std::string& token);

private:
    std::string m_token;
};

}  // namespace vo::test
