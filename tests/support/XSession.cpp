/*
 * Drives a real X11 session from a Qt test. Input goes out through the xdotool program, while the
 * tray, window frames and titles are read back over short-lived xcb connections separate from Qt's
 * own. xdotool and X work in device pixels and Qt widgets in logical ones, so toScreen() and
 * frameGeometry() convert between them. An action returns before its effects need have reached the
 * application, so a test follows it with waitFor() or waitExposed().
 */
#include "XSession.h"

#include "LayoutCheck.h"
#include "PumpEvents.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace XSession {

namespace {

// xcb_connect() returns an object even when it fails, so the destructor disconnects in either
// case. Check ok() before any other call: a failed connection has no setup data for root() to
// read.
struct Connection {
    xcb_connection_t* c = nullptr;
    Connection() { c = xcb_connect(nullptr, nullptr); }
    ~Connection() { xcb_disconnect(c); }
    bool ok() const { return c && !xcb_connection_has_error(c); }
    xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }
    xcb_atom_t atom(const char* name) const
    {
        // The 0 after the connection asks the server to create an unknown name, so a result of 0
        // means the request itself failed.
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> r(
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr), &std::free);
        return r ? r->atom : 0;
    }
    QByteArray property(xcb_window_t w, xcb_atom_t p) const
    {
        // The length counts units of 4 bytes, so at most 16384 bytes come back and a longer
        // property is cut. A missing property gives an empty array.
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> r(
            xcb_get_property_reply(c, xcb_get_property(c, 0, w, p, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), nullptr),
            &std::free);
        if (!r)
            return {};
        return QByteArray(static_cast<const char*>(xcb_get_property_value(r.get())),
                          xcb_get_property_value_length(r.get()));
    }
};

void xdotool(const QStringList& args)
{
    // The application handles no events while it waits for xdotool. The single pass afterwards
    // takes in only what has arrived by then.
    QProcess p;
    p.start(QStringLiteral("xdotool"), args);
    if (!p.waitForFinished(10000))
        p.kill();
    QCoreApplication::processEvents();
}

// Returns a reference to the pointer, so startTray() and stopTray() replace the same one. It stays
// null until this program starts a tray itself.
QProcess*& ownTray()
{
    static QProcess* tray = nullptr;
    return tray;
}

} // namespace

bool available()
{
    // DISPLAY alone is not enough: on Qt's offscreen platform the widgets never become X windows
    // that xdotool could reach.
    return qEnvironmentVariableIsSet("DISPLAY") && QGuiApplication::platformName() == QLatin1String("xcb");
}

QString skipReason(Sanitizers allowed)
{
    if (!available())
        return QStringLiteral("needs the X session of tests/support/x-session");
#if defined(__SANITIZE_THREAD__)
    // GCC defines the macro tested above, while Clang answers through __has_feature.
    constexpr bool threadSanitizer = true;
#elif defined(__has_feature)
    constexpr bool threadSanitizer = __has_feature(thread_sanitizer);
#else
    constexpr bool threadSanitizer = false;
#endif
    if (allowed == Sanitizers::NotThread && threadSanitizer)
        return QStringLiteral("not under ThreadSanitizer; the same flows run under it offscreen");
    return QString();
}

QString variant()
{
    const QString v = qEnvironmentVariable("OMBREL_X_VARIANT");
    return v.isEmpty() ? QStringLiteral("light") : v;
}

QPoint toScreen(QWidget* widget, QPoint local)
{
    // Any negative coordinate stands for the widget's centre.
    if (local.x() < 0 || local.y() < 0)
        local = widget->rect().center();
    const QPoint logical = widget->mapToGlobal(local);
    const qreal ratio = widget->devicePixelRatioF();
    // At a ratio of 1.5 the logical point (100, 50) becomes (150, 75) on the screen.
    return QPoint(qRound(logical.x() * ratio), qRound(logical.y() * ratio));
}

void clickScreen(QPoint p, int button)
{
    xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(p.x()), QString::number(p.y()),
             QStringLiteral("click"), QString::number(button)});
}

void click(QWidget* widget, QPoint local, int button)
{
    clickScreen(toScreen(widget, local), button);
}

void doubleClick(QWidget* widget, QPoint local)
{
    const QPoint p = toScreen(widget, local);
    // One move and then two clicks 80 ms apart, close enough to be taken as a double click.
    xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(p.x()), QString::number(p.y()),
             QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"), QStringLiteral("--delay"),
             QStringLiteral("80"), QStringLiteral("1")});
}

void key(const QString& keys)
{
    // Modifiers that are held down are lifted for the keystroke, so they cannot turn it into
    // another shortcut.
    xdotool({QStringLiteral("key"), QStringLiteral("--clearmodifiers"), keys});
}

void type(const QString& text)
{
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), text});
}

bool waitFor(const std::function<bool()>& pred, int boundMs)
{
    return pumpEventsUntil(pred, boundMs);
}

bool waitExposed(QWidget* widget, int boundMs)
{
    return waitFor(
        [widget] {
            QWidget* top = widget->window();
            // isVisible() is only Qt's own view; the window counts as on screen once the platform
            // has exposed it. windowHandle() is null until the native window exists.
            return top->isVisible() && top->windowHandle() && top->windowHandle()->isExposed();
        },
        boundMs);
}

bool trayPresent()
{
    Connection x;
    if (!x.ok())
        return false;
    // A tray shows itself by owning this selection for screen 0, so one started by another program
    // is found as well.
    std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> r(
        xcb_get_selection_owner_reply(x.c, xcb_get_selection_owner(x.c, x.atom("_NET_SYSTEM_TRAY_S0")), nullptr),
        &std::free);
    return r && r->owner != XCB_NONE;
}

