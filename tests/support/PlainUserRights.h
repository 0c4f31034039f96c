#pragma once

// Root's right to pass over file modes, set aside for the calling thread (and the threads it
// starts from now on) while an object lives: in-process checks of what a user may not open then
// hold when the tests run as root too. A no-op for any other user.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

class PlainUserRights
{
public:
    PlainUserRights()
    {
        if (::syscall(SYS_capget, &m_head, m_saved) != 0)
            return;
        __user_cap_data_struct lowered[2] = {m_saved[0], m_saved[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_changed = ::syscall(SYS_capset, &m_head, lowered) == 0;
    }
    ~PlainUserRights()
    {
        if (m_changed)
            (void)::syscall(SYS_capset, &m_head, m_saved);
    }
    PlainUserRights(const PlainUserRights&) = delete;
    PlainUserRights& operator=(const PlainUserRights&) = delete;

private:
    __user_cap_header_struct m_head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[2]{};
    bool m_changed = false;
};
