// The wizard's wireless pages: the scan and its network list, the key window, and the page on
// which every wireless setting is entered by hand.
#include "AppController.h"

#include "QNCells.h"
#include "QNCommonGui.h"
#include "QNCommonWidgets.h"
#include "QNTextField.h"
#include "WirelessDetailPage.h"
#include "WizardGuiSupport.h"

#include "Alerts.h"
#include "Clock.h"
#include "ScreenFit.h"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace SetupWizard {

namespace {

// The id named in the error dialog when askWirelessKey refuses a WEP key.
constexpr uint16_t kVarWepKey1 = 12313;
// The id named there when it refuses a key for one of the WPA encryptions.
constexpr uint16_t kVarPsk = 12341;

} // namespace

// Builds the network list page, the scan sheet and the manual page once. The scan, the table
// reload and the page handlers below use these widgets without testing for null, so this has to
// run before them, and m_window must already exist as the sheet's parent.
void AppController::buildWirelessPages()
{
    // Wireless: the networks the appliance found.
    {
        auto* box = new QWidget;
        auto* v = new QVBoxLayout(box);
        v->setContentsMargins(0, 0, 0, 0);
        m_wlTable = new QTableWidget(0, 1);
        m_wlTable->setObjectName(QStringLiteral("WirelessTableView"));
        m_wlTable->setHorizontalHeaderLabels({QStringLiteral("SSID")});
        m_wlTable->setItemDelegateForColumn(0, new QNIconedCell(m_wlTable));
        m_wlTable->setSelectionBehavior(QAbstractItemView::SelectRows);
        m_wlTable->setSelectionMode(QAbstractItemView::SingleSelection);
        m_wlTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
        m_wlTable->verticalHeader()->hide();
        m_wlTable->horizontalHeader()->setStretchLastSection(true);
        // The selection also changes when code clears or refills the table, so a change is ignored
        // on another page, during a library call and while the scan timer runs. Otherwise Next
        // follows the selection: one row chosen enables it, none disables it.
        connect(m_wlTable, &QTableWidget::itemSelectionChanged, this, [this] {
            if (m_pageId != QLatin1String("Wireless") || m_busy || scanning())
                return;
            m_next->setEnabled(!m_wlTable->selectedItems().isEmpty());
            m_wlOther->setEnabled(true);
        });
        v->addWidget(m_wlTable, 1);
        auto* h = new QHBoxLayout;
        m_wlRefresh = new QPushButton;
        m_wlRefresh->setObjectName(QStringLiteral("WirelessRefresh"));
        QNCommonWidgets::alignButtonFrame(m_wlRefresh, L("BUTTON_BTN_REFRESH"), 0);
        m_wlOther = new QPushButton;
        m_wlOther->setObjectName(QStringLiteral("WirelessForwardOtherNetwork"));
        QNCommonWidgets::alignButtonFrame(m_wlOther, L("BUTTON_BTN_OTHER"), 1);
        h->addWidget(m_wlRefresh);
        h->addStretch(1);
        h->addWidget(m_wlOther);
        v->addLayout(h);
        connect(m_wlRefresh, &QPushButton::clicked, this, [this] {
            if (!m_busy && !scanning())
                _execWLNetworkScan();
        });
        connect(m_wlOther, &QPushButton::clicked, this, [this] {
            if (!m_busy && !scanning())
                WirelessForwardOtherNetwork();
        });
        buildPage(QStringLiteral("Wireless"), box, &m_wlTitle, &m_wlMessage);
        m_wlTitle->setText(L("LABEL_STC_SW_TITLE"));
        m_wlMessage->setText(L("LABEL_STC_SW_SUB"));
    }

    // The sheet over the window while the appliance scans.
    {
        // Window modal, so the page beneath takes no input while the sheet is open.
        m_scanWindow = new QDialog(m_window.get());
        ScreenFit::keepOnScreen(m_scanWindow);
        m_scanWindow->setObjectName(QStringLiteral("WirelessScanningWindow"));
        m_scanWindow->setWindowModality(Qt::WindowModal);
        m_scanWindow->setWindowTitle(L("MESSAGE_TITLE"));
        m_scanWindow->setMinimumWidth(320);
        auto* v = new QVBoxLayout(m_scanWindow);
        auto* message = new QLabel(L("STRING_SCANNING"));
        message->setObjectName(QStringLiteral("WirelessScanningMessage"));
        auto* spinner = new QProgressBar;
        spinner->setObjectName(QStringLiteral("WirelessScanningIndicator"));
        // An empty range turns the bar into a busy indicator, since a scan reports no progress.
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        v->addWidget(message);
        v->addWidget(spinner);
        // Escape does not end the scan: the timer does.
        m_scanWindow->setResult(0);
        // QDialog emits rejected for Escape and also for done(0) in WirelessScanTimer. In the
        // second case the single-shot timer has already stopped, so isActive() is false and the
        // sheet stays closed; with a repeating timer it would open again.
        connect(m_scanWindow, &QDialog::rejected, this, [this] {
            if (m_scanTimer->isActive())
                m_scanWindow->open();
        });
        m_scanTimer = new QTimer(this);
        m_scanTimer->setSingleShot(true);
        connect(m_scanTimer, &QTimer::timeout, this, &AppController::WirelessScanTimer);
    }

    // WirelessDetail: every setting by hand.
    {
        m_detail = new WirelessDetailPage;
        // The page gets a pointer to the same context that WirelessNext fills from a chosen
        // network, so both routes edit one set of settings.
        m_detail->setContext(&m_context);
        connect(m_detail->backPrevView, &QPushButton::clicked, this, [this] {
            if (!m_busy)
                WirelessDetailBackPrevView();
        });
        QLabel* title = nullptr;
        QLabel* message = nullptr;
        buildPage(QStringLiteral("WirelessDetail"), m_detail, &title, &message);
        m_detail->title = title;
        m_detail->message = message;
        title->setText(L("LABEL_STC_AW_TITLE"));
        message->setText(L("LABEL_STC_AW_SUB"));
    }
}

