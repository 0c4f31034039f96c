// The settings window: opening it, its General and About panes, OK, Cancel, Apply and Help.
#include "Controller.h"

#include "Alerts.h"
#include "Bundle.h"
#include "Configuration.h"
#include "ControllerSettingsPrivate.h"
#include "DeviceListController.h"
#include "Log.h"
#include "MainThread.h"
#include "MainWindow.h"
#include "QNCommonWidgets.h"
#include "SettingRules.h"
#include "SettingWindow.h"
#include "Strings.h"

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

// Takes a plain literal key, so the tables and calls below need no QStringLiteral.
QString text(const char* key)
{
    return Strings::localized(QString::fromLatin1(key));
}

// Check boxes are kept as 1 and 0 in the configuration and in m_optionState; loadSettingControls()
// ticks a box for exactly 1.
int checked(const QCheckBox* box)
{
    return box->isChecked() ? 1 : 0;
}

} // namespace

// The fields are QPointers, which turn null when Qt destroys the window. A window that has already
// gone with its parent is therefore deleted here as null, which does nothing.
Controller::SettingWindows::~SettingWindows()
{
    // Children of the main window once it exists; only windows it never took are ours to delete.
    delete option;
    delete setting;
}

// Makes both windows on the first call and returns the same pair afterwards. The handlers below go
// through here and so need no null check, while settingWindow() and optionWindow() only look and
// never create.
Controller::SettingWindows& Controller::settingWindows()
{
    if (!m_settingWindows) {
        // Start-up sends the General and broadcast actions before the windows are laid out: the
        // controls exist from the first call on.
        m_settingWindows = std::make_shared<SettingWindows>();
        m_settingWindows->setting = new SettingWindow;
        m_settingWindows->option = new OptionWindow(m_settingWindows->setting);
        // Second handles on the same two windows; SettingWindows stays the one that deletes them.
        m_settingWindow = m_settingWindows->setting.data();
        m_broadcastWindow = m_settingWindows->option.data();
    }
    return *m_settingWindows;
}

// Null until settingWindows() has been called once.
SettingWindow* Controller::settingWindow() const
{
    return m_settingWindows ? m_settingWindows->setting.data() : nullptr;
}

OptionWindow* Controller::optionWindow() const
{
    return m_settingWindows ? m_settingWindows->option.data() : nullptr;
}

// Asks without making the windows. While it is true, OK, Apply, Cancel, Help, a tab change and a
// new opening are all refused, so the address window has to be finished before the settings window
// beneath it.
bool Controller::isOptionWindowOpen() const
{
    const OptionWindow* option = optionWindow();
    return option && option->isVisible();
}

// Shows one alert with a single OK button over the given window; key is looked up here, so callers
// pass the key and not the text.
void Controller::settingAlert(QWidget* window, const QString& key)
{
    Alerts::runAlertPanel(alertTitle(), Strings::localized(key), text("BUTTON_OK"), {}, {}, window);
}

