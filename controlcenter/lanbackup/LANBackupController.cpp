/*
 * Runs the backup tab: a list page where a share is picked, and a disk page that shows the chosen
 * share and starts or stops runs. A refresh pass asks the servers for their storage, builds the
 * catalogue and posts the sorted volumes to the main thread, which fills the list; events of the
 * backup binding arrive through a delegate. Both threads use the chosen volume's identity under
 * m_identityLock and the server list under m_serversLock. A few flags hold the run state, and a
 * timer checks them against the daemon in case an event is missed. initiateListView comes first:
 * it makes the binding, loads the identity and builds the widgets.
 */
#include "LANBackupController.h"

#include "Alerts.h"
#include "Clock.h"
#include "LANBackupListView.h"
#include "LANBackupOptionsWindow.h"
#include "LANBackupRules.h"
#include "MainThread.h"
#include "QNBkupController.h"
#include "QNKRNXLibrary.h"
#include "QNListControllerDelegate.h"
#include "QNNASInfo.h"
#include "QNServerVolumeMounter.h"
#include "QNStorageDataBase.h"
#include "QNStorageServerInfo.h"
#include "QNVolumeInfo.h"
#include "ServerObject.h"
#include "Strings.h"
#include "ZTLLibrary.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>

using LANBackupRules::text;

namespace {

// Object names of the two pages; currentPage() hands them out, so they serve as page identifiers.
const QString kListPage = QStringLiteral("LBListView");
const QString kDiskPage = QStringLiteral("LBDiskView");

// NoFocus keeps a click or the Tab key from moving the keyboard focus to the button, so it can
// stay on the list.
QPushButton* button(QWidget* parent, const char* name, const QString& title)
{
    auto* b = new QPushButton(title, parent);
    b->setObjectName(QLatin1String(name));
    b->setFocusPolicy(Qt::NoFocus);
    return b;
}

QLabel* label(QWidget* parent, const char* name, const QString& value = {})
{
    auto* l = new QLabel(value, parent);
    l->setObjectName(QLatin1String(name));
    return l;
}

// Accepts a null label, because the delegate is installed before the pages are built. Equal text
// is skipped, as the display is recomputed often and mostly comes out the same.
void setText(QLabel* field, const QString& value)
{
    if (field && field->text() != value)
        field->setText(value);
}

// A button whose size makes room for either of its two titles, so switching does not clip.
class TwoTitleButton : public QPushButton
{
public:
    TwoTitleButton(const QString& title, const QString& other, QWidget* parent)
        : QPushButton(title, parent), m_other(other)
    {
    }
    // Widens the hint by the difference between the other title and the one shown now. With 60 px
    // shown and 80 px for the other, 20 px are added; a zero or negative difference adds nothing,
    // since the shown title already needs the room.
    QSize sizeHint() const override
    {
        QSize hint = QPushButton::sizeHint();
        const int extra = fontMetrics().horizontalAdvance(m_other) -
                          fontMetrics().horizontalAdvance(text());
        if (extra > 0)
            hint.rwidth() += extra;
        return hint;
    }
    // Layouts may squeeze a button down to its minimum hint, so that one has to include the extra
    // width too.
    QSize minimumSizeHint() const override { return sizeHint(); }

private:
    QString m_other;
};

} // namespace

// The catalogue is given a raw pointer to the mounter. Members are initialised in the order of
// their declaration and destroyed in reverse, so m_mounter has to stay declared before
// m_storageDB.
LANBackupController::LANBackupController(QObject* parent)
    : QNListController(parent),
      m_mounter(std::make_unique<QNServerVolumeMounter>()),
      m_storageDB(std::make_unique<QNStorageDataBase>(m_mounter.get()))
{
}

// The delegate belongs to the QNBkupController class, not to an instance, and would stay installed
// after this object is gone. The mounter is stopped last, once the volume observation and the
// first-backup thread have ended.
LANBackupController::~LANBackupController()
{
    QNBkupController::setDelegate(nullptr);
    observeVolumeMounts(false);
    stopFirstBackupThread();
    m_mounter->stop();
}

// Returns -1 without a binding; m_bkupSDK is then null, which the other methods test before each
// use. Otherwise the daemon's first answer decides whether a run is already going or the scheduler
// is dead, and _firstResponseData keeps the number that came with it for the progress bar.
int LANBackupController::initiateBackupSDK()
{
    m_bkupSDK = QNBkupController::init();
    if (!m_bkupSDK)
        return -1;
    bkupDestinationPath = m_bkupSDK->getDestinationPath();
    _destPathNotSet = bkupDestinationPath.isEmpty();
    installDelegate();
    const auto state = LANBackupRules::startupState(m_bkupSDK->getSchResponse(&_firstResponseData));
    _isBackupRunning = state.backupRunning;
    _isSchedulerDead = state.schedulerDead;
    _isBackupStopping = false;
    _doFirstBackup = false;
    _doFirstBackupToLocal = false;
    return 0;
}

void LANBackupController::installDelegate()
{
    // The binding holds these closures and may call them after the controller has been destroyed.
    // The QPointer turns null by itself at that moment, and each closure checks it.
    QPointer<LANBackupController> self(this);
    auto d = std::make_shared<QNBkupDelegate>();
    d->backupBegan = [self](const QVariant& v) { if (self) self->backupBegan(v); };
    d->backupResponse = [self](const QVariant& v) { if (self) self->backupProgress(v); };
    d->backupWillFinish = [self](const QVariant& v) { if (self) self->backupWillFinish(v); };
    d->backupDidFinish = [self](const QVariant& v) { if (self) self->backupDidFinish(v); };
    d->backupFailed = [self](const QVariant& v) { if (self) self->backupDidFail(v); };
    d->backupDiscardOldBackup = [self] { if (self) self->backupDiscardOldBackup(); };
    QNBkupController::setDelegate(d);
}

