/*
 * Shows the online files of one backup job as a folder tree beside a table of the current folder,
 * and restores the selected ones by button or by drag. A refresh has the storage client fill
 * _bucketArray, from which m_tree and then the outline are rebuilt; the rows of both views hold
 * plain pointers into m_tree. Both ways of restoring meet in getObjects, which starts an
 * S3RestoreRun and shows its progress in the sheet. Listing and restoring use the same client, so
 * m_listing and m_run are checked to keep one from starting during the other.
 */
#include "S3BucketBrowser.h"

#include "Alerts.h"
#include "S3DirectSave.h"
#include "ScreenFit.h"
#include "Log.h"
#include "NameOrder.h"
#include "Strings.h"

#include <QDir>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMimeDatabase>
#include <QProgressBar>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QSplitter>
#include <QTableView>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>

namespace {

S3BucketBrowser::FolderChooser& chooser()
{
    static S3BucketBrowser::FolderChooser c;
    return c;
}

// Empty when the dialog was cancelled or did not give exactly one folder; BrowseRestore then does
// nothing.
QString chooseWithDialog(QWidget* parent)
{
    QFileDialog dialog(parent, Strings::localized(QStringLiteral("Choose Directory")), QDir::homePath());
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setLabelText(QFileDialog::Accept, Strings::localized(QStringLiteral("Choose")));
    dialog.setLabelText(QFileDialog::LookIn, Strings::localized(QStringLiteral("Choose directory to restore to")));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().size() != 1)
        return QString();
    return dialog.selectedFiles().first();
}

// Null for a cell without a stored pointer. In the table only the name column carries one, so
// callers working from a row must ask for column 0.
const S3BucketObjectItem* itemOf(const QModelIndex& index)
{
    return static_cast<const S3BucketObjectItem*>(index.data(S3BucketBrowser::ItemRole).value<void*>());
}

// The service lists keys by their bytes; people read names as their file manager orders them.
QList<const S3BucketObjectItem*> byName(QList<const S3BucketObjectItem*> items)
{
    // The sort is stable, so items that NameOrder treats as equal keep the order they came in.
    std::stable_sort(items.begin(), items.end(), [](const S3BucketObjectItem* a, const S3BucketObjectItem* b) {
        return NameOrder::lessThan(a->path(), b->path());
    });
    return items;
}

QIcon iconOf(const S3BucketObjectItem* item)
{
    static const QFileIconProvider provider;
    if (item->isDir())
        return provider.icon(QFileIconProvider::Folder);
    static const QMimeDatabase mimes;
    // The object is not on this computer, so its type can come only from the extension in its
    // name, not from its content.
    const QMimeType type = mimes.mimeTypeForFile(item->path(), QMimeDatabase::MatchExtension);
    const QIcon themed = QIcon::fromTheme(type.iconName());
    return themed.isNull() ? provider.icon(QFileIconProvider::File) : themed;
}

} // namespace

// Setting an empty function brings the standard dialog back.
void S3BucketBrowser::setFolderChooser(FolderChooser c)
{
    chooser() = std::move(c);
}

