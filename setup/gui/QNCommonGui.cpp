/*
 * Static helpers that open help files, drive a progress bar and turn marked text into links; those
 * that take a widget do nothing when it is null.
 */
#include "QNCommonGui.h"

#include <QDesktopServices>
#include <QProgressBar>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>

namespace SetupWizard {

namespace {

// Built on first use, so an opener can be set even during static initialisation.
QNCommonGui::URLOpener& opener()
{
    static QNCommonGui::URLOpener fn;
    return fn;
}

} // namespace

void QNCommonGui::setURLOpener(URLOpener fn)
{
    opener() = std::move(fn);
}

bool QNCommonGui::openURLEx(const QString& path, const QString& anchor)
{
    QUrl url;
    url.setScheme(QStringLiteral("file"));
    url.setHost(QStringLiteral("localhost"));
    url.setPath(path);
    if (!anchor.isEmpty())
        url.setFragment(anchor);
    if (opener())
        return opener()(url);
    return QDesktopServices::openUrl(url);
}

void QNCommonGui::displayBarIndicator(QProgressBar* indicator, bool display)
{
    if (!indicator)
        return;
    if (display) {
        indicator->setValue(0);
        indicator->show();
        // Paints now rather than at the next event, so the bar appears even if the caller goes on
        // to block the event loop.
        indicator->repaint();
    } else {
        indicator->hide();
    }
}

void QNCommonGui::initiateBarIndicator(QProgressBar* indicator)
{
    if (!indicator)
        return;
    indicator->setRange(0, 100);
    indicator->setValue(0);
    indicator->setTextVisible(false);
    indicator->hide();
}

void QNCommonGui::setStringWithLink(QTextEdit* textView, const QString& marked)
{
    if (!textView)
        return;
    QList<LinkRun> runs;
    // The text goes in first, because the runs are positions within it.
    textView->setPlainText(parseStringWithLink(marked, &runs));
    for (const LinkRun& run : runs) {
        QTextCursor cursor(textView->document());
        cursor.setPosition(int(run.start));
        // Moving with the anchor kept selects the run: start 5 and length 4 select characters 5 to
        // 8.
        cursor.setPosition(int(run.start + run.length), QTextCursor::KeepAnchor);
        QTextCharFormat format;
        format.setAnchor(true);
        format.setAnchorHref(run.link);
        format.setFontUnderline(true);
        format.setForeground(textView->palette().link());
        cursor.mergeCharFormat(format);
    }
}

} // namespace SetupWizard
