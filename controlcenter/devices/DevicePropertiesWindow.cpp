/*
 * Builds and runs the dialog that edits one device's properties. The constructor makes the general
 * page and both connection pages once; openPropertiesWindow then fills them from a copy of the
 * device and puts the page for its type in the second tab. User edits enable Apply. OK and Apply
 * go through writeBack, which checks the fields, gathers them into Values and writes them through
 * accessDevice. OK, Cancel, Escape and the close box all end in PropertiesCancel.
 */
#include "DevicePropertiesWindow.h"

#include "Alerts.h"
#include "DeviceListView.h"
#include "QNCommon.h"
#include "QNCommonWidgets.h"
#include "QNTextField.h"
#include "ScreenFit.h"
#include "Strings.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <optional>

namespace {

// The key must be Latin-1, which the literals used here are.
QString loc(const char* key) { return Strings::localized(QString::fromLatin1(key)); }

// Plain text format keeps names and addresses that look like markup from being rendered as rich
// text. An object name is set only when one is given.
QLabel* plainLabel(const QString& text, QWidget* parent, const char* name = nullptr)
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    if (name)
        l->setObjectName(QString::fromLatin1(name));
    return l;
}

QFrame* separator(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QString alertTitle() { return QStringLiteral("Torvak Ombrel Control Center"); }

} // namespace

// The widgets built here are reused for every device, so nothing device-specific is set;
// openPropertiesWindow must run before the fields mean anything.
DevicePropertiesWindow::DevicePropertiesWindow(QWidget* parent) : QDialog(parent)
{
    ScreenFit::keepOnScreen(this);
    setObjectName(QStringLiteral("PropertiesWindow"));
    setFixedSize(440, 480);
    auto* layout = new QVBoxLayout(this);
    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("PropertiesTab"));
    // The stretch of 1 gives the tabs the spare height, and the buttons stay below the scrolling
    // area.
    layout->addWidget(ScreenFit::scrollable(m_tabs), 1);
    m_general = makeGeneralPage();
    m_prnPage = makeConnectionPage(true);
    m_othPage = makeConnectionPage(false);
    m_tabs->addTab(m_general, loc("TAB_GENERAL"));
    connect(m_tabs, &QTabWidget::currentChanged, this, [this](int index) {
        // Validation on tab change: a failed check goes back to the page it came from.
        if (index == m_lastTab || index < 0)
            return;
        // The bits belong to the page being left, not the one arrived at. Going from General (0)
        // to the connection page (1) checks the name; coming back to 0 checks the application of
        // the page for this device type.
        const int bits = index == 0 ? (m_printer ? DevicePropertiesRules::kCheckPrinter : DevicePropertiesRules::kCheckOther)
                                    : DevicePropertiesRules::kCheckGeneral;
        if (!checkValueOfPropertiesWindow(bits)) {
            // The new page is already current when this runs, so it has to be switched back.
            // Signals are blocked so that the switch back is not reported as another tab change,
            // and m_lastTab stays on the failed page.
            QSignalBlocker block(m_tabs);
            m_tabs->setCurrentIndex(m_lastTab);
            return;
        }
        m_lastTab = index;
    });

    auto* buttons = new QHBoxLayout;
    auto makeButton = [&](const char* name, const char* key) {
        auto* b = new QPushButton(loc(key), this);
        b->setObjectName(QString::fromLatin1(name));
        // In a dialog a push button is auto-default and would take over Return when focused;
        // turning that off leaves OK as the default.
        b->setAutoDefault(false);
        buttons->addWidget(b);
        return b;
    };
    m_ok = makeButton("PropertiesOK", "BUTTON_OK");
    // Return presses OK, whatever control has the focus.
    m_ok->setDefault(true);
    m_cancel = makeButton("PropertiesCancel", "BUTTON_CANCEL");
    m_apply = makeButton("PropertiesApply", "BUTTON_APPLY");
    m_help = makeButton("PropertiesHelp", "BUTTON_HELP");
    layout->addLayout(buttons);
    connect(m_ok, &QPushButton::clicked, this, [this] { PropertiesOK(); });
    connect(m_cancel, &QPushButton::clicked, this, [this] { PropertiesCancel(); });
    connect(m_apply, &QPushButton::clicked, this, [this] { PropertiesApply(); });
    connect(m_help, &QPushButton::clicked, this, [this] { PropertiesHelp(); });
}

