// The catalogue's names first: the backup library's header then takes its records as they are.
#include "OSAL.h"
// Runs the dialog that sets what backups leave out: it fills the boxes from the stored options or
// from defaults and writes them back on OK. ListOptions() reloads the stored options before each
// showing. Values pass between the widgets and the backup controller as the dictionary of
// LANBackupOptionRules, with the folder list held by the folder panel. The activity switch goes
// another way, into the tab's _curBkupVolume, which is read and written here under m_identityLock.
// OK, once saved, closes the window through OptionsCancel().
#define QNBKUP_RECORDS_DEFINED 1

#include "LANBackupOptionsWindow.h"
#include "ScreenFit.h"

#include "Alerts.h"
#include "LANBackupController.h"
#include "LANBackupOptionRules.h"
#include "LANBackupRules.h"
#include "PanelControl.h"
#include "QNBkupController.h"
#include "QNCommonWidgets.h"
#include "QNListControllerDelegate.h"
#include "Strings.h"

#include <QCheckBox>
#include <QDir>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstring>

using LANBackupRules::text;

namespace {

// The title is a string key, looked up through text(), while name becomes the object name. NoFocus
// keeps Tab and clicks from moving the keyboard focus to the box.
QCheckBox* checkBox(QWidget* parent, const char* name, const char* title)
{
    auto* box = new QCheckBox(parent);
    box->setObjectName(QLatin1String(name));
    box->setFocusPolicy(Qt::NoFocus);
    QNCommonWidgets::alignCheckBoxFrame(box, text(title), 0);
    return box;
}

QPushButton* pushButton(QWidget* parent, const char* name, const char* title)
{
    auto* button = new QPushButton(text(title), parent);
    button->setObjectName(QLatin1String(name));
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

} // namespace

LANBackupOptionsWindow::LANBackupOptionsWindow(LANBackupController* tab, QWidget* parent)
    : QDialog(parent, Qt::Dialog), m_tab(tab)
{
    ScreenFit::keepOnScreen(this);
    setObjectName(QStringLiteral("OptionsWindow"));
    setWindowTitle(text("LANBACKUP_LBO_TITLE"));
    auto* layout = new QVBoxLayout(this);
    OptionsBox = new QGroupBox(text("LANBACKUP_LBO_GROUP"), this);
    OptionsBox->setObjectName(QStringLiteral("OptionsBox"));
    auto* boxLayout = new QVBoxLayout(OptionsBox);
    OptionsLog = checkBox(OptionsBox, "OptionsLog", "LANBACKUP_LBO_LOG");
    OptionsApplications = checkBox(OptionsBox, "OptionsApplications", "LANBACKUP_LBO_APPLI");
    OptionsSystem = checkBox(OptionsBox, "OptionsSystem", "LANBACKUP_LBO_SYSTEM");
    OptionsSpecific_ = checkBox(OptionsBox, "OptionsSpecific", "LANBACKUP_LBO_SPECIAL");
    OptionsSetFolders_ = pushButton(OptionsBox, "OptionsSetFolders", "LANBACKUP_LBF_TITLE");
    for (QWidget* w : {static_cast<QWidget*>(OptionsLog), static_cast<QWidget*>(OptionsApplications),
                       static_cast<QWidget*>(OptionsSystem)})
        boxLayout->addWidget(w);
    auto* specific = new QHBoxLayout;
    specific->addWidget(OptionsSpecific_);
    specific->addWidget(OptionsSetFolders_);
    specific->addStretch(1);
    boxLayout->addLayout(specific);
    layout->addWidget(OptionsBox);
    OptionsShowIcon = checkBox(this, "OptionsShowIcon", "LANBACKUP_LBO_ANIME");
    layout->addWidget(OptionsShowIcon);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    OptionsCancel_ = pushButton(this, "OptionsCancel", "BUTTON_CANCEL");
    OptionsOK_ = pushButton(this, "OptionsOK", "BUTTON_OK");
    OptionsOK_->setDefault(true);
    buttons->addWidget(OptionsCancel_);
    buttons->addWidget(OptionsOK_);
    layout->addLayout(buttons);
    // Holds the dialog at the size its layout asks for, so the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    m_specFolderBrowser = new PanelControl(this);
    m_specFolderBrowser->setPanelResources(text("LANBACKUP_LBF_TITLE"), text("LANBACKUP_LBF_FOLDER"),
                                           text("BUTTON_OK"), text("BUTTON_CANCEL"));
    m_specFolderBrowser->setCheckedItem({});

    // clicked fires for the user's clicks and not for setChecked(), so code that sets this box
    // must also set the folder button's state itself.
    connect(OptionsSpecific_, &QCheckBox::clicked, this, [this] { OptionsSpecific(); });
    connect(OptionsSetFolders_, &QPushButton::clicked, this, [this] { OptionsSetFolders(); });
    connect(OptionsOK_, &QPushButton::clicked, this, [this] { OptionsOK(); });
    connect(OptionsCancel_, &QPushButton::clicked, this, [this] { OptionsCancel(); });
}

LANBackupOptionsWindow::~LANBackupOptionsWindow() = default;

QList<QWidget*> LANBackupOptionsWindow::controls() const
{
    return {OptionsLog, OptionsApplications, OptionsSystem, OptionsSpecific_,
            OptionsSetFolders_, OptionsShowIcon, OptionsOK_, OptionsCancel_};
}

void LANBackupOptionsWindow::initiateOptionsWindow()
{
    bool chosen = false;
    {
        // The lock covers only the reads of _curBkupVolume; the loading and saving below run after
        // it is released.
        std::lock_guard lock(m_tab->m_identityLock);
        chosen = m_tab->_curBkupVolume.isSetVolumeInfo();
        OptionsShowIcon->setChecked(m_tab->_curBkupVolume.isShownBackupActivity());
    }
    if (!m_tab->m_bkupSDK)
        return;
    if (chosen) {
        loadBackupOptions();
    } else {
        // With no destination chosen the defaults go into the boxes first, because
        // saveBackupOptions() takes its values from the widgets.
        const auto boxes = LANBackupOptionRules::defaults();
        OptionsLog->setChecked(boxes.log);
        OptionsApplications->setChecked(boxes.applications);
        OptionsSystem->setChecked(boxes.system);
        OptionsSpecific_->setChecked(boxes.specific);
        OptionsSetFolders_->setEnabled(boxes.specific);
        saveBackupOptions();
    }
}

LANBackupOptionsWindow::SaveResult LANBackupOptionsWindow::saveBackupOptions(int* error)
{
    QNBkupController* sdk = m_tab->m_bkupSDK.get();
    if (!sdk)
        return SaveResult::Saved;
    LANBackupOptionRules::Boxes boxes;
    boxes.log = OptionsLog->isChecked();
    boxes.applications = OptionsApplications->isChecked();
    boxes.system = OptionsSystem->isChecked();
    boxes.specific = OptionsSpecific_->isChecked();
    const QVariantMap options =
        LANBackupOptionRules::optionsDictionary(boxes, m_specFolderBrowser->checkedItem());
    // A trial conversion: record, storage and list are dropped, and only success or failure
    // counts. It runs before setBackupOptions(), so options that do not fit never reach the stored
    // ones.
    sUserBackupOptions record;
    std::vector<QByteArray> storage;
    std::vector<char*> list;
    if (!QNBkupController::dictionaryToOptions(options, record, storage, list))
        return SaveResult::TooLong;
    return sdk->setBackupOptions(options, error) ? SaveResult::Saved : SaveResult::NotWritten;
}

void LANBackupOptionsWindow::loadBackupOptions()
{
    QNBkupController* sdk = m_tab->m_bkupSDK.get();
    if (!sdk)
        return;
    const QVariantMap options = sdk->getBackupOptions();
    const auto boxes = LANBackupOptionRules::boxesFromDictionary(options);
    OptionsApplications->setChecked(boxes.applications);
    OptionsSystem->setChecked(boxes.system);
    OptionsLog->setChecked(boxes.log);
    OptionsSpecific_->setChecked(boxes.specific);
    OptionsSetFolders_->setEnabled(boxes.specific);
    // A dictionary without the folder list leaves the panel's folders as they are; an empty list
    // replaces them.
    if (const auto paths = LANBackupOptionRules::pathsFromDictionary(options))
        m_specFolderBrowser->setCheckedItem(*paths);
}

void LANBackupOptionsWindow::ListOptions()
{
    loadBackupOptions();
    QNListControllerDelegate* shell = m_tab->delegate();
    if (!shell)
        return;
    // The steps are handed to the shell as a callback, so the window opens only when the shell
    // runs it. willOpenSubwindow() comes before show() and didOpenSubwindow() after it, and the
    // tab's own controls are disabled last.
    shell->requestSubwindow(m_tab, [this, shell] {
        shell->willOpenSubwindow(this);
        show();
        raise();
        activateWindow();
        shell->didOpenSubwindow(this);
        for (QWidget* w : std::initializer_list<QWidget*>{m_tab->DiskBkupEnableBox, m_tab->DiskChangeDiskButton,
                                                          m_tab->DiskOptions, m_tab->DiskBackupNowButton})
            if (w)
                w->setEnabled(false);
    });
}

void LANBackupOptionsWindow::OptionsSpecific()
{
    OptionsSetFolders_->setEnabled(OptionsSpecific_->isChecked());
}

void LANBackupOptionsWindow::OptionsSetFolders()
{
    for (QWidget* w : controls())
        w->setEnabled(false);
    // The callback may come after this window is deleted; the QPointer is null then and the call
    // is skipped.
    QPointer<LANBackupOptionsWindow> self(this);
    m_specFolderBrowser->openBrowseWindow([self] {
        if (self)
            self->specFolderBrowserDidClose();
    }, this);
}

void LANBackupOptionsWindow::specFolderBrowserDidClose()
{
    for (QWidget* w : controls())
        w->setEnabled(true);
    // The loop enabled every control, so the folder button has to be tied to its box again.
    OptionsSetFolders_->setEnabled(OptionsSpecific_->isChecked());
}

void LANBackupOptionsWindow::OptionsOK()
{
    int error = 0;
    // Saving comes first: in both failure cases the method returns with the window open and the
    // activity switch not yet taken over.
    switch (saveBackupOptions(&error)) {
    case SaveResult::Saved:
        break;
    case SaveResult::TooLong:
        // The engine keeps 1024 bytes of a path: a cut one would leave out some other folder.
        Alerts::runAlertPanel(text("MESSAGE_TITLE"), text("LANBACKUP_LBO_TOOLONG"), text("BUTTON_OK"),
                              {}, {}, this);
        return;
    case SaveResult::NotWritten: {
        // Nothing was stored: the window stays, with what the user chose, until it can be.
        char folder[OS_PATH_SIZE] = "";
        OS_GetCatalogueFolder(folder, sizeof folder);
        const QString file = QDir(QString::fromUtf8(folder)).filePath(QLatin1String(OS_BACKUP_OPTIONS_FILE));
        // 0 means no reason was given. Any other value is taken as an errno number, whose text
        // comes in the local encoding.
        const QString reason = error ? QString::fromLocal8Bit(std::strerror(error))
                                     : text("LANBACKUP_LBO_UNKNOWN");
        Alerts::runAlertPanel(text("MESSAGE_TITLE"),
                              Strings::localized(QStringLiteral("SAVE_SETTINGS_ERR")).arg(file, reason),
                              text("BUTTON_OK"), {}, {}, this);
        return;
    }
    }
    {
        // The block ends the lock before the volume information is saved and the window closed.
        std::lock_guard lock(m_tab->m_identityLock);
        m_tab->_curBkupVolume.setShownBackupActivity(OptionsShowIcon->isChecked());
    }
    // Kept now, not when a destination is next chosen, so a restart keeps it.
    m_tab->saveCurrentBackupVolumeInformation();
    OptionsCancel();
}

// Closes the window for Cancel, for reject() and after a successful OK. It stores nothing itself;
// the next ListOptions() sets the boxes for the kinds of data from the stored dictionary again.
void LANBackupOptionsWindow::OptionsCancel()
{
    if (QNListControllerDelegate* shell = m_tab->delegate())
        shell->didCloseSubwindow(this);
    hide();
    m_tab->_updateDisplayResources();
}

// Qt calls this for Escape and for closing the window. Going through OptionsCancel() tells the
// shell and refreshes the tab, which QDialog's own reject() would not do. While the folder panel
// is visible the request is dropped, so the window does not vanish beneath it.
void LANBackupOptionsWindow::reject()
{
    if (m_specFolderBrowser && m_specFolderBrowser->isVisible())
        return;
    OptionsCancel();
}
