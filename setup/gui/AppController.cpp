/*
 * Runs the setup wizard's window as a set of pages that find an appliance, give it an address,
 * download its settings, save the changed ones and restart it. selectPage switches pages and calls
 * the new page's view function, and the shared Next and Back buttons go through m_dispatch to the
 * current page's handlers. Search replies arrive from ZTLLibrary through the delegate calls and
 * fill _ztlServers; the chosen entry is copied to _currentServer. The downloaded blocks back
 * m_context, which the later pages work on. awakeFromNib must succeed before a page is shown.
 * Handlers test m_quitting after blocking exchanges, so a confirmed Cancel ends them quietly.
 */
#include "AppController.h"

#include "QNCommonGui.h"
#include "QNTextField.h"
#include "WirelessDetailPage.h"
#include "WizardGuiSupport.h"

#include "Alerts.h"
#include "Bundle.h"
#include "Clock.h"
#include "ScreenFit.h"
#include "NetInterfaces.h"
#include "Strings.h"
#include "Workspace.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTextBrowser>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <cstring>
#include <strings.h>

namespace SetupWizard {

namespace {

// How long xdg-open is given to say whether the desktop took the package.
constexpr int kOpenerWaitMs = 10000;
// Variable ids looked up in the downloaded context. IPAddressSetNext writes the first three, and
// _checkRootPassword reads the fourth.
constexpr uint16_t kVarAddress = 258;
constexpr uint16_t kVarNetmask = 259;
constexpr uint16_t kVarGateway = 260;
constexpr uint16_t kVarRootPassword = 264;

// The length is an int while freeData takes a size_t, so a negative length is passed as 0; a plain
// cast of -1 would become an enormous size to clear. The length is zeroed along with the release
// so that pointer and length stay a pair.
void clearAndFree(uint8_t** data, int* len)
{
    ZTLLibrary::freeData(data, static_cast<size_t>(*len > 0 ? *len : 0));
    *len = 0;
}

} // namespace

AppController::AppController() : AppController(Options{})
{
}

AppController::AppController(Options options, QObject* parent) : QObject(parent), m_options(std::move(options))
{
}

AppController::~AppController()
{
    // The client holds a plain pointer to this object. Taking it back first makes the client drop
    // calls already posted to the main thread, which would otherwise reach a half-destroyed
    // controller.
    if (_ztllib)
        _ztllib->setDelegate(nullptr);
    releaseBuffers();
}

// Makes the client before the window, so a socket that cannot be made returns false with no window
// built. The caller must stop there, because applicationDidFinishLaunching uses m_window and the
// search uses _ztllib without a test.
bool AppController::awakeFromNib()
{
    _ztllib = ZTLLibrary::create(m_options.ztl);
    if (!_ztllib)
        return false;
    // The delegate, cookie and window length are set before the first request goes out, since the
    // search depends on them for its replies and its end.
    _ztllib->setDelegate(this);
    _ztllib->setSearchRuleCookie(ZTL_SETUP_COOKIE);
    _ztllib->setRecvTimeout(ZTL_SETUP_TIMEOUT);
    _machineTypeFilter = _makeMachineTypeFilter();
    buildWindow();
    return true;
}

void AppController::applicationDidFinishLaunching()
{
    m_window->show();
    selectPage(QStringLiteral("GoWired"));
}

// The controller keeps ownership of the window; the caller must not delete it.
QWidget* AppController::window() const
{
    return m_window.get();
}

QString AppController::currentPage() const
{
    return m_pageId;
}

// --- Window ------------------------------------------------------------------------------------

QWidget* AppController::buildPage(const QString& id, QWidget* content, QLabel** title, QLabel** message)
{
    auto* page = new QWidget;
    page->setObjectName(id);
    page->setAutoFillBackground(true);
    // The pages stand on the style's base colour (white in a light style) with its text colour,
    // so they read in a dark style too.
    QPalette pal = page->palette();
    // The page is filled from its Window role, so Base and Text are copied into the two window
    // roles instead of painting fixed colours.
    pal.setColor(QPalette::Window, pal.color(QPalette::Base));
    pal.setColor(QPalette::WindowText, pal.color(QPalette::Text));
    page->setPalette(pal);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 20, 24, 12);
    *title = new QLabel;
    QFont f = (*title)->font();
    f.setBold(true);
    // Titles scale with the style's own font: a 10 point font gives a 13 point title.
    f.setPointSizeF(f.pointSizeF() * 1.3);
    (*title)->setFont(f);
    (*title)->setWordWrap(true);
    layout->addWidget(*title);
    // A null message pointer makes a page with a title and no message label, and nothing is
    // written back for it.
    if (message) {
        *message = new QLabel;
        (*message)->setWordWrap(true);
        layout->addWidget(*message);
    }
    if (content)
        layout->addWidget(content, 1);
    // The rest of the page stays empty below its text, also while the content is hidden.
    layout->addStretch(content ? 0 : 1);
    // Each page scrolls on its own where the screen is too small for it.
    m_pageIndex.insert(id, m_pages->addWidget(ScreenFit::scrollable(page)));
    return page;
}

