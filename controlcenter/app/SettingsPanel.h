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
class UpdateController;
class UpdateUI;
struct OptionState;

// The settings window with its General, Connected Hubs and About panes, and the broadcast-address
// window over it: making and opening them, the panes' controls, OK, Cancel, Apply and Help, the
// hub list with each appliance's device-search switch, and the broadcast list. It owns both
// windows and what they edit until it is saved; the live options and the broadcast list are the
// controller's, written here on OK and Apply.
//
// Main thread only. It opens the settings window only through the busy flag's rule (the
// requestAction hook, then leave to open a sub-window), and reaches the rest of the application
// through its hooks: the main window's child windows, the devices list, the login item, the
// refresh and the saved lists. The refresh cycle gives it the appliances and finds them again.
class SettingsPanel : public QObject
{
    Q_OBJECT
public:
    struct Hooks {
        // An action of a control through the busy flag's rule; false when refused.
        std::function<bool(const QString& what, std::function<void()> action)> requestAction;
        // Leave to open a sub-window (takes the flag for it); placing, opening and closing one.
        std::function<bool()> shouldOpenSubwindow;
        std::function<void(QWidget*)> placeWindow;
        std::function<void(QWidget*)> didOpenSubwindow;
        std::function<void(QWidget*)> didCloseSubwindow;
        std::function<bool()> mainWindowHasChildWindow;
        // The broadcast-address window joins the main window's child windows (true) or leaves.
        std::function<void(QWidget*, bool)> adoptChildWindow;
        // The windows were made (at the first use).
        std::function<void(QWidget* setting, QWidget* option)> windowsMade;
        // Gives each appliance back the device-search switch it had when the window opened.
        std::function<void()> restoreDeviceSearchSwitches;
        std::function<QString()> driverVersion;
        // The new options reach the devices list's default properties.
        std::function<void()> applyDefaultProperties;
        std::function<void()> saveServersFile;
        std::function<void()> refresh;
        std::function<void()> redrawDeviceList;
        std::function<DeviceListController*()> deviceList;
    };

    // alertTitle: the title of every alert panel.
    SettingsPanel(OptionState& options, QStringList& broadcastList, RefreshCycle& refreshCycle, QString alertTitle,
                  Hooks hooks, QObject* parent = nullptr);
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
    Hooks m_hooks;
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
