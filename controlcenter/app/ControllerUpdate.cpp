// Software update from the settings window's About pane.
#include "Controller.h"

#include "Alerts.h"
#include "QNCommonWidgets.h"
#include "SettingWindow.h"
#include "Strings.h"
#include "UpdateController.h"
#include "WebUpdate.h"

#include <QLabel>
#include <QPushButton>

namespace {

QString text(const char* key)
{
    return Strings::localized(QString::fromLatin1(key));
}

} // namespace

void Controller::SettingUpdateCheck()
{
    SettingWindow* w = settingWindow();
    if (!w)
        return;
    // The button stays off unless this check finds an update: the early return below leaves it
    // disabled, and the found case enables it again.
    w->SettingUpdateDownload->setEnabled(false);
    // The previous check's controller goes before its windows.
    m_WebUpdate.reset();
    auto ui = std::make_shared<WebUpdate>(w);
    m_webUpdateUI = ui;
    // The controller gets a bare pointer to the windows, and the windows get one back to the
    // controller, so both are also kept in members to outlast this call.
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
    // Yes goes straight on to the download; any other answer leaves the button enabled, so the
    // download can still be started later.
    if (Alerts::runAlertPanel(alertTitle(), text("MESSAGE_MESSAGE29"), text("BUTTON_YES"), text("BUTTON_NO"), {}, w)
        == Alerts::AlertDefaultReturn)
        SettingUpdateDownload();
}

void Controller::SettingUpdateDownload()
{
    if (m_WebUpdate)
        m_WebUpdate->downloadUpdate();
}