void AppController::buildWindow()
{
    // The order matters here: m_pages must exist before the first buildPage call, which adds to
    // it, and the labels and widgets must exist before a view function from m_dispatch runs. The
    // table is filled last, and no page is selected until applicationDidFinishLaunching.
    m_window = std::make_unique<QWidget>();
    m_window->setObjectName(QStringLiteral("GlobalWindow"));
    m_window->setWindowTitle(L("MESSAGE_TITLE"));
    m_window->resize(620, 460);
    ScreenFit::keepOnScreen(m_window.get());
    auto* outer = new QVBoxLayout(m_window.get());
    m_pages = new QStackedWidget;
    m_pages->setObjectName(QStringLiteral("GlobalTabView"));
    outer->addWidget(m_pages, 1);
    auto* buttons = new QHBoxLayout;
    m_cancel = new QPushButton(L("BUTTON_CANCEL"));
    m_back = new QPushButton(L("BUTTON_BTN_BACK"));
    m_next = new QPushButton(L("BUTTON_BTN_NEXT"));
    m_next->setDefault(true);
    buttons->addWidget(m_cancel);
    buttons->addStretch(1);
    buttons->addWidget(m_back);
    buttons->addWidget(m_next);
    outer->addLayout(buttons);
    // Return goes on as Next does and Escape asks to quit as Cancel does, whatever has the focus,
    // each only while its button is on.
    for (const int key : {int(Qt::Key_Return), int(Qt::Key_Enter)}) {
        auto* shortcut = new QShortcut(QKeySequence(key), m_window.get());
        connect(shortcut, &QShortcut::activated, this, [this] {
            if (m_next->isEnabled())
                m_next->click();
        });
    }
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), m_window.get());
    connect(escape, &QShortcut::activated, this, [this] {
        if (m_cancel->isEnabled())
            m_cancel->click();
    });
    connect(m_back, &QPushButton::clicked, this, &AppController::GlobalBackButton);
    connect(m_next, &QPushButton::clicked, this, &AppController::GlobalNextButton);
    connect(m_cancel, &QPushButton::clicked, this, &AppController::GlobalCancelButton);

    auto newBar = [] {
        auto* bar = new QProgressBar;
        QNCommonGui::initiateBarIndicator(bar);
        return bar;
    };

    // GoWired
    buildPage(QStringLiteral("GoWired"), nullptr, &m_goWiredTitle, &m_goWiredMessage);
    m_goWiredTitle->setText(L("LABEL_STC_GW_TITLE"));
    m_goWiredMessage->setText(L("LABEL_STC_GW_INFO"));

    // SearchServer
    {
        auto* box = new QWidget;
        auto* v = new QVBoxLayout(box);
        v->setContentsMargins(0, 0, 0, 0);
        auto* help = new QTextBrowser;
        // The links carry string keys, not documents the browser could load, so its own navigation
        // is off and openHelpLink resolves the key.
        help->setOpenLinks(false);
        connect(help, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) { openHelpLink(url.toString()); });
        m_searchHelp = help;
        m_searchHelp->setFrameStyle(0);
        m_searchHelp->viewport()->setAutoFillBackground(false);
        m_searchHelp->setMaximumHeight(120);
        m_searchHelp->viewport()->setMouseTracking(true);
        v->addWidget(m_searchHelp);
        m_searchDetecting = new QLabel(L("STRING_DETECTING"));
        m_searchSpinner = new QProgressBar;
        // A range of 0 to 0 turns the progress bar into Qt's busy indicator, as the length of a
        // search is not shown in steps.
        m_searchSpinner->setRange(0, 0);
        m_searchSpinner->setTextVisible(false);
        m_searchSpinner->hide();
        m_searchDetecting->hide();
        auto* h = new QHBoxLayout;
        h->addWidget(m_searchDetecting);
        h->addWidget(m_searchSpinner, 1);
        v->addLayout(h);
        m_searchBar = newBar();
        v->addWidget(m_searchBar);
        v->addStretch(1);
        buildPage(QStringLiteral("SearchServer"), box, &m_searchTitle, &m_searchMessage);
    }

    // SelectServer
    {
        auto* box = new QWidget;
        auto* v = new QVBoxLayout(box);
        v->setContentsMargins(0, 0, 0, 0);
        m_serverTable = new QTableWidget(0, 4);
        m_serverTable->setObjectName(QStringLiteral("SelectServerTableView"));
        m_serverTable->setHorizontalHeaderLabels({L("LIST_ITEM00"), L("LIST_ITEM01"), L("LIST_ITEM02"), L("LIST_ITEM03")});
        m_serverTable->setSelectionBehavior(QAbstractItemView::SelectRows);
        m_serverTable->setSelectionMode(QAbstractItemView::SingleSelection);
        m_serverTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
        m_serverTable->verticalHeader()->hide();
        m_serverTable->horizontalHeader()->setStretchLastSection(true);
        // Column clicks go to sortByColumn, which sorts _ztlServers itself. The table widget's own
        // sorting stays off because SelectServerNext uses a table row as an index into that list.
        m_serverTable->horizontalHeader()->setSectionsClickable(true);
        m_serverTable->setColumnWidth(0, 150);
        m_serverTable->setColumnWidth(1, 120);
        m_serverTable->setColumnWidth(2, 110);
        connect(m_serverTable->horizontalHeader(), &QHeaderView::sectionClicked, this, &AppController::sortByColumn);
        // Next is shared by the pages, so a selection change made while another page is showing,
        // or during an exchange, must not switch it on or off.
        connect(m_serverTable, &QTableWidget::itemSelectionChanged, this, [this] {
            if (m_pageId == QLatin1String("SelectServer") && !m_busy)
                m_next->setEnabled(!m_serverTable->selectedItems().isEmpty());
        });
        v->addWidget(m_serverTable, 1);
        m_selectBar = newBar();
        v->addWidget(m_selectBar);
        buildPage(QStringLiteral("SelectServer"), box, &m_selectTitle, &m_selectMessage);
        m_selectTitle->setText(L("LABEL_STC_SR_TITLE"));
        m_selectMessage->setText(L("LABEL_STC_SR_SUB"));
    }

    // IPAddressSet: three rows of four octet fields, chained around.
    {
        auto* box = new QWidget;
        auto* v = new QVBoxLayout(box);
        v->setContentsMargins(0, 12, 0, 0);
        const char* labels[3] = {"LABEL_STC_IP", "LABEL_STC_SUBNET", "LABEL_STC_GATEWAY"};
        const char* names[3] = {"IPAddressSetIP", "IPAddressSetNetmask", "IPAddressSetGateway"};
        for (int row = 0; row < 3; ++row) {
            auto* h = new QHBoxLayout;
            auto* label = new QLabel(L(labels[row]));
            label->setMinimumWidth(140);
            h->addWidget(label);
            for (int i = 0; i < 4; ++i) {
                auto* field = new QNTextField;
                field->setObjectName(QStringLiteral("%1%2").arg(QLatin1String(names[row])).arg(i + 1));
                field->setTextFieldType(4);
                field->setFixedWidth(52);
                field->setAlignment(Qt::AlignRight);
                field->setNextDelegate(this);
                // Fields lie row by row in one array: row 1, octet index 2 is stored at 1 * 4 + 2
                // = 6. The fill, read and check functions count on this order.
                m_address[static_cast<size_t>(row * 4 + i)] = field;
                h->addWidget(field);
                if (i < 3)
                    h->addWidget(new QLabel(QStringLiteral(".")));
            }
            h->addStretch(1);
            v->addLayout(h);
        }
        // The modulo closes the chain: field 3 leads to field 4, the start of the netmask, and
        // field 11 leads back to field 0.
        for (size_t i = 0; i < m_address.size(); ++i)
            m_address[i]->setNextField(m_address[(i + 1) % m_address.size()]);
        v->addStretch(1);
        m_ipBar = newBar();
        v->addWidget(m_ipBar);
        buildPage(QStringLiteral("IPAddressSet"), box, &m_ipTitle, &m_ipMessage);
        m_ipTitle->setText(L("LABEL_STC_IP_TITLE"));
        m_ipMessage->setText(L("LABEL_STC_IP_SUB"));
    }

    // WirelessOrNot
    {
        auto* box = new QWidget;
        auto* v = new QVBoxLayout(box);
        m_radioWireless = new QRadioButton(L("BUTTON_RAD_WIRELESS"));
        m_radioWired = new QRadioButton(L("BUTTON_RAD_WIRED"));
        auto* group = new QButtonGroup(box);
        group->addButton(m_radioWireless, 1);
        group->addButton(m_radioWired, 0);
        m_radioWired->setChecked(true);
        v->addWidget(m_radioWireless);
        v->addWidget(m_radioWired);
        auto* detail = new QLabel(L("LABEL_STC_OF_INFO"));
        detail->setWordWrap(true);
        v->addWidget(detail);
        v->addStretch(1);
        buildPage(QStringLiteral("WirelessOrNot"), box, &m_wonTitle, &m_wonMessage);
    }

    // SettingUpWait
    {
        auto* box = new QWidget;
        auto* v = new QVBoxLayout(box);
        v->addStretch(1);
        m_upBar = newBar();
        v->addWidget(m_upBar);
        buildPage(QStringLiteral("SettingUpWait"), box, &m_upTitle, &m_upMessage);
        m_upTitle->setText(L("LABEL_STC_UP_TITLE"));
        m_upMessage->setText(L("LABEL_STC_UP_INFO"));
        m_pollTimer = new QTimer(this);
        // One shot per poll: SettingUpPollingTimer starts the timer again only after its exchange
        // has returned without an answer, so polls cannot pile up behind a slow one.
        m_pollTimer->setSingleShot(true);
        connect(m_pollTimer, &QTimer::timeout, this, &AppController::SettingUpPollingTimer);
    }

    buildWirelessPages();

    buildPage(QStringLiteral("WirelessDone"), nullptr, &m_doneTitle, &m_doneMessage);
    m_doneTitle->setText(L("LABEL_STC_OK_TITLE"));
    m_doneMessage->setText(L("LABEL_STC_OK_INFO"));
    {
        m_ccCommandBox = new QWidget;
        auto* v = new QVBoxLayout(m_ccCommandBox);
        v->setContentsMargins(0, 8, 0, 0);
        auto* row = new QHBoxLayout;
        m_ccCommand = new QLineEdit;
        m_ccCommand->setObjectName(QStringLiteral("CCInstallCommand"));
        m_ccCommand->setReadOnly(true);
        m_ccCopy = new QPushButton(L("BUTTON_BTN_COPY"));
        m_ccCopy->setObjectName(QStringLiteral("CCInstallCopy"));
        row->addWidget(m_ccCommand, 1);
        row->addWidget(m_ccCopy);
        v->addLayout(row);
        v->addStretch(1);
        m_ccCommandBox->hide();
        // The command is copied from the field when the button is pressed, so it matches what
        // showInstallCommand last put there.
        connect(m_ccCopy, &QPushButton::clicked, this, [this] { QGuiApplication::clipboard()->setText(m_ccCommand->text()); });
    }
    buildPage(QStringLiteral("CCInstall"), m_ccCommandBox, &m_ccTitle, &m_ccMessage);
    m_ccTitle->setText(L("LABEL_STC_FN_TITLE"));
    m_ccMessage->setText(L("LABEL_STC_FN_INFO"));
    // The format is fixed to rich text instead of being detected, so links work, and text inserted
    // later must be HTML-escaped, as showInstallCommand does with the package path.
    m_ccMessage->setTextFormat(Qt::RichText);
    m_ccMessage->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    connect(m_ccMessage, &QLabel::linkActivated, this, [](const QString& link) { Workspace::shared().openURL(QUrl(link)); });
    buildPage(QStringLiteral("Finish"), nullptr, &m_finishTitle, &m_finishMessage);
    m_finishTitle->setText(L("LABEL_STC_FD_TITLE"));
    m_finishMessage->setText(L("LABEL_STC_FD_INFO"));

    const auto none = [] {};
    // The returned function keeps the character pointer, not a copy of the text, so go must be
    // given string literals, which live as long as the program.
    auto go = [this](const char* id) { return [this, id] { selectPage(QString::fromLatin1(id)); }; };
    // Each entry holds the view function, which receives the id of the page being left, then the
    // Next and Back handlers. WirelessDetail shares WirelessBack with Wireless. Pages without a
    // way back get the empty function none. A new page needs both a buildPage call and an entry
    // here under the same id.
    m_dispatch = {
        {QStringLiteral("GoWired"), {[this](const QString& f) { GoWiredView(f); }, [this] { GoWiredNext(); }, none}},
        {QStringLiteral("SearchServer"),
         {[this](const QString& f) { SearchServerView(f); }, [this] { SearchServerNext(); }, go("GoWired")}},
        {QStringLiteral("SelectServer"),
         {[this](const QString& f) { SelectServerView(f); }, [this] { SelectServerNext(); }, [this] { SelectServerBack(); }}},
        {QStringLiteral("IPAddressSet"),
         {[this](const QString& f) { IPAddressSetView(f); }, [this] { IPAddressSetNext(); }, [this] { IPAddressSetBack(); }}},
        {QStringLiteral("WirelessOrNot"),
         {[this](const QString& f) { WirelessOrNotView(f); }, [this] { WirelessOrNotNext(); }, [this] { WirelessOrNotBack(); }}},
        {QStringLiteral("Wireless"),
         {[this](const QString& f) { WirelessView(f); }, [this] { WirelessNext(); }, [this] { WirelessBack(); }}},
        {QStringLiteral("WirelessDetail"),
         {[this](const QString& f) { WirelessDetailView(f); }, [this] { WirelessDetailNext(); }, [this] { WirelessBack(); }}},
        {QStringLiteral("SettingUpWait"),
         {[this](const QString& f) { SettingUpWaitView(f); }, [this] { SettingUpWaitNext(); }, [this] { SettingUpWaitBack(); }}},
        {QStringLiteral("WirelessDone"),
         {[this](const QString& f) { WirelessDoneView(f); }, [this] { selectPage(finishOrInstall()); }, none}},
        {QStringLiteral("CCInstall"), {[this](const QString& f) { CCInstallView(f); }, [this] { CCInstallNext(); }, none}},
        {QStringLiteral("Finish"), {[this](const QString& f) { FinishView(f); }, [this] { emit quitRequested(); }, none}},
    };
}

