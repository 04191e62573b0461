/*
 * Signals between processes through a file's existence: both sides derive the same path from the
 * token, the child creates the file and the parent polls for it.
 */
#include "support/marker_file.h"

#include "support/eventually.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace vo::test {
namespace {

std::filesystem::path marker_path(const std::string& token)
{
    return std::filesystem::temp_directory_path() / (token + ".reached");
}

}  // namespace

marker_file::marker_file(std::string token) : m_token(std::move(token))
{
    std::error_code ignored;
    std::filesystem::remove(marker_path(m_token), ignored);
}

marker_file::~marker_file()
{
    // This overload reports a failed removal through the error code; an exception thrown out of a
    // destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove(marker_path(m_token), ignored);
}

bool marker_file::wait(std::chrono::milliseconds timeout) const
{
    const auto path = marker_path(m_token);
    return eventually(
        [&] {
            std::error_code ignored;
            return std::filesystem::exists(path, ignored);
        },
        timeout);
}

bool marker_file::reach(const std::string& token)
{
    std::ofstream marker(marker_path(token));
    return marker.good();
}

}  // namespace vo::test
