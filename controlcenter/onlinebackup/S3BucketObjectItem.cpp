/*
 * Turns a flat listing of object keys into a tree of folders and files, and turns chosen tree
 * items back into keys, with or without destination paths, for a restore. The listing goes line by
 * line through a key parser, which walks or extends the tree from its root. Parents own their
 * children and children point back with a raw pointer, so item pointers last only until the next
 * reload.
 */
#include "S3BucketObjectItem.h"

#include "Log.h"

#include <QDateTime>

S3BucketObjectItem* S3BucketObjectItem::addChild(std::unique_ptr<S3BucketObjectItem> child)
{
    // The back pointer is set before the move empties child. The returned pointer stays good when
    // the vector grows, since only the owning pointers move, not the items.
    child->_parent = this;
    _child.push_back(std::move(child));
    return _child.back().get();
}

QString S3BucketObjectItem::fullPath() const
{
    if (!_parent)
        return _path;
    // A root named "/" already ends in a slash, so its child "docs" gives "/docs" and not
    // "//docs".
    const QString up = _parent->fullPath();
    return up.endsWith(QLatin1Char('/')) ? up + _path : up + QLatin1Char('/') + _path;
}

int S3BucketObjectItem::numberOfDirectoryChild() const
{
    int n = 0;
    for (const auto& c : _child)
        n += c->isDir() ? 1 : 0;
    return n;
}

S3BucketObjectItem* S3BucketObjectItem::directoryChildAtIndex(int index) const
{
    // The index is counted down on folders only, because isDir() is tested first. With children
    // file a, folder b, folder c, index 1 gives c; an index out of range gives null.
    for (const auto& c : _child)
        if (c->isDir() && index-- == 0)
            return c.get();
    return nullptr;
}

int S3BucketObjectItem::indexInParent() const
{
    if (!_parent)
        return 0;
    // This position counts files too, so it is not an index for directoryChildAtIndex when files
    // come before the folder.
    for (size_t i = 0; i < _parent->_child.size(); ++i)
        if (_parent->_child[i].get() == this)
            return int(i);
    return -1;
}

void S3BucketBrowserTree::reloadDataList(const QList<QVariantMap>& list, const QString& prefix)
{
    m_root.reset();
    for (const QVariantMap& line : list) {
        // The root is made with the first line, so an empty listing leaves rootItem() null.
        if (!m_root)
            m_root = std::make_unique<S3BucketObjectItem>(QStringLiteral("/"), true);
        parseObjectLine(line, m_root.get(), prefix);
    }
}

void S3BucketBrowserTree::parseObjectLine(const QVariantMap& line, S3BucketObjectItem* root, const QString& prefix)
{
    const QString key = line.value(QStringLiteral("Key")).toString();
    if (!root || !key.startsWith(prefix))
        return;
    // With prefix "7/", the key "7/docs/a.txt/1700000000" leaves docs and a.txt as the path, and
    // takeLast removes 1700000000 as the time.
    QStringList parts = key.mid(prefix.size()).split(QLatin1Char('/'));
    const QString time = parts.takeLast();
    if (parts.isEmpty())
        return;
    for (const QString& p : parts)
        if (p.isEmpty() || p == QLatin1String(".") || p == QLatin1String("..") || p.contains(QChar(0)))
            return;
    // A folder already standing under the file's name makes the line drop out here. When two lines
    // name the same file, the later one overwrites size, date and key.
    S3BucketObjectItem* item = parseObjectItem(parts, 0, root);
    if (!item || item->isDir())
        return;
    item->setFileSize(line.value(QStringLiteral("Size")).toString().toFloat());
    // The leading digits of the last component; 0 without any.
    qsizetype n = 0;
    // Eighteen digits always fit in a qint64. The test below 128 is needed because isDigit() also
    // accepts digits of other scripts.
    while (n < time.size() && n < 18 && time[n].isDigit() && time[n].unicode() < 128)
        ++n;
    item->setDateModified(n ? time.left(n).toLongLong() : 0);
    item->setKeyName(key);
}

