/*
 * Finds images by name and offers small helpers for links, alerts and fitting controls to their
 * titles. An image name is looked up in a table, then tried as a theme icon, as an SVG drawing and
 * last as a bitmap from the main bundle. SVG drawings are wrapped in an icon engine that renders
 * on demand, choosing the light or dark form from the application palette at that moment. Parsed
 * drawings are shared by file path for the whole process, and rendered pixmaps go through
 * QPixmapCache on the main thread. The link helpers validate a text first, then open it or report
 * the failure in an alert.
 */
#include "QNCommonWidgets.h"

#include "Alerts.h"
#include "Bundle.h"
#include "MainThread.h"
#include "QNFontAttr.h"
#include "QNTextLinks.h"
#include "QNTextMeasure.h"
#include "Strings.h"
#include "Workspace.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QHash>
#include <QIconEngine>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>
#include <QStyle>
#include <QStyleOption>
#include <QSvgRenderer>
#include <QTextBrowser>
#include <QTextCursor>

#include <cmath>
#include <memory>
#include <mutex>

namespace {

// Every image the code asks for by name: the desktop theme's icon it stands for (freedesktop names,
// or the names our installed icons carry), and our own drawing for a desktop without one. An image
// with a dark form has a second drawing for dark backgrounds.
struct ImageName {
    const char* name;
    // Null means the theme is never asked, as for the wordmark.
    const char* theme;
    const char* art;
    // Null when the one drawing serves light and dark backgrounds alike.
    const char* darkArt;
};
constexpr ImageName kImages[] = {
    // device pictures
    {"Mfp.ico", "printer", "Mfp.svg", nullptr},
    {"Printer.ico", "printer", "Printer.svg", nullptr},
    {"Imaging.ico", "scanner", "Imaging.svg", nullptr},
    {"Storage.ico", "drive-harddisk", "Storage.svg", nullptr},
    {"Audio.ico", "audio-card", "Audio.svg", nullptr},
    {"Interface.ico", "input-keyboard", "Interface.svg", nullptr},
    {"Webcam.ico", "camera-web", "Webcam.svg", nullptr},
    {"Usb.ico", "drive-removable-media", "Usb.svg", nullptr},
    // states
    {"OK.ico", "emblem-default", "OK.svg", nullptr},
    {"Information.ico", "dialog-information", "Information.svg", nullptr},
    {"Others.ico", "emblem-shared", "Others.svg", nullptr},
    {"Err.ico", "dialog-error", "Err.svg", nullptr},
    // appliances and the application
    {"QM_Missing.icns", "network-offline", "QM_Missing.svg", nullptr},
    {"QM Cell.tiff", "network-server", "QM Cell.svg", nullptr},
    {"QM.icns", "ombrel-control-center", "ombrel-control-center.svg", nullptr},
    // the status item
    {"QM_menu_bar_OK.png", "ombrel-tray-ok", "QM_menu_bar_OK.svg", nullptr},
    {"QM_menu_bar_Missing.png", "ombrel-tray-attention", "QM_menu_bar_Missing.svg", nullptr},
    {"QM_menu_bar_Operating.png", "ombrel-tray-busy", "QM_menu_bar_Operating.svg", nullptr},
    {"QM_menu_bar_Error.png", "ombrel-tray-error", "QM_menu_bar_Error.svg", nullptr},
    // tabs and the wordmark
    {"tab_icons_devices.png", "drive-removable-media", "tab_icons_devices.svg", nullptr},
    {"Local.png", "drive-multidisk", "Local.svg", nullptr},
    {"tab_icons_pic_sharing.png", "image-x-generic", "tab_icons_pic_sharing.svg", nullptr},
    {"brand_lightBGC.png", nullptr, "brand_lightBGC.svg", "brand_darkBGC.svg"},
};

// The match is exact, including case and extension; an unlisted name gives null, which imageNamed
// handles separately.
const ImageName* findImage(const QString& name)
{
    for (const ImageName& image : kImages)
        if (name == QLatin1String(image.name))
            return &image;
    return nullptr;
}

bool isDarkPalette(const QPalette& palette)
{
    // Lightness runs from 0 to 255, so 127 counts as dark and 128 as light.
    return palette.color(QPalette::Window).lightness() < 128;
}

// One parsed drawing per file, kept for the life of the process: rows repaint their icons often.
std::shared_ptr<QSvgRenderer> rendererFor(const QString& path)
{
    // Guards the table, since icons may be asked for off the main thread.
    static std::mutex lock;
    static QHash<QString, std::shared_ptr<QSvgRenderer>> renderers;
    std::lock_guard<std::mutex> guard(lock);
    auto it = renderers.find(path);
    // A file that fails to parse is stored too, so it is not read again; callers check isValid().
    if (it == renderers.end())
        it = renderers.insert(path, std::make_shared<QSvgRenderer>(path));
    // Copied while the lock is still held, so a later insertion that moves the table's entries
    // cannot affect the caller.
    return *it;
}

// Our drawings, rendered at the size and scale asked for, so they stay sharp at any scale. With a
// dark form, the form that suits the palette in force when it is drawn.
class ArtIconEngine : public QIconEngine
{
public:
    ArtIconEngine(QString path, QString darkPath) : m_path(std::move(path)), m_darkPath(std::move(darkPath)) {}

