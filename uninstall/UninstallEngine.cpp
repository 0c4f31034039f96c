/*
 * Runs the uninstall on a worker thread, counting step numbers up from 1 until the script has no
 * more. SCRIPT_COM steps run in this process; the others go out as "STEP n" through the request
 * callback, which answers with a result code as text. Once set, the failure flag stays set: later
 * steps then spare the uninstaller's own parts, and the receipt is rewritten after the cleanup.
 * The stop flag is read between steps, so a running step is never interrupted.
 */
#include "UninstallEngine.h"

#include "Clock.h"
#include "Privileges.h"

namespace {

// Each step stays visible for at least this long.
constexpr int64_t kStepWaitMs = 1000;

// One argument for a shell command line a person copies: plain when it can be, else quoted.
QString shellQuoted(const QString& arg)
{
    static const QString plain = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._+-=:,@");
    bool safe = !arg.isEmpty();
    for (QChar c : arg)
        safe = safe && plain.contains(c);
    if (safe)
        return arg;
    QString q = arg;
    // Closes the quote, adds an escaped one and reopens it: it's becomes 'it'\''s'.
    q.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + q + QLatin1Char('\'');
}

} // namespace

UninstallEngine::UninstallEngine(const UninstallScript& script, const InstallRoot& root,
                                 const QString& bundlePath, PrivilegedRequest privileged, QObject* parent)
    : QObject(parent), m_script(script), m_root(root), m_bundlePath(bundlePath),
      m_privileged(std::move(privileged))
{
}

UninstallEngine::~UninstallEngine()
{
    // The worker uses this object's members, and destroying a std::thread that is still joinable
    // ends the program.
    stopAndJoin();
}

void UninstallEngine::startUninstallThread()
{
    if (m_started)
        return;
    m_started = true;
    m_exitUninstall = false;
    // Set before the thread exists, so isRunning() is already true when this call returns.
    m_uninstallIsRunning = true;
    m_thread = std::thread([this] { uninstallThread(); });
}

void UninstallEngine::requestStop()
{
    m_exitUninstall = true;
}

void UninstallEngine::stopAndJoin()
{
    requestStop();
    if (m_thread.joinable())
        m_thread.join();
}

bool UninstallEngine::pause()
{
    if (m_exitUninstall)
        return false;
    Clock::current().sleepMs(kStepWaitMs);
    // Read again because a stop may arrive during the sleep, which itself runs to its end.
    return !m_exitUninstall;
}

void UninstallEngine::uninstallThread()
{
    // Prepare, steps, finish; a stop request ends it between any two of them.
    if (pause()) {
        emit progressMaximum(m_script.progressMaximum());
        for (int n = 1; !m_exitUninstall; ++n) {
            if (uninstallExecution(n) == UninstallResult::MissingStep)
                break;
        }
        if (pause()) {
            // Cleanup comes first because the receipt lists what still exists; folders removed
            // here must not appear in it.
            m_privileged("CLEANUP");
            if (m_failed)
                m_privileged("RECEIPT");
            if (pause())
                emit finished();
        }
    }
    m_uninstallIsRunning = false;
}

int UninstallEngine::uninstallExecution(int n)
{
    const std::optional<ProcessInfo> info = m_script.step(n);
    if (!info)
        return UninstallResult::MissingStep;
    const QString type = info->typeText();
    // A package removal names the package, a script of the bundle its script.
    QString item = type == QLatin1String("PACKAGE_DEL") ? info->optionText() : info->pathText();
    if (item.isEmpty() && type == QLatin1String("SCRIPT_COM"))
        item = info->optionText();
    emit operation(type, item);

    const bool removal = type == QLatin1String("NORMAL_DEL") || type == QLatin1String("CHECK_APP");
    const bool ownPart = UninstallScript::isOwnPart(item);
    int code;
    if (m_failed && removal && ownPart) {
        code = UninstallResult::Kept;
    } else if (type == QLatin1String("SCRIPT_COM")) {
        code = runScript(*info);
    } else {
        const std::optional<QByteArray> answer = m_privileged("STEP " + QByteArray::number(n));
        bool ok = false;
        // No answer or one that is not a number becomes OtherError. So does MissingStep, because
        // the step exists here and returning that code would end the worker's loop early.
        code = answer ? answer->toInt(&ok) : UninstallResult::OtherError;
        if (!ok || code == UninstallResult::MissingStep)
            code = UninstallResult::OtherError;
    }

    Clock::current().sleepMs(kStepWaitMs);
    if (code == UninstallResult::Ok)
        emit animate();
    else
        emit result(item, UninstallResult::word(code));
    if (UninstallResult::isFailure(code)) {
        m_failed = true;
        QString byHand;
        // The path is resolved under the root so the command names the real place, and "--" keeps
        // it from being read as an option.
        if (removal && !item.isEmpty())
            byHand = QStringLiteral("sudo rm -rf -- ") + shellQuoted(m_root.resolve(item));
        else if (type == QLatin1String("PACKAGE_DEL"))
            byHand = QStringLiteral("sudo apt remove ") + shellQuoted(item);
        emit notRemoved(item.isEmpty() ? info->toolText() : item, byHand);
    }
    return code;
}

int UninstallEngine::runScript(const ProcessInfo& info) const
{
    QStringList args;
    if (!info.optionText().isEmpty())
        args << info.optionText();
    if (!info.pathText().isEmpty())
        args << info.pathText();
    if (!args.isEmpty()) {
        // Scripts are found inside the bundle, and only there.
        const QString last = args.takeLast();
        // Compared part by part: "../x" is refused, while a name such as "a..b" passes.
        if (last.split(QLatin1Char('/')).contains(QLatin1String("..")))
            return UninstallResult::ScriptError;
        // Only the last argument is the script; an option before it is passed on unchanged. Even
        // an absolute path lands below the bundle.
        args << m_bundlePath + QLatin1Char('/') + last;
    }
    const QString tool = m_root.trustedTool(info.toolText());
    if (tool.isEmpty())
        return UninstallResult::ScriptError;
    return Privileges::runTool(tool, args, m_root.toolEnvironment()) == 0 ? UninstallResult::Ok
                                                                          : UninstallResult::ScriptError;
}
