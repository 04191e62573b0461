// Who may make instances of a name, and what a server learns of its
// clients: the access list that a server instance gets, read back from the
// system; the identity a server that impersonates its client sees; in the
// emulation, what is at the name's directory.
#include "common/os_error.h"
#include "platform/platform.h"
#include "support/pipe_end.h"
#include "support/unique_name.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include "platform/posix/pipe_address.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#endif

#if defined(_WIN32)
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <optional>
#include <string>
#endif

namespace {

#if defined(_WIN32)

namespace vp = vo::platform;

// Deleter for blocks that the security calls below allocate and leave to the caller to free with
// LocalFree. A unique_ptr<void> needs one of its own, as delete cannot take a void pointer.
struct local_free {
    void operator()(void* memory) const { LocalFree(memory); }
};
using local_memory = std::unique_ptr<void, local_free>;

struct handle_close {
    void operator()(HANDLE object) const { CloseHandle(object); }
};
using owned_handle = std::unique_ptr<void, handle_close>;

// Null when the text does not convert, so a caller checks the result before it hands it to
// EqualSid.
local_memory sid_of(const char* text)
{
    PSID sid = nullptr;
    return local_memory(ConvertStringSidToSidA(text, &sid) ? sid : nullptr);
}

// The account of the process's token; its sid is null when it cannot be read.
class own_account {
public:
    own_account()
    {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
            return;
        const owned_handle owned(token);
        DWORD size = 0;
        if (GetTokenInformation(token, TokenUser, m_bytes, sizeof m_bytes, &size))
            m_sid = reinterpret_cast<TOKEN_USER*>(m_bytes)->User.Sid;
    }
    own_account(const own_account&) = delete;
    own_account& operator=(const own_account&) = delete;

    PSID sid() const { return m_sid; }

private:
    alignas(TOKEN_USER) unsigned char m_bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    PSID m_sid = nullptr;
};

// The access list of a handle's object, or null when the system reports none.
struct access_list {
    // Owns the block that dacl points into: dacl is valid only as long as this is held, and is
    // never freed by itself.
    local_memory descriptor;
    PACL dacl = nullptr;
};

access_list read_access_list(HANDLE object)
{
    access_list result;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &result.dacl, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        result.dacl = nullptr;
    // Takes over the block the call allocated; after a failure the pointer is still null and
    // nothing is owned.
    result.descriptor.reset(descriptor);
    return result;
}

// A pipe instance at `path` made with the access list that `sddl`
// describes, or null when the list or the pipe cannot be made.
owned_handle pipe_with_access_list(const std::string& path, const char* sddl)
{
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &raw, nullptr))
        return nullptr;
    const local_memory descriptor(raw);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, raw, FALSE};
    const HANDLE pipe = CreateNamedPipeA(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE,
                                         PIPE_UNLIMITED_INSTANCES, 0, 0, 0, &attributes);
    return owned_handle(pipe == INVALID_HANDLE_VALUE ? nullptr : pipe);
}

// Whether the system keeps and reports the access list of a named pipe at
// all, shown on one made here with an explicit list.
bool system_reports_pipe_access_lists()
{
    const owned_handle probe =
        pipe_with_access_list(vo::test::pipe_path(vo::test::unique_pipe_name("probe")), "D:(A;;FA;;;SY)");
    return probe != nullptr && read_access_list(probe.get()).dacl != nullptr;
}

// The impersonation level that a server gets when it impersonates the client
// connected to it, once it has read a message from that client; empty when it
// cannot impersonate or cannot read the level.
std::optional<SECURITY_IMPERSONATION_LEVEL> level_seen_by_impersonating_server(vp::handle server, vp::handle client)
{
    char message[8] = {};
    std::uint32_t count = 0;
    if (!vo::test::write_raw(client, "hello") || !vp::read_pipe(server, message, sizeof message, count))
        return std::nullopt;
    if (!ImpersonateNamedPipeClient(reinterpret_cast<HANDLE>(server)))
        return std::nullopt;
    HANDLE token = nullptr;
    const bool opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) != FALSE;
    RevertToSelf();
    if (!opened)
        return std::nullopt;
    const owned_handle owned(token);
    SECURITY_IMPERSONATION_LEVEL level{};
    DWORD size = 0;
    if (!GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level, &size))
        return std::nullopt;
    return level;
}

