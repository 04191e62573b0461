/*
 * Builds the security attributes for pipe instances: first three SIDs, then an access list with an
 * entry for each, then a descriptor that points to the list. The constructor runs the whole build
 * and keeps its outcome. The attributes point into the object itself, so it must outlive their
 * use.
 */
#include "platform/win32/pipe_security.h"

#include <initializer_list>

namespace vo::platform {
namespace {

// Read and write, but not WRITE_DAC or WRITE_OWNER.
constexpr DWORD read_write_access = FILE_GENERIC_READ | FILE_GENERIC_WRITE;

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

bool pipe_security::build()
{
    if (!make_sid(m_authenticated_users, SECURITY_AUTHENTICATED_USER_RID, 0, 1) ||
        !make_sid(m_local_system, SECURITY_LOCAL_SYSTEM_RID, 0, 1) ||
        !make_sid(m_administrators, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 2))
        return false;

    auto* acl = reinterpret_cast<PACL>(m_acl);
    if (!InitializeAcl(acl, sizeof m_acl, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, read_write_access, m_authenticated_users) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, m_local_system) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, m_administrators))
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
