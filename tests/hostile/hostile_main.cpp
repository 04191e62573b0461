// The hostile-peer program: a GoogleTest program that also takes
// --seed=N and --connections=N, so that any run can be repeated.
#include "hostile/run_options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vo::test {

namespace {

run_options options;

// The value of `--name=value` in `argument`, when it is that option.
bool option_value(const std::string& argument, const std::string& name, std::uint64_t& value)
{
    const std::string prefix = "--" + name + "=";
    if (argument.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::string text = argument.substr(prefix.size());
    char* end = nullptr;
    value = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || text[0] == '-') {
        std::fprintf(stderr, "%s needs a decimal number\n", prefix.c_str());
        std::exit(2);
    }
    return true;
}

}  // namespace

const run_options& hostile_run_options() { return options; }

}  // namespace vo::test

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        std::uint64_t value = 0;
        if (vo::test::option_value(argv[i], "seed", value)) {
            vo::test::options.seed = value;
        } else if (vo::test::option_value(argv[i], "connections", value) && value >= 1 && value <= 1000000) {
            vo::test::options.connections = static_cast<int>(value);
        } else {
            std::fprintf(stderr, "unknown argument %s; this program takes --seed=N, --connections=N (1 to 1000000) "
                                 "and the GoogleTest options\n",
                         argv[i]);
            return 2;
        }
    }
    return RUN_ALL_TESTS();
}