// Puts the windows under the main window, fills in their texts and start states, and connects
// their actions. Meant to run once: every call adds another set of connections, so after a second
// call one click would run its handler twice.
void Controller::makeSettingWindow()
{
    SettingWindow* w = settingWindows().setting;
    OptionWindow* o = settingWindows().option;
    // The window may have been made before the main window existed, so it gets its parent only
    // here. Qt::Dialog keeps it a window of its own; without the flag it would be drawn inside the
    // main window.
    if (m_mainWindow)
        w->setParent(m_mainWindow, Qt::Dialog);
    w->setWindowTitle(text("CONFIG_TITLE"));
    w->SettingOK->setText(text("BUTTON_OK"));
    w->SettingCancel->setText(text("BUTTON_CANCEL"));
    w->SettingApply->setText(text("BUTTON_APPLY"));
    w->SettingHelp->setText(text("BUTTON_HELP"));
    // Tabs are found by identifier and not by position, so they can be reordered without touching
    // these lines.
    w->SettingTabView->setTabText(w->tabIndex(QStringLiteral("General")), text("TAB_GENERAL"));
    w->SettingTabView->setTabText(w->tabIndex(QStringLiteral("ConnectedHubs")), text("TAB_SERVERS"));
    w->SettingTabView->setTabText(w->tabIndex(QStringLiteral("About")), text("TAB_ABOUT"));

    // Labels, buttons and check boxes share one table as QWidget pointers; the loop after it finds
    // out which kind each one is.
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
    // Check boxes are QAbstractButtons too, so two casts cover the table. A widget of another
    // class added to it would be passed over without a message.
    for (const auto& [widget, key] : texts) {
        if (auto* label = qobject_cast<QLabel*>(widget))
            label->setText(text(key));
        else if (auto* button = qobject_cast<QAbstractButton*>(widget))
            button->setText(text(key));
    }
    o->setWindowTitle(text("CONFIG_BROADCAST00"));
    // One key for each of the four columns, in column order. The header items must exist already,
    // since the pointer from horizontalHeaderItem() is used unchecked.
    const char* columns[] = {"CONFIG_SERVER03", "CONFIG_SERVER04", "CONFIG_SERVER05", "CONFIG_SERVER06"};
    for (int i = 0; i < 4; ++i)
        w->SettingHubList->horizontalHeaderItem(i)->setText(text(columns[i]));

    // The item texts are the values themselves: getSettingFromGUI() saves the current text and
    // loadSettingControls() finds the item by it. A changed entry here therefore also changes
    // which saved values can be shown.
    w->SettingGeneralRequestDisconTime->clear();
    w->SettingGeneralRequestDisconTime->addItems({QStringLiteral("10"), QStringLiteral("20"), QStringLiteral("30"),
                                                  QStringLiteral("60"), QStringLiteral("120")});
    // The string table may set the font size of these buttons for each language. Text that is not
    // a number, or a number of zero or less, gives 11 points.
    bool sizeOk = false;
    double size = Strings::localized(QStringLiteral("HUBOPT_BUTTON_FONT_SIZE")).toDouble(&sizeOk);
    if (!sizeOk || size <= 0)
        size = 11.0;
    for (QPushButton* b : {w->SettingHubOption, w->SettingHubProperties, w->SettingHubRefresh}) {
        QFont f = b->font();
        f.setPointSizeF(size);
        b->setFont(f);
    }

    w->SettingHubList->setEnabled(true);
    // Apply starts disabled; the handlers of the General pane enable it at the first edit.
    w->SettingApply->setEnabled(false);
    w->SettingHubProperties->setEnabled(false);
    w->SettingHubRefresh->setEnabled(true);
    w->SettingUpdateDownload->setEnabled(false);
    o->OptionAddressAddition->setEnabled(false);
    o->OptionAddressDelete->setEnabled(false);

    const QList<QPair<QTextBrowser*, int>> links = {
        {w->AboutSupportURL, 0}, {w->AboutSupportEMail, 1}, {w->AboutSupportPhone, 2}};
    // The index is padded to three digits, so index 2 reads the key SLINK_MESS_002 and passes the
    // range 2 to 3 on to the links. setPlainText() replaces the whole content, so the links have
    // to be set after it.
    for (const auto& [view, index] : links) {
        QFont f = view->font();
        f.setPointSizeF(11.0);
        view->setFont(f);
        view->setPlainText(Strings::localized(QStringLiteral("SLINK_MESS_%1").arg(index, 3, 10, QLatin1Char('0'))));
        setLinkSingle(view, QStringLiteral("SLINK"), index, index + 1);
    }

    // --- actions
    connect(w->SettingOK, &QPushButton::clicked, this, [this] { SettingOK(); });
    connect(w->SettingCancel, &QPushButton::clicked, this, [this] { SettingCancel(); });
    connect(w->SettingApply, &QPushButton::clicked, this, [this] { SettingApply(); });
    connect(w->SettingHelp, &QPushButton::clicked, this, [this] { SettingHelp(); });
    // valueChanged is also emitted when code sets the value, so code that sets the stepper blocks
    // its signals. textEdited on the next line comes only from typing, so the stepper can write
    // the field without being called back.
    connect(w->SettingGeneralIntervalStepper, &QSpinBox::valueChanged, this, [this] { SettingGeneralIntervalStepper(); });
    connect(w->SettingGeneralIntervalTime, &QLineEdit::textEdited, this, [this] { SettingGeneralIntervalTimeDidChange(); });
    // clicked is not emitted by setChecked(), so filling the boxes in loadSettingControls() does
    // not count as an edit.
    connect(w->SettingGeneralAutoStart, &QCheckBox::clicked, this, [this] { SettingGeneralAutoStart(); });
    connect(w->SettingGeneralAutoStartShow, &QCheckBox::clicked, this, [this] { SettingGeneralAutoStartShow(); });
    connect(w->SettingGeneralErrorMessage, &QCheckBox::clicked, this, [this] { SettingGeneralErrorMessage(); });
    connect(w->SettingGeneralDisconnectMessage, &QCheckBox::clicked, this, [this] { SettingGeneralDisconnectMessage(); });
    connect(w->SettingGeneralRequestDisconTime, &QComboBox::activated, this, [this] { SettingGeneralRequestDisconTime(); });
    // The tab has already changed when this signal arrives, so a refusal means switching back.
    // Leaving tab 0 for tab 1 with an invalid interval shows the alert, returns to 0 and leaves
    // m_settingPreviousTab at 0.
    connect(w->SettingTabView, &QTabWidget::currentChanged, this, [this, w](int index) {
        if (m_settingTabGuard)
            return;
        if (!tabViewShouldSelectTabViewItem(w->SettingTabView->tabBar()->tabData(index).toString())) {
            // setCurrentIndex() emits currentChanged again before it returns; the guard keeps that
            // inner call from running the check a second time.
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

void Controller::openSettingWindow(const QString& tabIdentifier)
{
    // Opened once the busy flag allows; a pass running now holds it for a moment.
    requestAction(QStringLiteral("the settings window"), [this, tabIdentifier] {
        // Setting() also makes the windows if needed, so settingWindow() is not null after it. On
        // false nothing is shown.
        if (!Setting())
            return;
        // Chosen before the window is shown: tabViewShouldSelectTabViewItem() lets every tab
        // through while the window is hidden, so no alert can come up here.
        if (!tabIdentifier.isEmpty())
            settingWindow()->selectTab(tabIdentifier);
        SettingWindowOpen();
    });
}

// The empty identifier leaves the tab that was selected last.
void Controller::MainGeneralSetting()
{
    openSettingWindow(QString());
}

// Prepares the window for one opening without showing it; SettingWindowOpen() does that
// afterwards. False when the address window is open or no sub-window may open now, and then no
// control has been changed.
bool Controller::Setting()
{
    SettingWindow* w = settingWindows().setting;
    if (isOptionWindowOpen())
        return false;
    if (!shouldOpenSubwindow(nullptr))
        return false;
    willOpenSubwindow(w);

    // The box follows the login items as they are, whatever changed them.
    const bool listed = indexOfLoginItemsForPath(Bundle::main().path()) >= 0;
    // Corrects only the state in memory; the configuration file follows with OK or Apply.
    m_optionState.StartUpApplication = listed ? 1 : 0;

    m_settingSearchFlag = false;
    refreshSettingDeviceServerList();
    // Cleared after the list has been refreshed, so whatever the refresh did to it, the flag
    // starts this opening as false.
    m_settingChangeSearchEnableFlag = false;
    loadSettingControls();
    w->AboutVersion->setText(m_driverVersion);
    // -1 stands for no sorted column, and the hidden indicator matches it.
    serverSortPreviousSortedColumn = -1;
    w->SettingHubList->horizontalHeader()->setSortIndicatorShown(false);
    // Disabled again after the controls are filled, so nothing done while loading can pass for an
    // edit.
    w->SettingApply->setEnabled(false);
    // The tab to return to if the first change of tab is refused.
    m_settingPreviousTab = w->SettingTabView->currentIndex();
    return true;
}

// Copies m_optionState into the General pane, the reverse of getSettingFromGUI(). Edits dropped by
// an earlier Cancel are overwritten here at the next opening.
void Controller::loadSettingControls()
{
    SettingWindow* w = settingWindows().setting;
    w->SettingGeneralAutoStart->setChecked(m_optionState.StartUpApplication == 1);
    w->SettingGeneralAutoStartShow->setChecked(m_optionState.StartShowApplication == 1);
    w->SettingGeneralIntervalTime->setText(QString::number(m_optionState.RefreshInterval));
    {
        // Without the block, valueChanged would run SettingGeneralIntervalStepper(), which enables
        // Apply and replaces the saved number in the field by the stepper's value, held within the
        // stepper's range.
        const QSignalBlocker block(w->SettingGeneralIntervalStepper);
        w->SettingGeneralIntervalStepper->setValue(m_optionState.RefreshInterval);
    }
    w->SettingGeneralErrorMessage->setChecked(m_optionState.DisplayErrorMessage == 1);
    w->SettingGeneralDisconnectMessage->setChecked(m_optionState.DisplayWarningMessage == 1);
    // findText() gives -1 for a saved value that is not in the list, 45 for instance; the box then
    // keeps its present choice.
    const int item = w->SettingGeneralRequestDisconTime->findText(QString::number(m_optionState.RequestUseAutoDisconnect));
    if (item >= 0)
        w->SettingGeneralRequestDisconTime->setCurrentIndex(item);
    // The same dependency as in SettingGeneralAutoStart(), repeated because setChecked() does not
    // run that handler.
    w->SettingGeneralAutoStartShow->setEnabled(m_optionState.StartUpApplication == 1);
}

// didOpenSubwindow() completes what willOpenSubwindow() began in Setting(), so this belongs after
// a Setting() that returned true.
void Controller::SettingWindowOpen()
{
    SettingWindow* w = settingWindows().setting;
    w->show();
    w->raise();
    w->activateWindow();
    didOpenSubwindow(w);
}

// ---------------------------------------------------------------------------------------------
// The General pane

void Controller::SettingGeneralIntervalStepper()
{
    SettingWindow* w = settingWindows().setting;
    w->SettingGeneralIntervalTime->setText(QString::number(w->SettingGeneralIntervalStepper->value()));
    w->SettingApply->setEnabled(true);
}

// The typed text moves the stepper with its signals blocked. Otherwise the stepper would write its
// own value back and change the field under the user's hands.
void Controller::SettingGeneralIntervalTimeDidChange()
{
    SettingWindow* w = settingWindows().setting;
    {
        const QSignalBlocker block(w->SettingGeneralIntervalStepper);
        w->SettingGeneralIntervalStepper->setValue(SettingRules::intervalValue(w->SettingGeneralIntervalTime->text()));
    }
    w->SettingApply->setEnabled(true);
}

// Showing the window at start-up depends on starting at login, so the second box can be used only
// while the first is ticked. Its own tick is left as it is.
void Controller::SettingGeneralAutoStart()
{
    SettingWindow* w = settingWindows().setting;
    w->SettingGeneralAutoStartShow->setEnabled(w->SettingGeneralAutoStart->isChecked());
    w->SettingApply->setEnabled(true);
}

// Like the handlers after it, this stores nothing: the box is read when OK or Apply saves.
void Controller::SettingGeneralAutoStartShow()
{
    settingWindows().setting->SettingApply->setEnabled(true);
}

void Controller::SettingGeneralErrorMessage()
{
    settingWindows().setting->SettingApply->setEnabled(true);
}

void Controller::SettingGeneralDisconnectMessage()
{
    settingWindows().setting->SettingApply->setEnabled(true);
}

void Controller::SettingGeneralRequestDisconTime()
{
    settingWindows().setting->SettingApply->setEnabled(true);
}

// Decides whether a tab may come to the front. General can be reached whenever the address window
// is closed; the other tabs also need a valid interval, so a wrong value is not left behind on a
// pane out of sight. The check for a hidden window comes first, so that choosing a tab before
// opening asks nothing.
bool Controller::tabViewShouldSelectTabViewItem(const QString& identifier)
{
    SettingWindow* w = settingWindows().setting;
    if (!w->isVisible())
        return true;
    if (isOptionWindowOpen())
        return false;
    if (identifier == QStringLiteral("General") || SettingRules::isValidInterval(w->SettingGeneralIntervalTime->text()))
        return true;
    settingAlert(w, QStringLiteral("MESSAGE_MESSAGE07"));
    return false;
}

// ---------------------------------------------------------------------------------------------
// Saving

bool Controller::writeOwnConfiguration(const QVariantMap& keys)
{
    // A file gone since start is made again with its defaults rather than losing the settings.
    if (!QFileInfo::exists(Configuration::configurationFilePath()))
        Configuration::checkPlists();
    // A write that fails is logged and shown by the configuration's save-failure alert.
    return Configuration::updateConfiguration(keys);
}

// Saves the General pane to the file and then takes it into m_optionState. The settings hold for
// this run even when the write failed; only the return value tells the difference.
// saveSettingsFromGUI() has checked the interval before.
bool Controller::getSettingFromGUI()
{
    SettingWindow* w = settingWindows().setting;
    OptionWindow* o = settingWindows().option;
    const int interval = SettingRules::intervalValue(w->SettingGeneralIntervalTime->text());
    const QString disconnectTime = w->SettingGeneralRequestDisconTime->currentText();
    // The disconnect time is saved as text and turned into a number only for m_optionState. "Hide
    // Disconnect Message" gets 1 for a ticked box, the same value as DisplayWarningMessage, so its
    // sense is not reversed despite the key's name.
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
    m_refreshCycle->setOptions(m_optionState.RefreshInterval, m_optionState.DisplayErrorMessage == 1);

    setDeviceDefaultProperties();
    if (DeviceListController* list = deviceListData())
        list->setDefaultPropertiesAttributes(m_defaultPropertiesAttributes);
    return written;
}

// Adds or removes the login item to match the box; status 0 means done. On failure the box is set
// back to what the login items really hold: if adding failed and the item is not listed, the box
// ends up unticked and 0 is saved.
bool Controller::applyLoginItemFromGUI()
{
    SettingWindow* w = settingWindows().setting;
    const bool wanted = w->SettingGeneralAutoStart->isChecked();
    const int status = setLoginItem(wanted);
    if (status == 0)
        return true;
    Log::write(QStringLiteral("Cannot %1 the login item (status %2)")
                   .arg(wanted ? QStringLiteral("add") : QStringLiteral("remove"))
                   .arg(status));
    settingAlert(w, QStringLiteral("LOGIN_ITEM_ERR"));
    // The box and the saved setting tell what will really happen at the next login.
    const bool listed = indexOfLoginItemsForPath(Bundle::main().path()) >= 0;
    // setChecked() emits no clicked signal, so the dependent box has to be set by hand on the next
    // line.
    w->SettingGeneralAutoStart->setChecked(listed);
    w->SettingGeneralAutoStartShow->setEnabled(listed);
    return false;
}

// The common save of OK and Apply. An invalid interval stops it before anything is written and
// brings the General tab forward. True means the input was accepted; a failed login item or file
// write does not make it false.
bool Controller::saveSettingsFromGUI()
{
    SettingWindow* w = settingWindows().setting;
    if (!SettingRules::isValidInterval(w->SettingGeneralIntervalTime->text())) {
        w->selectTab(QStringLiteral("General"));
        settingAlert(w, QStringLiteral("MESSAGE_MESSAGE07"));
        return false;
    }
    // Must come before getSettingFromGUI(), which saves the box as this call leaves it.
    applyLoginItemFromGUI();
    getSettingFromGUI();
    saveServersFile();
    return true;
}

// A refused save leaves the window open with the user's input still in it.
void Controller::SettingOK()
{
    if (isOptionWindowOpen())
        return;
    if (!saveSettingsFromGUI())
        return;
    m_OptServerArray.clear();
    reloadHubTable();
    finishSettingWindow(true);
}

void Controller::SettingApply()
{
    SettingWindow* w = settingWindows().setting;
    if (isOptionWindowOpen())
        return;
    if (!saveSettingsFromGUI())
        return;
    // The window stays open after Apply, so the refresh is only noted here. finishSettingWindow()
    // runs it later, even when the window is then left with Cancel.
    if (m_settingChangeSearchEnableFlag) {
        rebuildHubBackups();
        m_settingSearchFlag = true;
        m_settingChangeSearchEnableFlag = false;
    }
    // Reached only after an accepted save; a refused one leaves Apply enabled for another try.
    w->SettingApply->setEnabled(false);
}

// The General controls are not reset here, since Setting() loads them again at the next opening.
// The refresh is still allowed because an earlier Apply may have asked for one.
void Controller::SettingCancel()
{
    if (isOptionWindowOpen())
        return;
    restoreDeviceSearchSwitches();
    m_OptServerArray.clear();
    reloadHubTable();
    finishSettingWindow(true);
}

// Hides the window and reports it closed before any refresh starts. With withRefresh the device
// list is redrawn in any case, but MainRefresh() runs only when m_settingSearchFlag was set.
void Controller::finishSettingWindow(bool withRefresh)
{
    SettingWindow* w = settingWindows().setting;
    w->hide();
    didCloseSubwindow(w);
    if (!withRefresh)
        return;
    if (m_settingSearchFlag)
        MainRefresh();
    redrawDeviceListView();
}

// Answers whether the window may close. With no sub-window open there is nothing to undo;
// otherwise it does the same clean-up as Cancel, but leaves the hiding to the caller and starts no
// refresh.
bool Controller::settingWindowShouldClose()
{
    if (!m_mainWindow || !m_mainWindow->hasChildWindow())
        return true;
    if (isOptionWindowOpen())
        return false;
    restoreDeviceSearchSwitches();
    m_OptServerArray.clear();
    reloadHubTable();
    didCloseSubwindow(m_settingWindow.data());
    return true;
}

// Each pane has its own help key, and an identifier not listed here keeps HELP_SETTING. The
// localized text of the key is itself the address that is opened.
void Controller::SettingHelp()
{
    SettingWindow* w = settingWindows().setting;
    if (isOptionWindowOpen())
        return;
    const QString pane = w->selectedTabIdentifier();
    const char* key = "HELP_SETTING";
    if (pane == QStringLiteral("General"))
        key = "HELP_GENERAL";
    else if (pane == QStringLiteral("ConnectedHubs"))
        key = "HELP_HUB";
    else if (pane == QStringLiteral("About"))
        key = "HELP_ABOUT";
    openURLEx(text(key));
}
