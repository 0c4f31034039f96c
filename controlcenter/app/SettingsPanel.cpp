// The settings window: opening it, its General, Connected Hubs and About panes, OK, Cancel, Apply
// and Help, and the broadcast-address window.
#include "SettingsPanel.h"

#include "Alerts.h"
#include "Configuration.h"
#include "DeviceListController.h"
#include "Log.h"
#include "OptionState.h"
#include "QNCommonWidgets.h"
#include "QNTextLinks.h"
#include "RefreshCycle.h"
#include "SettingRules.h"
#include "SettingWindow.h"
#include "Strings.h"
#include "SubwindowHost.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextBrowser>

namespace {

QString text(const char* key)
{
    return Strings::localized(QString::fromLatin1(key));
}

int checked(const QCheckBox* box)
{
    return box->isChecked() ? 1 : 0;
}

} // namespace

SettingsPanel::Windows::~Windows()
{
    // Children of the main window once it exists; only windows it never took are ours to delete.
    delete option;
    // Second, because option is a child of setting and would go with it.
    delete setting;
}

SettingsPanel::SettingsPanel(OptionState& options, QStringList& broadcastList, RefreshCycle& refreshCycle,
                             QString alertTitle, SubwindowHost& host, Application& application, QObject* parent)
    : QObject(parent), m_optionState(options), m_BroadcastList(broadcastList), m_refreshCycle(refreshCycle),
      m_alertTitle(std::move(alertTitle)), m_host(host), m_app(application)
{
}

SettingsPanel::~SettingsPanel() = default;

// Gives the two windows, making them on the first call. settingWindow() and optionWindow() only
// look, and give null until then.
SettingsPanel::Windows& SettingsPanel::windows()
{
    if (!m_windows) {
        // Start-up sends the General and broadcast actions before the windows are laid out: the
        // controls exist from the first call on.
        m_windows = std::make_shared<Windows>();
        m_windows->setting = new SettingWindow;
        m_windows->option = new OptionWindow(m_windows->setting);
        // Told last, when both windows exist and m_windows is set; a call back into windows() from
        // there finds them instead of making a second pair.
        m_app.windowsMade(m_windows->setting.data(), m_windows->option.data());
    }
    return *m_windows;
}

SettingWindow* SettingsPanel::settingWindow() const
{
    return m_windows ? m_windows->setting.data() : nullptr;
}

OptionWindow* SettingsPanel::optionWindow() const
{
    return m_windows ? m_windows->option.data() : nullptr;
}

// Does not create the windows just to ask. While it answers true, OK, Apply, Cancel and Help do
// nothing.
bool SettingsPanel::isOptionWindowOpen() const
{
    const OptionWindow* option = optionWindow();
    return option && option->isVisible();
}

void SettingsPanel::settingAlert(QWidget* window, const QString& key)
{
    Alerts::runAlertPanel(m_alertTitle, Strings::localized(key), text("BUTTON_OK"), {}, {}, window);
}