// Builds the window and its connections only; nothing is listed until BrowseRefresh is called.
S3BucketBrowser::S3BucketBrowser(S3ServiceAPI* api, const WANBackupJob& job, const WANBackupOption& option, QWidget* parent)
    : QDialog(parent)
    , m_api(api)
    , editingJob(job)
    , editingOption(option)
{
    ScreenFit::keepOnScreen(this);
    setObjectName(QStringLiteral("BrowseWindow"));
    setWindowTitle(QStringLiteral("View Online Files"));
    resize(720, 440);
    auto* layout = new QVBoxLayout(this);
    auto* split = new QSplitter(this);
    m_outline = new QTreeView(split);
    m_outline->setObjectName(QStringLiteral("BrowseOutlineView"));
    m_outline->setModel(&m_folders);
    m_outline->setHeaderHidden(true);
    m_table = new S3BucketTableView(this, split);
    m_table->setObjectName(QStringLiteral("BrowseTableView"));
    m_table->setModel(&m_contents);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->verticalHeader()->hide();
    m_table->setShowGrid(false);
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->setDragDropMode(QAbstractItemView::DragOnly);
    m_table->setDefaultDropAction(Qt::CopyAction);
    split->setStretchFactor(1, 2);
    layout->addWidget(split, 1);

    auto* bottom = new QHBoxLayout;
    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("BrowseMessage"));
    bottom->addWidget(m_message, 1);
    m_cancelListing = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancelListing->setObjectName(QStringLiteral("BrowseCancelListing"));
    m_cancelListing->hide();
    m_refresh = new QPushButton(QStringLiteral("Refresh"), this);
    m_restore = new QPushButton(QStringLiteral("Restore"), this);
    m_restore->setEnabled(false);
    bottom->addWidget(m_cancelListing);
    bottom->addWidget(m_refresh);
    bottom->addWidget(m_restore);
    layout->addLayout(bottom);

    // The progress sheet of a restore, over the window's bottom.
    m_sheet = new QWidget(this);
    m_sheet->setObjectName(QStringLiteral("BrowseProgressSheet"));
    auto* sheetLayout = new QHBoxLayout(m_sheet);
    auto* texts = new QVBoxLayout;
    m_sheetName = new QLabel(m_sheet);
    m_bar = new QProgressBar(m_sheet);
    m_bar->setTextVisible(false);
    m_sheetMessage = new QLabel(m_sheet);
    texts->addWidget(m_sheetName);
    texts->addWidget(m_bar);
    texts->addWidget(m_sheetMessage);
    sheetLayout->addLayout(texts, 1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), m_sheet);
    cancel->setObjectName(QStringLiteral("BrowseCancelRestore"));
    sheetLayout->addWidget(cancel);
    layout->addWidget(m_sheet);
    m_sheet->hide();

    m_contents.setHorizontalHeaderLabels({QStringLiteral("Name"), QStringLiteral("Size"), QStringLiteral("Date Modified")});
    connect(m_refresh, &QPushButton::clicked, this, &S3BucketBrowser::BrowseRefresh);
    connect(m_cancelListing, &QPushButton::clicked, this, &S3BucketBrowser::BrowseCancelListing);
    connect(m_restore, &QPushButton::clicked, this, &S3BucketBrowser::BrowseRestore);
    connect(cancel, &QAbstractButton::clicked, this, &S3BucketBrowser::BrowseCancelRestore);
    // setModel gives a view a new selection model, so these connections have to come after it.
    // Later refills change the rows of the same two models and so keep the connections.
    connect(m_outline->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) { showContents(current.isValid() ? itemOf(current) : nullptr); });
    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this, &S3BucketBrowser::updateSelectionMessage);
    connect(m_table, &QTableView::doubleClicked, this, &S3BucketBrowser::doubleClickedAtTableView);
}

// The window can be destroyed without passing through done(), so the work is stopped here too;
// stopWork() may run twice.
S3BucketBrowser::~S3BucketBrowser()
{
    stopWork();
    editingOption.clearCredentials();
}

void S3BucketBrowser::stopWork()
{
    // The storage client outlives the window: nothing it does may reach this one afterwards.
    m_run.reset();
    if (m_listing)
        m_api->cancelListing();
    m_listing = false;
    m_api->cancelGetObject();
    m_api->setDelegate(nullptr);
}

// QDialog sends accept, reject and closing the window through here, so a closed dialog stops its
// work even if the object lives on.
void S3BucketBrowser::done(int result)
{
    stopWork();
    QDialog::done(result);
}

QString S3BucketBrowser::message() const
{
    return m_message->text();
}

void S3BucketBrowser::BrowseRefresh()
{
    if (m_listing || (m_run && m_run->isRunning()))
        return;
    m_listing = true;
    m_restore->setEnabled(false);
    m_refresh->setEnabled(false);
    m_cancelListing->show();
    m_message->setText(QStringLiteral("Listing the online files. Please wait..."));
    _bucketArray.clear();
    // The delegate is set before the listing starts, so that its end reaches listBucketDidEnd. The
    // client is handed a pointer to _bucketArray, which is why stopWork() has to cancel a listing
    // before this window goes.
    m_api->setDelegate(this);
    // The slash ends the job's part of the key: ID "12" gives "12/", which is not the start of
    // "123/a", while "12" alone would be.
    m_api->listBucket(&_bucketArray, editingJob.bucketName(), editingOption.accessKey(), editingOption.secretKey(),
                      editingOption.userToken(), editingJob.jobID() + QLatin1Char('/'));
}

