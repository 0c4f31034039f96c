// The drag-out's direct-save handshake on a real X server (run under xvfb-run): this test plays
// the file manager on its own X connection while the application's drag runs.
#include "S3DirectSave.h"
#include "TempRoot.h"

#include <QApplication>
#include <QDrag>
#include <QElapsedTimer>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : 0;
    std::free(r);
    return a;
}

QByteArray property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t p, bool remove)
{
    xcb_get_property_reply_t* r
        = xcb_get_property_reply(c, xcb_get_property(c, remove, w, p, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
    QByteArray v = r ? QByteArray(static_cast<const char*>(xcb_get_property_value(r)), xcb_get_property_value_length(r))
                     : QByteArray();
    std::free(r);
    return v;
}

// What the file manager saw and got.
struct Target {
    QByteArray named;
    QByteArray answer;
};

// Reads the name on the drag's source window, writes the drop's URI there and asks for the
// type, as a direct-save file manager does at a drop.
Target dropAt(const QByteArray& uri)
{
    Target t;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return t;
    }
    const xcb_atom_t selection = atom(c, "XdndSelection"), type = atom(c, S3DirectSave::kType),
                     text = atom(c, "text/plain"), answer = atom(c, "OMBREL_ANSWER");
    xcb_get_selection_owner_reply_t* o = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    const xcb_window_t source = o ? o->owner : 0;
    std::free(o);
    if (source) {
        t.named = property(c, source, type, false);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, source, type, text, 8, uint32_t(uri.size()), uri.constData());
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const xcb_window_t me = xcb_generate_id(c);
        xcb_create_window(c, 0, me, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, 0,
                          nullptr);
        xcb_convert_selection(c, me, selection, type, answer, XCB_CURRENT_TIME);
        xcb_flush(c);
        // The application answers from its own event loop, which runs here meanwhile.
        QElapsedTimer clock;
        clock.start();
        bool notified = false;
        while (!notified && clock.elapsed() < 15000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
                notified = notified || (e->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
                std::free(e);
            }
        }
        if (notified)
            t.answer = property(c, me, answer, true);
    }
    xcb_disconnect(c);
    return t;
}

} // namespace

TEST(DirectSaveX11, FileManagerGetsTheNameAndGivesTheFolder)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X server (the test runs under xvfb-run)";
    TempRoot root;
    QWidget source;
    source.resize(120, 80);
    source.show();

    // A folder here: "S", and the folder goes to the browser. Another machine's: "F", nothing.
    const struct {
        QByteArray uri;
        QByteArray answer;
        QString folder;
    } cases[] = {
        {QUrl::fromLocalFile(root.path() + QStringLiteral("/b")).toEncoded(), "S", root.path()},
        {"file://elsewhere" + QUrl::fromLocalFile(root.path()).path(QUrl::FullyEncoded).toUtf8() + "/b", "F", QString()},
    };
    for (const auto& c : cases) {
        QString dropped;
        auto* mime = new S3DragMimeData(S3DirectSaveWindow::create(), QStringLiteral("b"), [&](const QString& folder) {
            dropped = folder;
            return true;
        });
        ASSERT_EQ(mime->formats(), QStringList{QLatin1String(S3DirectSave::kType)});
        auto* drag = new QDrag(&source);
        drag->setMimeData(mime);
        Target seen;
        bool begun = false;
        QTimer::singleShot(0, mime, [&, mime] {
            begun = mime->beginDirectSave();
            seen = dropAt(c.uri);
            QDrag::cancel();
        });
        EXPECT_EQ(drag->exec(Qt::CopyAction, Qt::CopyAction), Qt::IgnoreAction);
        EXPECT_TRUE(begun);
        EXPECT_EQ(seen.named, QByteArray("b"));
        EXPECT_EQ(seen.answer, c.answer) << c.uri.constData();
        EXPECT_EQ(dropped, c.folder);
    }
}