// Fills in the translated texts, sets the starting states and connects the controls. Meant to run
// once: each connect() adds another connection, so a second run would make one click act twice.
void SettingsPanel::makeSettingWindow(QWidget* parent)
{
    SettingWindow* w = windows().setting;
    OptionWindow* o = windows().option;
    // The flag has to be passed along: setParent(parent) alone clears the window flags and would
    // put the settings inside the parent as an ordinary child widget. From here on the parent owns
    // both windows.
    if (parent)
        w->setParent(parent, Qt::Dialog);
    w->setWindowTitle(text("CONFIG_TITLE"));
    w->SettingOK->setText(text("BUTTON_OK"));
    w->SettingCancel->setText(text("BUTTON_CANCEL"));
    w->SettingApply->setText(text("BUTTON_APPLY"));
    w->SettingHelp->setText(text("BUTTON_HELP"));
    w->SettingTabView->setTabText(w->tabIndex(QStringLiteral("General")), text("TAB_GENERAL"));
    w->SettingTabView->setTabText(w->tabIndex(QStringLiteral("ConnectedHubs")), text("TAB_SERVERS"));
    w->SettingTabView->setTabText(w->tabIndex(QStringLiteral("About")), text("TAB_ABOUT"));

    const QList<QPair<QWidget*, const char*>> texts = {
        {w->SettingGeneralTitle, "CONFIG_GENERAL00"},
        {w->SettingGeneralSeparateHighLabel, "CONFIG_GENERAL01"},
        {w->SettingGeneralAutoStart, "CONFIG_GENERAL02"},
        {w->SettingGeneralAutoStartShow, "CONFIG_GENERAL03"},
        {w->SettingGeneralIntervalLabel, "CONFIG_GENERAL04"},
        {w->SettingGeneralSeparateLowLabel, "CONFIG_GENERAL05"},
        {w->SettingGeneralErrorMessage, "CONFIG_GENERAL06"},
        {w->SettingGeneralDisconnectMessage, "CONFIG_GENERAL07"},
        {w->SettingGeneralSeparateRequestLabel, "CONFIG_GENERAL09"},
        {w->SettingGeneralRequestLabel, "CONFIG_GENERAL10"},
        {w->SettingHubTitle, "CONFIG_SERVER00"},
        {w->SettingHubSeparateLabel, "CONFIG_SERVER01"},
        {w->SettingHubComment, "CONFIG_SERVER02"},
        {w->SettingHubOption, "BUTTON_BROADCAST"},
        {w->SettingHubProperties, "BUTTON_PROPERTY"},
        {w->SettingHubRefresh, "BUTTON_REFREASH"},
        {w->AboutTitle, "CONFIG_ABOUT00"},
        {w->AboutVersionLabel, "CONFIG_ABOUT01"},
        {w->AboutSupportURLLabel, "CONFIG_ABOUT02"},
        {w->AboutSupportEMailLabel, "CONFIG_ABOUT03"},
        {w->AboutSupportPhoneLabel, "CONFIG_ABOUT04"},
        {w->AboutCompanyLabel, "CONFIG_ABOUT05"},
        {w->AboutCompany, "CONFIG_ADDRESS"},
        {w->AboutCopyright, "CONFIG_COPYRIGHT"},
        {w->SettingUpdateTitle, "CONFIG_UPDATE00"},
        {w->SettingUpdateComment, "CONFIG_UPDATE01"},
        {w->SettingUpdateCheck, "CONFIG_UPDATE02"},
        {w->SettingUpdateDownload, "CONFIG_UPDATE05"},
        {o->OptionTitle, "CONFIG_BROADCAST01"},
        {o->OptionBroadcastEnable, "CONFIG_BROADCAST02"},
        {o->OptionSeparateLabel, "CONFIG_BROADCAST03"},
        {o->OptionIPLabel, "CONFIG_BROADCAST04"},
        {o->OptionAddressListLabel, "CONFIG_BROADCAST05"},
        {o->OptionAddressAddition, "BUTTON_ADD"},
        {o->OptionAddressDelete, "BUTTON_DELETE"},
        {o->OptionOK, "BUTTON_OK"},
        {o->OptionCancel, "BUTTON_CANCEL"},
    };
    // Only labels and buttons are handled; a widget of another kind added to the table would be
    // passed over without a sign. Check boxes are covered through QAbstractButton.
    for (const auto& [widget, key] : texts) {
        if (auto* label = qobject_cast<QLabel*>(widget))
            label->setText(text(key));
        else if (auto* button = qobject_cast<QAbstractButton*>(widget))
            button->setText(text(key));
    }
    o->setWindowTitle(text("CONFIG_BROADCAST00"));
    const char* columns[] = {"CONFIG_SERVER03", "CONFIG_SERVER04", "CONFIG_SERVER05", "CONFIG_SERVER06"};
    for (int i = 0; i < 4; ++i)
        w->SettingHubList->horizontalHeaderItem(i)->setText(text(columns[i]));

    // The entries have to stay plain numbers: loadSettingControls() finds the saved time by its
    // text, and getSettingFromGUI() turns the chosen text back into a number.
    w->SettingGeneralRequestDisconTime->clear();
    w->SettingGeneralRequestDisconTime->addItems({QStringLiteral("10"), QStringLiteral("20"), QStringLiteral("30"),
                                                  QStringLiteral("60"), QStringLiteral("120")});
    bool sizeOk = false;
    // The size can be set in the strings table. A text that is no number, zero or a negative value
    // falls back to 11, since a point size must be positive.
    double size = Strings::localized(QStringLiteral("HUBOPT_BUTTON_FONT_SIZE")).toDouble(&sizeOk);
    if (!sizeOk || size <= 0)
        size = 11.0;
    for (QPushButton* b : {w->SettingHubOption, w->SettingHubProperties, w->SettingHubRefresh}) {
        QFont f = b->font();
        f.setPointSizeF(size);
        b->setFont(f);
    }

    w->SettingHubList->setEnabled(true);
    w->SettingApply->setEnabled(false);
    w->SettingHubProperties->setEnabled(false);
    w->SettingHubRefresh->setEnabled(true);
    w->SettingUpdateDownload->setEnabled(false);
    o->OptionAddressAddition->setEnabled(false);
    o->OptionAddressDelete->setEnabled(false);

    const QList<QPair<QTextBrowser*, int>> links = {
        {w->AboutSupportURL, 0}, {w->AboutSupportEMail, 1}, {w->AboutSupportPhone, 2}};
    for (const auto& [view, index] : links) {
        QFont f = view->font();
        f.setPointSizeF(11.0);
        view->setFont(f);
        // The index is padded to three digits, so 1 looks up "SLINK_MESS_001".
        view->setPlainText(Strings::localized(QStringLiteral("SLINK_MESS_%1").arg(index, 3, 10, QLatin1Char('0'))));
        QNTextLinks::setLinkSingle(view, QStringLiteral("SLINK"), index, index + 1);
    }

    // --- actions
    connect(w->SettingOK, &QPushButton::clicked, this, [this] { SettingOK(); });
    connect(w->SettingCancel, &QPushButton::clicked, this, [this] { SettingCancel(); });
    connect(w->SettingApply, &QPushButton::clicked, this, [this] { SettingApply(); });
    connect(w->SettingHelp, &QPushButton::clicked, this, [this] { SettingHelp(); });
    // valueChanged also fires when the program sets the value, so code that must not trigger the
    // handler blocks the stepper's signals first.
    connect(w->SettingGeneralIntervalStepper, &QSpinBox::valueChanged, this, [this] { SettingGeneralIntervalStepper(); });
    // textEdited reports typing only, so the text the stepper writes into the field does not come
    // back here. The boxes use clicked and the time list uses activated to the same effect:
    // loading them leaves Apply alone.
    connect(w->SettingGeneralIntervalTime, &QLineEdit::textEdited, this, [this] { SettingGeneralIntervalTimeDidChange(); });
    connect(w->SettingGeneralAutoStart, &QCheckBox::clicked, this, [this] { SettingGeneralAutoStart(); });
    connect(w->SettingGeneralAutoStartShow, &QCheckBox::clicked, this, [this] { SettingGeneralAutoStartShow(); });
    connect(w->SettingGeneralErrorMessage, &QCheckBox::clicked, this, [this] { SettingGeneralErrorMessage(); });
    connect(w->SettingGeneralDisconnectMessage, &QCheckBox::clicked, this, [this] { SettingGeneralDisconnectMessage(); });
    connect(w->SettingGeneralRequestDisconTime, &QComboBox::activated, this, [this] { SettingGeneralRequestDisconTime(); });
    // The signal comes when the page has already changed, so a refusal means going back to
    // m_settingPreviousTab. With the interval "2", a click from General (0) on About (2) shows the
    // alert and returns to 0; the remembered index moves only after an accepted change.
    connect(w->SettingTabView, &QTabWidget::currentChanged, this, [this, w](int index) {
        if (m_settingTabGuard)
            return;
        if (!tabViewShouldSelectTabViewItem(w->SettingTabView->tabBar()->tabData(index).toString())) {
            // Going back emits currentChanged again; the guard keeps that change from being
            // checked in its turn.
            m_settingTabGuard = true;
            w->SettingTabView->setCurrentIndex(m_settingPreviousTab);
            m_settingTabGuard = false;
            return;
        }
        m_settingPreviousTab = index;
    });
    connect(w->SettingUpdateCheck, &QPushButton::clicked, this, [this] { SettingUpdateCheck(); });
    connect(w->SettingUpdateDownload, &QPushButton::clicked, this, [this] { SettingUpdateDownload(); });
    connectHubControls();
}

