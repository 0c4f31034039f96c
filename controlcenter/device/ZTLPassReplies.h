#pragma once

#include <QByteArray>
#include <QHash>
#include <QSet>

#include <cstdint>
#include <mutex>
#include <optional>

// The list replies a refresh pass fetched before it applies them. While a Scope is open on a
// thread, that thread's bare GET commands (device, storage and picture-job lists) are answered from
// the store and never sent: a list not fetched counts as not answered. So the apply step, which
// holds the busy flag, never waits on the network.
class ZTLPassReplies
{
public:
    struct Reply {
        bool ok = false;
        QByteArray data;
    };

    void store(const QByteArray& command, uint32_t ip, const Reply& reply);
    std::optional<Reply> find(const QByteArray& command, uint32_t ip) const;
    // The appliance failed a request of this pass: it is asked nothing more in it.
    void markFailed(uint32_t ip);
    bool failed(uint32_t ip) const;
    bool isEmpty() const;

    // Answers the calling thread's bare GETs from replies for the scope's life.
    class Scope
    {
    public:
        explicit Scope(const ZTLPassReplies* replies);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        static const ZTLPassReplies* current();

    private:
        const ZTLPassReplies* m_previous;
    };

private:
    static QByteArray key(const QByteArray& command, uint32_t ip);
    mutable std::mutex m_lock;
    QHash<QByteArray, Reply> m_replies;
    QSet<uint32_t> m_failed;
};