void S3BucketBrowser::BrowseCancelListing()
{
    if (!m_listing)
        return;
    m_api->cancelListing();
    // The end is reported from here, which resets the buttons; whatever _bucketArray holds by now
    // still becomes the tree.
    listBucketDidEnd(m_api, QStringLiteral("the listing was cancelled"));
}

void S3BucketBrowser::listBucketDidEnd(S3ServiceAPI*, const QString& error)
{
    m_listing = false;
    m_cancelListing->hide();
    m_refresh->setEnabled(true);
    // A drag begun before this point holds item pointers of the earlier tree; the changed number
    // makes its drop be refused.
    ++m_treeGeneration;
    m_message->clear();
    // The rows still point into the previous tree, so rebuildOutline() has to follow at once,
    // before anything reads an item from them.
    m_tree.reloadDataList(_bucketArray, editingJob.jobID() + QLatin1Char('/'));
    rebuildOutline();
    // Set last: removing selected rows in rebuildOutline() runs updateSelectionMessage(), which
    // would overwrite the error.
    if (!error.isEmpty())
        m_message->setText(QStringLiteral("The online files could not be listed: %1").arg(error));
}

void S3BucketBrowser::rebuildOutline()
{
    // Rows are removed instead of calling clear(), which would also drop the column titles set in
    // the constructor.
    m_contents.removeRows(0, m_contents.rowCount());
    m_folders.clear();
    // Adds the subfolders of one item, sorted by name, and calls itself for each of them. Files
    // get no row here; they appear in the table when their folder becomes current.
    std::function<void(const S3BucketObjectItem*, QStandardItem*)> add = [&](const S3BucketObjectItem* item, QStandardItem* into) {
        QList<const S3BucketObjectItem*> folders;
        for (int i = 0; i < item->numberOfDirectoryChild(); ++i)
            folders << item->directoryChildAtIndex(i);
        for (const S3BucketObjectItem* folder : byName(folders)) {
            auto* row = new QStandardItem(iconOf(folder), folder->path());
            row->setEditable(false);
            // The variant must hold exactly a void*, because itemOf() reads that type back; hence
            // the const_cast. itemOf() returns the item as const again.
            row->setData(QVariant::fromValue(const_cast<void*>(static_cast<const void*>(folder))), ItemRole);
            into->appendRow(row);
            add(folder, row);
        }
    };
    // Without a root item the outline simply stays empty. Otherwise the root is shown as "/" and
    // opened one level.
    if (const S3BucketObjectItem* root = m_tree.rootItem()) {
        auto* top = new QStandardItem(iconOf(root), QStringLiteral("/"));
        top->setEditable(false);
        top->setData(QVariant::fromValue(const_cast<void*>(static_cast<const void*>(root))), ItemRole);
        m_folders.appendRow(top);
        add(root, top);
        m_outline->expand(top->index());
    }
}

// Fills the table with the files and folders directly inside folder; null leaves it empty. The
// items stay owned by the tree, and the rows only point to them.
void S3BucketBrowser::showContents(const S3BucketObjectItem* folder)
{
    m_contents.removeRows(0, m_contents.rowCount());
    if (folder) {
        QList<const S3BucketObjectItem*> items;
        for (const auto& c : folder->child())
            items << c.get();
        for (const S3BucketObjectItem* item : byName(items)) {
            auto* name = new QStandardItem(iconOf(item), item->path());
            name->setData(QVariant::fromValue(const_cast<void*>(static_cast<const void*>(item))), ItemRole);
            auto* size = new QStandardItem(item->isDir() ? QString() : S3BucketBrowserTree::stringFromFileSize(item->fileSize()));
            auto* date = new QStandardItem(item->isDir() ? QString() : S3BucketBrowserTree::getDateTimeString(item->dateModified()));
            m_contents.appendRow({name, size, date});
        }
    }
    m_table->resizeColumnToContents(0);
    // Adding rows does not signal a selection change, so the count and the Restore button are
    // brought up to date by hand.
    updateSelectionMessage();
}

