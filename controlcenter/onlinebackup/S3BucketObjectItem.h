#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <vector>

// One folder or file of a job's stored objects, built from their keys
// ("<jobID>/<folders…>/<file>/<seconds since 1970>").
class S3BucketObjectItem
{
public:
    S3BucketObjectItem(const QString& path, bool isDir) : _path(path), _dir(isDir) {}

    S3BucketObjectItem* parent() const { return _parent; }
    // Appends child (taking it) and returns it.
    S3BucketObjectItem* addChild(std::unique_ptr<S3BucketObjectItem> child);
    const std::vector<std::unique_ptr<S3BucketObjectItem>>& child() const { return _child; }
    QString path() const { return _path; }
    // The names from the root down, joined by "/"; the root's own name for the root.
    QString fullPath() const;
    void setFileSize(float size) { _size = size; }
    float fileSize() const { return _size; }
    void setDateModified(qint64 seconds) { _date = seconds; }
    qint64 dateModified() const { return _date; }
    void setKeyName(const QString& key) { _keyName = key; }
    QString keyName() const { return _keyName; }
    void setDir(bool dir) { _dir = dir; }
    bool isDir() const { return _dir; }
    int numberOfChildren() const { return int(_child.size()); }
    int numberOfDirectoryChild() const;
    S3BucketObjectItem* directoryChildAtIndex(int index) const;
    int indexInParent() const;

private:
    S3BucketObjectItem* _parent = nullptr;
    std::vector<std::unique_ptr<S3BucketObjectItem>> _child;
    QString _keyName;
    QString _path;
    float _size = 0;
    qint64 _date = 0;
    bool _dir = false;
};

// The browser's tree and the texts it shows, without windows.
class S3BucketBrowserTree
{
public:
    // Rebuilds the tree from a listing ({"Key", "Size"} each) under prefix ("<jobID>/").
    void reloadDataList(const QList<QVariantMap>& list, const QString& prefix);
    S3BucketObjectItem* rootItem() const { return m_root.get(); }

    // Finds or makes the item of one listing line. Keys whose item path is empty or holds an
    // empty, "." or ".." part are skipped: they name no place under a folder.
    static void parseObjectLine(const QVariantMap& line, S3BucketObjectItem* root, const QString& prefix);
    static S3BucketObjectItem* parseObjectItem(const QStringList& components, int index, S3BucketObjectItem* item);

    // The keys of every file at or below item, depth first in child order.
    static void registChildKeyNames(const S3BucketObjectItem* item, QStringList* list);
    // The same, with each file's destination: base, then the folder names below, then its name.
    static void registChildKeyNamesAndDsts(const S3BucketObjectItem* item, const QString& baseDst, QStringList* keyList,
                                           QStringList* dstList);
    // The keys of items (files, and every file below folders), in the order given.
    static QStringList selectedObjectsKeyNames(const QList<const S3BucketObjectItem*>& items);
    // The drop of items into a folder: keys and their destinations under dropFolder.
    static void namesOfPromisedFilesDroppedAtDestination(const QList<const S3BucketObjectItem*>& items,
                                                         const QString& dropFolder, QStringList* keys, QStringList* dsts);

    // "%i bytes", "%1.1f KB", "%1.1f MB" or "%1.1f GB", each step at 1023.
    static QString stringFromFileSize(double size);
    // Local "yyyy-MM-dd HH:mm".
    static QString getDateTimeString(qint64 seconds);
    // The tree as indented lines, for the log.
    static void debugDisplay(const S3BucketObjectItem* item, int indent, QStringList* lines);

private:
    std::unique_ptr<S3BucketObjectItem> m_root;
};