    // QIcon needs an engine of its own when a copy is changed. The clone holds just the two paths
    // and so shares the parsed drawings.
    QIconEngine* clone() const override { return new ArtIconEngine(m_path, m_darkPath); }
    QString key() const override { return QStringLiteral("OmbrelArt"); }
    bool isNull() override { return !renderer()->isValid(); }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override
    {
        // The largest size with the drawing's proportions that fits the request: a 200 x 100
        // drawing asked for at 16 x 16 gives 16 x 8. A drawing without a natural size takes the
        // request as it is.
        const QSize natural = renderer()->defaultSize();
        if (natural.isEmpty())
            return size;
        return natural.scaled(size, Qt::KeepAspectRatio);
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        // The rectangle is in logical points, the pixmap in device pixels. At scale 2 a 16 x 16
        // rectangle asks for 32 x 32 pixels; a drawing twice as wide as high comes back as 32 x
        // 16, is shown as 16 x 8 and sits (16 - 8) / 2 = 4 points down.
        const qreal scale = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        QPixmap pm = pixmap((QSizeF(rect.size()) * scale).toSize(), mode, state);
        // pm may share its data with the cache; setting the ratio detaches it, so the cached
        // pixmap is not altered.
        pm.setDevicePixelRatio(scale);
        const QSize shown = (QSizeF(pm.size()) / scale).toSize();
        const QPoint at(rect.x() + (rect.width() - shown.width()) / 2, rect.y() + (rect.height() - shown.height()) / 2);
        painter->drawPixmap(at, pm);
    }

    // Rendered at exactly the pixels asked for (QIcon asks for the screen's pixels at a high scale).
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        const QSize pixels = actualSize(size, mode, state);
        if (pixels.isEmpty())
            return QPixmap();
        const QString path = currentPath();
        // The key uses the fitted size, so different requests that fit to the same pixels share an
        // entry. The path tells the light form from the dark one. The state is left out because it
        // does not affect the drawing.
        const QString cacheKey = QStringLiteral("ombrel-art:%1:%2x%3:%4")
                                     .arg(path)
                                     .arg(pixels.width())
                                     .arg(pixels.height())
                                     .arg(int(mode));
        // QPixmapCache may be used from the main thread only; on other threads the drawing is
        // rendered anew at each call.
        const bool cache = MainThread::isMainThread();
        QPixmap pm;
        if (cache && QPixmapCache::find(cacheKey, &pm))
            return pm;
        QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds undefined pixels, which would show through wherever the drawing is
        // transparent.
        image.fill(Qt::transparent);
        {
            // The inner block ends the painter before the image is converted below.
            QPainter p(&image);
            p.setRenderHint(QPainter::Antialiasing);
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            rendererFor(path)->render(&p, QRectF(QPointF(0, 0), QSizeF(pixels)));
        }
        pm = QPixmap::fromImage(image);
        // Normal and Active show the drawing unchanged. For Disabled and Selected the style
        // derives its variant, which needs the application object; the variant is cached under its
        // own mode.
        if (mode != QIcon::Normal && mode != QIcon::Active && QApplication::instance()) {
            QStyleOption option;
            option.palette = QGuiApplication::palette();
            pm = QApplication::style()->generatedIconPixmap(mode, pm, &option);
        }
        if (cache)
            QPixmapCache::insert(cacheKey, pm);
        return pm;
    }

private:
    QString currentPath() const
    {
        // Evaluated at each call, so an existing icon follows a palette change the next time it is
        // drawn. The application test comes first because the palette is read through it.
        if (!m_darkPath.isEmpty() && qGuiApp && isDarkPalette(QGuiApplication::palette()))
            return m_darkPath;
        return m_path;
    }
    std::shared_ptr<QSvgRenderer> renderer() const { return rendererFor(currentPath()); }

    QString m_path;
    QString m_darkPath;
};

QIcon artIcon(const QString& file, const QString& darkFile)
{
    const Bundle main = Bundle::main();
    const QString path = main.pathForResource(file);
    if (path.isEmpty())
        return QIcon();
    // If the dark drawing is not found, its path is empty and the light one is used on every
    // background.
    const QString dark = darkFile.isEmpty() ? QString() : main.pathForResource(darkFile);
    if (!rendererFor(path)->isValid())
        return QIcon();
    // The QIcon takes ownership of the engine.
    return QIcon(new ArtIconEngine(path, dark));
}

} // namespace

