#pragma once

#include "WizardQNCommon.h"

#include <QString>
#include <QUrl>

#include <functional>

class QProgressBar;
class QTextEdit;

namespace SetupWizard {

// The wizard's window-side helpers: its progress bars, texts with links, and help pages.
class QNCommonGui : public QNCommon
{
public:
    // Opens the file URL of path on host "localhost", with "#anchor" when anchor is not empty;
    // the opener's answer.
    static bool openURLEx(const QString& path, const QString& anchor = {});
    // Shown from 0 and drawn at once, or hidden.
    static void displayBarIndicator(QProgressBar* indicator, bool display);
    // 0 to 100, determinate, hidden while stopped.
    static void initiateBarIndicator(QProgressBar* indicator);
    // The plain text of marked, each run linked (parseStringWithLink).
    static void setStringWithLink(QTextEdit* textView, const QString& marked);

    // Test seam and stand-in until the workspace service opens URLs: the function that opens
    // one (empty: the desktop's handler).
    using URLOpener = std::function<bool(const QUrl&)>;
    static void setURLOpener(URLOpener opener);
};

} // namespace SetupWizard