void LANBackupController::loadCurrentBackupVolumeInformation()
{
    const QString folder = _delegate ? _delegate->cfgFileDirectoryPath() : QString();
    QNBkupVolumeInfo info = QNBkupVolumeInfo::load(folder);
    // A record with no volume, no activity flag and no name tells nothing, so it is replaced by
    // one built from a null volume.
    if (!info.isSetVolumeInfo() && !info.isShownBackupActivity() && info.volumeName().isEmpty())
        info = QNBkupVolumeInfo(nullptr);
    // The file is read before the lock is taken, so the refresh thread does not wait for the disk.
    std::lock_guard lock(m_identityLock);
    _curBkupVolume = info;
}

void LANBackupController::saveCurrentBackupVolumeInformation()
{
    if (!_delegate)
        return;
    // Saved from a copy, so that the lock is not held while the file is written.
    QNBkupVolumeInfo info;
    {
        std::lock_guard lock(m_identityLock);
        info = _curBkupVolume;
    }
    info.save(_delegate->cfgFileDirectoryPath());
}

QWidget* LANBackupController::initiateListView(const QRect& frame)
{
    // Both calls have to come before the widgets: the state of the controls follows from the
    // binding and the run flags, and the first page from the loaded identity.
    initiateBackupSDK();
    loadCurrentBackupVolumeInformation();

    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("LANBackupView"));
    view->setGeometry(frame);
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    MainTabView = new QStackedWidget(view);
    MainTabView->setObjectName(QStringLiteral("MainTabView"));
    layout->addWidget(MainTabView);

    // The list page.
    auto* listPage = new QWidget;
    listPage->setObjectName(kListPage);
    auto* listLayout = new QVBoxLayout(listPage);
    ListTitle = label(listPage, "ListTitle", text("LANBACKUP_LIST"));
    QFont titleFont = ListTitle->font();
    titleFont.setBold(true);
    ListTitle->setFont(titleFont);
    listLayout->addWidget(ListTitle);
    ListView = new LANBackupListView(listPage);
    m_model = new LANBackupListModel(ListView);
    // The second argument is a yes or no, not a count: 0 without a usable server, and 1 for one
    // server as for three.
    m_model->setVolumes({}, _numberOfAvailableServers() ? 1 : 0);
    ListView->setModel(m_model);
    ListView->setItemDelegate(new LANBackupListCell(ListView));
    listLayout->addWidget(ListView, 1);
    auto* listBottom = new QHBoxLayout;
    ListNextBackup = label(listPage, "ListNextBackup",
                           QStringLiteral("%1 %2").arg(text("LANBACKUP_NEXT_00"), QStringLiteral("None")));
    listBottom->addWidget(ListNextBackup, 1);
    ListChooseDiskButton = button(listPage, "ListChooseDisk", text("BUTTON_CHOICE"));
    ListOption = button(listPage, "ListOption", text("BUTTON_OPTIONS"));
    // Both buttons get the width of the wider one: hints of 70 and 90 px make both at least 90 px
    // wide.
    const int listWidth = std::max(ListChooseDiskButton->sizeHint().width(), ListOption->sizeHint().width());
    ListChooseDiskButton->setMinimumWidth(listWidth);
    ListOption->setMinimumWidth(listWidth);
    listBottom->addWidget(ListOption);
    listBottom->addWidget(ListChooseDiskButton);
    listLayout->addLayout(listBottom);
    // Stays off until listViewDidClick finds a selected share that may be chosen.
    ListChooseDiskButton->setEnabled(false);
    MainTabView->addWidget(listPage);

    // The disk page.
    auto* diskPage = new QWidget;
    diskPage->setObjectName(kDiskPage);
    auto* grid = new QGridLayout(diskPage);
    DiskBkupEnableBox = new QCheckBox(text("LANBACKUP_BACKUP"), diskPage);
    DiskBkupEnableBox->setObjectName(QStringLiteral("DiskBkupEnable"));
    grid->addWidget(DiskBkupEnableBox, 0, 0, 1, 3);
    grid->addWidget(label(diskPage, "DiskNameLabel", text("LANBACKUP_BACKUP_00")), 1, 0, Qt::AlignRight | Qt::AlignTop);
    DiskName = label(diskPage, "DiskName");
    DiskSpace = label(diskPage, "DiskSpace");
    auto* nameBox = new QVBoxLayout;
    nameBox->addWidget(DiskName);
    nameBox->addWidget(DiskSpace);
    grid->addLayout(nameBox, 1, 1);
    grid->addWidget(label(diskPage, "DiskLastBackupLabel", text("LANBACKUP_LAST_00")), 2, 0, Qt::AlignRight);
    DiskLastBackup = label(diskPage, "DiskLastBackup");
    grid->addWidget(DiskLastBackup, 2, 1);
    grid->addWidget(label(diskPage, "DiskNextBackupLabel", text("LANBACKUP_NEXT_00")), 3, 0, Qt::AlignRight);
    DiskNextBackup = label(diskPage, "DiskNextBackup");
    grid->addWidget(DiskNextBackup, 3, 1);
    DiskChangeDiskButton = button(diskPage, "DiskChangeDisk", text("BUTTON_CHANGE"));
    DiskOptions = button(diskPage, "DiskOptions", text("BUTTON_OPTIONS"));
    auto* backupNow = new TwoTitleButton(text("BUTTON_BACKUP"), text("BUTTON_STOP"), diskPage);
    backupNow->setObjectName(QStringLiteral("DiskBackupNow"));
    backupNow->setFocusPolicy(Qt::NoFocus);
    DiskBackupNowButton = backupNow;
    // One column, as wide as the widest title (the stop title included) in whatever font and
    // style the page is shown with: each button fills it.
    grid->addWidget(DiskChangeDiskButton, 1, 2, Qt::AlignTop);
    grid->addWidget(DiskOptions, 2, 2);
    grid->addWidget(DiskBackupNowButton, 3, 2);
    DiskLastBackup->setWordWrap(true);
    DiskBackupProgress = new QProgressBar(diskPage);
    DiskBackupProgress->setObjectName(QStringLiteral("DiskBackupProgress"));
    DiskBackupProgress->setRange(0, 100);
    DiskBackupProgress->setValue(0);
    // The per cent the daemon reports, shown once it reports one.
    DiskBackupProgress->setFormat(QStringLiteral("%p%"));
    DiskBackupProgress->setTextVisible(false);
    grid->addWidget(DiskBackupProgress, 4, 0, 1, 3);
    // Spare width goes to the middle column, and spare height to the empty row 5, which keeps the
    // rows above together at the top.
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(5, 1);
    MainTabView->addWidget(diskPage);

    // Controls by state.
    if (m_bkupSDK && !_isSchedulerDead) {
        // With no destination a stored "on" has nothing to back up to, so it is cleared before the
        // setting is read for the check box.
        if (_destPathNotSet)
            m_bkupSDK->setBackupEnabled(false);
        const bool enabled = m_bkupSDK->isBackupEnabled();
        DiskBkupEnableBox->setChecked(enabled);
        DiskBkupEnableBox->setEnabled(true);
        DiskBackupNowButton->setEnabled(enabled);
        // A run was going before the tab opened, so its state is taken over: a first answer of 42
        // sets the bar to 42, 250 is cut to 100, and below 1 the range 0 to 0 shows a busy bar.
        // The timer is started because the end of this run must be noticed as well.
        if (_isBackupRunning) {
            if (_firstResponseData >= 1)
                DiskBackupProgress->setValue(std::min(_firstResponseData, 100));
            else
                DiskBackupProgress->setRange(0, 0);
            _changeBackupNowButton(false);
            m_runPending = true;
            watchRunState();
        }
    } else {
        DiskBkupEnableBox->setChecked(false);
        DiskBkupEnableBox->setEnabled(false);
        DiskBackupNowButton->setEnabled(false);
        // With a binding but a dead scheduler, the change and options buttons go off too; without
        // a binding they are left as they are.
        if (m_bkupSDK) {
            DiskChangeDiskButton->setEnabled(false);
            DiskOptions->setEnabled(false);
        }
    }

    // Two signals are needed: moving by keyboard changes the current row without a click, and a
    // click on the row that is already current does not change it. The selection model is
    // connected after setModel, which installs a new one.
    connect(ListView, &QAbstractItemView::clicked, this, [this] { listViewDidClick(); });
    connect(ListView->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this] { listViewDidClick(); });
    // A double click does not pass through the choose button, so the rule behind the button's
    // state is checked again here.
    connect(ListView, &QAbstractItemView::doubleClicked, this, [this] {
        if (_canChooseDiskFromTView())
            ListChooseDisk();
    });
    connect(ListChooseDiskButton, &QPushButton::clicked, this, [this] { ListChooseDisk(); });
    // clicked comes from the user, not from setChecked, so setting the box in code does not run
    // DiskBkupEnable; commitChoice calls it itself.
    connect(DiskBkupEnableBox, &QCheckBox::clicked, this, [this] { DiskBkupEnable(); });
    connect(DiskChangeDiskButton, &QPushButton::clicked, this, [this] { DiskChangeDisk(); });
    // One button serves both actions, and the flag at the time of the click decides which one is
    // meant.
    connect(DiskBackupNowButton, &QPushButton::clicked, this, [this] {
        if (_isBackupRunning)
            DiskBackupStop();
        else
            DiskBackupNow();
    });

    {
        std::lock_guard lock(m_identityLock);
        // The indexes follow the order of the addWidget calls: 0 is the list page, 1 the disk
        // page, shown first when a volume was chosen earlier.
        MainTabView->setCurrentIndex(_curBkupVolume.isSetVolumeInfo() ? 1 : 0);
    }
    m_view = view;

    OptionsWindow = new LANBackupOptionsWindow(this, view);
    OptionsWindow->initiateOptionsWindow();
    connect(ListOption, &QPushButton::clicked, this, [this] { ListOptions(); });
    connect(DiskOptions, &QPushButton::clicked, this, [this] { DiskOptionsDisk(); });

    _updateDisplayResources();
    return view;
}

