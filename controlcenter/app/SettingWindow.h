#pragma once

#include <QDialog>

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTableWidget;
class QTextBrowser;

// The settings window: the panes "General", "ConnectedHubs" and "About" and the buttons OK,
// Cancel, Apply and Help. Each control's objectName is its outlet name; the controller drives it.
class SettingWindow : public QDialog
{
    Q_OBJECT
public:
    explicit SettingWindow(QWidget* parent = nullptr);

    // The pane shown, by identifier; selectTab answers false for an unknown identifier.
    QString selectedTabIdentifier() const;
    bool selectTab(const QString& identifier);
    int tabIndex(const QString& identifier) const;
    // Makes the hub list as wide as its columns need (the window follows, as far as the screen
    // allows), so that every column shows whole.
    void fitHubList();

    QTabWidget* SettingTabView = nullptr;
    QPushButton* SettingOK = nullptr;
    QPushButton* SettingCancel = nullptr;
    QPushButton* SettingApply = nullptr;
    QPushButton* SettingHelp = nullptr;

    // General
    QLabel* SettingGeneralTitle = nullptr;
    QLabel* SettingGeneralSeparateHighLabel = nullptr;
    QCheckBox* SettingGeneralAutoStart = nullptr;
    QCheckBox* SettingGeneralAutoStartShow = nullptr;
    QLabel* SettingGeneralIntervalLabel = nullptr;
    QLineEdit* SettingGeneralIntervalTime = nullptr;
    QSpinBox* SettingGeneralIntervalStepper = nullptr;
    QLabel* SettingGeneralSeparateLowLabel = nullptr;
    QCheckBox* SettingGeneralErrorMessage = nullptr;
    QCheckBox* SettingGeneralDisconnectMessage = nullptr;
    QLabel* SettingGeneralSeparateRequestLabel = nullptr;
    QLabel* SettingGeneralRequestLabel = nullptr;
    QComboBox* SettingGeneralRequestDisconTime = nullptr;

    // Connected hubs
    QLabel* SettingHubTitle = nullptr;
    QLabel* SettingHubSeparateLabel = nullptr;
    QLabel* SettingHubComment = nullptr;
    QTableWidget* SettingHubList = nullptr;
    QPushButton* SettingHubOption = nullptr;
    QPushButton* SettingHubProperties = nullptr;
    QPushButton* SettingHubRefresh = nullptr;

    // About, with the update controls
    QLabel* AboutTitle = nullptr;
    QLabel* AboutVersionLabel = nullptr;
    QLabel* AboutVersion = nullptr;
    QLabel* AboutSupportURLLabel = nullptr;
    QLabel* AboutSupportEMailLabel = nullptr;
    QLabel* AboutSupportPhoneLabel = nullptr;
    QLabel* AboutCompanyLabel = nullptr;
    QTextBrowser* AboutSupportURL = nullptr;
    QTextBrowser* AboutSupportEMail = nullptr;
    QTextBrowser* AboutSupportPhone = nullptr;
    QLabel* AboutCompany = nullptr;
    QLabel* AboutCopyright = nullptr;
    QLabel* SettingUpdateTitle = nullptr;
    QLabel* SettingUpdateComment = nullptr;
    QPushButton* SettingUpdateCheck = nullptr;
    QPushButton* SettingUpdateDownload = nullptr;
    QLabel* SettingUpdateImage = nullptr;
    QLabel* SettingUpdateMessage = nullptr;

    // The separators that follow the titled labels, fitted to them.
    QList<QPair<QFrame*, QLabel*>> separators;

protected:
    // Escape goes the way of the close button, whose check is the controller's event filter.
    void reject() override;
    // Closes without going through reject().
    void closeEvent(QCloseEvent* event) override;
};

// The broadcast-address window: the switch, four octet fields ("." moves to the next one), Add,
// the list and Delete, OK and Cancel.
class OptionWindow : public QDialog
{
    Q_OBJECT
public:
    explicit OptionWindow(QWidget* parent = nullptr);

    QLabel* OptionTitle = nullptr;
    QCheckBox* OptionBroadcastEnable = nullptr;
    QLabel* OptionSeparateLabel = nullptr;
    QLabel* OptionIPLabel = nullptr;
    QLineEdit* OptionIP1 = nullptr;
    QLineEdit* OptionIP2 = nullptr;
    QLineEdit* OptionIP3 = nullptr;
    QLineEdit* OptionIP4 = nullptr;
    QLabel* OptionIPPt1 = nullptr;
    QLabel* OptionIPPt2 = nullptr;
    QLabel* OptionIPPt3 = nullptr;
    QPushButton* OptionAddressAddition = nullptr;
    QLabel* OptionAddressListLabel = nullptr;
    QTableWidget* OptionAddressList = nullptr;
    QPushButton* OptionAddressDelete = nullptr;
    QPushButton* OptionOK = nullptr;
    QPushButton* OptionCancel = nullptr;
    QFrame* OptionSeparator = nullptr;

protected:
    // Escape goes the way of the close button, whose check is the controller's event filter.
    void reject() override;
    // Closes without going through reject().
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
};
