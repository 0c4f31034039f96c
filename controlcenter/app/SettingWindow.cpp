/*
 * Builds the two dialogs: the constructors create, name and lay out the controls. Apart from the
 * dots between octets and provisional tab titles, texts and button actions are left to the code
 * that holds the public pointers. A pane is known by the identifier stored as its tab's data, so
 * lookups keep working when the visible title is translated. Both windows turn Escape into
 * close(), and their close handlers accept the event outright.
 */
#include "SettingWindow.h"

#include "QNCommonWidgets.h"
#include "ScreenFit.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSpinBox>
#include <QStyleOptionSpinBox>
#include <QStylePainter>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextBrowser>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Creates a widget under the parent, which then owns it, and gives it the object name, which has
// to be Latin-1.
template <typename T>
T* named(QWidget* parent, const char* name)
{
    auto* w = new T(parent);
    w->setObjectName(QString::fromLatin1(name));
    return w;
}

QFrame* line(QWidget* parent)
{
    auto* f = new QFrame(parent);
    f->setFrameShape(QFrame::HLine);
    f->setFrameShadow(QFrame::Sunken);
    return f;
}

// A titled separator: the title, then a line to the right edge.
QHBoxLayout* titled(QLabel* title, QFrame* separator)
{
    // Made without a parent; the addLayout() call it is passed to takes it over.
    auto* row = new QHBoxLayout;
    row->addWidget(title);
    row->addWidget(separator, 1);
    return row;
}

// Dresses a text browser as a one-line label: no frame, no scroll bars, no fill. The height is
// fixed, so text that wraps to a second line is not shown in full.
QTextBrowser* linkView(QWidget* parent, const char* name)
{
    auto* view = named<QTextBrowser>(parent, name);
    view->setFrameShape(QFrame::NoFrame);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setFixedHeight(22);
    view->viewport()->setAutoFillBackground(false);
    view->setStyleSheet(QStringLiteral("QTextBrowser { background: transparent; }"));
    return view;
}

// The interval's stepper: only the up and down arrows show, the field beside it holds the text.
class Stepper : public QSpinBox
{
public:
    explicit Stepper(QWidget* parent) : QSpinBox(parent)
    {
        // The hidden editor still belongs to the spin box, which keeps the number; value() and
        // setValue() work as usual.
        lineEdit()->hide();
        // With TabFocus a click on an arrow does not take the focus, so the cursor can stay in the
        // interval field.
        setFocusPolicy(Qt::TabFocus);
    }

    QSize sizeHint() const override
    {
        // The arrows' own width, measured in a box wide enough to lay them out.
        QStyleOptionSpinBox option;
        initStyleOption(&option);
        // The qualified call is needed: plain sizeHint() would call this override again without
        // end. The width of 100 serves only for measuring.
        option.rect = QRect(0, 0, 100, QSpinBox::sizeHint().height());
        const QRect up = style()->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxUp, this);
        // The gap to the right of the up arrow is taken as the frame on both sides. The box's
        // right() is 99, so an arrow that ends at 97 gives a frame of 2, and an arrow 16 wide
        // makes the stepper 20 wide.
        const int frame = option.rect.right() - up.right();
        return QSize(up.width() + 2 * frame, option.rect.height());
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QStyleOptionSpinBox option;
        initStyleOption(&option);
        // The edit field is left out, so the style paints only the arrows and the frame.
        // initStyleOption() has already set which steps are possible at the present value.
        option.subControls = QStyle::SC_SpinBoxUp | QStyle::SC_SpinBoxDown | QStyle::SC_SpinBoxFrame;
        QStylePainter painter(this);
        painter.drawComplexControl(QStyle::CC_SpinBox, option);
    }
};

// Three characters are enough for 255 but also let 999 or letters through; the value is not
// checked here, that is the work of SettingRules::checkBroadcastAddress().
QLineEdit* octetField(QWidget* parent, const char* name)
{
    auto* field = named<QLineEdit>(parent, name);
    field->setFixedWidth(44);
    field->setMaxLength(3);
    field->setAlignment(Qt::AlignRight);
    return field;
}

} // namespace

