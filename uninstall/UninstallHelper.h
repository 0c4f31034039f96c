#pragma once

#include "InstallRoot.h"
#include "ProcessInfo.h"
#include "UninstallScript.h"

#include <QSet>
#include <QString>

// The privileged side of the uninstaller: reads the script and the receipt's list of installed
// files itself, from the installed bundle and receipt under its root, and runs the step whose
// number the window sends. Nothing it runs or removes comes from its caller.
class UninstallHelper
{
public:
    explicit UninstallHelper(const InstallRoot& root, bool legacy = false);

    // Reads the script and the manifest; both (and the folders above them) must be owned by
    // root or by the root's user and writable by no one else. False and *error otherwise. When
    // the receipt names a package (under the same rule), the steps are those of usePackage().
    bool load(QString* error = nullptr);

    // Runs step n and answers its result code (UninstallResult); MissingStep past the end.
    int runStep(int n);
    // Removes the installation folders that the steps left empty (or holding only
    // ".DS_Store"); answers how many went.
    int cleanUp();
    // Whether a step may run: a CHECK_APP step waits while a device application is installed
    // or a receipt marks the driver as in use.
    bool analysisProcess(const ProcessInfo& info) const;

    // After a failed step: rewrites the receipt's list of installed files to hold only what is
    // still there, so that a second run removes the rest and nothing else. Answers how many
    // entries it keeps, -1 when the list cannot be written. An install the package manager owns
    // keeps its receipt as its package wrote it (answers 0).
    int keepReceipt();

    // One request line of the window ("STEP n", "CLEANUP", "RECEIPT") to its answer line.
    QByteArray serve(const QByteArray& request);

    const UninstallScript& script() const { return m_script; }
    bool isListed(const QString& systemPath) const { return m_listed.contains(systemPath); }
    // The package the receipt names; empty when the install is not a package's.
    QString package() const { return m_package; }

private:
    bool receiptsMarkDriverInUse() const;
    // The PACKAGE_DEL step: the package manager removes the receipt's package.
    int removePackage(const ProcessInfo& info);
    // A listed, clean path with no link on the way: the only kind a removal may touch.
    bool mayTouch(const QString& systemPath) const;

    InstallRoot m_root;
    UninstallScript m_script;
    QSet<QString> m_listed;
    QString m_package;
};
