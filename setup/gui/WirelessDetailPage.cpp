/*
 * Moves wireless settings between the context's variables and the controls of a page filled in by
 * hand. The free functions load or save one variable by its id and let the record's type letter
 * decide how. The page loads its controls together, then runs its menu handlers, which enable,
 * disable and switch controls to suit the mode and authentication. Saving goes in a fixed order
 * and stops at the first refusal that it reports, whereupon the old bytes are restored and the id
 * of the refused variable is returned. The name and key texts remembered at loading decide whether
 * those two are written at all.
 */
#include "WirelessDetailPage.h"

#include "QNTextField.h"
#include "WirelessSettings.h"
#include "WizardGuiSupport.h"

#include "Strings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QSpacerItem>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>

namespace SetupWizard {

namespace {

// The ids of the settings in the context. They double as error codes: applySettings returns the id
// of the setting that was refused, and 0 for none.
constexpr uint16_t kMode = 12304;
constexpr uint16_t kSsid = 12305;
constexpr uint16_t kChannel = 12306;
constexpr uint16_t kAuth = 12307;
constexpr uint16_t kKeyIndex = 12312;
// First of four consecutive key ids, 12313 to 12316; the key index 0 to 3 is added to it.
constexpr uint16_t kWepKey1 = 12313;
constexpr uint16_t kWep = 12336;
constexpr uint16_t kKeySize = 12337;
constexpr uint16_t kCipher = 12340;
constexpr uint16_t kPsk = 12341;
// 13 key bytes at two digits each.
constexpr int kWepHexDigits = 26;

// The text of a text variable, up to its NUL within its maximum bytes.
QString textOf(const ContextData& s, ContextRecord rec)
{
    const ContextValue v = context_read(s, rec);
    if (!v.valid || !v.pointer)
        return {};
    const auto* p = reinterpret_cast<const char*>(v.pointer);
    // Latin-1 makes one character of each byte, so bytes outside ASCII are kept. The bound stops
    // the read when the value has no NUL.
    return QString::fromLatin1(p, qsizetype(strnlen(p, get_ctx_max(rec))));
}

bool isTextType(char type)
{
    return type == 'E' || type == 'X';
}

int selectedTag(const QComboBox* control)
{
    // -1 has to be told apart from a tag: with nothing selected, currentData() would convert to 0,
    // which is a valid key index.
    return control->currentIndex() < 0 ? -1 : control->currentData().toInt();
}

} // namespace

// Refills the menu with the values a variable may take, and stores each number as the item's tag.
// An unknown id or another type leaves the menu empty, and the result is true even then.
bool _loadEnumDataByVarID(const ContextData& s, uint16_t varid, QComboBox* control)
{
    control->clear();
    ContextRecord rec = get_context_by_varid(s, varid);
    if (!rec)
        return true;
    const int min = get_ctx_min(rec), max = get_ctx_max(rec);
    switch (get_ctx_type(rec)) {
    case 'N':
        // Named values run from min to max inclusive, but the list ends at the first number
        // without a name, so the items have no gaps.
        for (int n = min; n <= max; ++n) {
            const auto name = get_enum_by_number(s, n);
            if (!name)
                break;
            control->addItem(QString::fromLatin1(name->data(), qsizetype(name->size())), n);
        }
        break;
    case 'B':
        for (int n = min; n <= max; ++n)
            control->addItem(QString::number(n), n);
        break;
    default:
        break;
    }
    return true;
}

bool _loadEEPDataByVarID(const ContextData& s, uint16_t varid, QComboBox* control)
{
    ContextRecord rec = get_context_by_varid(s, varid);
    if (!rec)
        return true;
    const ContextValue v = context_read(s, rec);
    switch (get_ctx_type(rec)) {
    case 'B':
    case 'W':
        _loadEnumDataByVarID(s, varid, control);
        // Found by tag, not by position: with items 1 to 3, a stored 2 selects the second. A value
        // not in the menu selects nothing.
        control->setCurrentIndex(control->findData(int(v.number)));
        break;
    case 'N':
        _loadEnumDataByVarID(s, varid, control);
        // Here the stored number is a position among the names, not the enum number kept as the
        // tag. With three items, a stored 2 selects the last and a stored 3 selects nothing.
        control->setCurrentIndex(int(v.number) < control->count() ? int(v.number) : -1);
        break;
    default:
        break;
    }
    return true;
}

bool _loadEEPDataByVarID(const ContextData& s, uint16_t varid, QLineEdit* control)
{
    ContextRecord rec = get_context_by_varid(s, varid);
    if (!rec)
        return true;
    const char type = get_ctx_type(rec);
    if (type == 'B' || type == 'W') {
        control->setText(QString::number(context_read(s, rec).number));
    } else if (isTextType(type)) {
        // One byte of the maximum is kept for the NUL, so a maximum of 33 allows 32 characters.
        // The limits are set before the text because QLineEdit cuts what it is given to the limit
        // in force.
        const int limit = std::max(0, int(get_ctx_max(rec)) - 1);
        control->setMaxLength(std::max(1, limit));
        if (auto* field = qobject_cast<QNTextField*>(control))
            field->setMaxStringLength(uint32_t(limit));
        control->setText(textOf(s, rec));
    }
    return true;
}

// Stores the selected item. False when the id is unknown, nothing is selected, the type is not one
// handled here or the context refuses the value.
bool _saveEEPDataByVarID(ContextData& s, uint16_t varid, QComboBox* control)
{
    ContextRecord rec = get_context_by_varid(s, varid);
    if (!rec || control->currentIndex() < 0)
        return false;
    const int tag = selectedTag(control);
    switch (get_ctx_type(rec)) {
    case 'B':
        // Goes to the overload that takes a number, with the tag as the value.
        return _saveEEPDataByVarID(s, varid, tag);
    case 'N': {
        const auto name = get_enum_by_number(s, tag);
        if (!name)
            return false;
        // A named value is set by its name, not its number. The copy guarantees a NUL after the
        // text, which size() + 1 includes: a name of 4 characters is passed as 5 bytes.
        const std::string text(*name);
        char message[CONTEXT_MESSAGE_SIZE];
        return context_set(s, rec, std::span<const char>(text.c_str(), text.size() + 1), message) == CONTEXT_SET_OK;
    }
    default:
        return false;
    }
}

bool _saveEEPDataByVarID(ContextData& s, uint16_t varid, QLineEdit* control)
{
    ContextRecord rec = get_context_by_varid(s, varid);
    if (!rec)
        return false;
    const char type = get_ctx_type(rec);
    if (type == 'B') {
        bool ok = false;
        const int value = control->text().toInt(&ok);
        // Text that is not a whole number, an empty field included, is refused before anything is
        // written.
        return ok && _saveEEPDataByVarID(s, varid, value);
    }
    if (isTextType(type))
        return setTextVariable(s, varid, control->text());
    return false;
}

// Enables or disables the items whose whole title matches, so "WPA" does not touch "WPA2". If the
// disabled item was selected, the selection moves to the next item, or from the last to the first.
// That move does not emit activated, so callers must update the dependent controls themselves.
void _setEnableMenuItem(QComboBox* control, const QString& title, bool enable)
{
    // Single items can be switched off only through QStandardItemModel, the model a QComboBox has
    // by default; with another model nothing happens.
    auto* model = qobject_cast<QStandardItemModel*>(control->model());
    if (!model)
        return;
    for (int i = 0; i < control->count(); ++i) {
        if (control->itemText(i) != title)
            continue;
        model->item(i)->setEnabled(enable);
        if (!enable && control->currentIndex() == i)
            control->setCurrentIndex(i + 1 < control->count() ? i + 1 : 0);
    }
}

// Masks the field and returns a box that reveals it while ticked. The box has no parent yet, so
// the caller must place it in a layout.
QCheckBox* makeShowCheckBox(QLineEdit* field)
{
    field->setEchoMode(QLineEdit::Password);
    auto* box = new QCheckBox(L("BUTTON_SHOW"));
    // With the field as context object the connection ends when the field is destroyed, so the
    // captured pointer is not used after that.
    QObject::connect(box, &QCheckBox::toggled, field,
                     [field](bool on) { field->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password); });
    return box;
}

