#pragma once

#include "ContextData.h"

#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QNTextField;

namespace SetupWizard {

// Moving values between the settings image and the page controls. Pop-up items carry their tag
// (an entry or a number) as item data.
// Type N: one item per entry from minimum to maximum; type B: one per number; other types none.
bool _loadEnumDataByVarID(const ContextData& s, uint16_t varid, QComboBox* control);
// B and W select the item tagged with the value (a field gets the number), N the item at the
// stored index, E and X show the text in a field limited to maximum - 1 characters.
bool _loadEEPDataByVarID(const ContextData& s, uint16_t varid, QComboBox* control);
bool _loadEEPDataByVarID(const ContextData& s, uint16_t varid, QLineEdit* control);
// The selected tag (B, N) or the field's value (B within its bounds, E and X as text).
bool _saveEEPDataByVarID(ContextData& s, uint16_t varid, QComboBox* control);
bool _saveEEPDataByVarID(ContextData& s, uint16_t varid, QLineEdit* control);
// Enables or disables every item titled title; a disabled selected item gives way to the next
// (the first after the last).
void _setEnableMenuItem(QComboBox* control, const QString& title, bool enable);

// A "Show" check box that shows field's text while checked (it is hidden by default).
QCheckBox* makeShowCheckBox(QLineEdit* field);

// The page on which every wireless setting is entered by hand. It works on the image the
// controller downloaded; the controller undoes a failed save.
class WirelessDetailPage : public QWidget
{
    Q_OBJECT
public:
    explicit WirelessDetailPage(QWidget* parent = nullptr);

    void setContext(ContextData* s) { m_s = s; }

    // The image's wireless settings into the controls.
    void _loadWirelessConfig();
    // The controls into the image: 0, or the variable that could not be set.
    int _setWirelessConfigFromWindow();
    // The same, all or nothing: on failure the image is put back as it was.
    int applySettings();

    // The control actions (run on the user's choice, as a menu's action).
    void WirelessDetailMode();
    void WirelessDetailAuthAlg();
    void WirelessDetailUseWEP();
    void WirelessDetailKeyIndex();

    // "WEP" or "WPA".
    QString currentSubTab() const;

    QLabel* title = nullptr;
    QLabel* message = nullptr;
    QPushButton* backPrevView = nullptr;
    QComboBox* mode = nullptr;
    QComboBox* authAlg = nullptr;
    QComboBox* useWEP = nullptr;
    QComboBox* keySize = nullptr;
    QComboBox* keyIndex = nullptr;
    QComboBox* encMode = nullptr;
    QNTextField* ssid = nullptr;
    QNTextField* channel = nullptr;
    QNTextField* wepKey = nullptr;
    QNTextField* psk = nullptr;
    QCheckBox* wepKeyShow = nullptr;
    QCheckBox* pskShow = nullptr;

private:
    void showSubTab(const QString& name);

    ContextData* m_s = nullptr;
    QStackedWidget* m_tabView = nullptr;
    // The name and key as loaded from the image.
    QString m_loadedSsid;
    QString m_loadedPsk;
};

} // namespace SetupWizard
