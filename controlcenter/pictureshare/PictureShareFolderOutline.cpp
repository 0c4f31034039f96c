#include "PictureShareFolderOutline.h"

#include "FileSystemItem.h"
#include "PictureShareUi.h"
#include "QNCells.h"
#include "QNCommonWidgets.h"
#include "QNLimitedFSDataSource.h"

#include <QDir>
#include <QGridLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QTreeView>

using PictureShareUi::picture;

PictureShareFolderOutline::PictureShareFolderOutline(const QString& pathLabel, const char* namePrefix, QWidget* parent)
    : QWidget(parent)
{
    const QString prefix = QString::fromLatin1(namePrefix);
    auto* g = new QGridLayout(this);
    g->setContentsMargins(0, 0, 0, 0);
    m_outline = new QTreeView(this);
    m_outline->setObjectName(prefix + QStringLiteral("Outline"));
    m_outline->setHeaderHidden(true);
    m_outline->setSelectionMode(QAbstractItemView::SingleSelection);
    m_outline->setItemDelegate(new QNIconedCell(m_outline));
    g->addWidget(m_outline, 0, 0, 1, 2);
    auto* label = new QLabel(pathLabel, this);
    g->addWidget(label, 1, 0);
    m_path = new QLineEdit(this);
    m_path->setObjectName(prefix + QStringLiteral("Path"));
    m_path->setReadOnly(true);
    label->setBuddy(m_path);
    g->addWidget(m_path, 1, 1);
    auto* altLabel = new QLabel(picture("PICTURE_FOLDER_ALT"), this);
    g->addWidget(altLabel, 2, 0);
    m_altPath = new QLineEdit(this);
    m_altPath->setObjectName(prefix + QStringLiteral("AltPath"));
    m_altPath->setReadOnly(true);
    altLabel->setBuddy(m_altPath);
    g->addWidget(m_altPath, 2, 1);
    g->setColumnStretch(1, 1);
    g->setRowStretch(0, 1);
}

void PictureShareFolderOutline::setModel(QNLimitedFSDataSource* folders)
{
    m_outline->setModel(folders);
    connect(m_outline->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { folderChosen(); });
    // A new list of shares drops the chosen folder.
    connect(folders, &QAbstractItemModel::modelReset, this, [this] { folderChosen(); });
}

QString PictureShareFolderOutline::localPath() const
{
    return m_localPath;
}

QString PictureShareFolderOutline::networkPath() const
{
    return m_altPath->text();
}

void PictureShareFolderOutline::folderChosen()
{
    const QModelIndex current = m_outline->currentIndex();
    FileSystemItem* item = current.isValid() ? QNLimitedFSDataSource::itemOf(current) : nullptr;
    // An appliance row is no folder; the paths start at its shares.
    int depth = 0;
    for (FileSystemItem* p = item ? item->parent() : nullptr; p; p = p->parent())
        ++depth;
    if (!item || depth < 2) {
        m_localPath.clear();
        m_path->clear();
        m_altPath->clear();
        m_insideShare = false;
        emit folderChanged();
        return;
    }
    // The appliance row's own name "." stays out of the local path.
    m_localPath = QDir::cleanPath(item->fullPath()) + QLatin1Char('/');
    // The folder as the job keeps it and the edit window shows it: "share/folder/", the
    // appliance's name aside.
    const QString alternate = item->fullPathWithAlternatePath();
    m_path->setText(alternate.section(QLatin1Char('/'), 2) + QLatin1Char('/'));
    m_altPath->setText(QStringLiteral("smb:/") + alternate + QLatin1Char('/'));
    // Below an appliance row come its shares, then their folders: counted by depth, since the
    // volumes root may lie any number of folders deep.
    m_insideShare = depth >= 3;
    emit folderChanged();
}

bool PictureShareFolderOutline::choosePath(const QString& jobPath, const QString& host)
{
    QString path = jobPath;
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    m_outline->setCurrentIndex({});
    QNCommonWidgets::selectOutlineItem(m_outline, path, host.isEmpty() ? QStringLiteral(".") : host);
    return m_outline->currentIndex().isValid();
}
