#include "QNCommonWidgets.h"

#include "Alerts.h"
#include "Bundle.h"
#include "QNFontAttr.h"
#include "QNTextLinks.h"
#include "QNTextMeasure.h"
#include "Strings.h"
#include "Workspace.h"

#include <QAbstractButton>
#include <QImageReader>
#include <QPixmap>
#include <QLabel>
#include <QTextBrowser>
#include <QTextCursor>

#include <cmath>

QIcon QNCommonWidgets::imageNamed(const QString& name)
{
    const QString path = Bundle::main().pathForResource(name);
    if (path.isEmpty())
        return QIcon();
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    const QImage image = reader.read();
    return image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(image));
}

std::optional<QUrl> QNCommonWidgets::urlFromString(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (url.isValid() && !url.scheme().isEmpty())
        return url;
    Alerts::runAlertPanel(QStringLiteral("Create Link"),
                          Strings::format(QStringLiteral("%@ isn't a valid URL"), {text}),
                          Strings::localized(QStringLiteral("BUTTON_OK")));
    return std::nullopt;
}

bool QNCommonWidgets::openURLEx(const QString& text)
{
    const std::optional<QUrl> url = urlFromString(text);
    if (!url)
        return false;
    return Workspace::shared().openURL(*url);
}

void QNCommonWidgets::setLinkTextToTextView(QTextBrowser* view, const QString& text, const QUrl& url)
{
    QNTextLinks* links = QNTextLinks::linksOf(view);
    view->clear();
    QTextCharFormat format;
    format.setAnchor(true);
    format.setAnchorHref(links->addLink(url, QString()));
    format.setForeground(view->palette().color(QPalette::Link));
    format.setFontUnderline(false);
    QTextCursor cursor(view->document());
    cursor.insertText(text, format);
}

void QNCommonWidgets::alignButtonFrame(QAbstractButton* button, const QString& title, int rightAlign)
{
    const int width = int(std::ceil(QNTextMeasure::width(title, QNFontAttr::blankFontAttributes().font) + 28));
    const QRect old = button->geometry();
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
    separator->setGeometry(s.x() + w, s.y(), s.width() - w, s.height());
    title->update();
    separator->update();
}
