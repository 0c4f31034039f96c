/*
 * Holds a pass's replies and failed appliances under one mutex, and apart from them a per-thread
 * pointer to the store in force. ZTLLibrary::getBare reads that pointer through Scope::current()
 * and then calls find.
 */
#include "ZTLPassReplies.h"

namespace {
thread_local const ZTLPassReplies* t_current = nullptr;
}

QByteArray ZTLPassReplies::key(const QByteArray& command, uint32_t ip)
{
    return command + '@' + QByteArray::number(ip);
}

// A failed reply also marks the appliance; a later good reply does not clear the mark.
void ZTLPassReplies::store(const QByteArray& command, uint32_t ip, const Reply& reply)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_replies.insert(key(command, ip), reply);
    if (!reply.ok)
        m_failed.insert(ip);
}

std::optional<ZTLPassReplies::Reply> ZTLPassReplies::find(const QByteArray& command, uint32_t ip) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_replies.constFind(key(command, ip));
    if (it == m_replies.constEnd())
        return std::nullopt;
    // Returns a copy, so the caller needs no lock.
    return *it;
}

void ZTLPassReplies::markFailed(uint32_t ip)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_failed.insert(ip);
}

bool ZTLPassReplies::failed(uint32_t ip) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_failed.contains(ip);
}

bool ZTLPassReplies::isEmpty() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_replies.isEmpty();
}

// Saving the previous pointer lets scopes nest, provided they end in reverse order.
ZTLPassReplies::Scope::Scope(const ZTLPassReplies* replies) : m_previous(t_current)
{
    t_current = replies;
}

ZTLPassReplies::Scope::~Scope()
{
    t_current = m_previous;
}

const ZTLPassReplies* ZTLPassReplies::Scope::current()
{
    return t_current;
}