bool startTray(int boundMs)
{
    if (trayPresent())
        return true;
    QProcess*& tray = ownTray();
    // Deleting a QProcess kills a program it still runs, so a tray that never took the selection
    // does not linger.
    delete tray;
    tray = new QProcess;
    tray->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tray->start(QStringLiteral("trayer"),
                {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("right"),
                 QStringLiteral("--widthtype"), QStringLiteral("pixel"), QStringLiteral("--width"), QStringLiteral("160"),
                 QStringLiteral("--heighttype"), QStringLiteral("pixel"), QStringLiteral("--height"),
                 QStringLiteral("28"), QStringLiteral("--SetDockType"), QStringLiteral("true"),
                 QStringLiteral("--expand"), QStringLiteral("false"), QStringLiteral("--transparent"),
                 QStringLiteral("false"), QStringLiteral("--tint"), QStringLiteral("0x808080")});
    // A started process is not yet a tray: icons can dock only once it owns the selection.
    return waitFor(trayPresent, boundMs);
}

void stopTray(int boundMs)
{
    QProcess*& tray = ownTray();
    if (tray) {
        tray->terminate();
        tray->waitForFinished(boundMs);
        delete tray;
        tray = nullptr;
    }
    bool ok = false;
    const int pid = qEnvironmentVariable("OMBREL_X_TRAY_PID").toInt(&ok);
    // An unset or malformed variable leaves ok false. Zero and negative numbers are refused
    // because kill() would take them as process groups.
    if (ok && pid > 0)
        ::kill(pid, SIGTERM);
    // A tray that outlasts the bound is not reported here; a test that depends on its absence
    // checks trayPresent().
    waitFor([] { return !trayPresent(); }, boundMs);
}

QImage grabScreen()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->grabWindow(0).toImage() : QImage();
}

QString saveImage(const QImage& image, const QString& name)
{
    QString dir = qEnvironmentVariable("OMBREL_SCREENSHOT_DIR");
    if (dir.isEmpty())
        dir = QDir::tempPath();
    QDir().mkpath(dir);
    // The name "about" in the variant "dark" gives about-dark.png, so runs in different variants
    // keep separate pictures.
    const QString path = dir + QLatin1Char('/') + name + QLatin1Char('-') + variant() + QStringLiteral(".png");
    image.save(path);
    return path;
}

QString saveScreenshot(const QString& name)
{
    // Saved before the check so that a failure can name the picture showing it. EXPECT_TRUE lets
    // the test go on and still get the path.
    const QString path = saveImage(grabScreen(), name);
    const QList<LayoutCheck::Problem> unreachable = windowsOutOfReach();
    EXPECT_TRUE(unreachable.isEmpty()) << "in " << path.toStdString() << ":\n"
                                       << LayoutCheck::describe(unreachable).toStdString();
    return path;
}

QRect frameGeometry(const QWidget* window)
{
    const QRect inner = window->geometry();
    Connection x;
    // winId() would create a native window for a widget that has none, hence the look at
    // windowHandle() first.
    if (!x.ok() || !window->windowHandle())
        return inner;
    const QByteArray extents = x.property(xcb_window_t(window->winId()), x.atom("_NET_FRAME_EXTENTS"));
    // Without a window manager that sets the property it is empty, and the bare geometry is the
    // answer.
    if (extents.size() != 4 * int(sizeof(uint32_t)))
        return inner;
    uint32_t e[4]; // left, right, top, bottom, in device pixels
    std::memcpy(e, extents.constData(), sizeof e);
    const qreal ratio = window->devicePixelRatioF();
    // Rounded up so the frame is never taken as too small: 37 device pixels at a ratio of 1.5 are
    // 24.67, counted as 25.
    auto logical = [ratio](uint32_t v) { return int(std::ceil(v / ratio)); };
    // The property lists left, right, top, bottom, but adjusted() takes left, top, right, bottom,
    // so the middle two change places.
    return inner.adjusted(-logical(e[0]), -logical(e[2]), logical(e[1]), logical(e[3]));
}

QList<LayoutCheck::Problem> windowsOutOfReach()
{
    QList<LayoutCheck::Problem> out;
    for (const QWidget* w : QApplication::topLevelWidgets()) {
        const Qt::WindowType type = w->windowType();
        // Hidden and minimized windows have no place on the screen to judge, and the types named
        // here are skipped wherever they are.
        if (!w->isVisible() || w->isMinimized() || type == Qt::Popup || type == Qt::ToolTip
            || type == Qt::SplashScreen || type == Qt::Desktop)
            continue;
        // The status item's icon lives in the tray, outside the free area by its nature.
        if (w->inherits("QSystemTrayIconSys"))
            continue;
        out << LayoutCheck::outOfReach(w, frameGeometry(w));
    }
    return out;
}

QStringList windowTitles()
{
    QStringList titles;
    Connection x;
    if (!x.ok())
        return titles;
    // The window manager keeps this list on the root window, so it covers other programs' windows
    // too and is empty without a manager.
    const QByteArray list = x.property(x.root(), x.atom("_NET_CLIENT_LIST"));
    const xcb_atom_t name = x.atom("_NET_WM_NAME");
    // Each entry is 4 bytes: 12 bytes make three windows, and an incomplete tail is ignored. A
    // window closed in the meantime adds an empty title.
    for (int i = 0; i + int(sizeof(xcb_window_t)) <= list.size(); i += int(sizeof(xcb_window_t))) {
        xcb_window_t w;
        std::memcpy(&w, list.constData() + i, sizeof w);
        titles << QString::fromUtf8(x.property(w, name));
    }
    return titles;
}

} // namespace XSession