// The level seen for a client that opens `path` itself with the given flags.
std::optional<SECURITY_IMPERSONATION_LEVEL> level_seen_for_client_opened_with(DWORD flags)
{
    const std::string path = vo::test::pipe_path(vo::test::unique_pipe_name("system"));
    const vo::test::pipe_end server(vp::create_pipe_instance(path.c_str(), vp::pipe_instance_kind::first));
    const vo::test::pipe_end client(reinterpret_cast<vp::handle>(CreateFileA(
        path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr)));
    if (!server.valid() || !client.valid())
        return std::nullopt;
    return level_seen_by_impersonating_server(server, client);
}

// Whether the system checks the right to add an instance against a name's
// access list, shown on a name whose list grants that right to nobody.
bool system_checks_create_instance_right()
{
    const std::string path = vo::test::pipe_path(vo::test::unique_pipe_name("probe"));
    const owned_handle first = pipe_with_access_list(path, "D:P");
    if (first == nullptr)
        return false;
    const HANDLE second = CreateNamedPipeA(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE,
                                           PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr);
    if (second == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_ACCESS_DENIED;
    CloseHandle(second);
    return false;
}

// While it lives, the calling thread acts as an account of this machine that
// is only an authenticated user: the process's token with its own account
// and the administrators made deny-only.
class acting_as_a_stranger {
public:
    acting_as_a_stranger()
    {
        const own_account own;
        const local_memory administrators = sid_of("S-1-5-32-544");
        HANDLE process_token = nullptr;
        if (own.sid() == nullptr || !administrators ||
            !OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY,
                              &process_token))
            return;
        const owned_handle owned(process_token);
        SID_AND_ATTRIBUTES disabled[] = {{own.sid(), 0}, {administrators.get(), 0}};
        HANDLE restricted = nullptr;
        if (!CreateRestrictedToken(process_token, 0, 2, disabled, 0, nullptr, 0, nullptr, &restricted))
            return;
        const owned_handle owned_restricted(restricted);
        m_acting = ImpersonateLoggedOnUser(restricted) != FALSE;
    }
    ~acting_as_a_stranger()
    {
        if (m_acting)
            RevertToSelf();
    }
    acting_as_a_stranger(const acting_as_a_stranger&) = delete;
    acting_as_a_stranger& operator=(const acting_as_a_stranger&) = delete;

    bool acting() const { return m_acting; }

private:
    bool m_acting = false;
};

