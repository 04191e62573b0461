// Whether a lock keeps a second thread out while a first thread holds it,
// shown without hoping for the scheduler to interleave them: the second
// thread is seen to find the lock taken (the platform's point on the path to
// waiting for a critical section) while the first still holds it, and to get
// in only once the first has left.
#pragma once

#include <functional>

namespace vo::test {

// `lock` and `unlock` act on one lock that they share with the threads of
// the check; each ADD_FAILUREs what it saw go wrong.
void expect_second_thread_kept_out_while_held(std::function<void()> lock, std::function<void()> unlock);

}  // namespace vo::test