// Builds the first tab: an editable name above read-only details. The value labels start empty and
// are filled by openPropertiesWindow.
QWidget* DevicePropertiesWindow::makeGeneralPage()
{
    auto* page = new QWidget(this);
    // currentPage returns this object name and helpKey compares against the connection pages'
    // names, so these names are more than labels.
    page->setObjectName(QStringLiteral("General"));
    auto* v = new QVBoxLayout(page);
    auto* top = new QHBoxLayout;
    m_icon = new QLabel(page);
    m_icon->setObjectName(QStringLiteral("PropertiesGeneralIcon"));
    m_icon->setFixedSize(48, 48);
    top->addWidget(m_icon);
    top->addWidget(plainLabel(loc("DEVICE_DEVICE00"), page, "PropertiesGeneralNameLabel"));
    m_name = new QNTextField(page);
    m_name->setObjectName(QStringLiteral("PropertiesGeneralName"));
    m_name->setMaxLength(kMaxNameLength);
    top->addWidget(m_name, 1);
    v->addLayout(top);
    // Typing past the limit is cut: the user is told why the name stops growing.
    m_nameLimit = plainLabel(Strings::format(loc("DEVICE_NAME_LIMIT"), {QString::number(kMaxNameLength)}), page,
                             "PropertiesGeneralNameLimit");
    m_nameLimit->setVisible(false);
    v->addWidget(m_nameLimit);
    // textEdited fires for typing but not for setText, so filling the field on opening does not
    // enable Apply. With a limit of 64, the note is hidden at 63 characters and shown at 64.
    connect(m_name, &QLineEdit::textEdited, this, [this](const QString& text) {
        m_nameLimit->setVisible(text.size() >= kMaxNameLength);
        enableApply();
    });
    v->addWidget(plainLabel(loc("DEVICE_DEVICE01"), page, "PropertiesGeneralDetail"));
    v->addWidget(separator(page));
    auto* form = new QFormLayout;
    // The values take the width there is, whatever the style's habit: a wrapping label held at
    // its own width may wrap its one line and lose the second.
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    // Adds a caption and an empty value label to the form, and returns the value label so that it
    // can be kept in a member.
    auto row = [&](const char* key, const char* name) {
        QLabel* value = plainLabel(QString(), page, name);
        form->addRow(plainLabel(loc(key), page), value);
        return value;
    };
    m_deviceName = row("DEVICE_DEVICE02", "PropertiesGeneralDeviceName");
    m_speed = row("DEVICE_DEVICE03", "PropertiesGeneralSpeed");
    auto* speedHelp = new QLabel(page);
    speedHelp->setObjectName(QStringLiteral("PropertiesGeneralSpeedHelp"));
    speedHelp->setTextFormat(Qt::RichText);
    // The translated text is escaped because this label renders HTML. The href is a mere
    // placeholder that makes linkActivated fire; the real address is looked up in the handler.
    speedHelp->setText(QStringLiteral("<a href=\"link\">%1</a>").arg(loc("SLINK_VIEW_003").toHtmlEscaped()));
    connect(speedHelp, &QLabel::linkActivated, this,
            [] { QNCommonWidgets::openURLEx(Strings::localized(QStringLiteral("SLINK_MORINFORMATION"))); });
    form->addRow(QString(), speedHelp);
    m_hostName = row("DEVICE_DEVICE04", "PropertiesGeneralHostName");
    m_model = row("DEVICE_DEVICE05", "PropertiesGeneralModelName");
    m_ip = row("DEVICE_DEVICE06", "PropertiesGeneralIpAddress");
    m_mac = row("DEVICE_DEVICE07", "PropertiesGeneralEthernetAddress");
    v->addLayout(form);
    v->addStretch(1);
    return page;
}