// ---------------------------------------------------------------------------------------------
// Opening

void SettingsPanel::openSettingWindow(const QString& tabIdentifier)
{
    // Opened once the busy flag allows; a pass running now holds it for a moment.
    m_host.requestAction(QStringLiteral("the settings window"), [this, tabIdentifier] {
        if (!Setting())
            return;
        // Chosen before the window is shown: the tab check lets every change pass while it is
        // hidden, so no interval alert can get in the way.
        if (!tabIdentifier.isEmpty())
            settingWindow()->selectTab(tabIdentifier);
        SettingWindowOpen();
    });
}

bool SettingsPanel::Setting()
{
    // Prepares the window without showing it. Both refusals come before willOpenSubwindow(), so a
    // refused opening leaves the options and the controls as they were.
    SettingWindow* w = windows().setting;
    if (isOptionWindowOpen())
        return false;
    if (!m_host.shouldOpenSubwindow())
        return false;
    m_host.willOpenSubwindow(w);

    // The box follows the login items as they are, whatever changed them.
    const bool listed = isLoginItem();
    m_optionState.StartUpApplication = listed ? 1 : 0;

    // Two flags carry a change towards a refresh: SettingApply() turns
    // m_settingChangeSearchEnableFlag into m_settingSearchFlag, and finishSettingWindow()
    // refreshes when the latter is set. Both start cleared at each opening.
    m_settingSearchFlag = false;
    refreshSettingDeviceServerList();
    m_settingChangeSearchEnableFlag = false;
    loadSettingControls();
    w->AboutVersion->setText(m_app.driverVersion());
    serverSortPreviousSortedColumn = -1;
    w->SettingHubList->horizontalHeader()->setSortIndicatorShown(false);
    w->SettingApply->setEnabled(false);
    m_settingPreviousTab = w->SettingTabView->currentIndex();
    return true;
}