// m_pageId changes before the view function runs, so code called from the view already sees the
// new page. Views may do long work: SettingUpWaitView saves the settings before it returns, and
// control comes back to the caller of selectPage only then. Callers that continue afterwards
// should test m_pageId, as SelectServerNext does, before they touch the shared buttons.
void AppController::selectPage(const QString& id)
{
    const QString from = m_pageId;
    const auto it = m_dispatch.constFind(id);
    m_pageId = id;
    m_pages->setCurrentIndex(m_pageIndex.value(id));
    if (it != m_dispatch.constEnd() && it->view)
        it->view(from);
}

void AppController::setButtons(bool back, bool next, bool cancel)
{
    m_back->setEnabled(back);
    m_next->setEnabled(next);
    m_cancel->setEnabled(cancel);
}

// Presses are dropped while m_busy is set, because the client handles one pending exchange at a
// time and a handler must not start another on top of it. Return and Enter arrive here too,
// through the button's click.
void AppController::GlobalNextButton()
{
    if (m_busy || scanning())
        return;
    const auto it = m_dispatch.constFind(m_pageId);
    if (it != m_dispatch.constEnd() && it->next)
        it->next();
}

void AppController::GlobalBackButton()
{
    if (m_busy || scanning())
        return;
    const auto it = m_dispatch.constFind(m_pageId);
    if (it != m_dispatch.constEnd() && it->back)
        it->back();
}

// Unlike Next and Back this has no busy test, so quitting can be confirmed in the middle of an
// exchange. m_quitting is set before the signal, so that a handler still waiting for the appliance
// returns without opening a dialog or another page, and the stopped timers start no further work.
void AppController::GlobalCancelButton()
{
    if (Alerts::runAlertPanel(L("MESSAGE_TITLE"), L("MESSAGE_MSG_EXIT"), L("BUTTON_OK"), L("BUTTON_CANCEL"), {},
                              m_window.get())
        == Alerts::AlertDefaultReturn) {
        m_quitting = true;
        m_pollTimer->stop();
        m_scanTimer->stop();
        emit quitRequested();
    }
}