// --- The page -----------------------------------------------------------------------------------

WirelessDetailPage::WirelessDetailPage(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("WirelessDetail"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    int row = 0;
    // Adds one labelled row and names both widgets: a control "X" gets the label "XLabel". The
    // optional extra widget goes in the third column.
    auto addRow = [&](QGridLayout* g, int r, const char* labelKey, const char* name, QWidget* control, QWidget* extra = nullptr) {
        auto* label = new QLabel(L(labelKey));
        label->setObjectName(QString::fromLatin1(name) + QStringLiteral("Label"));
        control->setObjectName(QString::fromLatin1(name));
        g->addWidget(label, r, 0, Qt::AlignRight);
        g->addWidget(control, r, 1);
        if (extra)
            g->addWidget(extra, r, 2);
    };
    auto newField = [](uint32_t type) {
        auto* f = new QNTextField;
        f->setTextFieldType(type);
        return f;
    };

    mode = new QComboBox;
    ssid = newField(1);
    channel = newField(3);
    channel->setMaxStringLength(2);
    channel->setMaxLength(2);
    channel->setFixedWidth(52);
    authAlg = new QComboBox;
    addRow(grid, row++, "LABEL_STC_MODE", "WirelessDetailMode", mode);
    addRow(grid, row++, "LABEL_STC_SSID", "WirelessDetailSSID", ssid);
    addRow(grid, row++, "LABEL_STC_CHANNEL", "WirelessDetailChannel", channel);
    addRow(grid, row++, "LABEL_STC_AUTH", "WirelessDetailAuthAlg", authAlg);
    grid->setColumnStretch(1, 1);
    outer->addLayout(grid);

    // The WEP and WPA settings, one shown at a time as the authentication says.
    m_tabView = new QStackedWidget;
    m_tabView->setObjectName(QStringLiteral("WirelessDetailTabView"));
    {
        auto* wep = new QGroupBox(QStringLiteral("WEP"));
        // showSubTab finds the page by this object name and currentSubTab returns it, so this name
        // and "WPA" below must match the strings the handlers use.
        wep->setObjectName(QStringLiteral("WEP"));
        auto* g = new QGridLayout(wep);
        useWEP = new QComboBox;
        keySize = new QComboBox;
        wepKey = newField(1);
        wepKeyShow = makeShowCheckBox(wepKey);
        wepKeyShow->setObjectName(QStringLiteral("WirelessDetailWEPKeyShow"));
        keyIndex = new QComboBox;
        addRow(g, 0, "LABEL_STC_WEPENABLE", "WirelessDetailUseWEP", useWEP);
        addRow(g, 1, "LABEL_STC_KEYSIZE", "WirelessDetailKeySize", keySize);
        addRow(g, 2, "LABEL_STC_WEPKEY", "WirelessDetailWEPKey", wepKey, wepKeyShow);
        addRow(g, 3, "LABEL_STC_INDEX", "WirelessDetailKeyIndex", keyIndex);
        g->setColumnStretch(1, 1);
        m_tabView->addWidget(wep);
    }
    {
        auto* wpa = new QGroupBox(QStringLiteral("WPA"));
        wpa->setObjectName(QStringLiteral("WPA"));
        auto* g = new QGridLayout(wpa);
        encMode = new QComboBox;
        psk = newField(1);
        pskShow = makeShowCheckBox(psk);
        pskShow->setObjectName(QStringLiteral("WirelessDetailPSKShow"));
        addRow(g, 0, "LABEL_STC_ENC", "WirelessDetailEncMode", encMode);
        addRow(g, 1, "LABEL_STC_PSK", "WirelessDetailPSK", psk, pskShow);
        // Takes up the spare height, so the two rows stay at the top of a stack that is as tall as
        // its tallest page.
        g->addItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), 2, 0);
        g->setColumnStretch(1, 1);
        m_tabView->addWidget(wpa);
    }
    outer->addWidget(m_tabView);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    backPrevView = new QPushButton(L("BUTTON_BTN_SELECT"));
    backPrevView->setObjectName(QStringLiteral("WirelessDetailBackPrevView"));
    buttons->addWidget(backPrevView);
    outer->addLayout(buttons);
    outer->addStretch(1);

    // Menu actions follow the user's choices only, as a menu item's action would.
    connect(mode, &QComboBox::activated, this, [this] { WirelessDetailMode(); });
    connect(authAlg, &QComboBox::activated, this, [this] { WirelessDetailAuthAlg(); });
    connect(useWEP, &QComboBox::activated, this, [this] { WirelessDetailUseWEP(); });
    connect(keyIndex, &QComboBox::activated, this, [this] { WirelessDetailKeyIndex(); });
}