// Replaces whatever the message line says, so an error or a restore's result has to be written
// after this call. With 12 rows it shows "12 object(s)", and with 3 of them selected "3 object(s)
// selected".
void S3BucketBrowser::updateSelectionMessage()
{
    const int selected = int(m_table->selectionModel()->selectedRows().size());
    if (selected > 0)
        m_message->setText(QStringLiteral("%1 object(s) selected").arg(selected));
    else
        m_message->setText(QStringLiteral("%1 object(s)").arg(m_contents.rowCount()));
    m_restore->setEnabled(selected > 0);
}

// Searches the outline depth first and compares pointers, not names, so folders of the same name
// in different places are not confused. Making the row current then fills the table through
// currentChanged.
void S3BucketBrowser::selectFolder(const S3BucketObjectItem* item)
{
    std::function<QModelIndex(const QModelIndex&)> find = [&](const QModelIndex& parent) -> QModelIndex {
        for (int r = 0; r < m_folders.rowCount(parent); ++r) {
            const QModelIndex i = m_folders.index(r, 0, parent);
            if (itemOf(i) == item)
                return i;
            const QModelIndex deeper = find(i);
            if (deeper.isValid())
                return deeper;
        }
        return {};
    };
    const QModelIndex index = find(QModelIndex());
    if (!index.isValid())
        return;
    for (QModelIndex p = index.parent(); p.isValid(); p = p.parent())
        m_outline->expand(p);
    m_outline->setCurrentIndex(index);
}

void S3BucketBrowser::doubleClickedAtTableView(const QModelIndex& index)
{
    // The double click may land on the size or date cell, but only the name cell holds the item.
    const S3BucketObjectItem* item = index.isValid() ? itemOf(m_contents.index(index.row(), 0)) : nullptr;
    if (item && item->isDir())
        selectFolder(item);
}

QList<const S3BucketObjectItem*> S3BucketBrowser::selectedItems() const
{
    QList<const S3BucketObjectItem*> out;
    QModelIndexList rows = m_table->selectionModel()->selectedRows();
    // The selection model promises no row order. Selecting row 5 and then row 2 gives 2, 5 here,
    // so requests follow the table and a drag is named after its topmost item.
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    for (const QModelIndex& r : rows)
        if (const S3BucketObjectItem* item = itemOf(m_contents.index(r.row(), 0)))
            out.append(item);
    return out;
}

void S3BucketBrowser::BrowseRestore()
{
    Log::write(QStringLiteral("BrowseRestore"));
    const QString target = chooser() ? chooser()(this) : chooseWithDialog(this);
    if (target.isEmpty())
        return;
    Log::write(QStringLiteral("restore target:%1").arg(target));
    restoreSelectionTo(target);
}