// Silent once quitting is confirmed, since an exchange cut short by that would otherwise report a
// network error over a closing window.
void AppController::openNetworkErrorDialog()
{
    if (m_quitting)
        return;
    Alerts::runAlertPanel(L("MESSAGE_TITLE"), L("MESSAGE_MSG_COMERROR"), L("BUTTON_OK"), {}, {}, m_window.get());
}

// Explains why a setting was rejected, using the limits from the appliance's own context record.
// An id without a record shows nothing, and an id with no label here gets the general input error.
void AppController::openConfigErrorDialogByVarID(uint16_t varid)
{
    const ContextRecord rec = get_context_by_varid(m_context, varid);
    if (!rec)
        return;
    QString field;
    if (varid == 12305)
        field = L("LABEL_STC_SSID");
    else if (varid == 12306)
        field = L("LABEL_STC_CHANNEL");
    else if (varid >= 12313 && varid <= 12316)
        field = L("LABEL_STC_WEPKEY");
    else if (varid == 12341)
        field = L("LABEL_STC_PSK");
    QString message;
    if (field.isEmpty()) {
        message = L("INPUT_ERROR");
    } else {
        message = Strings::format(L("MESSAGE_MSG_INVALID"), {field});
        // Types B and W add their numeric range, so limits 1 and 13 append "(1 - 13)". Text types
        // add a length one below the record's maximum, so a maximum of 33 is shown as 32; a
        // maximum of 0 adds no rule.
        const char type = get_ctx_type(rec);
        if (type == 'B' || type == 'W')
            message += QStringLiteral("\n(%1 - %2)").arg(get_ctx_min(rec)).arg(get_ctx_max(rec));
        else if (ctx_is_text_type(type) && get_ctx_max(rec) > 0)
            message += QLatin1Char('\n') + Strings::format(L("MESSAGE_MSG_TEXTRULE"), {int(get_ctx_max(rec)) - 1});
    }
    Alerts::runAlertPanel(L("MESSAGE_TITLE"), message, L("BUTTON_OK"), {}, {}, m_window.get());
}

// The link text is a string key. It gives the relative path of the help document, and the same key
// with "_ANCHOR" appended gives the place in it. An empty path means there is nothing to open.
void AppController::openHelpLink(const QString& link)
{
    const QString path = L(link.toUtf8().constData());
    if (path.isEmpty())
        return;
    QNCommonGui::openURLEx(QNCommonGui::getFullPathFromRelativePath(path), L((link + QStringLiteral("_ANCHOR")).toUtf8().constData()));
}

// --- GoWired and the search -------------------------------------------------------------------

void AppController::GoWiredView(const QString&)
{
    m_next->setText(L("BUTTON_BTN_NEXT"));
    setButtons(false, true, true);
}

void AppController::GoWiredNext()
{
    setButtons(true, true, true);
    selectPage(QStringLiteral("SearchServer"));
}

// Also undoes what _searchServerViewChangeNoServerMessage left behind, the visible message and the
// "try again" label on Next, so a repeated search starts with the first wording.
void AppController::_searchServerViewChangeNormalMessage()
{
    m_searchTitle->setText(L("LABEL_STC_OP_TITLE"));
    m_searchMessage->clear();
    m_searchMessage->hide();
    QNCommonGui::setStringWithLink(m_searchHelp, L("LABEL_STC_OP_INFO"));
    m_next->setText(L("BUTTON_BTN_NEXT"));
}

void AppController::_searchServerViewChangeNoServerMessage()
{
    m_searchTitle->setText(L("LABEL_STC_NF_TITLE"));
    m_searchMessage->setText(L("LABEL_STC_NF_INFO_00"));
    m_searchMessage->show();
    QNCommonGui::setStringWithLink(m_searchHelp, L("LABEL_STC_NF_INFO_01"));
    m_next->setText(L("BUTTON_BTN_TRY"));
}

void AppController::SearchServerView(const QString&)
{
    _searchServerViewChangeNormalMessage();
    setButtons(true, true, true);
    m_searchDetecting->hide();
    m_searchSpinner->hide();
}

void AppController::SearchServerNext()
{
    // Next on this page starts a search and returns at once. The outcome comes later through
    // serverDidFind, once per reply, and finishBroadcastThread, when the window closes.
    _searchServerViewChangeNormalMessage();
    // Back and Next stay off until finishBroadcastThread, so the search page cannot be left or a
    // second search started while replies are still being collected.
    setButtons(false, false, true);
    // -1 matches no column, so the first click on a header after a new search sorts upward.
    m_sortColumn = -1;
    m_serverTable->horizontalHeader()->setSortIndicatorShown(false);
    // The old choice must go before the request is sent: finishBroadcastThread returns early while
    // _currentServer is set, and the page would then stay in its searching state.
    _currentServer.reset();
    _ztlServers.clear();
    m_searching = true;
    m_searchDetecting->show();
    m_searchSpinner->show();
    _ztllib->ztlBroadcastDiscoveryRequest();
}

// info and its bytes are valid only during this call, so the reply is turned into a ServerEntry
// before anything is stored. A reply that is empty or does not parse is dropped; the filter, which
// is given the list so far, decides about the rest.
void AppController::serverDidFind(ZTLServerInfo* info)
{
    ServerEntry entry;
    if (!info || !info->getData() || !serverEntryFromReply(info->getData(), info->getDatalen(), &entry))
        return;
    if (_serverDiscoveryFilter(_ztlServers, entry, _machineTypeFilter))
        _ztlServers.append(entry);
}

void AppController::finishBroadcastThread()
{
    // Windows also end for the directed discovery in IPAddressSetNext, when a server is already
    // chosen. Those ends, and a repeated one after the search is over, must not move the wizard to
    // another page.
    if (_currentServer || !m_searching)
        return;
    m_searching = false;
    m_searchDetecting->hide();
    m_searchSpinner->hide();
    // The count is taken once, at the end of the search. The Back handlers use it to choose
    // between the list and the search page, so replies that arrive later do not change where Back
    // leads.
    m_foundCount = static_cast<int>(_ztlServers.size());
    if (_ztlServers.isEmpty()) {
        setButtons(true, true, true);
        _searchServerViewChangeNoServerMessage();
        return;
    }
    m_next->setText(L("BUTTON_BTN_NEXT"));
    // A single appliance needs no list, so it is used at once, with progress shown on the search
    // page's own bar.
    if (_ztlServers.size() == 1) {
        m_next->setEnabled(true);
        useServer(_ztlServers.first(), m_searchBar);
        // Still on this page means the download failed or the password was not given, so the
        // buttons come back. On success the new page has already set its own buttons, and they
        // must be left alone.
        if (m_pageId == QLatin1String("SearchServer"))
            setButtons(true, true, true);
        return;
    }
    m_serverTable->clearSelection();
    selectPage(QStringLiteral("SelectServer"));
}

