// VoPipe.hpp as a C++17 host sees it, compiled with -Wall -Wextra -pedantic
// and warnings as errors: every template of the header is instantiated here,
// and the codes and types are checked as this file compiles. The run checks
// the category's names; it prints nothing on success, names each failure
// and returns 1.
#include <VoPipe.hpp>
#include <VoPipe.hpp>  // the include guard holds

#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <type_traits>

namespace pipe = vo::pipe;

static_assert(std::is_error_code_enum_v<pipe::status>, "a status converts to a std::error_code");
static_assert(static_cast<std::uint32_t>(pipe::status::server_exists) == PIPE_ERR_SERVER_EXISTS);
static_assert(static_cast<std::uint32_t>(pipe::status::close_no_handle) == PIPE_ERR_CLOSE_NO_HANDLE);
static_assert(std::is_nothrow_move_constructible_v<pipe::server> && !std::is_copy_constructible_v<pipe::server>);
static_assert(std::is_nothrow_move_constructible_v<pipe::client> && !std::is_copy_constructible_v<pipe::client>);

namespace {

struct counting_handler {
    void operator()(const pipe::message&) const noexcept {}
};

void handle(const pipe::message&) {}

// Never called: compiling it instantiates each form of the header.
[[maybe_unused]] void every_form(const std::string& name)
{
    std::error_code error;
    pipe::server with_lambda(name, [](const pipe::message&) {});
    pipe::server with_function(name.c_str(), handle, error);
    pipe::server with_object(name, counting_handler{}, [](const pipe::message&, std::exception_ptr) {}, error);
    pipe::server moved(std::move(with_lambda));
    with_function = std::move(moved);
    with_object.close(error);
    with_function.close();

    pipe::client client(name);
    pipe::client other(name, error);
    client.send("bytes");
    other.send(std::string("bytes"), error);
    other = std::move(client);
    other.close(error);
    other.close();

    pipe::send_one_shot(name, "bytes");
    pipe::send_one_shot(name.c_str(), "bytes", error);
}

}  // namespace

int main()
{
    int failures = 0;
    const struct {
        pipe::status status;
        const char* begins;
    } names[] = {
        {pipe::status::success, "PIPE_SUCCESS: "},
        {pipe::status::server_exists, "PIPE_ERR_SERVER_EXISTS: "},
        {pipe::status::pipe_busy, "ERROR_PIPE_BUSY: "},
    };
    for (const auto& expected : names) {
        const std::error_code code = expected.status;
        const std::string message = code.message();
        if (message.compare(0, std::strlen(expected.begins), expected.begins) != 0) {
            std::printf("status %d reads '%s', not '%s...'\n", code.value(), message.c_str(), expected.begins);
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
