#include "platform/win32/pipe_security.h"

#include <initializer_list>

namespace vo::platform {
namespace {

// What a client needs to connect, read and write (not WRITE_DAC or
// WRITE_OWNER). FILE_CREATE_PIPE_INSTANCE is FILE_APPEND_DATA, a part of
// FILE_GENERIC_WRITE, and is left out: whoever holds it can add instances of
// the name and take the clients meant for its server. A client's open does
// not need it: the system leaves it out of the access that an open of an
// existing pipe is checked for.
constexpr DWORD client_access = (FILE_GENERIC_READ | FILE_GENERIC_WRITE) & ~FILE_CREATE_PIPE_INSTANCE;

// The count tells how many of the two sub-authorities go into the SID: with 2, the administrators'
// becomes S-1-5-32-544.
bool make_sid(PSID& sid, DWORD first_authority, DWORD second_authority, BYTE count)
{
    SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
    return AllocateAndInitializeSid(&nt_authority, count, first_authority, second_authority, 0, 0, 0, 0, 0, 0,
                                    &sid) != FALSE;
}

}  // namespace

// m_built is declared last, so build() runs after the SIDs' null initializers, which would
// otherwise wipe what it stored.
pipe_security::pipe_security() : m_built(build()) {}

pipe_security::~pipe_security()
{
    // After a build that stopped early, SIDs not yet attempted are still null.
    for (PSID sid : {m_authenticated_users, m_local_system, m_administrators})
        if (sid != nullptr)
            FreeSid(sid);
}

// The user of the process's token, or null when it cannot be read.
PSID pipe_security::own_account()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return nullptr;
    DWORD size = 0;
    const bool read = GetTokenInformation(token, TokenUser, m_token_user, sizeof m_token_user, &size) != FALSE;
    CloseHandle(token);
    return read ? reinterpret_cast<TOKEN_USER*>(m_token_user)->User.Sid : nullptr;
}

// Without the process's own account (its token unreadable) the list still
// lets no other account add instances; the process then adds them only
// where it is the system or an administrator, and its servers are unharmed,
// since each one's instance is its name's first and needs no right on
// another instance.
bool pipe_security::build()
{
    if (!make_sid(m_authenticated_users, SECURITY_AUTHENTICATED_USER_RID, 0, 1) ||
        !make_sid(m_local_system, SECURITY_LOCAL_SYSTEM_RID, 0, 1) ||
        !make_sid(m_administrators, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 2))
        return false;
    const PSID own = own_account();

    auto* acl = reinterpret_cast<PACL>(m_acl);
    if (!InitializeAcl(acl, sizeof m_acl, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, client_access, m_authenticated_users) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, m_local_system) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, m_administrators) ||
        (own != nullptr && !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, own)))
        return false;

    if (!InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl, FALSE))
        return false;

    m_attributes.nLength = sizeof m_attributes;
    m_attributes.lpSecurityDescriptor = &m_descriptor;
    m_attributes.bInheritHandle = FALSE;
    return true;
}

}  // namespace vo::platform