LANBackupOptionsWindow* LANBackupController::optionsWindow() const
{
    return OptionsWindow.data();
}

void LANBackupController::ListOptions()
{
    if (OptionsWindow)
        OptionsWindow->ListOptions();
}

QString LANBackupController::currentPage() const
{
    return MainTabView && MainTabView->currentWidget() ? MainTabView->currentWidget()->objectName()
                                                       : QString();
}

// ---- the refresh pass (refresh thread)

void LANBackupController::setServerArray(const ServerList& servers)
{
    // The whole list is replaced; a pass already under way goes on with the copy it took.
    std::lock_guard lock(m_serversLock);
    _serverArray = servers;
}

// Null entries in the array are passed over, not counted.
int LANBackupController::_numberOfAvailableServers() const
{
    std::lock_guard lock(m_serversLock);
    return int(std::count_if(_serverArray.begin(), _serverArray.end(), [](const auto& s) {
        return s && s->isDeviceSearchEnable() && s->lanBackupEnabled();
    }));
}

// Queries the servers one after another, with no lock held during the network calls. The catalogue
// has to be opened, filled and closed in that order, and its volumes are read after it is closed.
// The flag has no effect, and the result is 0 even when no server answers.
int32_t LANBackupController::reloadDataList(bool flag)
{
    Q_UNUSED(flag);
    ServerList servers;
    {
        std::lock_guard lock(m_serversLock);
        servers = _serverArray;
    }
    const std::shared_ptr<ZTLLibrary> ztl = _qnkrnxLib ? _qnkrnxLib->_ztlLibrary() : nullptr;
    m_storageDB->startBuildDataBase();
    for (const auto& server : servers) {
        // Without the library every server is skipped; the empty catalogue is still closed and
        // shown, so old rows do not linger.
        if (!ztl || !server || !server->isDeviceSearchEnable() || !server->lanBackupEnabled())
            continue;
        uint8_t* data = nullptr;
        int length = 0;
        if (ztl->ZTLGetStorageList(server->ipAddress(), &data, &length) && data && length > 0)
            m_storageDB->addNasInfo(data, size_t(length), *server);
        // The buffer belongs to this loop and is freed whether or not the call succeeded. free
        // accepts null, and data starts as null for each server, so nothing is freed twice.
        std::free(data);
    }
    QNBkupVolumeInfo identity;
    {
        std::lock_guard lock(m_identityLock);
        identity = _curBkupVolume;
    }
    // Left empty when no run is going, so endBuildDataBase gets no match for a running backup. The
    // identity is captured by value: a choice made meanwhile does not change the marks halfway
    // through a pass.
    QNBackupVolumeMatch running;
    if (_isBackupRunning)
        running = [identity](const QNVolumeInfo& v) { return identity.isSameVolumeInfo(v); };
    // The chosen share, and the one the catalogue names (another program may have set it).
    const QString destinationURL = m_bkupSDK ? m_bkupSDK->getDestinationPath() : QString();
    const QNBackupVolumeMatch destination = [identity, destinationURL](const QNVolumeInfo& v) {
        return identity.isSameVolumeInfo(v) || LANBackupRules::isDestinationShare(destinationURL, v);
    };
    m_storageDB->endBuildDataBase(running, destination);

    QList<std::shared_ptr<QNVolumeInfo>> volumes = m_storageDB->availableVolumes();
    // The sort is stable, so volumes that compare equal keep their catalogue order.
    std::stable_sort(volumes.begin(), volumes.end(), [&identity](const auto& a, const auto& b) {
        return volumeSizeSort(*a, *b, &identity) < 0;
    });
    const int servers_ = _numberOfAvailableServers();
    QPointer<LANBackupController> self(this);
    // Widgets may be touched on the main thread only, so the result is posted there. The closure
    // holds its own list of shared pointers, and the QPointer covers a controller destroyed before
    // the call runs.
    MainThread::post([self, volumes, servers_] {
        if (self)
            self->showVolumes(volumes, servers_);
    });
    // Called on the refresh thread, possibly before the posted showVolumes has run; the list
    // widget may still show the old rows.
    if (_delegate)
        _delegate->dataListDidReload(this);
    return 0;
}