// "Wine <version>" when the process runs under Wine, else empty.
std::string wine_name()
{
    using version_function = const char* (*)();
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    const auto version = ntdll == nullptr ? nullptr
                                          : reinterpret_cast<version_function>(
                                                reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
    return version == nullptr ? std::string() : std::string("Wine ") + version();
}

#endif

TEST(PipeSecurity, OnlyTheSystemTheAdministratorsAndTheServingAccountMayAddInstancesWhileAuthenticatedUsersReadAndWrite)
{
#if defined(_WIN32)
    if (!system_reports_pipe_access_lists())
        GTEST_SKIP() << "the system reports no access list for named pipes";

    const std::string path = vo::test::pipe_path(vo::test::unique_pipe_name());
    const vp::handle instance = vp::create_pipe_instance(path.c_str(), vp::pipe_instance_kind::first);
    ASSERT_TRUE(vp::is_valid(instance)) << vp::last_error();
    const access_list list = read_access_list(reinterpret_cast<HANDLE>(instance));
    vp::close_handle(instance);
    ASSERT_NE(list.dacl, nullptr) << "the instance has no access list of its own";

    const local_memory authenticated_users = sid_of("S-1-5-11");
    const local_memory system = sid_of("S-1-5-18");
    const local_memory administrators = sid_of("S-1-5-32-544");
    ASSERT_TRUE(authenticated_users && system && administrators);
    const own_account own;
    ASSERT_NE(own.sid(), nullptr) << GetLastError();

    constexpr DWORD read_write = (FILE_GENERIC_READ | FILE_GENERIC_WRITE) & ~FILE_CREATE_PIPE_INSTANCE;
    constexpr DWORD full_control = FILE_ALL_ACCESS;
    constexpr DWORD control = WRITE_DAC | WRITE_OWNER | FILE_CREATE_PIPE_INSTANCE;
    DWORD users_access = 0;
    DWORD system_access = 0;
    DWORD administrators_access = 0;
    DWORD own_access = 0;
    for (DWORD i = 0; i < list.dacl->AceCount; ++i) {
        void* entry = nullptr;
        ASSERT_TRUE(GetAce(list.dacl, i, &entry));
        if (static_cast<ACE_HEADER*>(entry)->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        const PSID sid = &allowed->SidStart;
        if (EqualSid(sid, system.get()))
            system_access |= allowed->Mask;
        else if (EqualSid(sid, administrators.get()))
            administrators_access |= allowed->Mask;
        else if (EqualSid(sid, own.sid()))
            own_access |= allowed->Mask;
        else if (EqualSid(sid, authenticated_users.get()))
            users_access |= allowed->Mask;
        else
            EXPECT_EQ(allowed->Mask & control, 0u) << "entry " << i << " gives control to another account";
    }
    EXPECT_EQ(users_access & read_write, read_write);
    EXPECT_EQ(users_access & control, 0u) << std::hex << "authenticated users get 0x" << users_access;
    EXPECT_EQ(system_access & full_control, full_control);
    EXPECT_EQ(administrators_access & full_control, full_control);
    EXPECT_EQ(own_access & full_control, full_control) << std::hex << "the process's own account gets 0x" << own_access;
#else
    GTEST_SKIP() << "the emulation's socket files carry no access list: the owner and mode of the name's "
                    "directory decide who may add instances";
#endif
}

TEST(PipeSecurity, AnotherAccountConnectsToAServedNameButCannotAddAnInstanceOfIt)
{
#if defined(_WIN32)
    if (!system_checks_create_instance_right())
        GTEST_SKIP() << "the system (" << (wine_name().empty() ? "not Wine" : wine_name())
                     << ") does not check a pipe's access list: it added an instance of a name whose list grants "
                        "that right to nobody";

    const std::string path = vo::test::pipe_path(vo::test::unique_pipe_name());
    const vo::test::pipe_end served(vp::create_pipe_instance(path.c_str(), vp::pipe_instance_kind::first));
    ASSERT_TRUE(served.valid()) << vp::last_error();
    bool squatted = false;
    std::uint32_t refusal = 0;
    vo::test::pipe_end stranger_client;
    {
        const acting_as_a_stranger stranger;
        ASSERT_TRUE(stranger.acting()) << GetLastError();
        // Closed at once, so that the client below can only reach the served instance.
        vo::test::pipe_end squatter(vp::create_pipe_instance(path.c_str(), vp::pipe_instance_kind::another));
        refusal = vp::last_error();
        squatted = squatter.valid();
        squatter.reset();
        stranger_client = vo::test::pipe_end(vp::open_pipe(path.c_str()));
    }
    EXPECT_FALSE(squatted) << "another account added an instance of the served name";
    EXPECT_EQ(refusal, 5u);
    ASSERT_TRUE(stranger_client.valid()) << "another account could not connect: " << vp::last_error();
    EXPECT_TRUE(vo::test::write_raw(stranger_client, "from another account"));
    char message[32] = {};
    std::uint32_t count = 0;
    ASSERT_TRUE(vp::read_pipe(served, message, sizeof message, count)) << vp::last_error();
    EXPECT_EQ(std::string(message, count), "from another account");
#else
    GTEST_SKIP() << "the emulation has no thread tokens: a process cannot act as another account";
#endif
}

TEST(PipeSecurity, AServerThatImpersonatesItsClientGetsOnlyTheClientsIdentification)
{
#if defined(_WIN32)
    const auto system_level = level_seen_for_client_opened_with(SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION);
    if (!system_level)
        GTEST_SKIP() << "a server cannot impersonate its client here (error " << GetLastError() << ")";
    if (*system_level != SecurityIdentification)
        GTEST_SKIP() << "the system (" << (wine_name().empty() ? "not Wine" : wine_name())
                     << ") does not honour the level a client asks for: a server impersonated a client that opened "
                        "with SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION at level "
                     << *system_level << " (SecurityIdentification is " << SecurityIdentification
                     << "), so it cannot show the level that the library's clients ask for";

    const std::string path = vo::test::pipe_path(vo::test::unique_pipe_name());
    const vo::test::pipe_end server(vp::create_pipe_instance(path.c_str(), vp::pipe_instance_kind::first));
    ASSERT_TRUE(server.valid()) << vp::last_error();
    const vo::test::pipe_end client(vp::open_pipe(path.c_str()));
    ASSERT_TRUE(client.valid()) << vp::last_error();
    const auto level = level_seen_by_impersonating_server(server, client);
    ASSERT_TRUE(level.has_value()) << GetLastError();
    EXPECT_EQ(*level, SecurityIdentification);
#else
    GTEST_SKIP() << "the emulation has no impersonation: a server learns nothing of its client's identity";
#endif
}

#if !defined(_WIN32)

namespace vp = vo::platform;

// What is at a planted path and at the path it may lead to.
struct planted_state {
    bool there = false;
    mode_t mode = 0;
    ino_t inode = 0;
    std::string content;  // a regular file's bytes, or a directory's entries
    bool operator==(const planted_state&) const = default;
};

planted_state state_of(const std::string& path)
{
    planted_state state;
    struct stat status {};
    state.there = lstat(path.c_str(), &status) == 0;
    state.mode = status.st_mode;
    state.inode = status.st_ino;
    if (S_ISREG(status.st_mode)) {
        std::ifstream file(path);
        state.content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } else if (DIR* directory = S_ISDIR(status.st_mode) ? opendir(path.c_str()) : nullptr) {
        while (const dirent* entry = readdir(directory))
            state.content += std::string(entry->d_name) + "/";
        closedir(directory);
    }
    return state;
}

#endif

// Whatever is at a name's directory path that is not a directory of this
// account, writable by it alone, refuses every create with 5 and is neither
// followed nor changed: a symlink (to a directory of this account, or to
// nothing), a regular file, a directory that its group or others can write.
TEST(PipeSecurity, CreateRefusesWhatIsPlantedAtTheNamesDirectoryAndFollowsNothing)
{
#if defined(_WIN32)
    GTEST_SKIP() << "a Win32 pipe name has no path in the file system where something could be planted";
#else
    struct planted_case {
        const char* name;
        bool (*plant)(const std::string& at, const std::string& target);
    };
    const planted_case cases[] = {
        {"symlink-to-own-directory",
         [](const std::string& at, const std::string& target) {
             return mkdir(target.c_str(), 0711) == 0 && symlink(target.c_str(), at.c_str()) == 0;
         }},
        {"symlink-to-nothing",
         [](const std::string& at, const std::string& target) { return symlink(target.c_str(), at.c_str()) == 0; }},
        {"regular-file",
         [](const std::string& at, const std::string&) { return static_cast<bool>(std::ofstream(at) << "planted"); }},
        {"directory-others-write",
         [](const std::string& at, const std::string&) {
             return mkdir(at.c_str(), 0700) == 0 && chmod(at.c_str(), 0733) == 0;
         }},
        {"directory-its-group-writes",
         [](const std::string& at, const std::string&) {
             return mkdir(at.c_str(), 0700) == 0 && chmod(at.c_str(), 0771) == 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = vo::test::pipe_path(vo::test::unique_pipe_name(c.name));
        const auto address =
            vp::posix::pipe_address::of_path(path.c_str(), vp::posix::pipe_address::purpose::create);
        ASSERT_TRUE(address.has_value());
        const std::string at = address->directory();
        const std::string target = at + "-target";
        ASSERT_TRUE(c.plant(at, target));
        const planted_state planted = state_of(at);
        const planted_state led_to = state_of(target);

        for (const auto kind : {vp::pipe_instance_kind::first, vp::pipe_instance_kind::another}) {
            const vp::handle refused = vp::create_pipe_instance(path.c_str(), kind);
            EXPECT_FALSE(vp::is_valid(refused));
            EXPECT_EQ(vp::last_error(), vo::os_error::access_denied);
            if (vp::is_valid(refused))
                vp::close_handle(refused);
        }
        EXPECT_EQ(state_of(at), planted) << "the planted path was changed";
        EXPECT_EQ(state_of(target), led_to) << "the create followed the planted path";
        const vp::handle client = vp::open_pipe(path.c_str());
        EXPECT_FALSE(vp::is_valid(client));
        EXPECT_EQ(vp::last_error(), vo::os_error::file_not_found);

        if (unlink(at.c_str()) != 0)
            rmdir(at.c_str());
        rmdir(target.c_str());
    }
#endif
}

}  // namespace