void SettingsPanel::loadSettingControls()
{
    SettingWindow* w = windows().setting;
    // Only the value 1 ticks a box; any other number in the options leaves it clear.
    w->SettingGeneralAutoStart->setChecked(m_optionState.StartUpApplication == 1);
    w->SettingGeneralAutoStartShow->setChecked(m_optionState.StartShowApplication == 1);
    w->SettingGeneralIntervalTime->setText(QString::number(m_optionState.RefreshInterval));
    {
        // Without the block, setValue() could run the stepper's handler, which overwrites the
        // field with the clamped value and enables Apply. With 90 saved, the field keeps 90 while
        // the stepper stands at 60.
        const QSignalBlocker block(w->SettingGeneralIntervalStepper);
        w->SettingGeneralIntervalStepper->setValue(m_optionState.RefreshInterval);
    }
    w->SettingGeneralErrorMessage->setChecked(m_optionState.DisplayErrorMessage == 1);
    w->SettingGeneralDisconnectMessage->setChecked(m_optionState.DisplayWarningMessage == 1);
    // A saved time that is not in the list, 45 for instance, matches nothing, and the selection
    // stays as it was.
    const int item = w->SettingGeneralRequestDisconTime->findText(QString::number(m_optionState.RequestUseAutoDisconnect));
    if (item >= 0)
        w->SettingGeneralRequestDisconTime->setCurrentIndex(item);
    w->SettingGeneralAutoStartShow->setEnabled(m_optionState.StartUpApplication == 1);
}

void SettingsPanel::SettingWindowOpen()
{
    SettingWindow* w = windows().setting;
    // The host is told once the window is up, which completes the opening that Setting() announced
    // with willOpenSubwindow().
    w->show();
    w->raise();
    w->activateWindow();
    m_host.didOpenSubwindow(w);
}

// ---------------------------------------------------------------------------------------------
// The General pane

void SettingsPanel::SettingGeneralIntervalStepper()
{
    SettingWindow* w = windows().setting;
    // setText() does not emit textEdited, so the two handlers do not call each other in a loop.
    w->SettingGeneralIntervalTime->setText(QString::number(w->SettingGeneralIntervalStepper->value()));
    w->SettingApply->setEnabled(true);
}

void SettingsPanel::SettingGeneralIntervalTimeDidChange()
{
    SettingWindow* w = windows().setting;
    {
        // Typing 15 begins with "1", which the stepper clamps to 3. Unblocked, its handler would
        // write 3 back over the text being typed.
        const QSignalBlocker block(w->SettingGeneralIntervalStepper);
        w->SettingGeneralIntervalStepper->setValue(SettingRules::intervalValue(w->SettingGeneralIntervalTime->text()));
    }
    w->SettingApply->setEnabled(true);
}

