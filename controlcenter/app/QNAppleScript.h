#pragma once

#include "ScriptRunner.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

// One script job: the script to run and whom to tell how it went. The source is watched, not
// owned: a source that no longer exists when the script has run is not told. The job owns its
// script, which the runner drops once it has run.
class QNAppleScript
{
public:
    // Told the error, or none when the script succeeded; called in the source's thread.
    using Action = std::function<void(const std::optional<ScriptError>& errorInfo)>;

    QNAppleScript() = default;
    explicit QNAppleScript(std::unique_ptr<ScriptRunner> scriptObj);
    QNAppleScript(std::unique_ptr<ScriptRunner> scriptObj, QObject* source, Action action);

    void setAppleScriptObject(std::unique_ptr<ScriptRunner> scriptObj);
    void setAppleScriptObject(std::unique_ptr<ScriptRunner> scriptObj, QObject* source, Action action);

    ScriptRunner* appleScriptObject() const { return _scriptObj.get(); }
    QObject* source() const { return _source.data(); }
    const Action& action() const { return _action; }

    // Runs the script (a job without one succeeds) and tells the source, when there is one
    // with an action. The result is also returned.
    std::optional<ScriptError> run();

private:
    QPointer<QObject> _source;
    Action _action;
    std::unique_ptr<ScriptRunner> _scriptObj;
};