S3BucketObjectItem* S3BucketBrowserTree::parseObjectItem(const QStringList& components, int index, S3BucketObjectItem* item)
{
    while (item && index < components.size()) {
        const bool last = index == components.size() - 1;
        S3BucketObjectItem* found = nullptr;
        for (const auto& c : item->child()) {
            if (c->path() == components[index]) {
                found = c.get();
                break;
            }
        }
        // Missing components become folders, except the last, which becomes a file.
        if (!found)
            found = item->addChild(std::make_unique<S3BucketObjectItem>(components[index], !last));
        if (last)
            return found;
        // A file of that name cannot hold a folder.
        if (!found->isDir())
            return nullptr;
        item = found;
        ++index;
    }
    return nullptr;
}

void S3BucketBrowserTree::registChildKeyNames(const S3BucketObjectItem* item, QStringList* list)
{
    if (!item)
        return;
    if (!item->isDir()) {
        if (!item->keyName().isEmpty())
            list->append(item->keyName());
        return;
    }
    for (const auto& c : item->child())
        registChildKeyNames(c.get(), list);
}

void S3BucketBrowserTree::registChildKeyNamesAndDsts(const S3BucketObjectItem* item, const QString& baseDst,
                                                     QStringList* keyList, QStringList* dstList)
{
    for (const auto& c : item->child()) {
        // The destination is built from item names, so the time at the end of the key does not
        // reach the file name.
        const QString dst = baseDst + QLatin1Char('/') + c->path();
        if (c->isDir()) {
            registChildKeyNamesAndDsts(c.get(), dst, keyList, dstList);
        } else if (!c->keyName().isEmpty()) {
            // Both lists grow together, so a key and its destination share the same index.
            keyList->append(c->keyName());
            dstList->append(dst);
        }
    }
}

QStringList S3BucketBrowserTree::selectedObjectsKeyNames(const QList<const S3BucketObjectItem*>& items)
{
    QStringList keys;
    for (const S3BucketObjectItem* item : items)
        registChildKeyNames(item, &keys);
    return keys;
}

void S3BucketBrowserTree::namesOfPromisedFilesDroppedAtDestination(const QList<const S3BucketObjectItem*>& items,
                                                                   const QString& dropFolder, QStringList* keys,
                                                                   QStringList* dsts)
{
    Log::write(QStringLiteral("drop to %1").arg(dropFolder));
    for (const S3BucketObjectItem* item : items) {
        // A dropped folder keeps its own name: docs dropped on /tmp puts its a.txt at
        // /tmp/docs/a.txt.
        const QString dst = dropFolder + QLatin1Char('/') + item->path();
        if (item->isDir()) {
            registChildKeyNamesAndDsts(item, dst, keys, dsts);
        } else if (!item->keyName().isEmpty()) {
            keys->append(item->keyName());
            dsts->append(dst);
        }
    }
}

QString S3BucketBrowserTree::stringFromFileSize(double size)
{
    // Switching at 1023 means that 1022 shows as "1022 bytes" and 1023 already as "1.0 KB".
    if (size < 1023)
        return QStringLiteral("%1 bytes").arg(qint64(size));
    size /= 1024;
    if (size < 1023)
        return QString::asprintf("%1.1f KB", size);
    size /= 1024;
    if (size < 1023)
        return QString::asprintf("%1.1f MB", size);
    return QString::asprintf("%1.1f GB", size / 1024);
}

QString S3BucketBrowserTree::getDateTimeString(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

void S3BucketBrowserTree::debugDisplay(const S3BucketObjectItem* item, int indent, QStringList* lines)
{
    if (!item)
        return;
    lines->append(QString(indent * 2, QLatin1Char(' ')) + item->path());
    for (const auto& c : item->child())
        debugDisplay(c.get(), indent + 1, lines);
}