SettingWindow::SettingWindow(QWidget* parent) : QDialog(parent)
{
    ScreenFit::keepOnScreen(this);
    setObjectName(QStringLiteral("SettingWindow"));
    // The window's own light grey, unless the desktop's theme is dark: light text on it would not read.
    if (!QNCommonWidgets::isDarkBackground(palette())) {
        setAutoFillBackground(true);
        QPalette p = palette();
        p.setColor(QPalette::Window, QColor::fromRgbF(0.896f, 0.896f, 0.896f, 1.0f));
        setPalette(p);
    }
    resize(560, 420);

    SettingTabView = named<QTabWidget>(this, "SettingTabView");
    QFont tabFont = SettingTabView->font();
    tabFont.setPointSizeF(11.0);
    SettingTabView->setFont(tabFont);

    // --- General
    auto* general = new QWidget;
    // The object name doubles as the pane's identifier: the loop that adds the panes stores it as
    // tab data, and selectTab() and SettingsPanel compare with it. Renaming it here breaks those
    // lookups.
    general->setObjectName(QStringLiteral("General"));
    SettingGeneralTitle = named<QLabel>(general, "SettingGeneralTitle");
    SettingGeneralTitle->setWordWrap(true);
    SettingGeneralSeparateHighLabel = named<QLabel>(general, "SettingGeneralSeparateHighLabel");
    SettingGeneralAutoStart = named<QCheckBox>(general, "SettingGeneralAutoStart");
    SettingGeneralAutoStartShow = named<QCheckBox>(general, "SettingGeneralAutoStartShow");
    SettingGeneralIntervalLabel = named<QLabel>(general, "SettingGeneralIntervalLabel");
    SettingGeneralIntervalTime = named<QLineEdit>(general, "SettingGeneralIntervalTime");
    SettingGeneralIntervalTime->setFixedWidth(48);
    SettingGeneralIntervalTime->setAlignment(Qt::AlignRight);
    SettingGeneralIntervalStepper = named<Stepper>(general, "SettingGeneralIntervalStepper");
    // The same limits as SettingRules::kMinInterval and kMaxInterval, written out again, so a
    // change there has to be made here too. setValue() clamps to them: 90 becomes 60, 1 becomes 3.
    SettingGeneralIntervalStepper->setRange(3, 60);
    SettingGeneralIntervalStepper->setFixedSize(SettingGeneralIntervalStepper->sizeHint());
    SettingGeneralSeparateLowLabel = named<QLabel>(general, "SettingGeneralSeparateLowLabel");
    SettingGeneralErrorMessage = named<QCheckBox>(general, "SettingGeneralErrorMessage");
    SettingGeneralDisconnectMessage = named<QCheckBox>(general, "SettingGeneralDisconnectMessage");
    SettingGeneralSeparateRequestLabel = named<QLabel>(general, "SettingGeneralSeparateRequestLabel");
    SettingGeneralRequestLabel = named<QLabel>(general, "SettingGeneralRequestLabel");
    SettingGeneralRequestDisconTime = named<QComboBox>(general, "SettingGeneralRequestDisconTime");

    auto* g = new QVBoxLayout(general);
    g->addWidget(SettingGeneralTitle);
    QFrame* highLine = line(general);
    g->addLayout(titled(SettingGeneralSeparateHighLabel, highLine));
    g->addWidget(SettingGeneralAutoStart);
    auto* showRow = new QHBoxLayout;
    showRow->addSpacing(20);
    showRow->addWidget(SettingGeneralAutoStartShow, 1);
    g->addLayout(showRow);
    auto* intervalRow = new QHBoxLayout;
    intervalRow->addWidget(SettingGeneralIntervalLabel);
    intervalRow->addWidget(SettingGeneralIntervalTime);
    intervalRow->addWidget(SettingGeneralIntervalStepper);
    intervalRow->addStretch(1);
    g->addLayout(intervalRow);
    QFrame* lowLine = line(general);
    g->addLayout(titled(SettingGeneralSeparateLowLabel, lowLine));
    g->addWidget(SettingGeneralErrorMessage);
    g->addWidget(SettingGeneralDisconnectMessage);
    QFrame* requestLine = line(general);
    g->addLayout(titled(SettingGeneralSeparateRequestLabel, requestLine));
    auto* requestRow = new QHBoxLayout;
    requestRow->addWidget(SettingGeneralRequestLabel);
    requestRow->addWidget(SettingGeneralRequestDisconTime);
    requestRow->addStretch(1);
    g->addLayout(requestRow);
    g->addStretch(1);
    // Assigned here and appended to by the other panes, so this pane has to be built first; an
    // assignment after them would drop their entries.
    separators = {{highLine, SettingGeneralSeparateHighLabel},
                  {lowLine, SettingGeneralSeparateLowLabel},
                  {requestLine, SettingGeneralSeparateRequestLabel}};

    // --- Connected hubs
    auto* hubs = new QWidget;
    hubs->setObjectName(QStringLiteral("ConnectedHubs"));
    SettingHubTitle = named<QLabel>(hubs, "SettingHubTitle");
    SettingHubTitle->setWordWrap(true);
    SettingHubSeparateLabel = named<QLabel>(hubs, "SettingHubSeparateLabel");
    SettingHubComment = named<QLabel>(hubs, "SettingHubComment");
    SettingHubComment->setWordWrap(true);
    SettingHubList = named<QTableWidget>(hubs, "SettingHubList");
    SettingHubList->setColumnCount(4);
    SettingHubList->setSelectionBehavior(QAbstractItemView::SelectRows);
    SettingHubList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    SettingHubList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    SettingHubList->verticalHeader()->hide();
    // The widget's own sorting could move rows while they are being filled. It stays off, while
    // the header is made clickable so that a click on a title can still be acted on.
    SettingHubList->setSortingEnabled(false);
    SettingHubList->horizontalHeader()->setSectionsClickable(true);
    SettingHubList->horizontalHeader()->setStretchLastSection(true);
    const char* columns[] = {"NicHostName", "NicMacAddress", "NicHexVersion", "NicIPAddress"};
    // The identifier goes into UserRole, apart from the title that makeSettingWindow() puts on the
    // same item later. The order agrees with SettingRules::sortColumnNumber(): "NicHexVersion"
    // stands at index 2 and gives 2 there.
    for (int i = 0; i < 4; ++i) {
        auto* header = new QTableWidgetItem;
        header->setData(Qt::UserRole, QString::fromLatin1(columns[i]));
        SettingHubList->setHorizontalHeaderItem(i, header);
        // Each column as wide as its title and its longest entry; the address takes the rest.
        if (i < 3)
            SettingHubList->horizontalHeader()->setSectionResizeMode(i, QHeaderView::ResizeToContents);
    }
    SettingHubOption = named<QPushButton>(hubs, "SettingHubOption");
    SettingHubProperties = named<QPushButton>(hubs, "SettingHubProperties");
    SettingHubRefresh = named<QPushButton>(hubs, "SettingHubRefresh");
    auto* h = new QVBoxLayout(hubs);
    h->addWidget(SettingHubTitle);
    QFrame* hubLine = line(hubs);
    h->addLayout(titled(SettingHubSeparateLabel, hubLine));
    h->addWidget(SettingHubComment);
    h->addWidget(SettingHubList, 1);
    auto* hubButtons = new QHBoxLayout;
    hubButtons->addWidget(SettingHubOption);
    hubButtons->addStretch(1);
    hubButtons->addWidget(SettingHubProperties);
    hubButtons->addWidget(SettingHubRefresh);
    h->addLayout(hubButtons);
    separators.append({hubLine, SettingHubSeparateLabel});

    // --- About
    auto* about = new QWidget;
    about->setObjectName(QStringLiteral("About"));
    AboutTitle = named<QLabel>(about, "AboutTitle");
    QFont titleFont = AboutTitle->font();
    titleFont.setBold(true);
    AboutTitle->setFont(titleFont);
    AboutVersionLabel = named<QLabel>(about, "AboutVersionLabel");
    AboutVersion = named<QLabel>(about, "AboutVersion");
    AboutSupportURLLabel = named<QLabel>(about, "AboutSupportURLLabel");
    AboutSupportEMailLabel = named<QLabel>(about, "AboutSupportEMailLabel");
    AboutSupportPhoneLabel = named<QLabel>(about, "AboutSupportPhoneLabel");
    AboutCompanyLabel = named<QLabel>(about, "AboutCompanyLabel");
    AboutSupportURL = linkView(about, "AboutSupportURL");
    AboutSupportEMail = linkView(about, "AboutSupportEMail");
    AboutSupportPhone = linkView(about, "AboutSupportPhone");
    AboutCompany = named<QLabel>(about, "AboutCompany");
    AboutCompany->setWordWrap(true);
    AboutCopyright = named<QLabel>(about, "AboutCopyright");
    SettingUpdateTitle = named<QLabel>(about, "SettingUpdateTitle");
    SettingUpdateComment = named<QLabel>(about, "SettingUpdateComment");
    SettingUpdateComment->setWordWrap(true);
    SettingUpdateCheck = named<QPushButton>(about, "SettingUpdateCheck");
    SettingUpdateDownload = named<QPushButton>(about, "SettingUpdateDownload");
    SettingUpdateImage = named<QLabel>(about, "SettingUpdateImage");
    SettingUpdateImage->setFixedSize(24, 24);
    SettingUpdateMessage = named<QLabel>(about, "SettingUpdateMessage");
    SettingUpdateMessage->setWordWrap(true);

    auto* a = new QVBoxLayout(about);
    a->addWidget(AboutTitle);
    auto* facts = new QGridLayout;
    facts->addWidget(AboutVersionLabel, 0, 0);
    facts->addWidget(AboutVersion, 0, 1);
    facts->addWidget(AboutSupportURLLabel, 1, 0);
    facts->addWidget(AboutSupportURL, 1, 1);
    facts->addWidget(AboutSupportEMailLabel, 2, 0);
    facts->addWidget(AboutSupportEMail, 2, 1);
    facts->addWidget(AboutSupportPhoneLabel, 3, 0);
    facts->addWidget(AboutSupportPhone, 3, 1);
    facts->addWidget(AboutCompanyLabel, 4, 0, Qt::AlignTop);
    facts->addWidget(AboutCompany, 4, 1);
    facts->setColumnStretch(1, 1);
    a->addLayout(facts);
    a->addWidget(AboutCopyright);
    QFrame* updateLine = line(about);
    a->addLayout(titled(SettingUpdateTitle, updateLine));
    a->addWidget(SettingUpdateComment);
    auto* updateRow = new QHBoxLayout;
    updateRow->addWidget(SettingUpdateCheck);
    updateRow->addWidget(SettingUpdateDownload);
    updateRow->addWidget(SettingUpdateImage);
    updateRow->addWidget(SettingUpdateMessage, 1);
    a->addLayout(updateRow);
    a->addStretch(1);
    separators.append({updateLine, SettingUpdateTitle});

    // addTab() gives the parentless panes an owner. The object name serves as title only until the
    // translated one is set; the copy in the tab data stays. General comes first, at index 0.
    for (QWidget* pane : {general, hubs, about}) {
        const int index = SettingTabView->addTab(pane, pane->objectName());
        SettingTabView->tabBar()->setTabData(index, pane->objectName());
    }

    // Created after the panes have joined the tab view and before the loop below: findChildren()
    // reaches only descendants of this dialog that exist by then, the buttons inside the panes
    // included.
    SettingOK = named<QPushButton>(this, "SettingOK");
    SettingCancel = named<QPushButton>(this, "SettingCancel");
    SettingApply = named<QPushButton>(this, "SettingApply");
    SettingHelp = named<QPushButton>(this, "SettingHelp");
    // Return is OK wherever the focus is, also on another button (Space still presses that one).
    for (QPushButton* button : findChildren<QPushButton*>())
        button->setAutoDefault(false);
    SettingOK->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(SettingHelp);
    buttons->addStretch(1);
    buttons->addWidget(SettingApply);
    buttons->addWidget(SettingCancel);
    buttons->addWidget(SettingOK);

    auto* top = new QVBoxLayout(this);
    top->addWidget(SettingTabView, 1);
    top->addLayout(buttons);
}

