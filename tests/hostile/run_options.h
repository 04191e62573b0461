// The seed and the number of connections of a hostile run, set from the
// command line: --seed=N --connections=N.
#pragma once

#include <cstdint>

namespace vo::test {

struct run_options {
    std::uint64_t seed = 20240611;
    int connections = 1200;
};

// The options the program was started with.
const run_options& hostile_run_options();

// A run's connections are shared among this many servers, each with its own client.
inline constexpr int hostile_server_count = 8;

// The connections of the server numbered `server` from 0.
inline int connections_of_server(int server, int connections)
{
    return connections / hostile_server_count + (server < connections % hostile_server_count ? 1 : 0);
}

}  // namespace vo::test
