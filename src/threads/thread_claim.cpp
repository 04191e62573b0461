/*
 * One compare-exchange from open decides between thread and owner, so at most one of the two calls
 * succeeds.
 */
#include "threads/thread_claim.h"

namespace vo::threads::detail {

bool thread_claim::claim_for_thread()
{
    int expected = open;
    return m_state.compare_exchange_strong(expected, claimed);
}

bool thread_claim::abandon()
{
    int expected = open;
    return m_state.compare_exchange_strong(expected, abandoned);
}

void thread_claim::release()
{
    // fetch_sub returns the count before it, so 1 means the last side.
    if (m_references.fetch_sub(1) == 1)
        delete this;
}

}  // namespace vo::threads::detail