QList<std::shared_ptr<QNVolumeInfo>> LANBackupController::availableVolumes() const
{
    return m_storageDB->availableVolumes();
}

void LANBackupController::showVolumes(const QList<std::shared_ptr<QNVolumeInfo>>& volumes,
                                      int servers)
{
    if (!m_model)
        return;
    // The selection follows its share across the reload.
    const auto selected = selectedVolume();
    // Read before setVolumes replaces the rows the selection points into.
    const QString selectedShare = selected ? selected->sharedPath() : QString();
    const auto selectedMac = selected ? selected->serverEthAddress() : std::nullopt;
    m_model->setVolumes(volumes, servers ? 1 : 0);
    ListView->setBlankDisplay(volumes.isEmpty(), m_model->blankMessage());
    for (int i = 0; i < volumes.size(); ++i) {
        // Matched by content, since a pass may deliver other objects for the same share. The path
        // alone would not do: two appliances can both have a share of the same name, so the
        // Ethernet address must agree as well. A share that is gone is not selected again.
        if (selected && volumes[i]->sharedPath() == selectedShare &&
            volumes[i]->serverEthAddress() == selectedMac) {
            ListView->setCurrentIndex(m_model->index(i));
            break;
        }
    }
    // Called directly, as the choose button must also be right when no row was restored and no
    // signal came.
    listViewDidClick();
    _updateDisplayResources();
}

// ---- the list page

std::shared_ptr<QNVolumeInfo> LANBackupController::selectedVolume() const
{
    if (!ListView || !m_model)
        return nullptr;
    // Qt can keep a current index that is not selected, so both are asked for. The row is also
    // checked against the list, which may have become shorter.
    const QModelIndex index = ListView->currentIndex();
    const auto& volumes = m_model->volumes();
    if (!index.isValid() || !ListView->selectionModel()->isSelected(index) || index.row() < 0 ||
        index.row() >= volumes.size())
        return nullptr;
    return volumes[index.row()];
}

bool LANBackupController::_canChooseDiskFromTView() const
{
    const auto volume = selectedVolume();
    return volume && LANBackupRules::canChoose(*volume);
}