// Builds the connection page for printers or for other devices. Only the connect-mode controls in
// the middle differ; the launch controls are alike and go into m_prn or m_oth.
QWidget* DevicePropertiesWindow::makeConnectionPage(bool printer)
{
    const char* p = printer ? "Prn" : "Oth";
    // Joins prefix, page and suffix: for a printer "AutoConnect" becomes
    // "PrnPropertiesConnectionAutoConnect", so the two pages never share an object name.
    auto name = [p](const char* suffix) { return QString::fromLatin1(p) + QStringLiteral("PropertiesConnection") + QString::fromLatin1(suffix); };
    // Owned by the window from the start: only one of the two pages is ever in the tab view, and
    // a parentless page out of it would outlive the window.
    auto* page = new QWidget(this);
    // As a child of the window outside any layout, the page would otherwise appear over the other
    // controls when the window is shown.
    page->hide();
    page->setObjectName(printer ? QStringLiteral("PrnConnection") : QStringLiteral("OthConnection"));
    auto* v = new QVBoxLayout(page);
    v->addWidget(plainLabel(loc(printer ? "DEVICE_PRINT00" : "DEVICE_CONNECT00"), page));
    v->addWidget(plainLabel(loc("DEVICE_CONNECT01"), page));
    v->addWidget(separator(page));
    if (printer) {
        m_mode = new QButtonGroup(page);
        m_mode->setObjectName(QStringLiteral("PrnPropertiesConnectionMode"));
        const char* keys[] = {"DEVICE_CONNECT02", "DEVICE_PRINT01", "DEVICE_PRINT02"};
        const char* names[] = {"AutoConnect", "ManualConnect", "SearchConnect"};
        // The button ids 0, 1 and 2 are the connectAction values themselves: openPropertiesWindow
        // looks a button up by action and writeBack reads checkedId. Reordering the arrays changes
        // what is stored.
        for (int id = 0; id < 3; ++id) {
            auto* r = new QRadioButton(loc(keys[id]), page);
            r->setObjectName(name(names[id]));
            m_mode->addButton(r, id);
            v->addWidget(r);
        }
        connect(m_mode, &QButtonGroup::idClicked, this, [this] { enableApply(); });
    } else {
        m_othAuto = new QCheckBox(loc("DEVICE_CONNECT02"), page);
        m_othAuto->setObjectName(name("AutoConnect"));
        m_othReconnect = new QCheckBox(loc("DEVICE_CONNECT03"), page);
        m_othReconnect->setObjectName(name("ErrorReconnect"));
        v->addWidget(m_othAuto);
        v->addWidget(m_othReconnect);
        // clicked answers to the user and not to setChecked, so loading a device leaves Apply
        // disabled.
        for (QCheckBox* b : {m_othAuto, m_othReconnect})
            connect(b, &QCheckBox::clicked, this, [this] { enableApply(); });
    }
    v->addWidget(plainLabel(loc("DEVICE_OPTION00"), page));
    v->addWidget(separator(page));
    v->addWidget(plainLabel(loc("DEVICE_OPTION01"), page));
    // A reference, so the assignments below fill the member that changeControlsEnabled,
    // browseApplication and writeBack read later.
    AppControls& c = printer ? m_prn : m_oth;
    c.launch = new QCheckBox(loc("DEVICE_OPTION02"), page);
    c.launch->setObjectName(name("LaunchApplication"));
    v->addWidget(c.launch);
    c.autoDisconnect = new QCheckBox(loc("DEVICE_OPTION03"), page);
    c.autoDisconnect->setObjectName(name("AutoDisconnect"));
    auto* indent = new QHBoxLayout;
    indent->addSpacing(12);
    indent->addWidget(c.autoDisconnect);
    v->addLayout(indent);
    auto* appRow = new QHBoxLayout;
    c.label = plainLabel(loc("DEVICE_OPTION04"), page);
    c.label->setWordWrap(false);
    c.application = new QLineEdit(page);
    c.application->setObjectName(name("ApplicationName"));
    // The application can be changed only through Browse, which is why no edit signal of this
    // field is connected.
    c.application->setReadOnly(true);
    c.browse = new QPushButton(loc("BUTTON_BROWSE"), page);
    c.browse->setAutoDefault(false);
    // These two names do not share a suffix, so they are written out instead of being made by
    // name().
    c.browse->setObjectName(printer ? QStringLiteral("PrnPropertiesConnectionSelect")
                                    : QStringLiteral("OthPropertiesConnectionApplicationSelect"));
    appRow->addWidget(c.label);
    appRow->addWidget(c.application, 1);
    appRow->addWidget(c.browse);
    v->addLayout(appRow);
    v->addStretch(1);
    connect(c.launch, &QCheckBox::clicked, this, [this, printer] {
        changeControlsEnabled(printer);
        enableApply();
    });
    connect(c.autoDisconnect, &QCheckBox::clicked, this, [this] { enableApply(); });
    connect(c.browse, &QPushButton::clicked, this, [this, printer] { browseApplication(printer); });
    return page;
}

