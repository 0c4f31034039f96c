#pragma once

#include "InstallRoot.h"
#include "UninstallScript.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

// What the window asks of the privileged side: one answer line per request, nullopt once it is
// gone. A Privileges session in the program, the helper logic itself in tests.
using PrivilegedRequest = std::function<std::optional<QByteArray>(const QByteArray&)>;

// The uninstall worker: prepares, runs the steps one per second, cleans up, and reports every
// window change by signal (delivered on the window's thread). SCRIPT_COM steps run here, without
// rights; every other step goes to the privileged side by number. Once a step has failed, the
// uninstaller's own parts (bundle, receipt, menu entry) are kept, and the receipt then lists only
// what is left, so that the uninstaller can be run again to remove the rest.
class UninstallEngine : public QObject
{
    Q_OBJECT

public:
    UninstallEngine(const UninstallScript& script, const InstallRoot& root, const QString& bundlePath,
                    PrivilegedRequest privileged, QObject* parent = nullptr);
    ~UninstallEngine() override;

    // Starts the worker; does nothing while one exists or after it ran.
    void startUninstallThread();
    // Asks the worker to stop after its current step.
    void requestStop();
    // requestStop(), then waits for the worker.
    void stopAndJoin();
    bool isRunning() const { return m_uninstallIsRunning.load(); }
    // Whether a step has failed so far.
    bool hasFailed() const { return m_failed.load(); }

    // One step (1-based): its result code, MissingStep past the end. Used by the worker.
    int uninstallExecution(int n);
    // A SCRIPT_COM step, run here without rights.
    int runScript(const ProcessInfo& info) const;

signals:
    void progressMaximum(int maximum);
    // type and path (for a package removal, the package) of the step starting, for the operation
    // text
    void operation(const QString& type, const QString& path);
    // result 2: the bar animates, nothing is written
    void animate();
    // any other result: one line, and the bar advances by 10
    void result(const QString& path, const QString& word);
    // the step failed (UninstallResult::isFailure): item is its path (a package removal's
    // package, a script step's script), byHand the command that does it by hand, where the step
    // itself says (a removal or a package); empty for a command step
    void notRemoved(const QString& item, const QString& byHand);
    void finished();

private:
    void uninstallThread();
    // 1 s of the clock; false once a stop was asked for.
    bool pause();

    UninstallScript m_script;
    InstallRoot m_root;
    QString m_bundlePath;
    PrivilegedRequest m_privileged;
    std::thread m_thread;
    bool m_started = false;
    std::atomic<bool> m_exitUninstall{false};
    std::atomic<bool> m_uninstallIsRunning{false};
    std::atomic<bool> m_failed{false};
};
