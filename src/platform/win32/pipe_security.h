#pragma once

#include <windows.h>

namespace vo::platform {

// The access list of every server instance: authenticated accounts may
// connect, read and write, but not add instances of the name; the system
// account, the administrators and the process's own account have full
// control, adding instances and changing the access list and the owner
// included.
class pipe_security {
public:
    pipe_security();
    ~pipe_security();
    pipe_security(const pipe_security&) = delete;
    pipe_security& operator=(const pipe_security&) = delete;

    // The attributes to create an instance with (not inheritable), or null
    // when the descriptor could not be built and default security applies.
    SECURITY_ATTRIBUTES* attributes() { return m_built ? &m_attributes : nullptr; }

private:
    bool build();
    PSID own_account();

    PSID m_authenticated_users = nullptr;
    PSID m_local_system = nullptr;
    PSID m_administrators = nullptr;
    alignas(TOKEN_USER) unsigned char m_token_user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    // The header and up to four entries, each with the largest SID.
    alignas(DWORD) unsigned char m_acl[sizeof(ACL) + 4 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)];
    SECURITY_DESCRIPTOR m_descriptor;
    SECURITY_ATTRIBUTES m_attributes;
    bool m_built;
};

}  // namespace vo::platform
