#pragma once

#include <QByteArray>
#include <QMimeData>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

// Dragging online files out to a file manager. Linux has no promised-file drop; X11 file managers
// that speak direct save (XdndDirectSave0) give the source the place of the drop instead: the
// drag offers that type and names a file on its source window, the file manager writes the
// file's URI there at the drop and asks for the type, and the source answers "S" when it takes
// the job or "F" when it cannot. Elsewhere the Restore button is the way.
namespace S3DirectSave {

inline constexpr char kType[] = "XdndDirectSave0";

// The folder of the URI a file manager wrote ("file://host/folder/name"): only a file URI of this
// machine (no host, "localhost" or localHostName) whose folder is absolute and exists.
std::optional<QString> dropFolderOfURI(const QByteArray& uri, const QString& localHostName);

} // namespace S3DirectSave

// The source window's property of the handshake.
class S3DirectSaveWindow
{
public:
    virtual ~S3DirectSaveWindow() = default;
    // Names the file on the window that owns the running drag; false when there is none.
    virtual bool begin(const QByteArray& fileName) = 0;
    // What the drop target wrote in its place.
    virtual QByteArray destination() = 0;
    virtual void end() = 0;

    // The X11 one when the application runs on X11, else none. Tests put their own in place.
    using Factory = std::function<std::unique_ptr<S3DirectSaveWindow>()>;
    static std::unique_ptr<S3DirectSaveWindow> create();
    static void setFactory(Factory factory);
};

// The data of one drag: the direct-save type only, so that nothing inside the application takes
// the drop. When the target asks for it, the drop folder goes to dropped (once) and the answer
// is "S" when dropped took it; a URI that names no usable folder here gets "F".
class S3DragMimeData : public QMimeData
{
    Q_OBJECT
public:
    S3DragMimeData(std::unique_ptr<S3DirectSaveWindow> window, const QString& fileName,
                   std::function<bool(const QString& folder)> dropped);
    ~S3DragMimeData() override;

    // Starts the handshake once the drag runs (its source window exists only then).
    bool beginDirectSave();
    QStringList formats() const override;

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override;

private:
    std::unique_ptr<S3DirectSaveWindow> m_window;
    QByteArray m_fileName;
    std::function<bool(const QString&)> m_dropped;
    bool m_begun = false;
    mutable std::optional<QByteArray> m_answer;
};