void SettingsPanel::SettingGeneralAutoStart()
{
    SettingWindow* w = windows().setting;
    w->SettingGeneralAutoStartShow->setEnabled(w->SettingGeneralAutoStart->isChecked());
    w->SettingApply->setEnabled(true);
}

void SettingsPanel::SettingGeneralAutoStartShow()
{
    windows().setting->SettingApply->setEnabled(true);
}

void SettingsPanel::SettingGeneralErrorMessage()
{
    windows().setting->SettingApply->setEnabled(true);
}

void SettingsPanel::SettingGeneralDisconnectMessage()
{
    windows().setting->SettingApply->setEnabled(true);
}

void SettingsPanel::SettingGeneralRequestDisconTime()
{
    windows().setting->SettingApply->setEnabled(true);
}

bool SettingsPanel::tabViewShouldSelectTabViewItem(const QString& identifier)
{
    SettingWindow* w = windows().setting;
    if (!w->isVisible())
        return true;
    if (isOptionWindowOpen())
        return false;
    // The other panes need a valid interval, so a wrong number cannot be left behind out of sight;
    // General stays reachable for correcting it.
    if (identifier == QStringLiteral("General") || SettingRules::isValidInterval(w->SettingGeneralIntervalTime->text()))
        return true;
    settingAlert(w, QStringLiteral("MESSAGE_MESSAGE07"));
    return false;
}

// ---------------------------------------------------------------------------------------------
// Saving

bool SettingsPanel::writeOwnConfiguration(const QVariantMap& keys)
{
    // A file gone since start is made again with its defaults rather than losing the settings.
    if (!QFileInfo::exists(Configuration::configurationFilePath()))
        Configuration::checkPlists();
    // A write that fails is logged and shown by the configuration's save-failure alert.
    return Configuration::updateConfiguration(keys);
}

// Copies the controls to the configuration file and to the options in memory. Memory is updated
// even when the write fails, so the running program follows the window; the result speaks for the
// file only. The interval is taken as it is: saveSettingsFromGUI() has checked its range before.
bool SettingsPanel::getSettingFromGUI()
{
    SettingWindow* w = windows().setting;
    OptionWindow* o = windows().option;
    const int interval = SettingRules::intervalValue(w->SettingGeneralIntervalTime->text());
    const QString disconnectTime = w->SettingGeneralRequestDisconTime->currentText();
    // The "Hide Disconnect Message" key holds 1 for a ticked box, the same sense as
    // DisplayWarningMessage below, whatever its name suggests. The disconnect time goes to the
    // file as text and into the options as a number.
    const QVariantMap keys = {
        {QStringLiteral("Refresh Interval"), interval},
        {QStringLiteral("Set Start Show Application"), checked(w->SettingGeneralAutoStartShow)},
        {QStringLiteral("Set Start Up Application"), checked(w->SettingGeneralAutoStart)},
        {QStringLiteral("Error Lost Message"), checked(w->SettingGeneralErrorMessage)},
        {QStringLiteral("Hide Disconnect Message"), checked(w->SettingGeneralDisconnectMessage)},
        {QStringLiteral("Automatically Disconnect Time"), disconnectTime},
    };
    const bool written = writeOwnConfiguration(keys);

    m_optionState.RefreshInterval = interval;
    m_optionState.StartShowApplication = uint8_t(checked(w->SettingGeneralAutoStartShow));
    m_optionState.StartUpApplication = uint8_t(checked(w->SettingGeneralAutoStart));
    m_optionState.DisplayErrorMessage = uint8_t(checked(w->SettingGeneralErrorMessage));
    m_optionState.DisplayWarningMessage = uint8_t(checked(w->SettingGeneralDisconnectMessage));
    m_optionState.UseBroadcastAddress = uint8_t(checked(o->OptionBroadcastEnable));
    m_optionState.RequestUseAutoDisconnect = Configuration::intValue(disconnectTime);
    // The refresh thread reads its copy under its own guard.
    m_refreshCycle.setOptions(m_optionState.RefreshInterval, m_optionState.DisplayErrorMessage == 1);
    m_app.applyDefaultProperties();
    return written;
}

