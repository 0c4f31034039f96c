#pragma once

#include "ProcessInfo.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

// The "UninstScript" strings table: numbered steps and the lists the checks use. A key is
// missing when the table does not hold it (or holds the key itself), and every numbered series
// ends at its first missing key.
class UninstallScript
{
public:
    // Fixed places of the installed software, in system form.
    static QString bundleSystemPath();   // "/Applications/Uninstaller.app"
    static QString scriptFileName();     // "UninstScript.strings"
    static QString receiptSystemPath();  // "/Library/Receipts/OmbrelCC_app.pkg"
    static QString manifestSystemPath(); // ".../Contents/Resources/InstalledFiles"
    static QString packageSystemPath();  // ".../Contents/Resources/Package"
    // The package manager's tool that removes an installed package.
    static QString packageToolSystemPath(); // "/usr/bin/dpkg"
    // The uninstaller's own parts: its bundle, its receipt, and its menu entry and icons. After a
    // failed step they stay, whole, so that a second run can be started as the first one was.
    static bool isOwnPart(const QString& systemPath);
    // The menu entry's file name, under the data folder's "applications".
    static QString menuEntryName(); // "com.torvak.Uninstaller.desktop"

    // The package the receipt's "Package" file names (a package manager owns the install): the
    // name, or an empty text when the file is missing; nullopt when it holds no package name.
    static std::optional<QString> readPackageName(const QString& file);

    // Reads at most max bytes of file into *out; false and *error when it cannot be read or is
    // larger.
    static bool readBounded(const QString& file, qint64 max, QByteArray* out, QString* error = nullptr);

    // Reads the table; false and *error on a missing, oversized or malformed file.
    bool load(const QString& file, QString* error = nullptr);
    void setTable(const QHash<QString, QString>& table) { m_table = table; }
    // The "LEGACY_%02d" series instead of "COMMAND_%02d".
    void setLegacy(bool legacy) { m_legacy = legacy; }
    // For an install the package manager owns: in both series the commands stay (they stop the
    // daemon and remove the user's login item, which no package manager does) and the removals
    // give way to one "PACKAGE_DEL" step that removes the package through the package manager.
    void usePackage(const QString& packageName);

    std::optional<QString> value(const QString& key) const;
    // The line of step n; nullopt when its key is missing.
    std::optional<ProcessInfo> step(int n) const;
    // 10 for each NORMAL_DEL, CHECK_APP or PACKAGE_DEL step among 01-99, less 10.
    int progressMaximum() const;

    QString identifier() const;
    QStringList launchedChecks() const; // from 01, no upper bound
    QStringList deviceApps() const;     // 01 to 98
    QStringList oemFolders() const;     // 01 to 100

private:
    QStringList series(const char* format, int last) const;

    QHash<QString, QString> m_table;
    bool m_legacy = false;
};
