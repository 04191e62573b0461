/*
 * Words numbers for output: only 1 takes the singular, so 0 gives "0 bytes", and seconds are
 * rounded to one decimal.
 */
#include "wording.h"

#include <cstdio>

namespace vo::tool {

std::string counted(std::uint64_t number, std::string_view singular, std::string_view plural)
{
    return std::to_string(number) + ' ' + std::string(number == 1 ? singular : plural);
}

std::string seconds_text(std::chrono::duration<double> time)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", time.count());
    return text;
}

}  // namespace vo::tool
