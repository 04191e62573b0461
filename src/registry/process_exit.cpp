#include "registry/process_exit.h"

#include <atomic>

namespace vo {
namespace {

std::atomic<bool> exiting{false};

}  // namespace

void note_process_exit() { exiting.store(true); }

bool process_exiting() { return exiting.load(); }

}  // namespace vo
