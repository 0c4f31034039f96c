#include "QNAppleScript.h"

#include "MainThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

QNAppleScript::QNAppleScript(std::unique_ptr<ScriptRunner> scriptObj) : _scriptObj(std::move(scriptObj)) {}

QNAppleScript::QNAppleScript(std::unique_ptr<ScriptRunner> scriptObj, QObject* source, Action action)
    : _source(source), _action(std::move(action)), _scriptObj(std::move(scriptObj))
{
}

void QNAppleScript::setAppleScriptObject(std::unique_ptr<ScriptRunner> scriptObj)
{
    _scriptObj = std::move(scriptObj);
}

void QNAppleScript::setAppleScriptObject(std::unique_ptr<ScriptRunner> scriptObj, QObject* source, Action action)
{
    _scriptObj = std::move(scriptObj);
    _source = source;
    _action = std::move(action);
}

std::optional<ScriptError> QNAppleScript::run()
{
    std::optional<ScriptError> errorInfo;
    if (_scriptObj)
        errorInfo = _scriptObj->execute();
    QObject* source = _source.data();
    if (source && _action) {
        // Directly when the source lives in this thread; otherwise queued to its thread, where
        // the call is dropped if the source is deleted first (a window is never touched here).
        // A main-thread source is told through the main thread's own queue, whose hand-off
        // ThreadSanitizer sees.
        if (source->thread() == QThread::currentThread())
            _action(errorInfo);
        else if (QCoreApplication::instance() && source->thread() == QCoreApplication::instance()->thread())
            MainThread::post(source, [action = _action, errorInfo] { action(errorInfo); });
        else
            QMetaObject::invokeMethod(source, [action = _action, errorInfo] { action(errorInfo); },
                                      Qt::QueuedConnection);
    }
    return errorInfo;
}