void LANBackupController::listViewDidClick()
{
    // While _ignoreAction is set, the choose button keeps its state whatever is selected.
    if (ListChooseDiskButton && !_ignoreAction)
        ListChooseDiskButton->setEnabled(_canChooseDiskFromTView());
}

// Looks in the rows now in the model, so the result is null while the destination's appliance is
// absent from the list, even though a volume is chosen. It takes m_identityLock itself; callers
// come without it.
std::shared_ptr<QNVolumeInfo> LANBackupController::findCurBkupVolume() const
{
    if (!m_model)
        return nullptr;
    std::lock_guard lock(m_identityLock);
    for (const auto& v : m_model->volumes())
        if (_curBkupVolume.isSameVolumeInfo(*v))
            return v;
    return nullptr;
}

void LANBackupController::ListChooseDisk()
{
    const auto volume = selectedVolume();
    if (!volume)
        return;
    const QNBkupVolumeInfo identity(volume.get());
    // A share without backups is chosen only once the first-backup question has an answer.
    if (!m_bkupSDK || !m_bkupSDK->isExistFullBackup(identity.networkURL())) {
        _firstBackupSetupRoutine(volume);
        return;
    }
    // The choice is committed before the new path is set, because commitChoice compares the
    // binding's present destination with this one. In the reverse order it would see no change and
    // keep no result of the old destination.
    commitChoice(volume);
    m_bkupSDK->setDestinationPath(identity.networkURL(), identity.ipAddress());
    _destPathNotSet = false;
    _updateDisplayResources();
}

void LANBackupController::commitChoice(const std::shared_ptr<QNVolumeInfo>& volume)
{
    const QNBkupVolumeInfo identity(volume.get());
    // A new destination: the last run's result, as it stands now, is the old one's.
    const bool changed = !m_bkupSDK || m_bkupSDK->getDestinationPath() != identity.networkURL();
    // Taken as the baseline of the new destination: as long as the status still equals it,
    // _updateLastBackupInfo knows that no run has gone there.
    const QVariantMap status = changed && m_bkupSDK ? m_bkupSDK->getBackupStatus() : QVariantMap();
    {
        std::lock_guard lock(m_identityLock);
        if (changed) {
            // What the old destination's runs came to stays its own, for when it is chosen again.
            const QVariantMap atChoice = _curBkupVolume.statusAtChoice();
            // The status is filed under the old destination only if a run went there. Say A was
            // chosen at status S0 and a run made it S1: choosing B files S1 for A and makes S1 the
            // baseline of B. Choosing C without a run in between files nothing for B, as S1 equals
            // its baseline.
            if (_curBkupVolume.isSetVolumeInfo() && !status.isEmpty() &&
                (atChoice.isEmpty() || atChoice != status))
                _curBkupVolume.setResultOf(_curBkupVolume.networkURL(), status);
        }
        // Comes after setResultOf, which needs the URL of the old volume.
        _curBkupVolume.updateFromVolumeInfo(*volume);
        if (changed)
            _curBkupVolume.setStatusAtChoice(status);
    }
    // The schedule is sent further down only when this choice is what turned the backup on; with
    // the box already checked it is left alone.
    if (DiskBkupEnableBox->isChecked()) {
        _needsToSetSched = false;
    } else {
        DiskBkupEnableBox->setChecked(true);
        if (m_bkupSDK) {
            m_bkupSDK->setBackupEnabled(true);
            _needsToSetSched = true;
        }
    }
    DiskBkupEnable();
    saveCurrentBackupVolumeInformation();
    _updateDisplayResources();
    MainTabView->setCurrentIndex(1);
    if (_needsToSetSched && m_bkupSDK)
        m_bkupSDK->setScheduleSettings();
}

// ---- the disk page

void LANBackupController::DiskBkupEnable()
{
    // The check box holds the truth; the button and the binding follow it. The display comes last,
    // as the next-backup text depends on the box.
    const bool on = DiskBkupEnableBox->isChecked();
    DiskBackupNowButton->setEnabled(on);
    if (m_bkupSDK)
        m_bkupSDK->setBackupEnabled(on);
    _updateDisplayResources();
}

void LANBackupController::DiskChangeDisk()
{
    if (const auto dest = findCurBkupVolume()) {
        const int row = int(m_model->volumes().indexOf(dest));
        if (row >= 0) {
            ListView->setCurrentIndex(m_model->index(row));
            // Set after the index, whose change signal runs listViewDidClick and would otherwise
            // have the last word on the button.
            ListChooseDiskButton->setEnabled(true);
        }
    }
    MainTabView->setCurrentIndex(0);
}

void LANBackupController::DiskBackupNow()
{
    if (!m_bkupSDK)
        return;
    // The flags are set before the start, so the tab already counts as busy when the first event
    // comes. m_askedForRun records that the user is waiting for this run, and a failure is then
    // reported with an alert.
    _isBackupRunning = true;
    m_runPending = true;
    m_askedForRun = true;
    // The destination is sent again from the saved identity, so the run goes to the share this tab
    // has chosen even if the catalogue names another by now. A first backup to a local disk must
    // keep its own destination and skips this.
    if (!_doFirstBackupToLocal) {
        QString url, address;
        {
            std::lock_guard lock(m_identityLock);
            url = _curBkupVolume.networkURL();
            address = _curBkupVolume.ipAddress();
        }
        m_bkupSDK->setDestinationPath(url, address);
        Clock::current().sleepMs(50);
    }
    const bool started = m_bkupSDK->startBackup();
    DiskBackupProgress->setRange(0, 0);
    _changeBackupNowButton(false);
    if (!started) {
        // Idle again before the state is asked and an alert may open, so the controls behind the
        // alert do not look busy. States other than the ones tested here end without a message.
        returnToIdle();
        const int state = m_bkupSDK->getSchResponse(nullptr);
        if (state == QNBKUP_STATE_PORT_TAKEN)
            reportPortTaken();
        else if (state == -1 || state == QNBKUP_STATE_UNREACHABLE)
            reportServiceMissing();
        return;
    }
    watchRunState();
}

