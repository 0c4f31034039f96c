#pragma once

#include "Strings.h"

#include <QString>

// What the wizard's window files share.
namespace SetupWizard {

// The wizard's text for key.
inline QString L(const char* key)
{
    return Strings::localized(QString::fromLatin1(key));
}

// Keeps the wizard's buttons off while an exchange waits (its nested wait lets clicks through).
class BusyScope
{
public:
    explicit BusyScope(bool* busy) : m_busy(busy), m_was(*busy) { *m_busy = true; }
    ~BusyScope() { *m_busy = m_was; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    bool* m_busy;
    bool m_was;
};

} // namespace SetupWizard