QString WirelessDetailPage::currentSubTab() const
{
    return m_tabView->currentWidget()->objectName();
}

void WirelessDetailPage::showSubTab(const QString& name)
{
    // A name that is not found leaves the current page showing.
    if (QWidget* page = m_tabView->findChild<QWidget*>(name))
        m_tabView->setCurrentWidget(page);
}

// Fills the controls from the context, then brings their enabled states into line. Without a
// context it does nothing.
void WirelessDetailPage::_loadWirelessConfig()
{
    if (!m_s)
        return;
    _loadEEPDataByVarID(*m_s, kMode, mode);
    _loadEEPDataByVarID(*m_s, kSsid, ssid);
    _loadEEPDataByVarID(*m_s, kChannel, channel);
    _loadEEPDataByVarID(*m_s, kAuth, authAlg);
    _loadEEPDataByVarID(*m_s, kWep, useWEP);
    _loadEEPDataByVarID(*m_s, kPsk, psk);
    _loadEEPDataByVarID(*m_s, kKeyIndex, keyIndex);
    _loadEEPDataByVarID(*m_s, kKeySize, keySize);
    _loadEEPDataByVarID(*m_s, kCipher, encMode);
    // Read back from the fields rather than the context, so a value the field had to shorten still
    // counts as unchanged when saving.
    m_loadedSsid = ssid->text();
    m_loadedPsk = psk->text();
    // Loading does not emit activated, so the handlers are called by hand. Mode comes first
    // because it can move the authentication, which the next one reads; the last fills in the WEP
    // key for the loaded index.
    WirelessDetailMode();
    WirelessDetailAuthAlg();
    WirelessDetailKeyIndex();
}