// With no current tab currentIndex() is -1, and the answer is an empty string rather than a lookup
// of tab -1.
QString SettingWindow::selectedTabIdentifier() const
{
    const int i = SettingTabView->currentIndex();
    return i < 0 ? QString() : SettingTabView->tabBar()->tabData(i).toString();
}

int SettingWindow::tabIndex(const QString& identifier) const
{
    for (int i = 0; i < SettingTabView->count(); ++i)
        if (SettingTabView->tabBar()->tabData(i).toString() == identifier)
            return i;
    return -1;
}

bool SettingWindow::selectTab(const QString& identifier)
{
    const int i = tabIndex(identifier);
    if (i < 0)
        return false;
    // Changing the page emits currentChanged, and SettingsPanel may answer by switching back when
    // the typed interval is out of range. True therefore means that the pane exists, not that it
    // is showing afterwards.
    SettingTabView->setCurrentIndex(i);
    return true;
}

// Adds up the larger of title and longest cell for each column and sets the sum as the list's
// minimum width. Nothing here follows later changes of rows or titles, so it has to be called
// again after them. The base class pointer is needed because QTableView makes sizeHintForColumn()
// protected.
void SettingWindow::fitHubList()
{
    // Every column as wide as it needs: the list asks for that width, so the window widens rather
    // than the list scrolling sideways (as far as the screen allows).
    const QAbstractItemView* view = SettingHubList;
    QHeaderView* header = SettingHubList->horizontalHeader();
    // The vertical scroll bar is counted even while hidden; otherwise its appearance would take
    // room from the columns.
    int needed = 2 * SettingHubList->frameWidth() + SettingHubList->verticalScrollBar()->sizeHint().width();
    for (int i = 0; i < header->count(); ++i)
        needed += std::max(header->sectionSizeHint(i), view->sizeHintForColumn(i));
    // The last column stretches, but never below the header's default size.
    const int last = header->count() - 1;
    // The last column was already counted above, so only the difference is added. With a default
    // size of 100, a column needing 80 adds 20, and one needing 130 adds nothing.
    if (last >= 0)
        needed += std::max(0, header->defaultSectionSize() - std::max(header->sectionSizeHint(last), view->sizeHintForColumn(last)));
    // At most three quarters of the usable width, 1440 of 1920; past that the list scrolls
    // sideways after all.
    if (const QScreen* s = screen())
        needed = std::min(needed, s->availableGeometry().width() * 3 / 4);
    SettingHubList->setMinimumWidth(needed);
}

