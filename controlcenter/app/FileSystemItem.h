#pragma once

#include <QString>

#include <memory>
#include <optional>
#include <vector>

// A lazy node of a file tree shown in a folder outline: its own name, a name to show in its place,
// and its children, listed from the file system once, on first use. A node owns its children; its
// parent is not owned.
class FileSystemItem
{
public:
    // Listing options, inherited from the parent.
    static constexpr uint8_t kFoldersOnly = 0x01;
    static constexpr uint8_t kNoDotNames = 0x02;

    // Whether a comes before b in a file manager's order: case ignored, runs of digits compared
    // as numbers ("dir 2" before "dir 10"), and the exact text last, so the order is total.
    static bool namesInOrder(const QString& a, const QString& b);

    // path: the whole path for a node without parent, else its last component is kept.
    FileSystemItem(const QString& path, FileSystemItem* parent, const QString& alternatePath = QString());
    FileSystemItem(const FileSystemItem&) = delete;
    FileSystemItem& operator=(const FileSystemItem&) = delete;

    const QString& relativePath() const { return m_relativePath; }
    const QString& alternatePath() const { return m_alternatePath; }
    void setAlternatePath(const QString& path) { m_alternatePath = path; }
    // The alternate name when set, else the own name.
    const QString& shownName() const { return m_alternatePath.isEmpty() ? m_relativePath : m_alternatePath; }
    FileSystemItem* parent() const { return m_parent; }
    uint8_t skipOption() const { return m_skipOption; }
    void setSkipOption(uint8_t option) { m_skipOption = option; }

    // The path through the own names, and the same through the shown names ("." kept).
    QString fullPath() const;
    QString fullPathWithAlternatePath() const;

    // Makes these the node's listed children.
    void setChildren(std::vector<std::unique_ptr<FileSystemItem>> children);
    // -1 when the node is not a folder (or cannot be read), else the number of children; both
    // list the folder on first use.
    int numberOfChildren();
    // The child at index, or none past the children.
    FileSystemItem* childAtIndex(int index);
    // The index of child among the listed children, or -1.
    int indexOfChild(const FileSystemItem* child) const;
    bool isListed() const { return m_children.has_value() || m_leaf; }

private:
    void listChildren();

    QString m_relativePath;
    QString m_alternatePath;
    FileSystemItem* m_parent;
    uint8_t m_skipOption = 0;
    bool m_leaf = false;
    std::optional<std::vector<std::unique_ptr<FileSystemItem>>> m_children;
};