// The chosen appliance: its address page, or its configuration and the wired-or-wireless page.
void AppController::useServer(const ServerEntry& entry, QProgressBar* bar)
{
    // The choice is recorded first because the following pages read it. With address 0 there is
    // nothing to download from yet, so the address page comes next and fetches the settings
    // itself.
    _currentServer = entry;
    if (entry.ip == 0) {
        selectPage(QStringLiteral("IPAddressSet"));
        return;
    }
    QNCommonGui::displayBarIndicator(bar, true);
    // Three blocks at 30 points each add 90 to the bar. Result -1 is a failed download and gets a
    // dialog; 1 means quitting or a password dialog left without the right password, and the
    // wizard quietly stays where it is.
    const int rc = _getContextEepEnumData(entry.ip, bar, 30.0);
    QNCommonGui::displayBarIndicator(bar, false);
    if (rc == -1)
        openNetworkErrorDialog();
    else if (rc == 0)
        selectPage(QStringLiteral("WirelessOrNot"));
}

// --- SelectServer -------------------------------------------------------------------------------

void AppController::reloadServerTable()
{
    // Rebuilds the rows in the order of _ztlServers, so row n shows entry n. SelectServerNext
    // depends on this match, so a change to the list's order must be followed by a reload.
    m_serverTable->clearContents();
    m_serverTable->setRowCount(static_cast<int>(_ztlServers.size()));
    for (int row = 0; row < _ztlServers.size(); ++row) {
        const ServerEntry& e = _ztlServers[row];
        const QString cells[4] = {e.macText(), e.ipText(), e.machine, e.wnssid};
        for (int c = 0; c < 4; ++c)
            m_serverTable->setItem(row, c, new QTableWidgetItem(cells[c]));
    }
}

void AppController::SelectServerView(const QString&)
{
    m_back->setEnabled(true);
    reloadServerTable();
    m_next->setEnabled(!m_serverTable->selectedItems().isEmpty());
}

void AppController::sortByColumn(int column)
{
    // Clicking column 1 sorts upward, a second click on it sorts downward, and a click on column 2
    // starts upward again. The comparison needs the old m_sortColumn, so it comes before the
    // assignment.
    m_sortAscending = (m_sortColumn == column) ? !m_sortAscending : true;
    m_sortColumn = column;
    QHeaderView* header = m_serverTable->horizontalHeader();
    header->setSortIndicatorShown(true);
    header->setSortIndicator(column, m_sortAscending ? Qt::AscendingOrder : Qt::DescendingOrder);
    sortServerList(&_ztlServers, column, m_sortAscending);
    reloadServerTable();
}

void AppController::SelectServerNext()
{
    const QList<QTableWidgetItem*> selected = m_serverTable->selectedItems();
    if (selected.isEmpty())
        return;
    const int row = selected.first()->row();
    // The row indexes the server list, so it is checked against the list's present size before
    // use.
    if (row < 0 || row >= _ztlServers.size())
        return;
    const bool wasBack = m_back->isEnabled();
    setButtons(false, false, true);
    useServer(_ztlServers[row], m_selectBar);
    // useServer may have opened another page, whose buttons are already set. Only when the list is
    // still showing is the former button state put back.
    if (m_pageId == QLatin1String("SelectServer"))
        setButtons(wasBack, true, true);
}

void AppController::SelectServerBack()
{
    selectPage(QStringLiteral("SearchServer"));
}

// --- IPAddressSet -------------------------------------------------------------------------------

bool AppController::_setMyIpAddressToTextField()
{
    // Fills the page from this computer's own network, on the assumption that the appliance
    // belongs in the same one. The first interface with an address supplies the address and
    // netmask, and the route file supplies the gateway, 0 when that interface has none.
    const QMap<QString, uint32_t> routers = defaultRouters(m_options.routeFile);
    auto setRow = [this](int row, uint32_t value) {
        // Takes the octets from the top byte down with shifts of 24, 16, 8 and 0, so 0x01020304
        // fills the row with 1, 2, 3 and 4.
        for (int i = 0; i < 4; ++i)
            m_address[static_cast<size_t>(row * 4 + i)]->setText(QString::number((value >> (24 - 8 * i)) & 0xff));
    };
    const QList<NetInterface> list = NetInterfaces::list();
    if (list.isEmpty())
        return false;
    for (const NetInterface& ni : list) {
        // Loopback is passed over unless it is the sole interface in the list.
        if (ni.loopback && list.size() > 1)
            continue;
        if (ni.address) {
            setRow(0, ni.address);
            // The last octet is left empty and gets the focus: the appliance needs a number
            // different from this computer's, and the empty field keeps Next off until one is
            // typed.
            m_address[3]->clear();
            setRow(1, ni.netmask);
            setRow(2, routers.value(ni.name, 0));
            m_address[3]->setFocus();
            return true;
        }
        // An interface without an address leaves zeros, which a later interface may replace. If
        // none does, the zeros stay and the first octet of 0 keeps Next off.
        setRow(0, 0);
        setRow(1, 0);
        setRow(2, 0);
    }
    return true;
}

// The reverse of the fill: octets 1, 2, 3 and 4 are shifted together into 0x01020304. An empty
// field counts as 0, so callers test _checkIPAddressSet first. The modulo keeps a number in its
// own byte; 300 would become 44 instead of spilling into the octet before it.
void AppController::_getIPAddressSet(uint32_t* ip, uint32_t* netmask, uint32_t* gateway) const
{
    uint32_t* out[3] = {ip, netmask, gateway};
    for (int row = 0; row < 3; ++row) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | (m_address[static_cast<size_t>(row * 4 + i)]->text().toUInt() % 256);
        *out[row] = v;
    }
}

// All twelve fields must hold something, but only the address's first octet must differ from 0. A
// gateway of zeros therefore passes, which is what the prefill gives when no router is known.
bool AppController::_checkIPAddressSet() const
{
    for (const QNTextField* f : m_address) {
        if (f->text().isEmpty())
            return false;
    }
    return m_address[0]->text().toUInt() != 0;
}

// Runs while the page is being filled as well as on typing. The page test keeps changes made
// elsewhere from touching the shared Next button, and the busy test keeps it off during an
// exchange.
void AppController::textDidChange(QObject*)
{
    if (m_pageId == QLatin1String("IPAddressSet") && !m_busy)
        m_next->setEnabled(_checkIPAddressSet());
}

void AppController::IPAddressSetView(const QString&)
{
    QNCommonGui::displayBarIndicator(m_ipBar, false);
    setButtons(true, false, true);
    m_next->setText(L("BUTTON_BTN_NEXT"));
    if (!_setMyIpAddressToTextField()) {
        for (QNTextField* f : m_address)
            f->setText(QStringLiteral("0"));
    }
    // Checked once more after the fill, whichever way the fields got their text, so Next matches
    // their final content.
    m_next->setEnabled(_checkIPAddressSet());
}

