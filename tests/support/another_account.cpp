#include "support/another_account.h"

#if !defined(_WIN32)
#include <grp.h>
#include <unistd.h>
#endif

namespace vo::test {

#if defined(_WIN32)

const char* why_no_other_account()
{
    return "the test cannot log on another account: Wine runs every process under the one Unix user";
}

bool become_another_account() { return false; }

bool give_to_another_account(const char*) { return false; }

#else

namespace {

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

}  // namespace

const char* why_no_other_account()
{
    return geteuid() == 0 ? nullptr : "only root can run a child as another account";
}

bool become_another_account()
{
    return setgroups(0, nullptr) == 0 && setgid(nogroup) == 0 && setuid(nobody) == 0 && geteuid() == nobody &&
           getegid() == nogroup;
}

bool give_to_another_account(const char* path) { return chown(path, nobody, nogroup) == 0; }

#endif

}  // namespace vo::test
