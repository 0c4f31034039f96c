/*
 * Wraps the folder outline in a dialog that works on its own copy of the job. OK starts disabled
 * and follows the outline's folderChanged signal, which also marks the stored path as no longer
 * shown.
 */
#include "WANBackupEditPathWindow.h"

#include "ScreenFit.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

WANBackupEditPathWindow::WANBackupEditPathWindow(QNLimitedFSDataSource* folders, const WANBackupJob& job, QWidget* parent)
    : QDialog(parent), editingJob(job)
{
    ScreenFit::keepOnScreen(this);
    setObjectName(QStringLiteral("EditPathWindow"));
    setWindowTitle(QStringLiteral("Select Folder"));
    setWindowModality(Qt::WindowModal);
    resize(480, 400);
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("Please select the folder."), this);
    title->setObjectName(QStringLiteral("EditPathTitle"));
    QFont f = title->font();
    f.setBold(true);
    title->setFont(f);
    layout->addWidget(title);
    m_folder = new WANBackupFolderOutline(folders, QStringLiteral("Path"), this);
    m_folder->outline()->setObjectName(QStringLiteral("EditPathOutline"));
    layout->addWidget(m_folder, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_ok = new QPushButton(QStringLiteral("OK"), this);
    m_ok->setDefault(true);
    m_ok->setEnabled(false);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_ok);
    layout->addLayout(buttons);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    // The flag drops even when the new choice is unusable, because the outline has by then
    // rewritten the path field.
    connect(m_folder, &WANBackupFolderOutline::folderChanged, this, [this](bool usable) {
        m_storedShown = false;
        m_ok->setEnabled(usable);
    });
}

// Call it after selecting the job's folder in the outline: a later selection would overwrite the
// text and clear the flag. showPath emits no folderChanged, so OK keeps its state.
void WANBackupEditPathWindow::showStoredPath()
{
    m_folder->showPath(editingJob.path());
    m_storedShown = true;
}