// Sends the new address, looks for the appliance there, downloads its settings from there and puts
// the three values into the context. The bar goes 10, 25, 50, then three steps of 10 to 80, then
// 90 and 100.
void AppController::IPAddressSetNext()
{
    if (!_currentServer || !_checkIPAddressSet())
        return;
    // Cancel stays on: a silent appliance holds this page for several waits.
    setButtons(false, false, true);
    QNCommonGui::displayBarIndicator(m_ipBar, true);
    uint32_t ip = 0, netmask = 0, gateway = 0;
    _getIPAddressSet(&ip, &netmask, &gateway);
    m_ipBar->setValue(10);
    bool refused = false;
    {
        BusyScope busy(&m_busy);
        // The request goes to the appliance's present address, or to the broadcast target when
        // that is 0; the hardware address names the one meant. The return value is not used: a
        // lost reply does not prove the address was not taken, so the search at the new address
        // decides. Only a clear refusal stops here.
        _ztllib->ZTLSetIpAddress(_currentServer->ip, reinterpret_cast<const uint8_t*>(_currentServer->macAddress.constData()), ip,
                                 &refused);
    }
    if (m_quitting)
        return;
    // The appliance answered no: it keeps its address, and the page says so rather than waiting
    // for it at the new one.
    if (refused) {
        QNCommonGui::displayBarIndicator(m_ipBar, false);
        setButtons(true, true, true);
        char text[20] = {};
        iptoa(ip, text);
        Alerts::runAlertPanel(L("MESSAGE_TITLE"), Strings::format(L("MESSAGE_MSG_IPREFUSED"), {QString::fromLatin1(text)}),
                              L("BUTTON_OK"), {}, {}, m_window.get());
        return;
    }
    m_ipBar->setValue(25);
    bool answered = false;
    {
        BusyScope busy(&m_busy);
        // Up to five tries, as an appliance may need time to come up at its new address. With 4
        // second windows, silence lasts about 20 seconds before time scaling. Quitting ends the
        // loop after the current try.
        for (int i = 0; i < 5 && !answered && !m_quitting; ++i) {
            answered = _ztllib->sendZTLDiscoveryRequest(ip, true);
            if (!answered)
                QThread::msleep(10);
        }
    }
    m_ipBar->setValue(50);
    // The download is tried even when discovery went unanswered, and its success counts as proof
    // of the new address too.
    const int rc = m_quitting ? -1 : _getContextEepEnumData(ip, m_ipBar, 10.0);
    // The appliance keeps its address until it answers at the new one: a refused address must not
    // become the one the next try is sent to.
    if (answered || rc == 0)
        _currentServer->ip = ip;
    if (m_quitting)
        return;
    // A result of 1 means the password was not given, so there is no error dialog. The page stays
    // open and Next can be pressed again.
    if (rc != 0) {
        if (rc == -1)
            openNetworkErrorDialog();
        QNCommonGui::displayBarIndicator(m_ipBar, false);
        setButtons(true, true, true);
        return;
    }
    // The values are set only now because the download has just replaced the whole context; set
    // any earlier, they would be lost. SettingUpWaitView later sends _gEEPData to the appliance.
    m_ipBar->setValue(90);
    const uint32_t values[3] = {ip, netmask, gateway};
    const uint16_t vars[3] = {kVarAddress, kVarNetmask, kVarGateway};
    for (int i = 0; i < 3; ++i) {
        char text[20] = {};
        char message[CONTEXT_MESSAGE_SIZE] = {};
        iptoa(values[i], text);
        context_set_varid(m_context, vars[i], text, message);
    }
    m_ipBar->setValue(100);
    // This flag turns Back off on the next page and sends even a wired setup through
    // SettingUpWait, so the new address is saved and the appliance restarted.
    _currentServer->ipAddressSet = true;
    QNCommonGui::displayBarIndicator(m_ipBar, false);
    m_cancel->setEnabled(true);
    selectPage(QStringLiteral("WirelessOrNot"));
}

void AppController::IPAddressSetBack()
{
    selectPage(m_foundCount > 1 ? QStringLiteral("SelectServer") : QStringLiteral("SearchServer"));
}

// --- Download and password ---------------------------------------------------------------------

void AppController::releaseBuffers()
{
    // The context holds pointers into the three blocks, so it is emptied before they are released.
    // The lengths go to 0 with them.
    m_context = ContextData{};
    clearAndFree(&_gContext, &_gContextLen);
    clearAndFree(&_gEEPData, &_gEEPDataLen);
    clearAndFree(&_gEnumData, &_gEnumDataLen);
}

int AppController::_getContextEepEnumData(uint32_t ip, QProgressBar* bar, double increment)
{
    // Returns 0 when the settings are loaded, -1 when a block could not be fetched, and 1 when
    // quitting or when the password was not given. The blocks are collected in local variables, so
    // the earlier ones and m_context stay usable if a fetch fails.
    uint8_t* context = nullptr;
    uint8_t* eep = nullptr;
    uint8_t* enumData = nullptr;
    int contextLen = 0, eepLen = 0, enumLen = 0;
    auto step = [&] {
        if (!bar)
            return;
        bar->setValue(std::min(100, bar->value() + static_cast<int>(increment)));
        bar->repaint();
    };
    // Releases whatever has arrived so far and gives the failure result, so each early exit can
    // return it directly.
    auto fail = [&] {
        ZTLLibrary::freeData(&context, static_cast<size_t>(contextLen));
        ZTLLibrary::freeData(&eep, static_cast<size_t>(eepLen));
        ZTLLibrary::freeData(&enumData, static_cast<size_t>(enumLen));
        return -1;
    };
    {
        BusyScope busy(&m_busy);
        if (!_ztllib->ZTLGetContext(&context, ip, &contextLen) || contextLen <= 0)
            return fail();
        step();
        if (!_ztllib->ZTLGetEepData(&eep, ip, &eepLen) || eepLen <= 0)
            return fail();
        step();
        if (!_ztllib->ZTLGetEnumData(&enumData, ip, &enumLen) || enumLen <= 0)
            return fail();
        step();
    }
    // The context stores sizes in 16 bits. A block of 65536 bytes would be recorded as size 0, so
    // anything above 65535 is refused before the old blocks are given up.
    if (contextLen > 0xffff || eepLen > 0xffff || enumLen > 0xffff)
        return fail();
    releaseBuffers();
    // Ownership passes to the members here. From now on releaseBuffers frees the blocks, and fail
    // must not be called any more.
    _gContext = context;
    _gContextLen = contextLen;
    _gEEPData = eep;
    _gEEPDataLen = eepLen;
    _gEnumData = enumData;
    _gEnumDataLen = enumLen;
    set_context_data(m_context, _gContext);
    set_context_size(m_context, static_cast<uint16_t>(_gContextLen));
    set_eep_data(m_context, _gEEPData);
    set_eepdata_size(m_context, static_cast<uint16_t>(_gEEPDataLen));
    set_enum_data(m_context, _gEnumData);
    set_enum_size(m_context, static_cast<uint16_t>(_gEnumDataLen));
    set_enum_width(m_context, static_cast<uint16_t>(measureEnumWidth(_gEnumData, static_cast<size_t>(_gEnumDataLen))));
    // The password is read out of the new context, so the check has to follow the setters above.
    // When it does not succeed, the new blocks stay loaded but the wireless pages are not filled
    // from them.
    if (m_quitting || !_checkRootPassword())
        return 1;
    m_detail->_loadWirelessConfig();
    return 0;
}

