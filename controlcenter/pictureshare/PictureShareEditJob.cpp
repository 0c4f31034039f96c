// The job edit dialogs of the picture share tab: folder, account, tags and album.
#include "PictureShareJobController.h"

#include "Alerts.h"
#include "FlickrServiceAPI.h"
#include "PicasaServiceAPI.h"
#include "PictureShareAddJobWindow.h"
#include "PictureShareEditWindows.h"
#include "PictureShareFolderOutline.h"
#include "QNCommon.h"
#include "QNLimitedFSDataSource.h"
#include "QNTextField.h"
#include "PictureShareUi.h"
#include "Strings.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QStackedWidget>
#include <QTreeView>

using PictureShareUi::picture;

// Creates the four edit dialogs once and wires their buttons; they are then reused for every edit,
// so each Edit method has to reset what the last use left behind. It must run before any of those
// methods, which use the window pointers without checking them.
void PictureShareJobController::initiateEditWindows()
{
    // An empty answer from windowShouldClose counts as permission to close.
    auto closer = [this](QWidget* w) { return windowShouldClose(w).value_or(true); };
    m_editPathWindow = std::make_unique<PictureShareEditPathWindow>();
    m_editUserWindow = std::make_unique<PictureShareEditUserWindow>();
    m_editTagsWindow = std::make_unique<PictureShareEditTagsWindow>();
    m_editAlbumWindow = std::make_unique<PictureShareEditAlbumWindow>();
    m_editPathWindow->setCloseHandler(closer);
    m_editUserWindow->setCloseHandler(closer);
    m_editTagsWindow->setCloseHandler(closer);
    m_editAlbumWindow->setCloseHandler(closer);
    connect(m_editPathWindow->okButton, &QPushButton::clicked, this, &PictureShareJobController::EditPathOK);
    connect(m_editPathWindow->cancelButton, &QPushButton::clicked, this, &PictureShareJobController::EditPathCancel);
    connect(m_editUserWindow->okButton, &QPushButton::clicked, this, &PictureShareJobController::EditUserOK);
    connect(m_editUserWindow->cancelButton, &QPushButton::clicked, this, &PictureShareJobController::EditUserCancel);
    connect(m_editTagsWindow->okButton, &QPushButton::clicked, this, &PictureShareJobController::EditTagsOK);
    connect(m_editTagsWindow->cancelButton, &QPushButton::clicked, this, &PictureShareJobController::EditTagsCancel);
    connect(m_editAlbumWindow->okButton, &QPushButton::clicked, this, &PictureShareJobController::EditAlbumOK);
    connect(m_editAlbumWindow->cancelButton, &QPushButton::clicked, this, &PictureShareJobController::EditAlbumCancel);
    PictureShareEditPathWindow* path = m_editPathWindow.get();
    path->folder->setModel(fsDataSource());
    // OK follows the chosen folder: each change tests it again with folderUsable.
    connect(path->folder, &PictureShareFolderOutline::folderChanged, this,
            [path] { path->okButton->setEnabled(folderUsable(path->folder)); });
    PictureShareEditUserWindow* user = m_editUserWindow.get();
    // activated reports a choice made by the user, not one made by setCurrentIndex(), so EditUser
    // fills in the first password itself. The list index is also the index into the repository;
    // one outside it yields an empty password.
    connect(user->nameList, &QComboBox::activated, this, [this, user](int index) {
        if (index >= 0)
            user->password->setText(m_pictUserList.repository.value(index).toMap().value(QStringLiteral("PICASA_PASSWORD")).toString());
    });
}

// Starts every edit by fetching the job afresh from its appliance into m_editingJob. The dialogs
// change that copy, so cancelling leaves the list's job untouched. On true the caller owns an open
// edit and must end it by writing, cancelling or resetting m_editingJob; on false nothing is left
// to undo, and a failed fetch has already been reported.
bool PictureShareJobController::beginEdit(PictureShareJob* job)
{
    if (ignoreAction() || !job)
        return false;
    const PictureShareJob target = *job; // the list may change under the nested waits
    m_editingJob = std::make_unique<PictureShareJob>();
    openConnectionProcessWindow(nullptr, 0);
    const bool ok = m_jobs->getPictJobInfo(target.serverIpAddress(), target.jobName(), m_editingJob.get());
    closeConnectionProcessWindow();
    if (!ok) {
        // A null m_editingJob is how the OK handlers know that no edit is open, so a half-filled
        // job must not stay.
        m_editingJob.reset();
        communicationFailed();
    }
    return ok;
}

