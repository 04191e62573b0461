#pragma once

#include <windows.h>

namespace vo::platform {

// The access list of every server instance: authenticated accounts may
// connect, read and write; only the system account and the administrators
// have full control, changing the access list and the owner included.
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

    PSID m_authenticated_users = nullptr;
    PSID m_local_system = nullptr;
    PSID m_administrators = nullptr;
    alignas(DWORD) unsigned char m_acl[256];
    SECURITY_DESCRIPTOR m_descriptor;
    SECURITY_ATTRIBUTES m_attributes;
    bool m_built;
};

}  // namespace vo::platform