// Infrastructure mode locks the channel; any other mode frees it and leaves Shared, WPA and WPA2
// unavailable.
void WirelessDetailPage::WirelessDetailMode()
{
    const bool infrastructure = mode->currentText().contains(QLatin1String("Infra"), Qt::CaseInsensitive);
    // Remembered because the loop below can move the selection without a signal.
    const int before = authAlg->currentIndex();
    channel->setEnabled(!infrastructure);
    // The order matters when several items are disabled. With the menu Open, Shared, WPA, WPA2 and
    // Shared selected, the selection steps to WPA, then WPA2, then wraps round to Open.
    for (const char* title : {"Shared", "WPA", "WPA2"})
        _setEnableMenuItem(authAlg, QString::fromLatin1(title), infrastructure);
    if (!infrastructure && currentSubTab() == QLatin1String("WPA"))
        showSubTab(QStringLiteral("WEP"));
    // The authentication moved off a disabled item: its own controls follow it.
    if (authAlg->currentIndex() != before)
        WirelessDetailAuthAlg();
}

void WirelessDetailPage::WirelessDetailAuthAlg()
{
    const QString auth = authAlg->currentText();
    if (!auth.contains(QLatin1String("WPA"), Qt::CaseInsensitive)) {
        // OFF can be chosen only with Open. If it was selected under Shared, the selection moves
        // to the next item, so this must precede WirelessDetailUseWEP, which reads the index.
        _setEnableMenuItem(useWEP, QStringLiteral("OFF"), auth == QLatin1String("Open"));
        showSubTab(QStringLiteral("WEP"));
        WirelessDetailUseWEP();
    } else {
        showSubTab(QStringLiteral("WPA"));
        // WPA2 excludes TKIP; if that was selected, the encryption moves to another item.
        _setEnableMenuItem(encMode, QStringLiteral("TKIP"), auth != QLatin1String("WPA2"));
    }
}

void WirelessDetailPage::WirelessDetailUseWEP()
{
    // The key controls are locked only for Open with the first item, OFF. Any other pairing needs
    // a key.
    const bool off = authAlg->currentText() == QLatin1String("Open") && useWEP->currentIndex() == 0;
    keySize->setEnabled(!off);
    wepKey->setEnabled(!off);
    wepKeyShow->setEnabled(!off);
    keyIndex->setEnabled(!off);
}