// Prepares a drag whose files are fetched only after the drop. Null, meaning no drag, when nothing
// is selected, when a listing or restore is running, or when no direct-save window can be made.
std::unique_ptr<QDrag> S3BucketBrowser::dragOfSelection()
{
    const QList<const S3BucketObjectItem*> items = selectedItems();
    if (items.isEmpty() || m_listing || (m_run && m_run->isRunning()))
        return nullptr;
    std::unique_ptr<S3DirectSaveWindow> window = S3DirectSaveWindow::create();
    if (!window)
        return nullptr;
    // The drop can come after this window has closed or been refreshed. The QPointer and the
    // generation number let the callback notice that before it touches the captured items.
    QPointer<S3BucketBrowser> self(this);
    const int generation = m_treeGeneration;
    auto* mime = new S3DragMimeData(std::move(window), items.first()->path(), [self, items, generation](const QString& folder) {
        if (!self || self->m_treeGeneration != generation || self->m_listing || (self->m_run && self->m_run->isRunning()))
            return false;
        // Keys and paths are worked out while the items are known to belong to the current tree;
        // the queued call carries only strings and needs no item.
        QStringList keys, dsts;
        S3BucketBrowserTree::namesOfPromisedFilesDroppedAtDestination(items, folder, &keys, &dsts);
        // The restore shows its own sheet: it starts once the drag has ended.
        QMetaObject::invokeMethod(
            self, [self, keys, dsts, folder] {
                if (self)
                    self->sourceDidDropObjects(keys, dsts, folder);
            },
            Qt::QueuedConnection);
        // Accepts the drop before a single file has been restored; later failures are shown by
        // restoreEnded().
        return true;
    });
    auto drag = std::make_unique<QDrag>(m_table);
    drag->setMimeData(mime);
    // The image: the name cells of the dragged rows.
    QRect cells;
    for (const QModelIndex& r : m_table->selectionModel()->selectedRows(0))
        cells |= m_table->visualRect(r);
    // Selected rows may be scrolled out of view, so the rectangle is cut to the visible part. It
    // is one united rectangle: dragging rows 1 and 3 also pictures row 2.
    cells &= m_table->viewport()->rect();
    if (!cells.isEmpty()) {
        drag->setPixmap(m_table->viewport()->grab(cells));
        // Puts the pointer just under the picture's lower left corner: a picture 60 high ends at
        // 59, and the hot spot is (1, 60).
        drag->setHotSpot(QPoint(1, cells.height()));
    }
    return drag;
}

// These requests carry only the key, whereas those of a drop also name the path for each file.
void S3BucketBrowser::restoreSelectionTo(const QString& destination)
{
    QList<QVariantMap> requests;
    for (const QString& key : S3BucketBrowserTree::selectedObjectsKeyNames(selectedItems()))
        requests.append({{QStringLiteral("Restore Key Name"), key}});
    getObjects(requests, destination);
}

void S3BucketBrowser::sourceDidDropObjects(const QStringList& keys, const QStringList& dropDests, const QString& dropFolder)
{
    QList<QVariantMap> requests;
    // Keys and paths belong together by position; if one list is shorter, the rest of the other is
    // left out.
    for (qsizetype i = 0; i < keys.size() && i < dropDests.size(); ++i)
        requests.append({{QStringLiteral("Restore Key Name"), keys[i]}, {QStringLiteral("Restore Path"), dropDests[i]}});
    // The drop folder bounds every path of the drop.
    getObjects(requests, dropFolder);
}

void S3BucketBrowser::getObjects(const QList<QVariantMap>& requests, const QString& destination)
{
    // Disabling the Restore button is not enough: a change of selection enables it again, and a
    // listing can start while the folder dialog is open.
    if (requests.isEmpty() || m_listing || (m_run && m_run->isRunning()))
        return;
    // Replaces the previous, finished run, which was kept until now.
    m_run = std::make_unique<S3RestoreRun>(
        m_api, S3RestoreRun::Credentials{editingJob.jobID(), editingJob.bucketName(), editingOption.accessKey(),
                                         editingOption.secretKey(), editingOption.userToken()});
    // A file already at a download's place is replaced only when the person says so.
    m_run->setAskReplace([this](const QString& path, bool*) {
        const QFileInfo fi(path);
        const int answer = Alerts::runAlertPanel(
            QStringLiteral("Torvak Ombrel Control Center"),
            QStringLiteral("An item named \u201c%1\u201d already exists in \u201c%2\u201d. Do you want to replace it "
                           "with the one from the online backup, keep both, or skip this file?")
                .arg(fi.fileName(), fi.path()),
            QStringLiteral("Keep Both"), QStringLiteral("Skip"), QStringLiteral("Replace"), this);
        switch (answer) {
        case Alerts::AlertOtherReturn:
            return S3ServiceDelegate::ExistingFile::Replace;
        case Alerts::AlertAlternateReturn:
            return S3ServiceDelegate::ExistingFile::Skip;
        // Every answer but the two named above keeps both files, so replacing takes an explicit
        // choice.
        default:
            return S3ServiceDelegate::ExistingFile::KeepBoth;
        }
    });
    connect(m_run.get(), &S3RestoreRun::progressChanged, this, &S3BucketBrowser::updateProgress);
    connect(m_run.get(), &S3RestoreRun::finished, this, &S3BucketBrowser::restoreEnded);
    m_sheet->show();
    m_restore->setEnabled(false);
    m_refresh->setEnabled(false);
    // Started last, once the signals are connected and the sheet is up; a run that ended at once
    // would otherwise leave the sheet open.
    m_run->getObjects(requests, destination);
}