void LANBackupController::watchRunState()
{
    if (!m_stateCheck) {
        m_stateCheck = new QTimer(this);
        connect(m_stateCheck, &QTimer::timeout, this, [this] { checkRunState(); });
    }
    // Each progress event comes through here. Restarting an active timer would push its timeout
    // back every time, and the check might not run as long as events keep coming.
    if (!m_stateCheck->isActive())
        m_stateCheck->start(int(Clock::scaled(kStateCheckMs)));
}

void LANBackupController::checkRunState()
{
    if (!_isBackupRunning || !m_bkupSDK) {
        if (m_stateCheck)
            m_stateCheck->stop();
        return;
    }
    const int state = m_bkupSDK->getSchResponse(nullptr);
    // Backing up and merging both count as a run; the timer keeps going and asks again.
    if (state == QNBKUP_STATE_BACKING_UP || state == QNBKUP_STATE_MERGING)
        return;
    // Idle, or no daemon at all: whatever the tab missed, no run is going.
    const bool asked = m_askedForRun;
    // returnToIdle clears m_askedForRun, hence the copy above. A run that the user did not just
    // ask for ends here without an alert.
    returnToIdle();
    if (asked && state == QNBKUP_STATE_PORT_TAKEN)
        reportPortTaken();
    else if (asked && (state == -1 || state == QNBKUP_STATE_UNREACHABLE))
        reportServiceMissing();
}

void LANBackupController::reportPortTaken()
{
    Alerts::runAlertPanel(text("MESSAGE_TITLE"), text("LANBACKUP_PORT_TAKEN"), text("BUTTON_OK"), {},
                          {}, m_view);
}

void LANBackupController::reportServiceMissing()
{
    Alerts::runAlertPanel(text("MESSAGE_TITLE"), text("LANBACKUP_NO_SERVICE"), text("BUTTON_OK"), {},
                          {}, m_view);
}

// Asks for the stop but does not wait for it: _isBackupRunning stays set until a finish or fail
// event, or the state check, brings the tab back to idle. Until then _isBackupStopping keeps the
// display updates from enabling the button again.
void LANBackupController::DiskBackupStop()
{
    DiskBackupProgress->setRange(0, 0);
    DiskBackupNowButton->setEnabled(false);
    if (m_bkupSDK) {
        m_bkupSDK->pauseBackup();
        Clock::current().sleepMs(1);
        m_bkupSDK->stopBackup();
    }
    _isBackupStopping = true;
    watchRunState();
}

// The single way back from a run, whatever ended it. The flags have to be cleared before the
// display is updated, since the last-backup line is refreshed only when no run is going and the
// next-backup line depends on the same flag.
void LANBackupController::returnToIdle()
{
    if (m_stateCheck)
        m_stateCheck->stop();
    DiskBackupProgress->setRange(0, 100);
    DiskBackupProgress->setValue(0);
    DiskBackupProgress->setTextVisible(false);
    _isBackupRunning = false;
    _isBackupStopping = false;
    m_runPending = false;
    m_askedForRun = false;
    _changeBackupNowButton(true);
    DiskBackupNowButton->setEnabled(DiskBkupEnableBox->isChecked());
    _updateDisplayResources();
}

// true stands for idle, false for a run under way. The backup button gets its title here but not
// its enabled state, which callers set; the check box stays off without a binding.
void LANBackupController::_changeBackupNowButton(bool enable)
{
    for (QWidget* w : std::initializer_list<QWidget*>{DiskChangeDiskButton, DiskOptions})
        w->setEnabled(enable);
    DiskBkupEnableBox->setEnabled(enable && m_bkupSDK);
    DiskBackupNowButton->setText(enable ? text("BUTTON_BACKUP") : text("BUTTON_STOP"));
    DiskBackupNowButton->update();
}

void LANBackupController::_updateDisplayResources()
{
    if (!m_view && !DiskName)
        return;
    const auto dest = findCurBkupVolume();
    // During a first backup to a local disk the name and space lines are left as they are, since
    // the list does not hold that destination.
    if (!_doFirstBackupToLocal)
        _updateVolumeName(dest.get());
    if (!_isBackupRunning)
        _updateLastBackupInfo();
    _updateNextBackupInfo(dest.get());
}

void LANBackupController::_updateVolumeName(const QNVolumeInfo* volume)
{
    if (volume) {
        setText(DiskName, volume->label());
        setText(DiskSpace, LANBackupRules::spaceText(*volume, true));
    } else {
        setText(DiskName, text("LANBACKUP_NOT_FOUND"));
        setText(DiskSpace, QString());
    }
}