// Shows the stored key for the chosen index: tag 2 reads variable 12315. Text typed for another
// index and not yet applied is replaced.
void WirelessDetailPage::WirelessDetailKeyIndex()
{
    const int index = selectedTag(keyIndex);
    // Only the four key variables are keys.
    if (!m_s || index < 0 || index > 3)
        return;
    // A 128-bit key typed as hexadecimal digits is longer than the bytes it is stored as.
    wepKey->setMaxLength(kWepHexDigits);
    wepKey->setMaxStringLength(uint32_t(kWepHexDigits));
    // Shown so that saving it unchanged stores the same bytes (hexadecimal digits when they are
    // not all printable).
    wepKey->setText(wepKeyText(*m_s, uint16_t(kWepKey1 + index)));
}

// Saves the page as all or nothing: 0 when everything was accepted, otherwise the id of the
// refused setting with the context's bytes as they were before. Without a context or its data it
// returns the mode's id.
int WirelessDetailPage::applySettings()
{
    if (!m_s || !m_s->_pEEPData)
        return kMode;
    // A deep copy of the whole block, needed because the save below writes each variable as it
    // goes and may fail halfway. It is erased with explicit_bzero because a compiler may drop a
    // plain memset on memory that is not read again.
    QByteArray copy(reinterpret_cast<const char*>(m_s->_pEEPData), m_s->_wEEPDataSize);
    const int failed = _setWirelessConfigFromWindow();
    if (failed != 0)
        std::memcpy(m_s->_pEEPData, copy.constData(), size_t(copy.size()));
    // The copy holds the keys.
    explicit_bzero(copy.data(), size_t(copy.size()));
    return failed;
}

// Writes the controls one after another and returns at the first reported refusal, leaving earlier
// writes in place. Call it through applySettings, which undoes them.
int WirelessDetailPage::_setWirelessConfigFromWindow()
{
    if (!m_s)
        return kMode;
    ContextData& s = *m_s;
    _saveEEPDataByVarID(s, kMode, mode);
    // A name or key left as loaded keeps the bytes the appliance has, whatever they are.
    if (ssid->text() != m_loadedSsid && !_saveEEPDataByVarID(s, kSsid, ssid))
        return kSsid;
    // Matches WirelessDetailMode: in infrastructure mode the channel field is locked, and its text
    // is neither checked nor saved.
    if (!mode->currentText().contains(QLatin1String("Infra"), Qt::CaseInsensitive) && !_saveEEPDataByVarID(s, kChannel, channel))
        return kChannel;
    _saveEEPDataByVarID(s, kAuth, authAlg);
    // Only the branch that belongs to the authentication is saved; the settings of the other keep
    // their stored values.
    if (!authAlg->currentText().contains(QLatin1String("WPA"), Qt::CaseInsensitive)) {
        if (!_saveEEPDataByVarID(s, kWep, useWEP))
            return kWep;
        // The second item is ON. With OFF, the key, its size and its index are left as stored.
        if (useWEP->currentIndex() == 1) {
            _saveEEPDataByVarID(s, kKeyIndex, keyIndex);
            _saveEEPDataByVarID(s, kKeySize, keySize);
            const int index = selectedTag(keyIndex);
            // Keeps the sum below within the four key variables; no selection gives -1 and is
            // refused too.
            if (index < 0 || index > 3)
                return kKeyIndex;
            const uint16_t varid = uint16_t(kWepKey1 + index);
            // The first key size is passed as 1, any other as 2. A refusal returns the id of that
            // very key, so 12314 stands for the key at index 1.
            if (!_saveWEPKeyByVarID(s, varid, wepKey->text(), keySize->currentIndex() == 0 ? 1 : 2))
                return varid;
        }
        return 0;
    }
    if (!_saveEEPDataByVarID(s, kCipher, encMode))
        return kCipher;
    // Checked even when the key is unchanged, so a stored value that is not a valid key stops the
    // page too. Only then does the comparison with the loaded text decide whether to write it.
    if (_isValidWirelessKey(s, WL_WPA_AES, psk->text()) == 0)
        return kPsk;
    if (psk->text() != m_loadedPsk && !_saveEEPDataByVarID(s, kPsk, psk))
        return kPsk;
    return 0;
}

} // namespace SetupWizard
