#pragma once

#include "ContextData.h"
#include "ServerEntry.h"
#include "WirelessSettings.h"
#include "WizardZTLLibrary.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <array>
#include <functional>
#include <memory>

class QLabel;
class QProgressBar;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QStackedWidget;
class QTableWidget;
class QTextEdit;
class QTimer;
class QWidget;
class QDialog;
class QNTextField;

namespace SetupWizard {

class WirelessDetailPage;

// The wizard's single window: its pages, the shared Back, Next and Cancel buttons, discovery,
// the configuration download with the administrator password, the address page, and saving
// with polling and restart.
class AppController : public QObject, public IZTLDelegate
{
    Q_OBJECT
public:
    struct Options {
        ZTLSetupConfig ztl;
        QString routeFile = QStringLiteral("/proc/net/route");
        // How long the save page polls a silent appliance before the network-error dialog
        // (scaled by the time scale).
        int pollingBoundMs = 120000;
        // How long the appliance scans for wireless networks before the list is read (scaled).
        int scanMs = 6000;
    };

    AppController();
    explicit AppController(Options options, QObject* parent = nullptr);
    ~AppController() override;

    // Builds the window and the client; false when the client cannot be made.
    bool awakeFromNib();
    // Shows the window on its first page.
    void applicationDidFinishLaunching();

    // What tests drive and read.
    QWidget* window() const;
    QString currentPage() const;
    QPushButton* backButton() const { return m_back; }
    QPushButton* nextButton() const { return m_next; }
    QPushButton* cancelButton() const { return m_cancel; }
    QTableWidget* serverTable() const { return m_serverTable; }
    QNTextField* addressField(int i) const { return m_address[static_cast<size_t>(i)]; }
    QRadioButton* wirelessChoice() const { return m_radioWireless; }
    QRadioButton* wiredChoice() const { return m_radioWired; }
    const QList<ServerEntry>& servers() const { return _ztlServers; }
    bool searching() const { return m_searching; }
    QTableWidget* wirelessTable() const { return m_wlTable; }
    QPushButton* wirelessOtherButton() const { return m_wlOther; }
    QPushButton* wirelessRefreshButton() const { return m_wlRefresh; }
    // The installer page's command that installs the package, and its Copy button.
    QLineEdit* installCommandField() const { return m_ccCommand; }
    QPushButton* installCommandCopyButton() const { return m_ccCopy; }
    WirelessDetailPage* wirelessDetail() const { return m_detail; }
    const QList<WLNetworkEntry>& wirelessNetworks() const { return _ztlWLNetworks; }
    bool scanning() const;

    // IZTLDelegate (main thread).
    void serverDidFind(ZTLServerInfo* info) override;
    void finishBroadcastThread() override;

signals:
    void quitRequested();

public slots:
    void GlobalNextButton();
    void GlobalBackButton();
    void GlobalCancelButton();
    void textDidChange(QObject* sender);

private:
    struct Page {
        std::function<void(const QString& from)> view;
        std::function<void()> next;
        std::function<void()> back;
    };

    QWidget* buildPage(const QString& id, QWidget* content, QLabel** title, QLabel** message);
    void buildWindow();
    void selectPage(const QString& id);

    void GoWiredView(const QString&);
    void GoWiredNext();
    void SearchServerView(const QString&);
    void SearchServerNext();
    void SelectServerView(const QString&);
    void SelectServerNext();
    void SelectServerBack();
    void IPAddressSetView(const QString&);
    void IPAddressSetNext();
    void IPAddressSetBack();
    void WirelessOrNotView(const QString& from);
    void WirelessOrNotNext();
    void WirelessOrNotBack();
    void SettingUpWaitView(const QString&);
    void SettingUpWaitNext();
    void SettingUpWaitBack();
    void SettingUpPollingTimer();
    void SettingUpReboot();
    void WirelessDoneView(const QString&);
    void CCInstallView(const QString&);
    void CCInstallNext();
    // The control center's package beside the wizard (it may be missing).
    QString ccInstallPackage() const;
    void showWhereToGetControlCenter();
    // After the package was offered to the desktop (opened says whether its opener took it): its
    // path and the command that installs it, with Copy; Next is Finish.
    void showInstallCommand(const QString& package, bool opened);
    void FinishView(const QString&);

    // The wireless pages.
    void buildWirelessPages();
    void WirelessView(const QString&);
    void WirelessNext();
    void WirelessBack();
    void WirelessForwardOtherNetwork();
    void _execWLNetworkScan();
    void WirelessScanTimer();
    void reloadWirelessTable();
    // The key of network, asked in the key window; false when the user cancelled.
    bool askWirelessKey(const WLNetworkEntry& network, QString* key);
    void WirelessDetailView(const QString&);
    void WirelessDetailNext();
    void WirelessDetailBackPrevView();

