// The General pane's login item and the About pane's software update.
#include "SettingsPanel.h"

#include "Alerts.h"
#include "Bundle.h"
#include "LoginItems.h"
#include "QNCommonWidgets.h"
#include "SettingWindow.h"
#include "Strings.h"
#include "UpdateController.h"
#include "WebUpdate.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QUrl>

namespace {

QString text(const char* key)
{
    return Strings::localized(QString::fromLatin1(key));
}

} // namespace

// Gives the position of the first enabled entry that starts this path, or -1 for an empty path, an
// unreadable list or no match. The position belongs to the list as just read, so use it at once:
// adding or removing an entry may shift it.
int SettingsPanel::indexOfLoginItemsForPath(const QString& path)
{
    if (path.isEmpty())
        return -1;
    const QUrl wanted = QUrl::fromLocalFile(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    QList<QVariantMap> items;
    if (LoginItemsAE::LIAECopyLoginItems(&items) != LoginItemsAE::kNoErr)
        return -1;
    for (int i = 0; i < items.size(); ++i) {
        const QVariantMap& item = items.at(i);
        // An entry that cannot be read, starts something else or is switched off is passed
        // over: it must not hide ours further down.
        const QUrl url = item.value(QStringLiteral("URL")).toUrl();
        if (!url.isValid() || url.isEmpty() || item.value(QStringLiteral("Disabled")).toBool())
            continue;
        if (url == wanted)
            return i;
    }
    return -1;
}

bool SettingsPanel::isLoginItem()
{
    return indexOfLoginItemsForPath(Bundle::main().path()) >= 0;
}

// Looks up the current state first, so asking for the state already in force changes nothing and
// returns kNoErr.
int SettingsPanel::setLoginItem(bool on)
{
    const QString path = Bundle::main().path();
    const int index = indexOfLoginItemsForPath(path);
    if (on && index < 0)
        return LoginItemsAE::LIAEAddRefAtEnd(path, false);
    if (!on && index >= 0)
        return LoginItemsAE::LIAERemove(index);
    return LoginItemsAE::kNoErr;
}

void SettingsPanel::SettingUpdateCheck()
{
    SettingWindow* w = settingWindow();
    if (!w)
        return;
    // Stays disabled unless this check finds an update.
    w->SettingUpdateDownload->setEnabled(false);
    // The previous check's controller goes before its windows.
    m_WebUpdate.reset();
    auto ui = std::make_shared<WebUpdate>(w);
    m_webUpdateUI = ui;
    // The window and the controller hold raw pointers to each other. The two members keep both
    // alive after this returns, for a later download.
    m_WebUpdate = std::make_shared<UpdateController>(ui.get());
    ui->setController(m_WebUpdate.get());
    const auto showState = [w](const char* image, const char* message) {
        w->SettingUpdateImage->setPixmap(QNCommonWidgets::imageNamed(QString::fromLatin1(image)).pixmap(24, 24));
        w->SettingUpdateMessage->setText(text(message));
    };
    if (!m_WebUpdate->checkUpdate()) {
        showState("OK.ico", "CONFIG_UPDATE03");
        return;
    }
    w->SettingUpdateDownload->setEnabled(true);
    showState("Information.ico", "CONFIG_UPDATE04");
    // Yes downloads at once; any other answer leaves the button enabled for later.
    if (Alerts::runAlertPanel(m_alertTitle, text("MESSAGE_MESSAGE29"), text("BUTTON_YES"), text("BUTTON_NO"), {}, w)
        == Alerts::AlertDefaultReturn)
        SettingUpdateDownload();
}

// Does nothing until a check has made the controller.
void SettingsPanel::SettingUpdateDownload()
{
    if (m_WebUpdate)
        m_WebUpdate->downloadUpdate();
}