// Sends the edited copy to the appliance and ends the edit. The dialog closes whether or not the
// write succeeds; after a failure the user is told and has to start the edit again.
void PictureShareJobController::writeEditingJob(QWidget* dialog)
{
    if (!m_editingJob)
        return;
    openConnectionProcessWindow(dialog, 1);
    const bool ok = m_jobs->setPictJobInfo(m_editingJob->serverIpAddress(), m_editingJob->serverEthAddress().data(),
                                           m_editingJob->jobName(), *m_editingJob, 0);
    // The copy is dropped before the dialog closes, so an OK arriving after this point finds no
    // job and returns.
    m_editingJob.reset();
    closeConnectionProcessWindow();
    if (!ok)
        communicationFailed();
    closeDialogWindow(dialog);
}

void PictureShareJobController::cancelEdit(QWidget* dialog)
{
    m_editingJob.reset();
    closeDialogWindow(dialog);
}

// ---------------------------------------------------------------- folder

void PictureShareJobController::EditPath(PictureShareJob* job)
{
    if (!beginEdit(job))
        return;
    PictureShareEditPathWindow* w = m_editPathWindow.get();
    // The shares of the job's appliance; of every appliance when it is not listed.
    const std::optional<ServerObject> server = [&]() -> std::optional<ServerObject> {
        // The match is by address, and the entry is copied into the optional, so it stays valid
        // after the loop over the list has ended.
        for (const ServerObject& s : usableServers())
            if (s.ipAddress() == m_editingJob->serverIpAddress())
                return s;
        return std::nullopt;
    }();
    fsDataSource()->setChildrenOfRoot(shareEntries(server ? &*server : nullptr));
    // OK is disabled before choosePath and not after it, so that a folderChanged raised by the
    // choice can enable it again.
    w->okButton->setEnabled(false);
    // An appliance that is not listed has no entry to take the host name from, so the name stored
    // in the job is used.
    w->folder->choosePath(m_editingJob->path(), server ? server->hostName() : m_editingJob->serverHostName());
    w->path->setText(m_editingJob->path());
    // A dialog that did not open will never reach its OK or Cancel, so the edit is ended here. The
    // other Edit methods do the same.
    if (!openDialogWindow(w))
        m_editingJob.reset();
}

void PictureShareJobController::EditPathOK()
{
    if (!m_editingJob)
        return;
    // The value saved comes from altPath, not from the path field EditPath filled with the job's
    // current folder.
    m_editingJob->setPath(makePathToSetFromFullPath(m_editPathWindow->altPath->text()));
    writeEditingJob(m_editPathWindow.get());
}

void PictureShareJobController::EditPathCancel()
{
    cancelEdit(m_editPathWindow.get());
}

// ---------------------------------------------------------------- account

void PictureShareJobController::EditUser(PictureShareJob* job)
{
    if (!beginEdit(job))
        return;
    PictureShareEditUserWindow* w = m_editUserWindow.get();
    const int type = m_editingJob->serverType();
    wipeAccountPasswords();
    // On success items holds the names to show, repository the accounts in the same order, and
    // selected the index of the job's account, or a negative number when there is none.
    if (!m_jobs->makePictUserList(*m_editingJob, &m_pictUserList)) {
        m_editingJob.reset();
        communicationFailed();
        return;
    }
    // Only Flickr has its own list here; every other type is shown with the Picasa list and tab.
    QComboBox* box = type == kPictServerFlickr ? static_cast<QComboBox*>(w->flickrList) : static_cast<QComboBox*>(w->nameList);
    box->clear();
    box->addItems(m_pictUserList.items);
    box->setCurrentIndex(m_pictUserList.selected);
    if (m_pictUserList.selected < 0)
        box->clearEditText();
    if (type == kPictServerFlickr) {
        w->resizeEditUserWindow(PictureShareEditUserWindow::kFlickrSize);
        w->tab->setCurrentIndex(0);
        w->message->setText(picture("PICTURE_USER_FK"));
    } else {
        // Setting the index above does not raise activated, so the password of the preselected
        // account is filled in here. Without a selected account the field starts empty.
        w->password->setText(m_pictUserList.selected < 0 ? QString()
                                                          : m_pictUserList.repository.at(m_pictUserList.selected).toMap()
                                                                .value(QStringLiteral("PICASA_PASSWORD")).toString());
        w->resizeEditUserWindow(PictureShareEditUserWindow::kPicasaSize);
        w->tab->setCurrentIndex(1);
        w->message->setText(picture("PICTURE_USER_PC"));
        // EditUserOK reads tab 1 as a captcha waiting for an answer. Left over from an earlier
        // edit, it would send captcha text with the first attempt.
        w->picasaTab->setCurrentIndex(0);
        w->loginFailedTitle->clear();
        w->captchaImage->clear();
        w->captchaInput->clear();
    }
    if (!openDialogWindow(w))
        m_editingJob.reset();
}