// True from the start of the timer until it fires. The null test covers a call made before the
// timer exists.
bool AppController::scanning() const
{
    return m_scanTimer && m_scanTimer->isActive();
}

// --- Wireless -----------------------------------------------------------------------------------

void AppController::WirelessView(const QString&)
{
    _execWLNetworkScan();
}

// First half of a scan: locks the buttons, empties the list, opens the sheet, sends the request
// and starts the timer. WirelessScanTimer does the second half. With no current server nothing is
// sent, but the timer still runs, so the scan ends there with the network error dialog and the
// buttons are unlocked again.
void AppController::_execWLNetworkScan()
{
    setButtons(false, false, false);
    m_wlOther->setEnabled(false);
    m_wlRefresh->setEnabled(false);
    _ztlWLNetworks.clear();
    reloadWirelessTable();
    m_scanWindow->open();
    if (_currentServer) {
        // m_busy is the flag that the click handlers test before they act.
        BusyScope busy(&m_busy);
        _ztllib->ZTLExecWNetworkScan(_currentServer->ip, reinterpret_cast<const uint8_t*>(_currentServer->macAddress.constData()));
    }
    // Started after the request has gone out, so a slow call does not eat into the time the
    // appliance has to scan.
    m_scanTimer->start(static_cast<int>(Clock::scaled(m_options.scanMs)));
}

// Second half of a scan: fetches the list, closes the sheet, unlocks the buttons and fills the
// table. A missing server, a failed call, an empty reply and an unreadable list all end in the
// same error dialog.
void AppController::WirelessScanTimer()
{
    uint8_t* data = nullptr;
    int len = 0;
    bool received = false;
    if (_currentServer) {
        BusyScope busy(&m_busy);
        // Success alone is not enough: a null buffer or a length of zero or less also counts as no
        // list.
        received = _ztllib->ZTLGetWNetworkList(&data, _currentServer->ip, &len) && data && len > 0;
    }
    m_scanWindow->done(0);
    m_scanWindow->hide();
    setButtons(true, false, true);
    m_wlOther->setEnabled(true);
    m_wlRefresh->setEnabled(true);
    // A list whose entries claim fewer bytes than an entry holds is as good as none.
    const bool read = received && _analyzeWNetworkData(data, len, &_ztlWLNetworks);
    // Only after the analysis, which reads this buffer. A negative length is passed as 0, because
    // the cast to size_t would turn it into a huge number.
    ZTLLibrary::freeData(&data, static_cast<size_t>(len > 0 ? len : 0));
    if (!read)
        openNetworkErrorDialog();
    m_wlTable->clearSelection();
    reloadWirelessTable();
    // Has to come last: setButtons and the selection handler may have changed Next, and a fresh
    // list has no row chosen.
    m_next->setEnabled(false);
}

// Shows _ztlWLNetworks in its own order, so a row number is also an index into the list.
// WirelessNext relies on that; sorting the table would make it pick the wrong network.
void AppController::reloadWirelessTable()
{
    static const QIcon lock = QNCommonWidgets::imageNamed(QStringLiteral("lock icon.png"));
    m_wlTable->clearContents();
    m_wlTable->setRowCount(static_cast<int>(_ztlWLNetworks.size()));
    for (int row = 0; row < _ztlWLNetworks.size(); ++row) {
        const WLNetworkEntry& e = _ztlWLNetworks[row];
        auto* item = new QTableWidgetItem(e.essid);
        // The same test makes WirelessNext ask for a key, so a lock means that one will be asked
        // for.
        if (e.encryption != WL_OPEN)
            item->setIcon(lock);
        m_wlTable->setItem(row, 0, item);
    }
}