void LANBackupController::_updateLastBackupInfo()
{
    if (!m_bkupSDK) {
        setText(DiskLastBackup, LANBackupRules::lastBackupText({}));
        return;
    }
    // The date is that of the destination's own newest version; the last run's result is shown
    // only when that run went there, that is when the status changed since the choice.
    const QVariantMap status = m_bkupSDK->getBackupStatus();
    QVariantMap atChoice;
    {
        std::lock_guard lock(m_identityLock);
        atChoice = _curBkupVolume.statusAtChoice();
    }
    QVariantList versions;
    const bool listed = m_bkupSDK->getVersionList(&versions);
    const QString destination = m_bkupSDK->getDestinationPath();
    // An empty baseline means that none was recorded or that noteRunEnded has cleared it; the
    // status then counts as the destination's own. With baseline S1 and status S1, the share's
    // earlier result is looked up instead.
    const bool ranSinceChoice = atChoice.isEmpty() || status != atChoice;
    // No run went here since the choice: what the share's own last run came to, when known.
    QVariantMap own;
    if (!ranSinceChoice) {
        std::lock_guard lock(m_identityLock);
        own = _curBkupVolume.resultOf(_curBkupVolume.networkURL());
    }
    // A null list says that the versions could not be read, which differs from a list with no
    // versions in it. The last argument is false when neither a run since the choice nor a kept
    // result exists.
    setText(DiskLastBackup,
            LANBackupRules::lastBackupTextFor(own.isEmpty() ? status : own, listed ? &versions : nullptr,
                                              destination, ranSinceChoice || !own.isEmpty()));
}

// Clears the baseline when a run ends, because the new status might equal the old one and the run
// would then go unnoticed. The file is written only if there was a baseline to clear, and after
// the lock is released, as saving takes it again.
void LANBackupController::noteRunEnded()
{
    bool kept = false;
    {
        std::lock_guard lock(m_identityLock);
        kept = !_curBkupVolume.statusAtChoice().isEmpty();
        _curBkupVolume.setStatusAtChoice({});
    }
    if (kept)
        saveCurrentBackupVolumeInformation();
}

void LANBackupController::_updateNextBackupInfo(const QNVolumeInfo* volume)
{
    LANBackupRules::NextBackupInput in;
    in.hasBinding = bool(m_bkupSDK);
    in.backupEnabled = m_bkupSDK && DiskBkupEnableBox && DiskBkupEnableBox->isChecked();
    in.backupRunning = _isBackupRunning;
    in.destination = volume;
    in.firstBackupToLocal = _doFirstBackupToLocal;
    // The daemon is asked for the next date only when the backup is on and idle; otherwise
    // nextBackup keeps its initial value.
    if (m_bkupSDK && in.backupEnabled && !in.backupRunning)
        in.nextBackup = m_bkupSDK->getNextBackup();
    const auto next = LANBackupRules::nextBackupInfo(in);
    setText(DiskNextBackup, next.text);
    setText(ListNextBackup, QStringLiteral("%1 %2").arg(text("LANBACKUP_NEXT_00"), next.text));
    // The button is left alone while a stop is pending, so that it cannot be pressed twice, and
    // while the box is off, when DiskBkupEnable has already disabled it.
    if (!_isBackupStopping && DiskBkupEnableBox && DiskBkupEnableBox->isChecked() &&
        DiskBackupNowButton->isEnabled() != next.backupNowPossible)
        DiskBackupNowButton->setEnabled(next.backupNowPossible);
}

// ---- shell calls

bool LANBackupController::isShownBkupActivity() const
{
    bool chosen = false, shows = false;
    {
        std::lock_guard lock(m_identityLock);
        chosen = _curBkupVolume.isSetVolumeInfo();
        shows = _curBkupVolume.isShownBackupActivity();
    }
    return LANBackupRules::isShownBkupActivity(chosen, shows, bool(m_bkupSDK),
                                               DiskBkupEnableBox && DiskBkupEnableBox->isChecked(),
                                               _isBackupRunning);
}

// Works before the page is built too, as null widgets are skipped. updateActionButtonEnabled
// undoes it from the current state.
void LANBackupController::disableAllActionButton()
{
    for (QWidget* w : std::initializer_list<QWidget*>{ListChooseDiskButton, ListOption,
                                                      DiskBkupEnableBox, DiskChangeDiskButton,
                                                      DiskOptions, DiskBackupNowButton})
        if (w)
            w->setEnabled(false);
}

void LANBackupController::updateActionButtonEnabled()
{
    if (!ListChooseDiskButton)
        return;
    ListChooseDiskButton->setEnabled(_canChooseDiskFromTView());
    ListOption->setEnabled(true);
    DiskBackupNowButton->setEnabled(DiskBkupEnableBox->isChecked());
    // During a run this keeps the change and options buttons off and the stop title on. The check
    // for a pending stop follows last, so that it overrides the state set from the check box.
    _changeBackupNowButton(!(m_bkupSDK && _isBackupRunning));
    if (_isBackupStopping)
        DiskBackupNowButton->setEnabled(false);
}

void LANBackupController::releaseDataList()
{
    // Waiting requests are dropped first, so that a mount still in the queue does not follow the
    // unmounts below. The mounter is stopped at the end because the unmounts go through it.
    m_mounter->cancelAllRequests();
    const auto snapshot = m_storageDB->snapshot();
    if (snapshot) {
        for (const auto& v : snapshot->availableVolumes) {
            // The running backup's destination stays mounted: the run goes on after we quit.
            if (v->isBackupRunning())
                continue;
            m_mounter->addRequestSync(QNMountRequestQueue::Unmount, v->serverIpAddressString(),
                                      v->serverHostName(), v->sharedPath());
        }
    }
    m_mounter->stop();
}

