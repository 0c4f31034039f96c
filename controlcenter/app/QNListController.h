#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

class QNKRNXLibrary;
class ServerObject;
// The appliances a tab works on: a snapshot of the controller's list.
using ServerList = QList<std::shared_ptr<ServerObject>>;
class QNListControllerDelegate;
class QWidget;

// Base of every tab controller: the links to the application delegate and the protocol object
// (neither owned), the tab's data-file path and the flag that makes the tab ignore user actions.
class QNListController : public QObject
{
    Q_OBJECT
public:
    explicit QNListController(QObject* parent = nullptr);
    ~QNListController() override;

    void setDelegate(QNListControllerDelegate* delegate) { _delegate = delegate; }
    QNListControllerDelegate* delegate() const { return _delegate; }
    void setQNKRNXLibrary(QNKRNXLibrary* library) { _qnkrnxLib = library; }
    QNKRNXLibrary* qnkrnxLibrary() const { return _qnkrnxLib; }

    // The title of the tab the controller fills, as the tab bar shows it (words for the status
    // line while one of its windows waits or is open).
    void setTabTitle(const QString& title) { _tabTitle = title; }
    QString tabTitle() const { return _tabTitle; }

    void setDataFilePath(const QString& path) { _filePath = path; }
    QString dataFilePath() const { return _filePath; }

    // Rebuilds the tab's list; called on the refresh thread. The base does nothing.
    virtual int32_t reloadDataList(bool flag);
    // Gives up what the tab holds, at quit. The base does nothing.
    virtual void releaseDataList();
    // The appliances for the next reload, before each pass. The base ignores them.
    virtual void setServerArray(const ServerList& servers) { Q_UNUSED(servers); }

    virtual void setIgnoreAction(bool ignore) { _ignoreAction = ignore; }
    bool ignoreAction() const { return _ignoreAction; }

    // The sub-window calls the application delegate makes on every tab. The base answers as a
    // tab without dialogs: no window open, nothing to disable, and no say on closing windows.
    virtual bool isOpenWindow() const { return false; }
    virtual void disableAllActionButton() {}
    virtual void updateActionButtonEnabled() {}
    // YES/NO for one of the tab's own windows; no value when the tab does not answer.
    virtual std::optional<bool> windowShouldClose(QWidget* window);

protected:
    QNListControllerDelegate* _delegate = nullptr;
    QNKRNXLibrary* _qnkrnxLib = nullptr;
    QString _filePath;
    QString _tabTitle;
    // Set on the main thread, read by reloads on the refresh thread.
    std::atomic<bool> _ignoreAction{false};
};