// Gives the object name of the page in view, or an empty text when the tab view has no page.
QString DevicePropertiesWindow::currentPage() const
{
    return m_tabs->currentWidget() ? m_tabs->currentWidget()->objectName() : QString();
}

void DevicePropertiesWindow::enableApply() { m_apply->setEnabled(true); }

// The controls that depend on the launch switch follow it. They are only greyed out: their values
// stay and are still written back while the switch is off.
void DevicePropertiesWindow::changeControlsEnabled(bool printer)
{
    const AppControls& c = printer ? m_prn : m_oth;
    const bool on = c.launch->isChecked();
    c.autoDisconnect->setEnabled(on);
    c.application->setEnabled(on);
    c.browse->setEnabled(on);
    c.label->setEnabled(on);
}

void DevicePropertiesWindow::browseApplication(bool printer)
{
    // The hook replaces the file dialog when it is set. An empty path means nothing was chosen,
    // and the earlier application stays.
    const QString path = m_hooks.browse ? m_hooks.browse(this)
                                        : QFileDialog::getOpenFileName(this, QString(), QString(), QString());
    if (path.isEmpty())
        return;
    AppControls& c = printer ? m_prn : m_oth;
    // Only the last part of the path goes into the field: "/opt/tools/viewer" gives "viewer".
    // setText reports no user edit, so Apply is enabled by hand.
    c.application->setText(QFileInfo(path).fileName());
    enableApply();
}

// The one way this window reaches a device, for reading and for writing. False means the device is
// null or the access hook refused it; without a hook, use runs directly on the object.
bool DevicePropertiesWindow::accessDevice(const std::shared_ptr<DeviceObject>& device,
                                          const std::function<void(DeviceObject&)>& use) const
{
    if (!device)
        return false;
    if (m_hooks.access)
        return m_hooks.access(device, use);
    use(*device);
    return true;
}

void DevicePropertiesWindow::openPropertiesWindow(const std::shared_ptr<DeviceObject>& device)
{
    // The window shows a copy taken under the list's lock: reloads write the live device.
    std::optional<DeviceObject> shown;
    // The second test covers a hook that reports success without running use. Returning here
    // leaves the window and the device it held before unchanged.
    if (!accessDevice(device, [&shown](DeviceObject& d) { shown = d; }) || !shown)
        return;
    m_device = device;
    m_printer = shown->isPrinter();
    // Set before willOpen runs, so a hook that asks isOpen already gets true.
    m_open = true;
    if (m_hooks.willOpen)
        m_hooks.willOpen(this);
    // "General" and the one connection page of this device.
    QSignalBlocker block(m_tabs);
    // removeTab takes the page out without deleting it, so both connection pages remain usable for
    // the next device.
    while (m_tabs->count() > 1)
        m_tabs->removeTab(1);
    m_tabs->addTab(m_printer ? m_prnPage : m_othPage, loc("TAB_OPTION"));

    setWindowTitle(Strings::format(loc("DEVICE_TITLE"), {shown->deviceName()}));
    m_icon->setPixmap(QNCommonWidgets::imageNamed(DeviceListView::getDeviceIconFromDevice(*shown)).pixmap(48, 48));
    m_name->setText(shown->displayName());
    m_nameLimit->setVisible(false);
    m_deviceName->setText(shown->deviceName());
    m_speed->setText(DevicePropertiesRules::speedText(shown->locationString()));
    m_hostName->setText(shown->serverHostName());
    m_model->setText(shown->serverMachineType());
    m_ip->setText(QNCommon::stringWithIpAddress(shown->serverIpAddress()));
    m_mac->setText(shown->serverHardwareAddressString());

    const DevicePropertiesRules::Values v = DevicePropertiesRules::valuesOf(*shown);
    if (m_printer) {
        if (QAbstractButton* b = m_mode->button(v.connectAction))
            b->setChecked(true);
    } else {
        m_othAuto->setChecked(v.connectAction == 0);
        m_othReconnect->setChecked(v.illegalDisconnectAction);
    }
    AppControls& c = m_printer ? m_prn : m_oth;
    c.launch->setChecked(v.launchApplication);
    c.autoDisconnect->setChecked(v.autoDisconnect);
    c.application->setText(v.applicationName);
    // Comes after the fields are filled; from here on only a user's change enables Apply again.
    m_apply->setEnabled(false);
    // setChecked does not emit clicked, so the dependent controls must be matched to the launch
    // switch here.
    changeControlsEnabled(m_printer);
    m_tabs->setCurrentIndex(0);
    // The tab signal is still blocked, so the handler that normally records the page does not run.
    // A stale value would make the next tab change compare with the wrong page.
    m_lastTab = 0;
    show();
    raise();
    activateWindow();
    if (m_hooks.didOpen)
        m_hooks.didOpen(this);
}