// Unmounts all volumes of the given volume's parent, not just the one passed in, then asks the
// appliance to remove that parent by its port name. False when the volume or its parent is missing
// or the removal did not succeed.
bool LANBackupController::safeRemoveVolume(const std::shared_ptr<QNVolumeInfo>& volume)
{
    const auto nas = volume ? volume->parent() : nullptr;
    if (!nas)
        return false;
    const std::shared_ptr<ZTLLibrary> ztl = _qnkrnxLib ? _qnkrnxLib->_ztlLibrary() : nullptr;
    auto removal = [this, nas, ztl] {
        for (const auto& v : nas->volumes())
            m_mounter->addRequestSync(QNMountRequestQueue::Unmount, v->serverIpAddressString(),
                                      v->serverHostName(), v->sharedPath());
        const auto server = nas->parent();
        // No server or no library counts as a refusal as well, and the shares are mounted again
        // below.
        if (server && ztl &&
            ztl->ZTLExecSafeRemove(server->serverIpAddress(), server->serverEthAddress().data(),
                                   nas->portName()))
            return true;
        QNBkupVolumeInfo identity;
        {
            std::lock_guard lock(m_identityLock);
            identity = _curBkupVolume;
        }
        // Back as they were, but for the backup destination, which is never mounted for a user.
        for (const auto& v : nas->volumes())
            if (v->status() == 1 && !identity.isSameVolumeInfo(*v))
                m_mounter->addRequestSync(QNMountRequestQueue::Mount, v->serverIpAddressString(),
                                          v->serverHostName(), v->sharedPath());
        return false;
    };
    // Another thread may block, so it does the work itself without a second thread.
    if (!MainThread::isMainThread())
        return removal();
    // A silent appliance takes its time to answer: the windows (the progress window above
    // all) keep drawing meanwhile.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto removed = std::make_shared<std::atomic<bool>>(false);
    std::thread worker([removal, done, removed] {
        removed->store(removal());
        done->store(true);
    });
    MainThread::wait([done] { return done->load(); }, 20);
    // The worker uses this object through the captured pointer, so the method must not return
    // before it has ended. Joining also ensures that the result is stored before it is read.
    worker.join();
    return removed->load();
}

// ---- binding events (main thread)

void LANBackupController::backupBegan(const QVariant& value)
{
    Q_UNUSED(value);
    _isBackupRunning = true;
    m_runPending = true;
    // The request has been answered by a run; if the daemon goes away later, the state check
    // returns to idle without an alert.
    m_askedForRun = false;
    // An enabled change button means that the controls still look idle, as for a run the schedule
    // started; after DiskBackupNow they have been switched already.
    if (DiskChangeDiskButton && DiskChangeDiskButton->isEnabled())
        _changeBackupNowButton(false);
    if (DiskBackupProgress) {
        DiskBackupProgress->setRange(0, 0);
        DiskBackupProgress->repaint();
    }
    setText(DiskNextBackup, text("LANBACKUP_STATUS_NOW"));
    watchRunState();
}

void LANBackupController::backupProgress(const QVariant& value)
{
    // May be the first event seen of a run, so it sets the same state as backupBegan.
    _isBackupRunning = true;
    m_runPending = true;
    m_askedForRun = false;
    if (DiskChangeDiskButton && DiskChangeDiskButton->isEnabled())
        _changeBackupNowButton(false);
    if (DiskBackupProgress) {
        DiskBackupProgress->setRange(0, 100);
        // Shown one higher than reported, up to 100: 0 becomes 1, so the bar is not empty, and
        // both 99 and 100 give 100.
        DiskBackupProgress->setValue(std::min(value.toInt() + 1, 100));
        DiskBackupProgress->setTextVisible(true);
    }
    watchRunState();
}

void LANBackupController::backupWillFinish(const QVariant& value)
{
    Q_UNUSED(value);
    // The range 0 to 0 shows a busy bar for the closing work, which has no percentage. The run
    // still counts as going until backupDidFinish.
    if (DiskBackupProgress)
        DiskBackupProgress->setRange(0, 0);
}

void LANBackupController::backupDidFinish(const QVariant& code)
{
    // A merge that a run waited for ends first: the run goes on, and so does the busy state.
    if (code.toInt() == QNBKUP_EVENT_MERGE_ENDED && m_runPending && _isBackupRunning) {
        firstBackupRunEnded(code.toInt(), false);
        return;
    }
    // A merge changes no run's result.
    if (code.toInt() != QNBKUP_EVENT_MERGE_ENDED)
        noteRunEnded();
    // Follows noteRunEnded, so that the last-backup line refreshed in here already counts this run
    // as the destination's own.
    returnToIdle();
    firstBackupRunEnded(code.toInt(), false);
}

void LANBackupController::backupDidFail(const QVariant& error)
{
    // A refused request: another run may be going, which the state check then finds.
    if (error.toMap().value(QStringLiteral("Code")).toInt() == QNBKUP_EVENT_BACKUP_REFUSED) {
        // Cleared before the check, so that no alert about the port or the service follows a
        // refusal. If the daemon reports a run, the busy state stays; if not, the tab returns to
        // idle.
        m_askedForRun = false;
        checkRunState();
        return;
    }
    noteRunEnded();
    returnToIdle();
    firstBackupRunEnded(0, true);
}

void LANBackupController::backupDiscardOldBackup()
{
    const int answer = Alerts::runAlertPanel(text("MESSAGE_TITLE"), text("MESSAGE_DELETE_OLDBACKUP"),
                                             text("BUTTON_YES"), text("BUTTON_NO"), {}, m_view);
    // Only the default button, "yes", allows old backups to be discarded; any other answer keeps
    // them. The binding is told in both cases.
    if (m_bkupSDK)
        m_bkupSDK->setDiscardOldBackups(answer == Alerts::AlertDefaultReturn);
}