bool AppController::_checkRootPassword()
{
    // An appliance without a password record, with an unreadable value or with an empty password
    // needs no dialog, and the check passes.
    const ContextRecord rec = get_context_by_varid(m_context, kVarRootPassword);
    if (!rec)
        return true;
    const ContextValue value = context_read(m_context, rec);
    if (!value.valid || !value.pointer)
        return true;
    // The stored text may lack an end mark, so the scan stops at the record's maximum or at the
    // end of the block, whichever comes first. With a maximum of 32 and 10 bytes left, at most 10
    // are read. The pointer must lie inside _gEEPData for this sum to hold.
    const size_t room = std::min<size_t>(get_ctx_max(rec), static_cast<size_t>(_gEEPData + _gEEPDataLen - value.pointer));
    const size_t len = strnlen(reinterpret_cast<const char*>(value.pointer), room);
    if (len == 0)
        return true;

    QDialog dialog(m_window.get());
    dialog.setObjectName(QStringLiteral("RootPasswordWindow"));
    ScreenFit::keepOnScreen(&dialog);
    dialog.setMinimumWidth(380);
    dialog.setWindowTitle(L("MESSAGE_TITLE"));
    auto* v = new QVBoxLayout(&dialog);
    auto* message = new QLabel(L("LABEL_STC_PW_INFO"));
    message->setWordWrap(true);
    v->addWidget(message);
    auto* field = new QNSecureTextField;
    field->setObjectName(QStringLiteral("RootPassword"));
    field->setTextFieldType(1);
    field->setMaxStringLength(get_ctx_max(rec));
    QCheckBox* show = makeShowCheckBox(field);
    show->setObjectName(QStringLiteral("RootPasswordShow"));
    auto* row = new QHBoxLayout;
    row->addWidget(field, 1);
    row->addWidget(show);
    v->addLayout(row);
    auto* box = new QDialogButtonBox;
    QPushButton* ok = box->addButton(L("BUTTON_OK"), QDialogButtonBox::AcceptRole);
    ok->setObjectName(QStringLiteral("RootPasswordOK"));
    box->addButton(L("BUTTON_CANCEL"), QDialogButtonBox::RejectRole)->setObjectName(QStringLiteral("RootPasswordCancel"));
    v->addWidget(box);
    connect(box, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // Capturing by reference works because exec below does not return before the dialog closes, so
    // the locals outlive the handler.
    connect(ok, &QPushButton::clicked, &dialog, [&] {
        QByteArray typed = field->text().toUtf8();
        // Lengths are compared first, in UTF-8 bytes, so memcmp reads no further than either text
        // and a mere beginning of the password does not match.
        const bool same = static_cast<size_t>(typed.size()) == len
                          && std::memcmp(typed.constData(), value.pointer, len) == 0;
        // Wipes the typed copy before either outcome. explicit_bzero is used because an ordinary
        // clear of memory that is not read again may be optimised away.
        explicit_bzero(typed.data(), static_cast<size_t>(typed.size()));
        if (same) {
            dialog.done(1);
            return;
        }
        Alerts::runAlertPanel(L("MESSAGE_TITLE"), L("MESSAGE_MSG_PASSWORD"), L("BUTTON_OK"), {}, {}, &dialog);
        field->clear();
    });
    // 1 comes from the matching branch above. Cancel or closing the window gives 0, and a wrong
    // entry keeps the dialog open for another try.
    const int rc = dialog.exec();
    field->clear();
    return rc == 1;
}

// --- WirelessOrNot ------------------------------------------------------------------------------

void AppController::WirelessOrNotView(const QString& from)
{
    // Once the appliance has been moved to a new address there is no way back to the pages that
    // chose it, so Back is off. The wording also depends on the page the user came from.
    const bool addressSet = _currentServer && _currentServer->ipAddressSet;
    setButtons(!addressSet, true, true);
    if (from == QLatin1String("IPAddressSet")) {
        m_wonTitle->setText(L("LABEL_STC_MOF_TITLE"));
        m_wonMessage->setText(L("LABEL_STC_MOF_SUB"));
    } else {
        m_wonTitle->setText(L("LABEL_STC_DOF_TITLE"));
        m_wonMessage->setText(L("LABEL_STC_DOF_SUB"));
    }
}

QString AppController::finishOrInstall() const
{
    return _isCCInstalled() ? QStringLiteral("Finish") : QStringLiteral("CCInstall");
}

// Wireless goes on to its own pages. Wired needs the save and restart only if the address was set
// in this run; otherwise there is nothing to write, and the wizard goes to the last pages.
void AppController::WirelessOrNotNext()
{
    m_wireless = m_radioWireless->isChecked();
    if (m_wireless) {
        selectPage(QStringLiteral("Wireless"));
        return;
    }
    if (_currentServer && _currentServer->ipAddressSet)
        selectPage(QStringLiteral("SettingUpWait"));
    else
        selectPage(finishOrInstall());
}

void AppController::WirelessOrNotBack()
{
    if (_currentServer && _currentServer->ipAddressSet)
        return;
    selectPage(m_foundCount > 1 ? QStringLiteral("SelectServer") : QStringLiteral("SearchServer"));
}

// --- SettingUpWait ------------------------------------------------------------------------------

void AppController::SettingUpWaitView(const QString& from)
{
    // Remembers where Back should lead. A retry passes an empty id, and an entry from this page
    // itself is ignored, so the first origin survives repeated saves.
    if (!from.isEmpty() && from != QLatin1String("SettingUpWait"))
        m_upFrom = from;
    m_next->setText(L("BUTTON_BTN_NEXT"));
    m_upMessage->setText(L("LABEL_STC_UP_INFO"));
    QNCommonGui::displayBarIndicator(m_upBar, true);
    m_upBar->setValue(10);
    // Entering this page starts the save right away, so the buttons are off before the exchange
    // begins.
    setButtons(false, false, false);
    if (!_currentServer || !_gEEPData)
        return;
    bool saved = false;
    {
        BusyScope busy(&m_busy);
        saved = _ztllib->ZTLSaveEepData(&_gEEPData, _currentServer->ip, _gEEPDataLen, ZTL_SETUP_SAVE_RULE);
    }
    if (m_quitting)
        return;
    if (!saved) {
        QNCommonGui::displayBarIndicator(m_upBar, false);
        openNetworkErrorDialog();
        // The settings are still here: Next saves them again, Back goes to change them.
        m_upMessage->setText(L("LABEL_STC_UP_NOTSAVED"));
        m_next->setText(L("BUTTON_BTN_RETRY"));
        setButtons(!m_upFrom.isEmpty(), true, true);
        return;
    }
    // From here on a retry must not send the settings again; SettingUpWaitNext reads this flag to
    // choose between saving and polling.
    m_saved = true;
    m_upBar->setValue(40);
    // Cancel stays on while polling: a dead appliance must not hang the wizard.
    m_cancel->setEnabled(true);
    // m_pollDeadline has three meanings: a time in milliseconds while polling, 0 when only the
    // restart is left to retry, and -1 when the restart was accepted. SettingUpWaitNext chooses
    // its step by it.
    m_pollDeadline = QDateTime::currentMSecsSinceEpoch() + Clock::scaled(m_options.pollingBoundMs);
    m_pollTimer->start(static_cast<int>(Clock::scaled(1000)));
    m_upBar->setValue(50);
}

// Asks once whether the appliance answers. Silence starts the timer for another try a second
// later, before scaling, and an answer leads straight to the restart.
void AppController::SettingUpPollingTimer()
{
    if (!_currentServer)
        return;
    bool answered = false;
    {
        BusyScope busy(&m_busy);
        answered = _ztllib->ZTLPolling(_currentServer->ip);
    }
    if (m_quitting)
        return;
    if (!answered) {
        // The limit is tested only after a poll went unanswered, so a poll that gets its answer
        // late still counts. The expired time is left in place: being neither 0 nor -1, it makes
        // SettingUpWaitNext poll again with a fresh limit.
        if (QDateTime::currentMSecsSinceEpoch() >= m_pollDeadline) {
            openNetworkErrorDialog();
            // Next polls again.
            m_upMessage->setText(L("LABEL_STC_UP_NOANSWER"));
            m_next->setText(L("BUTTON_BTN_RETRY"));
            m_next->setEnabled(true);
            return;
        }
        m_pollTimer->start(static_cast<int>(Clock::scaled(1000)));
        return;
    }
    m_upBar->setValue(60);
    SettingUpReboot();
}

void AppController::SettingUpReboot()
{
    bool rebooted = false;
    {
        BusyScope busy(&m_busy);
        rebooted = _ztllib->ZTLExecRebootSystem(_currentServer->ip, reinterpret_cast<const uint8_t*>(_currentServer->macAddress.constData()));
    }
    if (m_quitting)
        return;
    if (!rebooted) {
        openNetworkErrorDialog();
        m_pollDeadline = 0; // Next retries the restart.
        m_upMessage->setText(L("LABEL_STC_UP_NOANSWER"));
        m_next->setText(L("BUTTON_BTN_RETRY"));
        setButtons(false, true, true);
        return;
    }
    m_upBar->setValue(100);
    // The job is finished, so the saved flag is cleared and another visit to this page would save
    // anew. The -1 must be set before SettingUpWaitNext is called, since it is what makes that
    // call leave the page.
    m_saved = false;
    m_pollDeadline = -1;
    m_upFrom.clear();
    // Saved and restarting: the wizard moves on at once.
    SettingUpWaitNext();
}

void AppController::SettingUpWaitNext()
{
    // Handles both the automatic move after a restart and the user's retry. In order: -1 leaves
    // the page, unsaved settings are saved again, 0 repeats the restart, and a time value starts
    // another round of polling.
    if (m_pollDeadline == -1) {
        // The mark is used up before the next page opens, so a later call cannot take this branch
        // by mistake.
        m_pollDeadline = 0;
        QNCommonGui::displayBarIndicator(m_upBar, false);
        m_next->setText(L("BUTTON_BTN_NEXT"));
        selectPage(m_wireless ? QStringLiteral("WirelessDone") : finishOrInstall());
        return;
    }
    m_next->setEnabled(false);
    m_back->setEnabled(false);
    if (!m_saved) {
        // The view is called directly with an empty id, which repeats the save and keeps m_upFrom
        // as it was.
        SettingUpWaitView({});
        return;
    }
    m_next->setText(L("BUTTON_BTN_NEXT"));
    m_upMessage->setText(L("LABEL_STC_UP_INFO"));
    if (m_pollDeadline == 0) {
        SettingUpReboot();
        return;
    }
    // A new limit is counted from now, and the first poll goes out at once instead of after the
    // timer's delay.
    m_pollDeadline = QDateTime::currentMSecsSinceEpoch() + Clock::scaled(m_options.pollingBoundMs);
    SettingUpPollingTimer();
}

void AppController::SettingUpWaitBack()
{
    // Only a save that did not reach the appliance leaves the way back open.
    if (m_saved || m_upFrom.isEmpty())
        return;
    QNCommonGui::displayBarIndicator(m_upBar, false);
    m_next->setText(L("BUTTON_BTN_NEXT"));
    selectPage(m_upFrom);
}

// --- The last pages -----------------------------------------------------------------------------

void AppController::WirelessDoneView(const QString&)
{
    setButtons(false, true, true);
}

// The string table maps a key made from kAppKitVersion to a relative path. An empty entry gives an
// empty result, which callers treat as having no package; whether the file exists is left to them.
QString AppController::ccInstallPackage() const
{
    const QString relative = L(ccInstallPathKey(kAppKitVersion).toLatin1().constData());
    return relative.isEmpty() ? QString() : QNCommonGui::getFullPathFromRelativePath(relative);
}

void AppController::CCInstallView(const QString&)
{
    setButtons(false, true, true);
    // Each visit starts afresh, so Next will try the desktop's opener once more and an old command
    // is not left showing.
    m_ccOpenFailed = false;
    m_ccCommandBox->hide();
    const QString package = ccInstallPackage();
    if (package.isEmpty() || !QFile::exists(package)) {
        showWhereToGetControlCenter();
        return;
    }
    m_ccMessage->setText(L("LABEL_STC_FN_INFO"));
    m_next->setText(L("BUTTON_BTN_NEXT"));
}

void AppController::showWhereToGetControlCenter()
{
    // No dead end: the page says where the control center comes from, and Next ends the setup.
    m_ccMessage->setText(L("LABEL_STC_FN_GET"));
    m_next->setText(L("BUTTON_BTN_FINISH"));
}

// Shown after the opener has been tried, whether it succeeded or not. m_ccOpenFailed is therefore
// set in both cases, and it makes the following press of Next end the setup instead of opening the
// package again.
void AppController::showInstallCommand(const QString& package, bool opened)
{
    m_ccOpenFailed = true;
    // The path goes into a rich text label, so characters such as < and & are escaped. The command
    // below is plain text for the shell and takes the unescaped path.
    m_ccMessage->setText(Strings::format(L(opened ? "LABEL_STC_FN_OPENED" : "LABEL_STC_FN_NOOPENER"), {package.toHtmlEscaped()}));
    // A path with a blank or a quote is one word to the shell.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./+-]+$"));
    QString word = package;
    // Inside single quotes the shell takes everything literally except the quote itself, so each
    // quote is written as '\''. The path /a b becomes '/a b', and it's becomes 'it'\''s'.
    if (!plain.match(word).hasMatch())
        word = QLatin1Char('\'') + word.replace(QLatin1Char('\''), QStringLiteral("'\\''")) + QLatin1Char('\'');
    m_ccCommand->setText(QStringLiteral("sudo apt install ") + word);
    // Shows the start of the command when the path is too long for the field.
    m_ccCommand->setCursorPosition(0);
    m_ccCommandBox->show();
    m_next->setText(L("BUTTON_BTN_FINISH"));
}

// The first press hands the package to the desktop and stays on the page with the install command.
// The next press, or the first one when there is no package, ends the wizard.
void AppController::CCInstallNext()
{
    const QString package = ccInstallPackage();
    if (!package.isEmpty() && QFile::exists(package) && !m_ccOpenFailed) {
        // xdg-open starts even when the desktop has no program for the package: its answer is
        // waited for, and either way the page then says how to install the package by hand.
        setButtons(false, false, true);
        const bool opened = Workspace::shared().openFileAndWait(package, kOpenerWaitMs);
        // Cancel was left on during the wait, so the page is not changed if quitting was confirmed
        // meanwhile.
        if (m_quitting)
            return;
        setButtons(false, true, true);
        showInstallCommand(package, opened);
        return;
    }
    emit quitRequested();
}

void AppController::FinishView(const QString&)
{
    // Nothing is left to cancel here. Next carries the finish label and asks for the program to
    // quit through its entry in m_dispatch.
    setButtons(false, true, false);
    m_next->setText(L("BUTTON_BTN_FINISH"));
}

} // namespace SetupWizard
