#pragma once

#include <QByteArray>

#include <cstdint>

// A bounded cursor over an appliance's reply: every read stays inside the bytes it was given.
class ReplyReader
{
public:
    explicit ReplyReader(const QByteArray& bytes) : m_bytes(bytes) {}

    bool atEnd() const { return m_at >= m_bytes.size(); }
    bool u8(uint8_t* v)
    {
        if (m_bytes.size() - m_at < 1)
            return false;
        *v = uint8_t(m_bytes[m_at++]);
        return true;
    }
    // Big-endian.
    bool u32(uint32_t* v)
    {
        if (m_bytes.size() - m_at < 4)
            return false;
        const auto* p = reinterpret_cast<const uint8_t*>(m_bytes.constData() + m_at);
        *v = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        m_at += 4;
        return true;
    }
    // The bytes up to the next NUL, which must lie inside the reply.
    bool string(QByteArray* s)
    {
        const qsizetype nul = m_bytes.indexOf('\0', m_at);
        if (nul < 0)
            return false;
        *s = m_bytes.mid(m_at, nul - m_at);
        m_at = nul + 1;
        return true;
    }

private:
    const QByteArray& m_bytes;
    qsizetype m_at = 0;
};