    void _searchServerViewChangeNormalMessage();
    void _searchServerViewChangeNoServerMessage();
    void reloadServerTable();
    void sortByColumn(int column);
    void useServer(const ServerEntry& entry, QProgressBar* bar);
    QString finishOrInstall() const;
    bool _setMyIpAddressToTextField();
    void _getIPAddressSet(uint32_t* ip, uint32_t* netmask, uint32_t* gateway) const;
    bool _checkIPAddressSet() const;
    // 0 done, -1 a download failed, 1 the password prompt was cancelled.
    int _getContextEepEnumData(uint32_t ip, QProgressBar* bar, double increment);
    bool _checkRootPassword();
    void releaseBuffers();
    void openNetworkErrorDialog();
    void openConfigErrorDialogByVarID(uint16_t varid);
    void openHelpLink(const QString& link);
    void setButtons(bool back, bool next, bool cancel);

    Options m_options;
    std::unique_ptr<ZTLLibrary> _ztllib;
    QList<ServerEntry> _ztlServers;
    QStringList _machineTypeFilter;
    std::optional<ServerEntry> _currentServer;
    int m_foundCount = 0;
    bool m_searching = false;
    bool m_busy = false;
    // Cancel was confirmed: the work under way stops at its next step and shows nothing more.
    bool m_quitting = false;
    int m_sortColumn = -1;
    bool m_sortAscending = true;
    bool m_wireless = false;

    // The downloaded context table, settings image and enumeration table (cleared on release).
    uint8_t* _gContext = nullptr;
    int _gContextLen = 0;
    uint8_t* _gEEPData = nullptr;
    int _gEEPDataLen = 0;
    uint8_t* _gEnumData = nullptr;
    int _gEnumDataLen = 0;
    ContextData m_context;

    std::unique_ptr<QWidget> m_window;
    QStackedWidget* m_pages = nullptr;
    QHash<QString, Page> m_dispatch;
    QHash<QString, int> m_pageIndex;
    QString m_pageId;
    QPushButton* m_back = nullptr;
    QPushButton* m_next = nullptr;
    QPushButton* m_cancel = nullptr;

    QLabel* m_goWiredTitle = nullptr;
    QLabel* m_goWiredMessage = nullptr;
    QLabel* m_searchTitle = nullptr;
    QLabel* m_searchMessage = nullptr;
    QLabel* m_searchDetecting = nullptr;
    QTextEdit* m_searchHelp = nullptr;
    QProgressBar* m_searchBar = nullptr;
    QProgressBar* m_searchSpinner = nullptr;
    QLabel* m_selectTitle = nullptr;
    QLabel* m_selectMessage = nullptr;
    QTableWidget* m_serverTable = nullptr;
    QProgressBar* m_selectBar = nullptr;
    QLabel* m_ipTitle = nullptr;
    QLabel* m_ipMessage = nullptr;
    std::array<QNTextField*, 12> m_address{};
    QProgressBar* m_ipBar = nullptr;
    QLabel* m_wonTitle = nullptr;
    QLabel* m_wonMessage = nullptr;
    QRadioButton* m_radioWireless = nullptr;
    QRadioButton* m_radioWired = nullptr;
    QLabel* m_upTitle = nullptr;
    QLabel* m_upMessage = nullptr;
    QProgressBar* m_upBar = nullptr;
    QTimer* m_pollTimer = nullptr;
    qint64 m_pollDeadline = 0;
    bool m_saved = false;
    // The page SettingUpWait was entered from: Back after a save that did not arrive.
    QString m_upFrom;
    // The package was offered to the desktop: the page shows the command that installs it, and
    // Next ends the setup.
    bool m_ccOpenFailed = false;
    QWidget* m_ccCommandBox = nullptr;
    QLineEdit* m_ccCommand = nullptr;
    QPushButton* m_ccCopy = nullptr;
    QLabel* m_doneTitle = nullptr;
    QLabel* m_doneMessage = nullptr;
    QLabel* m_ccTitle = nullptr;
    QLabel* m_ccMessage = nullptr;
    QLabel* m_finishTitle = nullptr;
    QLabel* m_finishMessage = nullptr;

    QList<WLNetworkEntry> _ztlWLNetworks;
    QLabel* m_wlTitle = nullptr;
    QLabel* m_wlMessage = nullptr;
    QTableWidget* m_wlTable = nullptr;
    QPushButton* m_wlOther = nullptr;
    QPushButton* m_wlRefresh = nullptr;
    QDialog* m_scanWindow = nullptr;
    QTimer* m_scanTimer = nullptr;
    WirelessDetailPage* m_detail = nullptr;
};

} // namespace SetupWizard
