// Runs a child process as another local account than the test's, where the
// test has the right to: a server's account and a stranger's.
#pragma once

namespace vo::test {

// Why this process cannot make a child of another account, or null when it
// can (on Linux, as root).
const char* why_no_other_account();

// Makes the calling process the account "nobody" (user and group 65534, no
// supplementary groups) for good; false when the system refuses.
bool become_another_account();

// Gives the file at `path` to that account, as if it had made it.
bool give_to_another_account(const char* path);

}  // namespace vo::test
