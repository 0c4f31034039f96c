/*
 * Finds one row in a tree of shares by its path, opens the branches leading to it, then selects it
 * and scrolls to it. The two public overloads differ in how they build the target path and its
 * pieces, and in which strings of an item they compare. Both hand the walk to selectAlong, which
 * sees the tree as a flat list of shown rows. If no matched row has exactly the full path, the
 * selection stays as it was, though branches opened on the way stay open.
 */
#include "QNCommonWidgets.h"
#include "QNLimitedFSDataSource.h"

#include <QTreeView>

#include <functional>

namespace {

// The outline's rows as shown, top to bottom.
QList<QModelIndex> shownRows(const QTreeView* outline)
{
    QList<QModelIndex> rows;
    // indexBelow steps only through rows whose parents are expanded, so children of a closed
    // branch are missing here. An empty model gives an invalid first index and an empty list.
    for (QModelIndex i = outline->model()->index(0, 0); i.isValid(); i = outline->indexBelow(i))
        rows << i;
    return rows;
}

// Walks pieces from the first, each searched from the row the previous one matched; expands each
// match and remembers the row whose path (by path()) equals full, then selects it.
void selectAlong(QTreeView* outline, const QStringList& pieces, const QString& full,
                 const std::function<QString(FileSystemItem*)>& name, const std::function<QString(FileSystemItem*)>& path)
{
    QModelIndex remembered;
    int start = 0;
    for (const QString& piece : pieces) {
        // Read anew for each piece, because expanding the previous match adds its children to the
        // shown rows.
        const QList<QModelIndex> rows = shownRows(outline);
        int matched = -1;
        for (int r = start; r < rows.size(); ++r) {
            FileSystemItem* item = QNLimitedFSDataSource::itemOf(rows.at(r));
            if (name(item) != piece)
                continue;
            outline->expand(rows.at(r));
            if (path(item) == full)
                remembered = rows.at(r);
            matched = r;
            break;
        }
        if (matched < 0)
            break;
        start = matched;
    }
    if (!remembered.isValid())
        return;
    outline->selectionModel()->setCurrentIndex(remembered, QItemSelectionModel::ClearAndSelect);
    outline->scrollTo(remembered);
}

QString appendPath(const QString& base, const QString& component)
{
    // Leaves one slash at the join: "/srv" and "//a" give "/srv/a".
    QString c = component;
    while (c.startsWith(QLatin1Char('/')))
        c.remove(0, 1);
    return base.endsWith(QLatin1Char('/')) ? base + c : base + QLatin1Char('/') + c;
}

QString trimSlashes(QString s)
{
    while (s.startsWith(QLatin1Char('/')))
        s.remove(0, 1);
    while (s.endsWith(QLatin1Char('/')))
        s.chop(1);
    return s;
}

} // namespace

void QNCommonWidgets::selectOutlineItem(QTreeView* outline, const QString& sharePath, const QString& server)
{
    auto* model = outline ? qobject_cast<QNLimitedFSDataSource*>(outline->model()) : nullptr;
    if (!model)
        return;
    // Server "nas" and share path "/Public/a" give "/nas/Public/a", whose split starts with an
    // empty piece that is dropped below. Both sides are brought to form C, so that an accented
    // letter matches whether it is stored composed or as a letter plus a mark.
    const QString full = appendPath(QLatin1Char('/') + server, sharePath).normalized(QString::NormalizationForm_C);
    QStringList pieces = full.split(QLatin1Char('/'));
    pieces.removeFirst();
    selectAlong(
        outline, pieces, full,
        [](FileSystemItem* i) { return i->shownName().normalized(QString::NormalizationForm_C); },
        [](FileSystemItem* i) { return i->fullPathWithAlternatePath().normalized(QString::NormalizationForm_C); });
}

void QNCommonWidgets::selectOutlineItem(QTreeView* outline, const QString& volumePath)
{
    auto* model = outline ? qobject_cast<QNLimitedFSDataSource*>(outline->model()) : nullptr;
    if (!model || !model->rootNode())
        return;
    // The shares hang below the appliance rows (all opened first), whose own name "." stays in
    // their paths.
    const QString trimmed = trimSlashes(volumePath);
    // With a root path of "/r", the volume path "/Public/" becomes "/r/./Public", while the pieces
    // searched for are just "Public".
    const QString full = appendPath(appendPath(model->rootNode()->fullPath(), QStringLiteral(".")), trimmed);
    for (int r = 0; r < model->rowCount(); ++r)
        outline->expand(model->index(r, 0));
    selectAlong(
        outline, trimmed.split(QLatin1Char('/')), full, [](FileSystemItem* i) { return i->relativePath(); },
        [](FileSystemItem* i) { return i->fullPath(); });
}
