#include "transport/assembly_cap.h"

#include <utility>

namespace vo {

assembly_cap& assembly_cap::process()
{
    // Constant-initialised and trivially destroyed: usable by any server of
    // the process at any time of its life, its start and end included.
    static constinit assembly_cap cap(process_limit, process_uncounted);
    return cap;
}

assembly_cap::share assembly_cap::take(std::uint64_t bytes)
{
    if (bytes <= m_uncounted)
        return {*this, 0};
    std::uint64_t taken = m_taken.load();
    do {
        if (bytes > m_limit - taken)
            return {};
    } while (!m_taken.compare_exchange_weak(taken, taken + bytes));
    return {*this, bytes};
}

assembly_cap::share::share(share&& other) noexcept
    : m_cap(std::exchange(other.m_cap, nullptr)), m_bytes(std::exchange(other.m_bytes, 0))
{
}

assembly_cap::share& assembly_cap::share::operator=(share&& other) noexcept
{
    if (this != &other) {
        give_back();
        m_cap = std::exchange(other.m_cap, nullptr);
        m_bytes = std::exchange(other.m_bytes, 0);
    }
    return *this;
}

void assembly_cap::share::give_back() noexcept
{
    if (m_cap != nullptr)
        m_cap->m_taken.fetch_sub(m_bytes);
    m_cap = nullptr;
    m_bytes = 0;
}

}  // namespace vo