void PictureShareJobController::EditUserOK()
{
    PictureShareEditUserWindow* w = m_editUserWindow.get();
    if (!m_editingJob)
        return;
    const int type = m_editingJob->serverType();
    if (type == kPictServerFlickr) {
        // A refused or cancelled sign-in writes nothing and keeps the dialog.
        if (flickrAccountChosen(w->flickrList))
            writeEditingJob(w);
        return;
    }
    // A type that is neither Flickr nor Picasa has no account to confirm, so the job is written
    // back as it was fetched.
    if (type != kPictServerPicasa) {
        writeEditingJob(w);
        return;
    }
    const int i = w->nameList->currentIndex();
    // The index of an editable box can stay on an item while the user types over its text. With
    // item 2 reading "abc" and the field changed to "abcd", the index is still 2 but the texts
    // differ, so entry becomes -1 and the input counts as a new account.
    const int entry = i >= 0 && w->nameList->itemText(i) == w->nameList->currentText() ? i : -1;
    // For entry -1, value() returns an empty variant and the map is empty, so no special case is
    // needed.
    const QVariantMap account = m_pictUserList.repository.value(entry).toMap();
    const QString name = entry >= 0 ? account.value(QStringLiteral("PICASA_USERNAME")).toString() : w->nameList->currentText();
    const QString userId = entry >= 0 ? account.value(QStringLiteral("PICASA_USERID")).toString() : QString();
    const QString password = w->password->text();
    if (!picasaEntryOk(name, password, w))
        return;
    openConnectionProcessWindow(w, 0);
    QVariantMap error;
    // The captcha page is showing only if the previous attempt asked for one, so the tab itself
    // records which form of confirmation to use.
    const bool captcha = w->picasaTab->currentIndex() == 1;
    const bool ok = captcha ? picasaService()->confirmUserAccount(name, password, w->captchaInput->text(), nullptr, &error)
                            : picasaService()->confirmUserAccount(name, password, nullptr, &error);
    closeConnectionProcessWindow();
    if (ok) {
        // The job takes the new account only after the service has confirmed it, so a refused
        // attempt leaves the earlier name and password in the copy. An account typed by hand is
        // stored with an empty user ID.
        m_editingJob->setUserName(name);
        m_editingJob->setPassword(password);
        m_editingJob->setUserID(userId);
        w->password->clear();
        writeEditingJob(w);
        return;
    }
    // The dialog stays, telling why in its own text.
    const QString kind = error.value(QStringLiteral("Error")).toString();
    if (kind == QLatin1String("CaptchaRequired")) {
        const QByteArray image = picasaService()->getCaptchaImage(error.value(QStringLiteral("CaptchaUrl")).toString());
        QPixmap pixmap;
        if (!image.isEmpty() && pixmap.loadFromData(image))
            w->captchaImage->setPixmap(pixmap.scaled(w->captchaImage->size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        w->loginFailedTitle->clear();
        w->captchaInput->clear();
        w->resizeEditUserWindow(PictureShareEditUserWindow::kPicasaCaptchaSize);
        // Switching to the captcha page is also what makes the next OK send the captcha text.
        w->picasaTab->setCurrentIndex(1);
    } else {
        // The service's text is compared exactly, final period included; any other kind shows the
        // INCORRECT text. Going back to tab 0 below makes the next OK a plain attempt again.
        w->loginFailedTitle->setText(picture(kind == QLatin1String("No such user.") ? "PICTURE_ACCOUNT_NOENABLE" : "PICTURE_ACCOUNT_INCORRECT"));
        w->captchaImage->clear();
        w->picasaTab->setCurrentIndex(0);
        w->resizeEditUserWindow(PictureShareEditUserWindow::kPicasaSize);
    }
}

void PictureShareJobController::EditUserCancel()
{
    // The dialog object outlives the edit, so the password would otherwise stay in its hidden
    // field.
    m_editUserWindow->password->clear();
    cancelEdit(m_editUserWindow.get());
}

// ---------------------------------------------------------------- tags

void PictureShareJobController::EditTags(PictureShareJob* job)
{
    if (!beginEdit(job))
        return;
    m_editTagsWindow->tags->setText(m_editingJob->tags());
    if (!openDialogWindow(m_editTagsWindow.get()))
        m_editingJob.reset();
}

void PictureShareJobController::EditTagsOK()
{
    if (!m_editingJob)
        return;
    const QString tags = m_editTagsWindow->tags->text();
    // The length is the one QNCommon computes, not the QString's own character count. A result of
    // 128 passes and 129 is refused, with the dialog and the edit left open for a shorter text.
    if (QNCommon::lengthOfNSStringByUTF8String(tags) > 128) {
        stringTooLongAlertPanel();
        return;
    }
    m_editingJob->setTags(tags);
    writeEditingJob(m_editTagsWindow.get());
}

void PictureShareJobController::EditTagsCancel()
{
    cancelEdit(m_editTagsWindow.get());
}

// ---------------------------------------------------------------- album

void PictureShareJobController::EditAlbum(PictureShareJob* job)
{
    if (!beginEdit(job))
        return;
    PictureShareEditAlbumWindow* w = m_editAlbumWindow.get();
    openConnectionProcessWindow(nullptr, 0);
    QVariantMap error;
    m_pictAlbumList.clear();
    // The albums are requested only after a successful sign-in. Both calls report into the same
    // map, so error describes the step that failed.
    const bool ok = picasaService()->loginServer(m_editingJob->userName(), m_editingJob->password(), QString(), &error)
                    && picasaService()->getAlbumList(&m_pictAlbumList, m_editingJob->userName(), &error);
    closeConnectionProcessWindow();
    if (!ok) {
        // The photo service answered or could not be reached: the appliance is not at fault.
        const bool unreachable = error.value(QStringLiteral("Error")).toString() == QLatin1String("NetworkError");
        const QString text = unreachable ? picture("PICTURE_ERR_SERVICE_UNREACHABLE")
                                         : Strings::format(picture("PICTURE_ERR_SIGNIN"), {m_editingJob->userName()});
        // The message above needs the user name from the job, so the job is dropped only once the
        // text is built.
        m_editingJob.reset();
        Alerts::runAlertPanel(Strings::text(QStringLiteral("Localizable"), QStringLiteral("COMMON_TITLE")), text,
                              picture("BUTTON_OK"), {}, {}, m_view);
        return;
    }
    w->titles->clear();
    // Titles are added in the order of m_pictAlbumList, so an item's index is also the index of
    // its album.
    for (const QVariant& a : std::as_const(m_pictAlbumList))
        w->titles->addItem(a.toMap().value(QStringLiteral("title")).toString());
    // An album gone from the service leaves no title selected.
    w->titles->setCurrentIndex(w->titles->findText(m_editingJob->albumName()));
    w->newTitle->clear();
    // With no albums there is nothing to reuse, so choice 0 is disabled and creating one is
    // checked. Otherwise each opening starts on the existing albums.
    w->matrix->button(0)->setEnabled(!m_pictAlbumList.isEmpty());
    w->matrix->button(m_pictAlbumList.isEmpty() ? 1 : 0)->setChecked(true);
    // Checking a radio from code raises no click signal, so the rule that enables the fields is
    // run by hand.
    w->matrixChanged();
    if (!openDialogWindow(w))
        m_editingJob.reset();
}

void PictureShareJobController::EditAlbumOK()
{
    PictureShareEditAlbumWindow* w = m_editAlbumWindow.get();
    if (!m_editingJob)
        return;
    QVariantMap album;
    // A false result writes nothing and leaves both the dialog and the edit open for another try.
    if (!picasaAlbumChosen(w->matrix->checkedId(), w->titles, w->newTitle, w->policy->checkedId() == 1, &album))
        return;
    m_editingJob->setAlbumName(album.value(QStringLiteral("title")).toString());
    m_editingJob->setAlbumID(album.value(QStringLiteral("gphoto:id")).toString());
    // Only the exact value "public" gives policy 0; "private", any other value or a missing entry
    // gives 1.
    m_editingJob->setPolicy(album.value(QStringLiteral("gphoto:access")).toString() == QLatin1String("public") ? 0 : 1);
    m_editingJob->setSubPolicy(0);
    writeEditingJob(w);
}

void PictureShareJobController::EditAlbumCancel()
{
    cancelEdit(m_editAlbumWindow.get());
}
