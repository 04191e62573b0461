// What the server's rules make of a connection plan: the messages that must
// be delivered, each with the unit whose write delivers it.
#pragma once

#include "hostile/hostile_plans.h"
#include "hostile/wire_model.h"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace vo::test {

struct modelled_delivery {
    std::string bytes;
    std::size_t unit;
};

struct connection_outcome {
    std::vector<modelled_delivery> deliveries;
    std::array<std::size_t, wire_model::effect_count> effects{};  // writes of each effect
    bool ended_by_close_signal = false;
    bool gave_up_at_end = false;  // a message was under assembly when the connection ended
    std::size_t close_write = 0;  // the close signal's write; the write count when there is none
};

connection_outcome model_connection(const connection_plan& plan);

}  // namespace vo::test
