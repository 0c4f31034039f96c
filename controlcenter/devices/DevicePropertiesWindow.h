#pragma once

#include "DeviceListController.h"
#include "DevicePropertiesRules.h"

#include <QDialog>

#include <functional>
#include <memory>

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QNTextField;

// The properties window of one device: "General" and the connection page its type calls for.
// It keeps the device it was opened for; OK and Apply write into that device when it still stands
// in the list, and say so when it has gone.
class DevicePropertiesWindow : public QDialog
{
    Q_OBJECT
public:
    struct Hooks {
        // Runs use on the device under the list's lock when it still stands in the list; whether
        // it did. None: the device is used as it is.
        std::function<bool(const std::shared_ptr<DeviceObject>&, const std::function<void(DeviceObject&)>& use)> access;
        // After a write: the delegate's devicePropertiesDidChange and the file save.
        std::function<void(const std::shared_ptr<DeviceObject>&)> didChange;
        std::function<void(QWidget*)> willOpen, didOpen, didClose;
        // Browse: the chosen path, or empty (QFileDialog by default).
        std::function<QString(QWidget*)> browse;
    };

    // The longest name a device may be given.
    static constexpr int kMaxNameLength = 64;

    explicit DevicePropertiesWindow(QWidget* parent = nullptr);
    QLabel* nameLimitLabel() const { return m_nameLimit; }
    void setHooks(Hooks hooks) { m_hooks = std::move(hooks); }

    void openPropertiesWindow(const std::shared_ptr<DeviceObject>& device);
    bool isOpen() const { return m_open; }
    std::shared_ptr<DeviceObject> device() const { return m_device; }
    QString currentPage() const;

    // Returns true when bits pass; else alerts the first failure.
    bool checkValueOfPropertiesWindow(int bits);
    bool PropertiesOK();
    bool PropertiesApply();
    void PropertiesCancel();
    void PropertiesHelp();
    // The close box: cancels, and allows the close.
    bool windowShouldClose();

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    bool writeBack();
    bool accessDevice(const std::shared_ptr<DeviceObject>& device, const std::function<void(DeviceObject&)>& use) const;
    void changeControlsEnabled(bool printer);
    void browseApplication(bool printer);
    void enableApply() ;
    QWidget* makeGeneralPage();
    QWidget* makeConnectionPage(bool printer);

    Hooks m_hooks;
    std::shared_ptr<DeviceObject> m_device;
    bool m_open = false;
    bool m_printer = false;
    int m_lastTab = 0;

    QTabWidget* m_tabs = nullptr;
    QWidget* m_general = nullptr;
    QWidget* m_prnPage = nullptr;
    QWidget* m_othPage = nullptr;
    QLabel* m_icon = nullptr;
    QNTextField* m_name = nullptr;
    // Shown while the name is as long as it may be.
    QLabel* m_nameLimit = nullptr;
    QLabel* m_deviceName = nullptr;
    QLabel* m_speed = nullptr;
    QLabel* m_hostName = nullptr;
    QLabel* m_model = nullptr;
    QLabel* m_ip = nullptr;
    QLabel* m_mac = nullptr;
    QButtonGroup* m_mode = nullptr;
    QCheckBox* m_othAuto = nullptr;
    QCheckBox* m_othReconnect = nullptr;
    struct AppControls {
        QCheckBox* launch = nullptr;
        QCheckBox* autoDisconnect = nullptr;
        QLineEdit* application = nullptr;
        QPushButton* browse = nullptr;
        QLabel* label = nullptr;
    } m_prn, m_oth;
    QPushButton* m_ok = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_apply = nullptr;
    QPushButton* m_help = nullptr;
};