// QDialog::reject() would hide the window without a close event, and an event filter waiting for
// one would not be asked.
void SettingWindow::reject()
{
    close();
}

// QDialog's own handler calls reject(), which here leads back to close(); accepting the event
// directly avoids that circle.
void SettingWindow::closeEvent(QCloseEvent* event)
{
    event->accept();
}

OptionWindow::OptionWindow(QWidget* parent) : QDialog(parent)
{
    ScreenFit::keepOnScreen(this);
    setObjectName(QStringLiteral("OptionWindow"));
    setWindowFlag(Qt::Window);
    resize(360, 380);
    OptionTitle = named<QLabel>(this, "OptionTitle");
    OptionTitle->setWordWrap(true);
    OptionBroadcastEnable = named<QCheckBox>(this, "OptionBroadcastEnable");
    OptionSeparateLabel = named<QLabel>(this, "OptionSeparateLabel");
    OptionIPLabel = named<QLabel>(this, "OptionIPLabel");
    OptionIP1 = octetField(this, "OptionIP1");
    OptionIP2 = octetField(this, "OptionIP2");
    OptionIP3 = octetField(this, "OptionIP3");
    OptionIP4 = octetField(this, "OptionIP4");
    OptionIPPt1 = named<QLabel>(this, "OptionIPPt1");
    OptionIPPt2 = named<QLabel>(this, "OptionIPPt2");
    OptionIPPt3 = named<QLabel>(this, "OptionIPPt3");
    for (QLabel* dot : {OptionIPPt1, OptionIPPt2, OptionIPPt3})
        dot->setText(QStringLiteral("."));
    OptionAddressAddition = named<QPushButton>(this, "OptionAddressAddition");
    OptionAddressListLabel = named<QLabel>(this, "OptionAddressListLabel");
    OptionAddressList = named<QTableWidget>(this, "OptionAddressList");
    OptionAddressList->setColumnCount(1);
    OptionAddressList->setSelectionBehavior(QAbstractItemView::SelectRows);
    OptionAddressList->setSelectionMode(QAbstractItemView::SingleSelection);
    OptionAddressList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    OptionAddressList->verticalHeader()->hide();
    OptionAddressList->horizontalHeader()->hide();
    OptionAddressList->horizontalHeader()->setStretchLastSection(true);
    auto* column = new QTableWidgetItem;
    column->setData(Qt::UserRole, QStringLiteral("Address List"));
    OptionAddressList->setHorizontalHeaderItem(0, column);
    OptionAddressDelete = named<QPushButton>(this, "OptionAddressDelete");
    OptionOK = named<QPushButton>(this, "OptionOK");
    OptionCancel = named<QPushButton>(this, "OptionCancel");
    // As in SettingWindow, no focused button may take Return from OK; the loop has to follow the
    // creation of the last button.
    for (QPushButton* button : findChildren<QPushButton*>())
        button->setAutoDefault(false);
    OptionOK->setDefault(true);
    OptionSeparator = line(this);
    // "." ends an octet, as when an address is typed in one field.
    for (QLineEdit* field : {OptionIP1, OptionIP2, OptionIP3})
        field->installEventFilter(this);

    auto* top = new QVBoxLayout(this);
    top->addWidget(OptionTitle);
    top->addLayout(titled(OptionSeparateLabel, OptionSeparator));
    top->addWidget(OptionBroadcastEnable);
    auto* ipRow = new QHBoxLayout;
    ipRow->addWidget(OptionIPLabel);
    ipRow->addWidget(OptionIP1);
    ipRow->addWidget(OptionIPPt1);
    ipRow->addWidget(OptionIP2);
    ipRow->addWidget(OptionIPPt2);
    ipRow->addWidget(OptionIP3);
    ipRow->addWidget(OptionIPPt3);
    ipRow->addWidget(OptionIP4);
    ipRow->addStretch(1);
    ipRow->addWidget(OptionAddressAddition);
    top->addLayout(ipRow);
    top->addWidget(OptionAddressListLabel);
    auto* listRow = new QHBoxLayout;
    listRow->addWidget(OptionAddressList, 1);
    auto* listButtons = new QVBoxLayout;
    listButtons->addWidget(OptionAddressDelete);
    listButtons->addStretch(1);
    listRow->addLayout(listButtons);
    top->addLayout(listRow, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(OptionCancel);
    buttons->addWidget(OptionOK);
    top->addLayout(buttons);
}

void OptionWindow::reject()
{
    close();
}

// Watches the first three octet fields; the fourth has no field to move on to, so a dot typed
// there is left to the field like any other character.
bool OptionWindow::eventFilter(QObject* watched, QEvent* event)
{
    // Comparing the text produced, not the key code, catches the dot of the number pad as well.
    // The type is tested first because the cast holds only for key events.
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->text() == QLatin1String(".")) {
        QLineEdit* fields[] = {OptionIP1, OptionIP2, OptionIP3, OptionIP4};
        for (int i = 0; i < 3; ++i) {
            if (watched != fields[i])
                continue;
            // Typing 192.168 thus ends in the second field: the dot after 192 is met at i = 0 and
            // moves the focus to fields[1]. Selecting its content lets the next digits replace an
            // old octet.
            fields[i + 1]->setFocus(Qt::TabFocusReason);
            fields[i + 1]->selectAll();
            // True stops the event here, so the dot is not entered in the field left behind.
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void OptionWindow::closeEvent(QCloseEvent* event)
{
    // Accepted directly for the same reason as in SettingWindow::closeEvent().
    event->accept();
}
