/*
 * Replays a plan's writes in order through a fresh wire_model, counts their effects and ties each
 * delivered message to the unit of the write that completed it.
 */
#include "hostile/plan_outcome.h"

namespace vo::test {

connection_outcome model_connection(const connection_plan& plan)
{
    connection_outcome outcome;
    outcome.close_write = plan.writes.size();
    wire_model model;
    for (std::size_t i = 0; i < plan.writes.size(); ++i) {
        std::string delivered;
        const auto effect = model.read(plan.writes[i].bytes, delivered);
        ++outcome.effects[static_cast<std::size_t>(effect)];
        if (effect == wire_model::effect::delivered_whole || effect == wire_model::effect::delivered_assembled)
            outcome.deliveries.push_back({std::move(delivered), plan.writes[i].unit});
        if (effect == wire_model::effect::close_ended) {
            outcome.ended_by_close_signal = true;
            // Set at most once, since the model answers unread to whatever follows the close
            // signal.
            outcome.close_write = i;
        }
    }
    outcome.gave_up_at_end = model.end_connection();
    return outcome;
}

}  // namespace vo::test