// Hands the widgets' present contents to failedCheck, which looks only at the parts named by bits.
// One message is shown at a time, even when several checks would fail.
bool DevicePropertiesWindow::checkValueOfPropertiesWindow(int bits)
{
    const QString key = DevicePropertiesRules::failedCheck(bits, m_name->text(), m_prn.launch->isChecked(),
                                                            m_prn.application->text(), m_oth.launch->isChecked(),
                                                            m_oth.application->text());
    if (key.isEmpty())
        return true;
    Alerts::runAlertPanel(alertTitle(), Strings::localized(key), loc("BUTTON_OK"), {}, {}, this);
    return false;
}

// Common part of OK and Apply. False means that the user has been told why and that the device was
// not written, so the callers leave the window open.
bool DevicePropertiesWindow::writeBack()
{
    if (!checkValueOfPropertiesWindow(DevicePropertiesRules::kCheckGeneral | DevicePropertiesRules::kCheckPrinter
                                      | DevicePropertiesRules::kCheckOther))
        return false;
    DevicePropertiesRules::Values v;
    v.displayName = m_name->text();
    if (m_printer) {
        // checkedId gives -1 when no button is checked, and writeValues then leaves the printer's
        // action alone.
        v.connectAction = m_mode->checkedId();
    } else {
        v.connectAction = m_othAuto->isChecked() ? 0 : 1;
        v.illegalDisconnectAction = m_othReconnect->isChecked();
    }
    const AppControls& c = m_printer ? m_prn : m_oth;
    v.launchApplication = c.launch->isChecked();
    v.autoDisconnect = c.autoDisconnect->isChecked();
    v.applicationName = c.application->text();
    // Into the device the window shows (a sort may have moved it), under the list's lock; none
    // when it has left the list.
    if (!accessDevice(m_device, [&v](DeviceObject& d) { DevicePropertiesRules::writeValues(v, d); })) {
        Alerts::runAlertPanel(alertTitle(), loc("MESSAGE_DEVICE_GONE"), loc("BUTTON_OK"), {}, {}, this);
        return false;
    }
    // Called after accessDevice has returned, so the hook is not run from inside the write itself.
    if (m_hooks.didChange)
        m_hooks.didChange(m_device);
    return true;
}

// Closes by way of PropertiesCancel, which undoes nothing: by then the values are already in the
// device.
bool DevicePropertiesWindow::PropertiesOK()
{
    if (!writeBack())
        return false;
    PropertiesCancel();
    return true;
}

bool DevicePropertiesWindow::PropertiesApply()
{
    if (!writeBack())
        return false;
    // Disabled again until the next edit, since the fields and the device now agree.
    m_apply->setEnabled(false);
    return true;
}

void DevicePropertiesWindow::PropertiesCancel()
{
    if (!m_open)
        return;
    // Cleared before the hook, so a second call, from didClose or from a close event, returns at
    // once and didClose runs once per opening.
    m_open = false;
    if (m_hooks.didClose)
        m_hooks.didClose(this);
    hide();
}

void DevicePropertiesWindow::PropertiesHelp()
{
    QNCommonWidgets::openURLEx(Strings::localized(DevicePropertiesRules::helpKey(currentPage())));
}

bool DevicePropertiesWindow::windowShouldClose()
{
    PropertiesCancel();
    return true;
}

// The close box takes the same path as Cancel, so didClose is also told about it. The event is
// accepted in every case.
void DevicePropertiesWindow::closeEvent(QCloseEvent* event)
{
    windowShouldClose();
    event->accept();
}

// QDialog calls this on Escape; the override makes that key run the close hook too.
void DevicePropertiesWindow::reject() { PropertiesCancel(); }
