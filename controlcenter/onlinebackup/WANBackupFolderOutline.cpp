/*
 * Shows a folder tree above two read-only path fields. Each change of the tree's current row runs
 * folderChosen, which refills both fields, works out whether the row lies inside a share, and then
 * tells the owner through folderChanged.
 */
#include "WANBackupFolderOutline.h"

#include "FileSystemItem.h"
#include "QNCells.h"
#include "QNLimitedFSDataSource.h"

#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QVBoxLayout>

WANBackupFolderOutline::WANBackupFolderOutline(QNLimitedFSDataSource* folders, const QString& pathLabel, QWidget* parent)
    : QWidget(parent)
{
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    m_outline = new QTreeView(this);
    m_outline->setObjectName(QStringLiteral("browse"));
    m_outline->setModel(folders);
    m_outline->setItemDelegate(new QNIconedCell(m_outline));
    m_outline->header()->hide();
    v->addWidget(m_outline, 1);
    auto* pathRow = new QHBoxLayout;
    pathRow->addWidget(new QLabel(pathLabel, this));
    m_path = new QLineEdit(this);
    m_path->setObjectName(QStringLiteral("path"));
    m_path->setReadOnly(true);
    pathRow->addWidget(m_path);
    v->addLayout(pathRow);
    m_altPath = new QLineEdit(this);
    m_altPath->setObjectName(QStringLiteral("altPath"));
    m_altPath->setReadOnly(true);
    v->addWidget(m_altPath);
    // setModel creates the selection model, so this must come after it; setting another model
    // later would leave this connection on the old one.
    connect(m_outline->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { folderChosen(); });
}

void WANBackupFolderOutline::folderChosen()
{
    FileSystemItem* item = QNLimitedFSDataSource::itemOf(m_outline->currentIndex());
    // With no current row both paths go empty, and false lets the owner switch off its button.
    if (!m_outline->currentIndex().isValid() || !item) {
        m_path->clear();
        m_altPath->clear();
        m_insideShare = false;
        emit folderChanged(false);
        return;
    }
    // The appliance row's own name is "." under the volumes root: shown without it.
    m_path->setText(QDir::cleanPath(item->fullPath()) + QLatin1Char('/'));
    m_altPath->setText(QStringLiteral("smb:/") + item->fullPathWithAlternatePath() + QLatin1Char('/'));
    // Below the appliance row come its shares, then their folders: counted by depth, since the
    // volumes root may lie any number of folders deep.
    int depth = 0;
    for (FileSystemItem* p = item->parent(); p; p = p->parent())
        ++depth;
    // With three ancestors the row is at least a folder in a share: root 0, appliance 1, share 2,
    // folder 3.
    m_insideShare = depth >= 3;
    // Emitted last, so that slots reading the paths or isFolderInsideShare() see the new choice.
    emit folderChanged(m_insideShare);
}