// Asks for the key of one network in a modal dialog. Returns true, with *key set, only when OK was
// pressed on a key that passed the check; on cancel *key is left as it was.
bool AppController::askWirelessKey(const WLNetworkEntry& network, QString* key)
{
    const bool wep = network.encryption == WL_WEP;
    QDialog dialog(m_window.get());
    ScreenFit::keepOnScreen(&dialog);
    dialog.setObjectName(QStringLiteral("WirelessPasswordWindow"));
    dialog.setMinimumWidth(380);
    dialog.setWindowTitle(L("MESSAGE_TITLE"));
    auto* v = new QVBoxLayout(&dialog);
    auto* message = new QLabel(Strings::format(L("LABEL_STC_NK_INFO"), {network.essid, wep ? QStringLiteral("WEP") : QStringLiteral("WPA")}));
    message->setObjectName(QStringLiteral("WirelessPasswordMessage"));
    message->setWordWrap(true);
    v->addWidget(message);
    auto* field = new QNTextField;
    field->setObjectName(QStringLiteral("WirelessPassword"));
    field->setTextFieldType(1);
    // 26 characters hold a 13-byte WEP key as hexadecimal digits (13 x 2), and 64 hold a 256-bit
    // WPA key written the same way.
    field->setMaxStringLength(wep ? 26 : 64);
    field->setMaxLength(wep ? 26 : 64);
    QCheckBox* show = makeShowCheckBox(field);
    show->setObjectName(QStringLiteral("WirelessPasswordShow"));
    auto* h = new QHBoxLayout;
    h->addWidget(field, 1);
    h->addWidget(show);
    v->addLayout(h);
    auto* box = new QDialogButtonBox;
    QPushButton* ok = box->addButton(L("BUTTON_OK"), QDialogButtonBox::AcceptRole);
    ok->setObjectName(QStringLiteral("WirelessPasswordOKButton"));
    box->addButton(L("BUTTON_CANCEL"), QDialogButtonBox::RejectRole)->setObjectName(QStringLiteral("WirelessPasswordCancelButton"));
    v->addWidget(box);
    connect(box, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // The box's accepted signal is not connected, so OK closes the dialog only through done(1)
    // here. A refused key shows the error and leaves the window open with its text, ready to be
    // corrected.
    connect(ok, &QPushButton::clicked, &dialog, [&] {
        if (_isValidWirelessKey(m_context, network.encryption, field->text()) > 0) {
            dialog.done(1);
            return;
        }
        const uint16_t varid = wep ? kVarWepKey1 : (network.encryption >= WL_WPA_AES && network.encryption <= WL_WPA2_AUTO) ? kVarPsk : network.encryption;
        openConfigErrorDialogByVarID(varid);
    });
    const int rc = dialog.exec();
    if (rc == 1)
        *key = field->text();
    // Emptied after the key has been copied out, and on cancel too.
    field->clear();
    return rc == 1;
}

// Applies the chosen network and moves on to the wait page. No selection, a row outside the list
// or a cancelled key window leaves the page and the settings as they are.
void AppController::WirelessNext()
{
    const QList<QTableWidgetItem*> selected = m_wlTable->selectedItems();
    if (selected.isEmpty())
        return;
    const int row = selected.first()->row();
    if (row < 0 || row >= _ztlWLNetworks.size())
        return;
    // A copy, so that the entry stays valid whatever happens to the list while the key dialog runs
    // its own event loop.
    const WLNetworkEntry network = _ztlWLNetworks[row];
    QString key;
    if (network.encryption != WL_OPEN && !askWirelessKey(network, &key))
        return;
    // 0 means stored; any other value is the id of the refused variable, which the error dialog
    // takes.
    const int failed = _setWirelessConfigFromAP(m_context, network, key);
    // Overwritten before the result is tested, so that success and failure both pass here.
    key.fill(QLatin1Char('\0'));
    if (failed != 0) {
        openConfigErrorDialogByVarID(static_cast<uint16_t>(failed));
        return;
    }
    selectPage(QStringLiteral("SettingUpWait"));
}

void AppController::WirelessBack()
{
    selectPage(QStringLiteral("WirelessOrNot"));
}

void AppController::WirelessForwardOtherNetwork()
{
    selectPage(QStringLiteral("WirelessDetail"));
}

// --- WirelessDetail -----------------------------------------------------------------------------

void AppController::WirelessDetailView(const QString&)
{
    setButtons(true, true, true);
}

void AppController::WirelessDetailNext()
{
    // A non-zero result is the id of the refused setting. By then applySettings has put the old
    // settings back, so the user can correct the page and try again.
    const int failed = m_detail->applySettings();
    if (failed != 0) {
        openConfigErrorDialogByVarID(static_cast<uint16_t>(failed));
        return;
    }
    selectPage(QStringLiteral("SettingUpWait"));
}

void AppController::WirelessDetailBackPrevView()
{
    selectPage(QStringLiteral("Wireless"));
}

} // namespace SetupWizard
