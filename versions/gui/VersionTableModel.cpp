/*
 * Presents one history dictionary as a table whose rows are its versions. setHistory stores the
 * dictionary inside a model reset and works out the icon and kind once; cells are then read from
 * the dictionary on demand, by way of versionAt. Columns are recognised by their identifier, not
 * by number, while the header titles are a separate, replaceable list of the same length.
 * setVersions swaps only the version list and leaves the rest of the dictionary in place.
 */
#include "VersionTableModel.h"

#include "Log.h"
#include "TimelineRules.h"

#include <QFileIconProvider>
#include <QFileInfo>
#include <QMimeDatabase>

using namespace TimelineRules;

const QStringList& VersionTableModel::identifiers()
{
    static const QStringList ids{QStringLiteral("NAME"), QStringLiteral("SIZE"),
                                 QStringLiteral("TYPE"), QStringLiteral("DATE")};
    return ids;
}

VersionTableModel::VersionTableModel(QObject* parent)
    : QAbstractTableModel(parent), m_titles(identifiers())
{
}

void VersionTableModel::setHistory(const QVariantMap& history)
{
    beginResetModel();
    // Stored before anything else because isFolder() below reads m_history, not the argument.
    m_history = history;
    const QString path = history.value(kNamePath).toString();
    const QFileInfo info(path);
    if (path.isEmpty()) {
        m_kind.clear();
        m_icon.clear();
    } else {
        const QMimeDatabase mimes;
        const QMimeType type = isFolder() ? mimes.mimeTypeForName(QStringLiteral("inode/directory"))
                                          : mimes.mimeTypeForFile(info);
        m_kind = type.comment();
        QFileIconProvider icons;
        // An item that is gone from disk has no icon of its own, so a generic folder or file icon
        // is used.
        QIcon icon = info.exists() ? icons.icon(info)
                                   : icons.icon(isFolder() ? QFileIconProvider::Folder
                                                           : QFileIconProvider::File);
        m_icon = icon;
    }
    endResetModel();
}

QVariantList VersionTableModel::versions() const
{
    return m_history.value(kVersions).toList();
}

void VersionTableModel::setVersions(const QVariantList& versions)
{
    m_history.insert(kVersions, versions);
    // With no rows, the last index would be row -1. dataChanged announces new contents only, so
    // the new list must have as many versions as the old one; a different count needs a model
    // reset.
    if (rowCount() > 0)
        emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}

QVariantMap VersionTableModel::versionAt(int row) const
{
    const QVariantList list = versions();
    return row >= 0 && row < list.size() ? list[row].toMap() : QVariantMap();
}

bool VersionTableModel::isFolder() const
{
    return m_history.value(kIsFolder).toInt() == 1;
}

QString VersionTableModel::sourceAt(int row) const
{
    const QVariantMap v = versionAt(row);
    if (v.isEmpty())
        return {};
    return sourceOf(v.value(kNasPath).toString(), m_history.value(kOffsetPath).toString());
}

int VersionTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(versions().size());
}

int VersionTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(identifiers().size());
}

QVariant VersionTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::DecorationRole))
        return {};
    const QVariantMap v = versionAt(index.row());
    if (v.isEmpty()) {
        Log::write(QStringLiteral("objectValueForTableColumn No data"));
        return {};
    }
    // value() gives an empty string for a column out of range, which matches no identifier and
    // ends in the empty result below.
    const QString& id = identifiers().value(index.column());
    if (role == Qt::DecorationRole)
        return id == QLatin1String("NAME") ? m_icon : QVariant();
    if (id == QLatin1String("NAME"))
        return m_history.value(kFileName);
    if (id == QLatin1String("SIZE")) {
        if (isFolder())
            return QStringLiteral("--");
        // A version with no recorded size shows an empty cell, which differs from a recorded 0.
        return v.contains(kSize) ? toByteFromatWith64bit(v.value(kSize).toLongLong()) : QVariant();
    }
    if (id == QLatin1String("TYPE"))
        return m_kind;
    if (id == QLatin1String("DATE"))
        return v.value(kModTime);
    return {};
}

QVariant VersionTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= m_titles.size())
        return QAbstractTableModel::headerData(section, orientation, role);
    if (role == Qt::UserRole)
        return identifiers()[section];
    if (role == Qt::DisplayRole)
        return m_titles[section];
    return {};
}

bool VersionTableModel::setHeaderData(int section, Qt::Orientation orientation,
                                      const QVariant& value, int role)
{
    if (orientation != Qt::Horizontal || section < 0 || section >= m_titles.size() ||
        (role != Qt::EditRole && role != Qt::DisplayRole))
        return false;
    // Only the shown title changes; Qt::UserRole keeps returning the fixed identifier, from which
    // the table builds its string keys.
    m_titles[section] = value.toString();
    emit headerDataChanged(orientation, section, section);
    return true;
}