void S3BucketBrowser::updateProgress()
{
    if (!m_run)
        return;
    m_sheetName->setText(m_run->fileName());
    // The added 1 keeps small objects from giving the range 0 to 0, which Qt draws as a busy bar:
    // 500 bytes give 0 KiB and the range 0 to 1. That busy bar is used below, where no size is
    // known.
    if (m_run->maximum() > 0) {
        // The bar counts in KiB so that large objects fit its int range.
        m_bar->setRange(0, int(m_run->maximum() / 1024) + 1);
        m_bar->setValue(int(m_run->value() / 1024));
    } else {
        m_bar->setRange(0, 0);
    }
    m_sheetMessage->setText(m_run->message());
}

// Only asks the run to stop; the sheet stays until finished brings restoreEnded().
void S3BucketBrowser::BrowseCancelRestore()
{
    if (m_run)
        m_run->cancel();
}

// Runs inside the run's own finished signal, so m_run is read here but not destroyed.
void S3BucketBrowser::restoreEnded()
{
    m_sheet->hide();
    m_refresh->setEnabled(true);
    // Comes before the result texts below, since it rewrites the message line; it also enables
    // Restore again if rows are still selected.
    updateSelectionMessage();
    m_lastFailures = m_run ? m_run->failures() : QStringList();
    // The window's message line says how the restore ended.
    if (m_run && m_run->wasCancelled())
        m_message->setText(QStringLiteral("The restore was cancelled."));
    else if (m_lastFailures.isEmpty() && m_run && !m_run->skipped().isEmpty())
        m_message->setText(m_run->skipped().size() == 1
                               ? QStringLiteral("The restore is complete; 1 file already there was kept and not restored.")
                               : QStringLiteral("The restore is complete; %1 files already there were kept and not restored.")
                                     .arg(m_run->skipped().size()));
    else if (m_lastFailures.isEmpty())
        m_message->setText(QStringLiteral("The restore is complete."));
    else
        m_message->setText(QStringLiteral("The restore ended; some files could not be restored."));
    // Independent of the message chosen above: a cancelled restore that had failures lists them
    // too. The panel comes last, when the window already shows its final state.
    if (!m_lastFailures.isEmpty())
        Alerts::runAlertPanel(QStringLiteral("Torvak Ombrel Control Center"),
                              QStringLiteral("Some files could not be restored:\n%1").arg(m_lastFailures.join(QLatin1Char('\n'))),
                              QStringLiteral("OK"), {}, {}, this);
}

S3BucketTableView::S3BucketTableView(S3BucketBrowser* browser, QWidget* parent) : QTableView(parent), m_browser(browser)
{
    setDragEnabled(true);
    setAcceptDrops(false);
}

// The actions Qt proposes are ignored, as the drag offers copying only. Without a prepared drag
// nothing happens.
void S3BucketTableView::startDrag(Qt::DropActions)
{
    std::unique_ptr<QDrag> drag = m_browser->dragOfSelection();
    if (!drag)
        return;
    // The cast relies on dragOfSelection() putting an S3DragMimeData into each drag it returns.
    // That object is also the timer's context, so the call is dropped if the data is gone by then.
    auto* mime = static_cast<S3DragMimeData*>(drag->mimeData());
    // The drag's source window exists once the drag runs.
    QTimer::singleShot(0, mime, [mime] { mime->beginDirectSave(); });
    // Copy only: nothing inside the application takes the direct-save type. Qt deletes the drag.
    drag.release()->exec(Qt::CopyAction, Qt::CopyAction);
}
