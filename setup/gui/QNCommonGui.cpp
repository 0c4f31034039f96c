#include "QNCommonGui.h"

#include "Workspace.h"

#include <QProgressBar>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>

namespace SetupWizard {

bool QNCommonGui::openURLEx(const QString& path, const QString& anchor)
{
    QUrl url;
    url.setScheme(QStringLiteral("file"));
    url.setHost(QStringLiteral("localhost"));
    url.setPath(path);
    if (!anchor.isEmpty())
        url.setFragment(anchor);
    return Workspace::shared().openURL(url);
}

void QNCommonGui::displayBarIndicator(QProgressBar* indicator, bool display)
{
    if (!indicator)
        return;
    if (display) {
        indicator->setValue(0);
        indicator->show();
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
    textView->setPlainText(parseStringWithLink(marked, &runs));
    for (const LinkRun& run : runs) {
        QTextCursor cursor(textView->document());
        cursor.setPosition(int(run.start));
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