bool SettingsPanel::applyLoginItemFromGUI()
{
    SettingWindow* w = windows().setting;
    const bool wanted = w->SettingGeneralAutoStart->isChecked();
    const int status = setLoginItem(wanted);
    if (status == 0)
        return true;
    Log::write(QStringLiteral("Cannot %1 the login item (status %2)")
                   .arg(wanted ? QStringLiteral("add") : QStringLiteral("remove"))
                   .arg(status));
    settingAlert(w, QStringLiteral("LOGIN_ITEM_ERR"));
    // The box and the saved setting tell what will really happen at the next login.
    const bool listed = isLoginItem();
    w->SettingGeneralAutoStart->setChecked(listed);
    // setChecked() does not emit clicked, so SettingGeneralAutoStart() does not run and the
    // dependent box is set by hand.
    w->SettingGeneralAutoStartShow->setEnabled(listed);
    return false;
}

// The common part of OK and Apply. Only an interval out of range makes it answer false; a failure
// of the login item or of the file write does not stop the rest.
bool SettingsPanel::saveSettingsFromGUI()
{
    SettingWindow* w = windows().setting;
    if (!SettingRules::isValidInterval(w->SettingGeneralIntervalTime->text())) {
        // General comes forward first, so that the interval field is in view when the alert
        // appears.
        w->selectTab(QStringLiteral("General"));
        settingAlert(w, QStringLiteral("MESSAGE_MESSAGE07"));
        return false;
    }
    // Before getSettingFromGUI(): if the login item cannot be changed, the box is corrected here,
    // and the corrected state is what gets saved.
    applyLoginItemFromGUI();
    getSettingFromGUI();
    m_app.saveServersFile();
    return true;
}

void SettingsPanel::SettingOK()
{
    if (isOptionWindowOpen())
        return;
    if (!saveSettingsFromGUI())
        return;
    m_OptServerArray.clear();
    reloadHubTable();
    finishSettingWindow(true);
}

void SettingsPanel::SettingApply()
{
    SettingWindow* w = windows().setting;
    if (isOptionWindowOpen())
        return;
    if (!saveSettingsFromGUI())
        return;
    // The pending change is moved to m_settingSearchFlag, so the refresh comes when OK or Cancel
    // later ends the window, even if nothing more changes.
    if (m_settingChangeSearchEnableFlag) {
        rebuildHubBackups();
        m_settingSearchFlag = true;
        m_settingChangeSearchEnableFlag = false;
    }
    w->SettingApply->setEnabled(false);
}

void SettingsPanel::SettingCancel()
{
    if (isOptionWindowOpen())
        return;
    // The General controls need no undoing: their values leave the window only on saving, and
    // Setting() loads them again at the next opening.
    restoreDeviceSearchSwitches();
    m_OptServerArray.clear();
    reloadHubTable();
    finishSettingWindow(true);
}

void SettingsPanel::finishSettingWindow(bool withRefresh)
{
    SettingWindow* w = windows().setting;
    // hide() sends no close event, so the check made for the close button is not gone through on
    // this way.
    w->hide();
    m_host.didCloseSubwindow(w);
    if (!withRefresh)
        return;
    if (m_settingSearchFlag)
        m_app.refresh();
    m_app.redrawDeviceList();
}

// Answers for a close that does not come from OK or Cancel: it undoes like SettingCancel() and
// tells the host, but leaves the hiding to the close itself, and neither refreshes nor redraws.
bool SettingsPanel::settingWindowShouldClose(QWidget* window)
{
    if (!m_host.hasChildWindow())
        return true;
    if (isOptionWindowOpen())
        return false;
    restoreDeviceSearchSwitches();
    m_OptServerArray.clear();
    reloadHubTable();
    m_host.didCloseSubwindow(window);
    return true;
}

void SettingsPanel::SettingHelp()
{
    SettingWindow* w = windows().setting;
    if (isOptionWindowOpen())
        return;
    const QString pane = w->selectedTabIdentifier();
    // Stands when the pane is none of the three, also for the empty identifier of a window without
    // a current tab.
    const char* key = "HELP_SETTING";
    if (pane == QStringLiteral("General"))
        key = "HELP_GENERAL";
    else if (pane == QStringLiteral("ConnectedHubs"))
        key = "HELP_HUB";
    else if (pane == QStringLiteral("About"))
        key = "HELP_ABOUT";
    QNCommonWidgets::openURLEx(text(key));
}
