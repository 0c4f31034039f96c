#pragma once

#include <QDialog>
#include <QPointer>
#include <QStringList>
#include <QTreeView>

#include <functional>

class FileSystemModel;
class QLabel;
class QPushButton;

// The folder picker: a tree of the local disks' folders with a check box on each row. The paths
// confirmed with OK are kept between openings; each opening builds a fresh tree.
class PanelControl : public QDialog
{
    Q_OBJECT
public:
    explicit PanelControl(QWidget* parent = nullptr);
    ~PanelControl() override;

    void setPanelResources(const QString& title, const QString& message, const QString& ok,
                           const QString& cancel);
    // Shows the picker over parent; didClose runs when it closes either way.
    void openBrowseWindow(std::function<void()> didClose, QWidget* parent);

    QStringList checkedItem() const { return m_checkedItem; }
    void setCheckedItem(const QStringList& paths) { m_checkedItem = paths; }

    FileSystemModel* dataSource() const { return m_dataSource; }
    QTreeView* outline() const { return myOutline; }

    void selectOK();
    void selectCancel();

protected:
    void reject() override;

private:
    QPointer<QLabel> Message;
    QPointer<QTreeView> myOutline;
    QPointer<QPushButton> OK, CANCEL;
    FileSystemModel* m_dataSource = nullptr;
    QStringList m_checkedItem;
    std::function<void()> m_didClose;
};
