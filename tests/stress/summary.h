// The printed figures of a stress run and the verdict on them.
#pragma once

#include "stress/accounting.h"
#include "stress/delivery_ledger.h"

#include <string>
#include <vector>

namespace vo::stress {

// What is wrong with the figures: any loss, duplicate, corruption or
// unexpected delivery, an incomplete report, a notice that does not match a
// connection, or more failed sends than `max_failed_percent` allows.
std::vector<std::string> problems_of(const tally& counts, const ledger_snapshot& seen, double max_failed_percent);

void print_figures(const tally& counts, const ledger_snapshot& seen);

}  // namespace vo::stress
