#pragma once

#include "ServerObject.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <memory>

class DeviceListController;
class OptionWindow;
class QWidget;
class RefreshCycle;
class SettingWindow;
class SubwindowHost;
class UpdateController;
class UpdateUI;
struct OptionState;

// The settings window with its General, Connected Hubs and About panes, and the broadcast-address
// window over it: making and opening them, the panes' controls, OK, Cancel, Apply and Help, the
// hub list with each appliance's device-search switch, and the broadcast list. It owns both
// windows and what they edit until it is saved; the live options and the broadcast list are the
// controller's, written here on OK and Apply.
//
// Main thread only. It opens the settings window only through the busy flag's rule (the windows'
// requestAction, then leave to open a sub-window), reaches the main window's child windows through
// SubwindowHost and the devices list, the refresh and the saved lists through its Application. The
// refresh cycle gives it the appliances and finds them again.
class SettingsPanel : public QObject
{
    Q_OBJECT
public:
    // What the settings windows ask of the rest of the application. Main thread only.
    class Application
    {
    public:
        virtual ~Application() = default;
        // The windows were made (at the first use): the close-button policy knows them.
        virtual void windowsMade(QWidget* setting, QWidget* option) = 0;
        // The About pane's driver version.
        virtual QString driverVersion() const = 0;
        // The new options reach the devices list's default properties.
        virtual void applyDefaultProperties() = 0;
        virtual void saveServersFile() = 0;
        // A refresh pass after the hub list changed, through the busy flag's rule.
        virtual void refresh() = 0;
        // The devices list (none before the devices tab is made) and its view.
        virtual DeviceListController* deviceList() const = 0;
        virtual void redrawDeviceList() = 0;
    };


    // alertTitle: the title of every alert panel.
    // host: the busy flag's rule and the main window's child windows.
    SettingsPanel(OptionState& options, QStringList& broadcastList, RefreshCycle& refreshCycle, QString alertTitle,
                  SubwindowHost& host, Application& application, QObject* parent = nullptr);
    ~SettingsPanel() override;

    SettingWindow* settingWindow() const;
    OptionWindow* optionWindow() const;
    bool isOptionWindowOpen() const;

    // --- start-up
    // The windows' texts and actions, over parent.
    void makeSettingWindow(QWidget* parent);
    void SettingGeneralAutoStart();
    void OptionBroadcastEnable();

    // --- opening
    // Prepares the settings window, selects the tab with that identifier ("About", "General")
    // and opens it, once the busy flag allows.
    void openSettingWindow(const QString& tabIdentifier);
    // Prepares the settings window: takes the busy flag for it (never waiting), then loads the
    // panes. False when it may not open now (the flag is held, the broadcast-address window is
    // open).
    bool Setting();
    void SettingWindowOpen();

    // --- the settings window
    void SettingOK();
    void SettingCancel();
    void SettingApply();
    void SettingHelp();
    void SettingGeneralIntervalStepper();
    void SettingGeneralIntervalTimeDidChange();
    void SettingGeneralAutoStartShow();
    void SettingGeneralErrorMessage();
    void SettingGeneralDisconnectMessage();
    void SettingGeneralRequestDisconTime();
    // Writes the General pane to the configuration file and the live options; false (the user
    // told) when the file could not be written.
    bool getSettingFromGUI();
    // Whether the settings pane with that identifier may be selected now.
    bool tabViewShouldSelectTabViewItem(const QString& identifier);
    // The close button of window, the settings window: undone as by Cancel.
    bool settingWindowShouldClose(QWidget* window);

    // --- the connected hubs pane
    void refreshSettingDeviceServerList();
    // A tick in the hub list: the device-search switch of the appliance of that row.
    void setHubSearchEnable(int row, bool enable);
    void tableViewDidClickTableColumn(int column);
    void SettingHubOption();
    void SettingHubProperties();
    void SettingHubRefresh();
    void restoreDeviceSearchSwitches();
    void enableSettingWindowControls();
    void disableSettingWindowControls();
    // The hub list's rows as they stand.
    QList<ServerObject> settingServerRows() const;
    bool settingSearchFlag() const { return m_settingSearchFlag; }

    // --- the login item and software update
    // The position of the login item that starts the bundle at path, or -1.
    static int indexOfLoginItemsForPath(const QString& path);
    // Adds or removes the main bundle's login item; the status (0 on success).
    static int setLoginItem(bool on);
    static bool isLoginItem();
    // The About pane's update buttons.
    void SettingUpdateCheck();
    void SettingUpdateDownload();
    UpdateController* webUpdate() const { return m_WebUpdate.get(); }

    // --- the broadcast-address window
    void Option();
    void OptionAddressAddition();
    void OptionAddressDelete();
    void OptionOK();
    void OptionCancel();
    void reloadBroadcastTable();
    bool broadcastWindowShouldClose();

private:
    // The settings and broadcast-address windows, made at the first use.
    struct Windows {
        QPointer<SettingWindow> setting;
        QPointer<OptionWindow> option;
        ~Windows();
    };
    Windows& windows();
    void settingAlert(QWidget* window, const QString& key);
    void loadSettingControls();
    void reloadHubTable();
    void rebuildHubBackups();
    void connectHubControls();
    void setBroadcastControlsEnabled(bool on);
    void closeBroadcastWindow();
    void finishSettingWindow(bool withRefresh);
    bool applyLoginItemFromGUI();
    // OK and Apply: the interval checked, then the login item, the General keys and the server list.
    bool saveSettingsFromGUI();
    bool writeOwnConfiguration(const QVariantMap& keys);

    OptionState& m_optionState;
    QStringList& m_BroadcastList;
    RefreshCycle& m_refreshCycle;
    QString m_alertTitle;
    SubwindowHost& m_host;
    Application& m_app;
    std::shared_ptr<Windows> m_windows;
    std::shared_ptr<UpdateController> m_WebUpdate;
    std::shared_ptr<UpdateUI> m_webUpdateUI;
    // What the windows edit, and what Cancel goes back to.
    uint8_t m_useBroadcastAddressBackup = 0;
    QStringList m_BroadcastListBackup;
    QVariantList m_OptServerArray;
    QVariantList m_OptServerArrayBackUp;
    bool m_settingSearchFlag = false;
    bool m_settingChangeSearchEnableFlag = false;
    bool m_settingOptionChanged = false;
    bool m_settingApplyWasEnabled = false;
    int serverSortPreviousSortedColumn = -1;
    bool m_serverSortAscending = true;
    int m_settingPreviousTab = 0;
    bool m_settingTabGuard = false;
};