QIcon QNCommonWidgets::imageNamed(const QString& name)
{
    const ImageName* known = findImage(name);
    // "Err.ico", for example, gives the theme's dialog-error if there is one, else Err.svg, else
    // the bundle's Err.ico.
    if (known && known->theme && QIcon::hasThemeIcon(QLatin1String(known->theme)))
        return QIcon::fromTheme(QLatin1String(known->theme));
    if (known) {
        const QIcon art = artIcon(QLatin1String(known->art),
                                  known->darkArt ? QString::fromLatin1(known->darkArt) : QString());
        if (!art.isNull())
            return art;
    }
    // An image without an entry: our drawing of the same base name, else the bundle's bitmap.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Listed names skip this step, as their drawing was tried above. The last dot counts, so
    // "a.b.png" looks for "a.b.svg"; a name that starts with its sole dot has no base name and is
    // skipped.
    if (!known && dot > 0) {
        const QIcon art = artIcon(name.left(dot) + QStringLiteral(".svg"), QString());
        if (!art.isNull())
            return art;
    }
    const QString path = Bundle::main().pathForResource(name);
    if (path.isEmpty())
        return QIcon();
    QImageReader reader(path);
    // The format is taken from the file's bytes, so a bitmap whose extension does not match its
    // content still loads.
    reader.setDecideFormatFromContent(true);
    const QImage image = reader.read();
    return image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(image));
}

bool QNCommonWidgets::isDarkBackground(const QPalette& palette)
{
    return isDarkPalette(palette);
}

std::optional<QUrl> QNCommonWidgets::urlFromString(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    // Strict parsing alone is not enough: "docs/page" is a valid relative URL, but it has no
    // scheme and so ends in the alert.
    if (url.isValid() && !url.scheme().isEmpty())
        return url;
    Alerts::runAlertPanel(QStringLiteral("Create Link"),
                          Strings::format(QStringLiteral("%@ isn't a valid URL"), {text}),
                          Strings::localized(QStringLiteral("BUTTON_OK")));
    return std::nullopt;
}

// A text that is no URL has already been reported by urlFromString, so it returns without a second
// alert.
bool QNCommonWidgets::openURLEx(const QString& text)
{
    const std::optional<QUrl> url = urlFromString(text);
    if (!url)
        return false;
    if (Workspace::shared().openURL(*url))
        return true;
    // Nothing on this desktop opens it: the user gets the address to open another way.
    const QString shown = url->toString();
    // Captures the address by value, since a posted call may run after this function has returned.
    auto tell = [shown] {
        const int answer = Alerts::runAlertPanel(
            QStringLiteral("Torvak Ombrel Control Center"),
            Strings::format(Strings::localized(QStringLiteral("MESSAGE_URL_OPEN")), {shown}),
            Strings::localized(QStringLiteral("BUTTON_OK")), QString(), Strings::localized(QStringLiteral("BUTTON_COPY_URL")));
        if (answer == Alerts::AlertOtherReturn)
            QGuiApplication::clipboard()->setText(shown);
    };
    // The alert and the clipboard belong to the main thread. The result is false whatever the user
    // answers.
    if (MainThread::isMainThread())
        tell();
    else
        MainThread::post(tell);
    return false;
}

void QNCommonWidgets::setLinkTextToTextView(QTextBrowser* view, const QString& text, const QUrl& url)
{
    QNTextLinks* links = QNTextLinks::linksOf(view);
    view->clear();
    QTextCharFormat format;
    format.setAnchor(true);
    // The anchor carries the text addLink returns, not the URL itself, so the link is registered
    // before the text is inserted.
    format.setAnchorHref(links->addLink(url, QString()));
    // Text inserted with a plain format does not get the link colour by itself. The colour is read
    // now, so a later palette change needs a new call.
    format.setForeground(view->palette().color(QPalette::Link));
    format.setFontUnderline(false);
    QTextCursor cursor(view->document());
    cursor.insertText(text, format);
}

void QNCommonWidgets::alignButtonFrame(QAbstractButton* button, const QString& title, int rightAlign)
{
    // Rounded up so the title is not cut: a text 51.3 wide gives 79.3, hence 80.
    const int width = int(std::ceil(QNTextMeasure::width(title, QNFontAttr::blankFontAttributes().font) + 28));
    const QRect old = button->geometry();
    // The old geometry has to be read before the resize. A button at x 100 that grows from 60 to
    // 80 moves to 80 when right-aligned, keeping its right edge at 160; with other values of
    // rightAlign its left edge stays.
    const int x = rightAlign == 1 ? old.x() - (width - old.width()) : old.x();
    button->setFixedWidth(width);
    button->move(x, old.y());
    button->setText(title);
}

void QNCommonWidgets::alignCheckBoxFrame(QAbstractButton* checkBox, const QString& title, int rightAlign)
{
    alignButtonFrame(checkBox, title, rightAlign);
}

void QNCommonWidgets::adjustmentSeparater(QWidget* separator, QLabel* title)
{
    const QFont font = QNFontAttr::helvetica(false, 12.0);
    const int w = int(std::ceil(QNTextMeasure::width(title->text(), font)));
    const int h = int(std::ceil(QNTextMeasure::height(title->text(), font)));
    title->setGeometry(title->x(), title->y(), w, h);
    const QRect s = separator->geometry();
    // A separator at x 10 that is 200 wide, with a text 45 wide, ends up at 55 and 155 wide, so
    // its right edge stays at 210. The shift starts from the current position, so a second call
    // moves the left edge again.
    separator->setGeometry(s.x() + w, s.y(), s.width() - w, s.height());
    title->update();
    separator->update();
}
