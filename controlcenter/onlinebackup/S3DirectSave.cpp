/*
 * Lets a drag learn which folder it was dropped on, by way of a property on the X11 window that
 * owns the drag selection. The mime data first has the window publish a file name; the drop target
 * replaces that with a file URI and then asks for the data. That request reads the URI, reduces it
 * to a local folder, hands the folder to the drop callback and answers "S" or "F". The property is
 * removed when the mime data is destroyed.
 */
#include "S3DirectSave.h"

#include "QNCommon.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QUrl>

#if __has_include(<xcb/xcb.h>) && defined(OMBREL_HAVE_XCB)
#include <xcb/xcb.h>
#define OMBREL_DIRECT_SAVE_X11 1
#endif

#include <cstdlib>
#include <cstring>

namespace S3DirectSave {

std::optional<QString> dropFolderOfURI(const QByteArray& uri, const QString& localHostName)
{
    const QUrl url(QString::fromUtf8(uri.trimmed()), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("file"))
        return std::nullopt;
    const QString host = url.host();
    // A URI may name a host. Only an empty host, localhost or this machine's name is accepted,
    // since a path on another host would mean a different folder here.
    if (!host.isEmpty() && host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0
        && (localHostName.isEmpty() || host.compare(localHostName, Qt::CaseInsensitive) != 0))
        return std::nullopt;
    const QString path = url.path();
    if (!path.startsWith(QLatin1Char('/')))
        return std::nullopt;
    const QString folder = QDir::cleanPath(QFileInfo(path).absolutePath());
    if (!QFileInfo(folder).isDir())
        return std::nullopt;
    return folder;
}

} // namespace S3DirectSave

namespace {

S3DirectSaveWindow::Factory& factory()
{
    // A function-local static is built on first use, so a factory can be set before other statics
    // of the program exist.
    static S3DirectSaveWindow::Factory f;
    return f;
}

#ifdef OMBREL_DIRECT_SAVE_X11
// The property on the window that owns XdndSelection: the window the drag names in its enter
// messages.
class X11DirectSaveWindow : public S3DirectSaveWindow
{
public:
    explicit X11DirectSaveWindow(xcb_connection_t* c) : m_c(c) {}
    ~X11DirectSaveWindow() override { end(); }

    bool begin(const QByteArray& fileName) override
    {
        m_property = atom(S3DirectSave::kType);
        const xcb_atom_t selection = atom("XdndSelection");
        const xcb_atom_t text = atom("text/plain");
        if (!m_property || !selection || !text)
            return false;
        // The selection must already have an owner, so begin() has to run once the drag has
        // started; without an owner it returns false.
        xcb_get_selection_owner_reply_t* owner
            = xcb_get_selection_owner_reply(m_c, xcb_get_selection_owner(m_c, selection), nullptr);
        m_window = owner ? owner->owner : 0;
        std::free(owner);
        if (!m_window)
            return false;
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, m_window, m_property, text, 8, uint32_t(fileName.size()),
                            fileName.constData());
        // xcb buffers requests; without the flush the target could look for the property before
        // the server has it.
        xcb_flush(m_c);
        return true;
    }

    QByteArray destination() override
    {
        if (!m_window)
            return {};
        // A URI longer than 4 KiB is no path of this machine's folders.
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            m_c, xcb_get_property(m_c, 0, m_window, m_property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
        QByteArray value;
        // The length asked for counts 32-bit units, so 1024 means 4096 bytes. A value with bytes
        // left over is dropped whole rather than cut, and a missing property has format 0, so both
        // give an empty result.
        if (reply && reply->format == 8 && reply->bytes_after == 0)
            value = QByteArray(static_cast<const char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
        std::free(reply);
        return value;
    }

    void end() override
    {
        if (!m_window)
            return;
        xcb_delete_property(m_c, m_window, m_property);
        xcb_flush(m_c);
        // Clearing the window makes a second end() do nothing, which matters because the mime
        // data's destructor and this class's destructor both call it.
        m_window = 0;
    }

private:
    xcb_atom_t atom(const char* name)
    {
        // The 0 asks the server to create the atom if it does not exist, so a zero result means
        // the request failed.
        xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : 0;
        std::free(r);
        return a;
    }

    xcb_connection_t* m_c;
    xcb_window_t m_window = 0;
    xcb_atom_t m_property = 0;
};
#endif

} // namespace

std::unique_ptr<S3DirectSaveWindow> S3DirectSaveWindow::create()
{
    // A factory that has been set takes precedence over X11, even when it returns null.
    if (factory())
        return factory()();
#ifdef OMBREL_DIRECT_SAVE_X11
    // The X11 interface is null when Qt runs on another platform, such as Wayland; create() then
    // returns null.
    auto* app = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (app && app->connection())
        return std::make_unique<X11DirectSaveWindow>(app->connection());
#endif
    return nullptr;
}

void S3DirectSaveWindow::setFactory(Factory f)
{
    factory() = std::move(f);
}

S3DragMimeData::S3DragMimeData(std::unique_ptr<S3DirectSaveWindow> window, const QString& fileName,
                               std::function<bool(const QString& folder)> dropped)
    : m_window(std::move(window)), m_fileName(fileName.toUtf8()), m_dropped(std::move(dropped))
{
}

S3DragMimeData::~S3DragMimeData()
{
    if (m_window)
        m_window->end();
}

bool S3DragMimeData::beginDirectSave()
{
    // After a success, further calls return true without writing the name again, which would
    // overwrite the target's URI. A failed begin can be tried again.
    if (!m_window || m_begun)
        return m_begun;
    m_begun = m_window->begin(m_fileName);
    return m_begun;
}

QStringList S3DragMimeData::formats() const
{
    // Without a window no format is offered, so targets find nothing to ask for.
    return m_window ? QStringList{QLatin1String(S3DirectSave::kType)} : QStringList();
}

QVariant S3DragMimeData::retrieveData(const QString& mimeType, QMetaType) const
{
    // A request before beginDirectSave() succeeds gets no data and is not stored as the answer, so
    // a later one can still start the restore.
    if (mimeType != QLatin1String(S3DirectSave::kType) || !m_window || !m_begun)
        return {};
    // A target may ask more than once; the objects go only once.
    if (m_answer)
        return *m_answer;
    const std::optional<QString> folder
        = S3DirectSave::dropFolderOfURI(m_window->destination(), QNCommon::localHostName());
    // The callback runs only for a usable folder, and its refusal also gives "F". Either answer is
    // kept for repeated requests.
    m_answer = QByteArray(folder && m_dropped && m_dropped(*folder) ? "S" : "F");
    return *m_answer;
}
