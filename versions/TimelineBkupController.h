#pragma once

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <memory>

#include "QNBkupController.h"

// The version browser's use of the backup library binding: the installed library (never one
// from the shared configuration folder), restore reports straight to the delegate on the
// library's restore thread (as in the restore wizard), and the item's history.
class TimelineBkupController
{
public:
    // Loads the installed library; null when it is missing or not trusted.
    static std::unique_ptr<TimelineBkupController> init();

    QString getDestinationPath() { return m_binding->getDestinationPath(); }
    // The history dictionary of the item at path (see TimelineRules for the keys), or empty
    // when the library cannot list it. Iterates until the library reports the end.
    QVariantMap getHistory(const QString& path);
    // Restores the item at offsetPath (a file, link or folder) as the version folder
    // versionFolder holds it, into the folder target under its own name (mode 1, the set's
    // catalogue under restoreRoot); 0 when the restore thread started.
    int startRestore(const QString& target, const QString& versionFolder,
                     const QString& restoreRoot, const QString& offsetPath);
    bool stopRestore() { return m_binding->stopRestore(); }
    // The library's words for a restore code (empty when it has none).
    QString restoreResultText(int code) const { return m_binding->restoreResultText(code); }

    // Process-wide receiver of restore reports; called on the library's restore thread.
    static void setDelegate(std::shared_ptr<const QNBkupDelegate> delegate);

    // One version dictionary of a history entry.
    static QVariantMap versionDictionary(const HistoryVerEntry& entry);

    ~TimelineBkupController();

private:
    explicit TimelineBkupController(std::unique_ptr<QNBkupController> binding);
    std::unique_ptr<QNBkupController> m_binding;
};
