// Who may make instances of a name: the access list that a server instance
// gets, read back from the system; in the emulation, what is at the name's
// directory.
#include "common/os_error.h"
#include "platform/platform.h"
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
#include <string>
#endif

namespace {

#if defined(_WIN32)

namespace vp = vo::platform;

struct local_free {
    void operator()(void* memory) const { LocalFree(memory); }
};
using local_memory = std::unique_ptr<void, local_free>;

local_memory sid_of(const char* text)
{
    PSID sid = nullptr;
    return local_memory(ConvertStringSidToSidA(text, &sid) ? sid : nullptr);
}

// The access list of a handle's object, or null when the system reports none.
struct access_list {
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
    result.descriptor.reset(descriptor);
    return result;
}

// Whether the system keeps and reports the access list of a named pipe at
// all, shown on one made here with an explicit list.
bool system_reports_pipe_access_lists()
{
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("D:(A;;FA;;;SY)", SDDL_REVISION_1, &raw, nullptr))
        return false;
    const local_memory descriptor(raw);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, raw, FALSE};
    const std::string path = vo::test::pipe_path(vo::test::unique_pipe_name("probe"));
    const HANDLE probe = CreateNamedPipeA(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1, 0, 0, 0, &attributes);
    if (probe == INVALID_HANDLE_VALUE)
        return false;
    const bool reported = read_access_list(probe).dacl != nullptr;
    CloseHandle(probe);
    return reported;
}

#endif

TEST(PipeSecurity, InstanceGrantsReadWriteToAuthenticatedUsersAndFullControlOnlyToSystemAndAdministrators)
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

    constexpr DWORD read_write = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
    constexpr DWORD full_control = FILE_ALL_ACCESS;
    constexpr DWORD control = WRITE_DAC | WRITE_OWNER;
    DWORD users_access = 0;
    DWORD system_access = 0;
    DWORD administrators_access = 0;
    for (DWORD i = 0; i < list.dacl->AceCount; ++i) {
        void* entry = nullptr;
        ASSERT_TRUE(GetAce(list.dacl, i, &entry));
        if (static_cast<ACE_HEADER*>(entry)->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        const PSID sid = &allowed->SidStart;
        if (EqualSid(sid, authenticated_users.get()))
            users_access |= allowed->Mask;
        else if (EqualSid(sid, system.get()))
            system_access |= allowed->Mask;
        else if (EqualSid(sid, administrators.get()))
            administrators_access |= allowed->Mask;
        else
            EXPECT_EQ(allowed->Mask & control, 0u) << "entry " << i << " gives control to another account";
    }
    EXPECT_EQ(users_access & read_write, read_write);
    EXPECT_EQ(users_access & control, 0u);
    EXPECT_EQ(system_access & full_control, full_control);
    EXPECT_EQ(administrators_access & full_control, full_control);
#else
    GTEST_SKIP() << "the emulation's socket files carry no access list: the owner and mode of the name's "
                    "directory decide who may add instances";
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
