// The add-job wizard of the picture share tab.
#include "PictureShareJobController.h"

#include "Alerts.h"
#include "FlickrServiceAPI.h"
#include "PicasaServiceAPI.h"
#include "PictureShareAddJobWindow.h"
#include "PictureShareCommon.h"
#include "PictureShareFolderOutline.h"
#include "QNCommon.h"
#include "QNLimitedFSDataSource.h"
#include "QNStorageDataBase.h"
#include "QNTextField.h"
#include "PictureShareUi.h"
#include "Strings.h"
#include "SystemPaths.h"

#include <QApplication>
#include <QButtonGroup>
#include <QPushButton>
#include <QCheckBox>
#include <QComboBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QTreeView>

using PictureShareUi::picture;

namespace {

QString localizable(const char* key)
{
    return Strings::text(QStringLiteral("Localizable"), QString::fromLatin1(key));
}

// The entry of an account box the user chose, or -1 for a typed name.
int chosenEntry(const QComboBox* box)
{
    // An editable box can keep its current index while the user types over the text. With entry
    // "user1" selected and the text changed to "user12", the index is still 0 but the texts
    // differ, so this answers -1 and the name is treated as new.
    const int i = box->currentIndex();
    return i >= 0 && box->itemText(i) == box->currentText() ? i : -1;
}

bool isPlainAscii(const QString& s)
{
    // Accepts space (0x20) to "~" (0x7e), which leaves out control characters and 0x7f. An empty
    // text passes, so callers must test for that first.
    for (const QChar c : s)
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            return false;
    return true;
}

} // namespace

// ---------------------------------------------------------------- helpers shared with the dialogs

QString PictureShareJobController::makePathToSetFromFullPath(const QString& networkPath)
{
    const QString prefix = QStringLiteral("smb://%1/").arg(networkPath.section(QLatin1Char('/'), 2, 2));
    const qsizetype at = networkPath.indexOf(prefix);
    if (at < 0)
        return {};
    return networkPath.mid(at + prefix.size());
}

std::optional<ServerObject> PictureShareJobController::findServerFromPath(const QString& localPath) const
{
    const QString host = QNCommon::getHostFromFileSystemPath(localPath);
    if (host.isEmpty())
        return std::nullopt;
    // The host in a mounted path may be an address or a name, so both are tried; names are
    // compared without regard to case. The first match is returned as a copy.
    for (const ServerObject& s : usableServers())
        if (s.ipAddressString() == host || s.hostName().compare(host, Qt::CaseInsensitive) == 0)
            return s;
    return std::nullopt;
}

QNLimitedFSDataSource* PictureShareJobController::fsDataSource()
{
    // Built on first use and owned by the controller as its Qt parent. Later calls return the same
    // object, which is why AddJob gives it a fresh list of shares at each opening.
    if (!_fsDataSource) {
        _fsDataSource = new QNLimitedFSDataSource(this);
        _fsDataSource->setRootItem({{QStringLiteral("relativePath"), SystemPaths::volumesRoot()},
                                    {QStringLiteral("alternatePath"), QStringLiteral("/")}});
    }
    return _fsDataSource;
}

QVariantList PictureShareJobController::shareEntries(const ServerObject* server) const
{
    if (!_storageDB)
        return {};
    if (server) {
        // An invalid answer means there is no list for this server, and the search goes on with
        // the full list below. A valid but empty list is an answer and is returned as it is.
        const QVariant own = _storageDB->availableVolumesByArray(server);
        if (own.isValid())
            return own.toList();
    }
    // Only the appliances a job can be put on.
    QVariantList out;
    const QList<ServerObject> servers = usableServers();
    // At this level "relativePath" holds the appliance's address, which is what ties a volume
    // entry to a usable server. Entries of other appliances are dropped.
    for (const QVariant& v : _storageDB->availableVolumesByArray().toList()) {
        const QString address = v.toMap().value(QStringLiteral("relativePath")).toString();
        if (std::any_of(servers.cbegin(), servers.cend(), [&](const ServerObject& s) { return s.ipAddressString() == address; }))
            out.append(v);
    }
    return out;
}

void PictureShareJobController::setPhotoServiceSettings(const PhotoServiceSettings& settings)
{
    m_photoSettings = settings;
    // Dropping both services makes the next use build them with the new settings. It also ends
    // their sign-in state, and pointers obtained earlier from flickrService() or picasaService()
    // must not be used after this.
    m_flickrService.reset();
    m_picasaService.reset();
}

FlickrServiceAPI* PictureShareJobController::flickrService()
{
    // The same object has to serve successive calls, since flickrAccountChosen asks it first for
    // the frob and then for the token. Without settings set by hand, the factory's default is
    // used.
    if (!m_flickrService) {
        m_flickrService = m_photoSettings ? makeFlickrService(*m_photoSettings) : makeFlickrService();
    }
    return m_flickrService.get();
}

PicasaServiceAPI* PictureShareJobController::picasaService()
{
    // Kept between calls because it holds the tokens: the captcha retry and addAlbum depend on the
    // sign-in made earlier with this object. The default constructor loads the settings file.
    if (!m_picasaService)
        m_picasaService = m_photoSettings ? std::make_unique<PicasaServiceAPI>(*m_photoSettings) : std::make_unique<PicasaServiceAPI>();
    return m_picasaService.get();
}

void PictureShareJobController::stringTooLongAlertPanel()
{
    // Prefers the modal dialog in front as parent, because this alert is raised from several
    // places that do not pass one.
    QWidget* parent = QApplication::activeModalWidget() ? QApplication::activeModalWidget() : m_view.data();
    Alerts::runAlertPanel(localizable("COMMON_TITLE"), localizable("COMMON_ERROR_LONGENTER"), picture("BUTTON_OK"), {}, {}, parent);
}

void PictureShareJobController::wizardAlert(const QString& text)
{
    Alerts::runAlertPanel(localizable("COMMON_TITLE"), text, picture("BUTTON_OK"), {}, {}, m_addJobWindow.get());
}

// ---------------------------------------------------------------- the wizard

void PictureShareJobController::initiateAddJobWizardWindow()
{
    m_addJobWindow = std::make_unique<PictureShareAddJobWindow>();
    PictureShareAddJobWindow* w = m_addJobWindow.get();
    // When windowShouldClose gives no decision, the window may close.
    w->setCloseHandler([this](QWidget* window) { return windowShouldClose(window).value_or(true); });
    connect(w->nextButton, &QPushButton::clicked, this, &PictureShareJobController::AddJobNext);
    connect(w->backButton, &QPushButton::clicked, this, &PictureShareJobController::AddJobBack);
    connect(w->cancelButton, &QPushButton::clicked, this, &PictureShareJobController::AddJobCancel);
    // The model must be set before AddJob fills in the shares and shows the folder page.
    w->folder->setModel(fsDataSource());
    connect(w->folder, &PictureShareFolderOutline::folderChanged, this, &PictureShareJobController::addJobFolderChanged);
    // Choosing a saved account fills in its stored password. This relies on the box rows and the
    // repository having the same order. The activated signal comes from the user's choice and not
    // from setCurrentIndex, so AddJobNext sets the password itself for the entry it preselects.
    connect(w->picasaUserList, &QComboBox::activated, this, [this](int index) {
        const QVariantMap entry = m_pictUserList.repository.value(index).toMap();
        if (index >= 0)
            m_addJobWindow->picasaPassword->setText(entry.value(QStringLiteral("PICASA_PASSWORD")).toString());
    });
}

void PictureShareJobController::AddJob()
{
    if (ignoreAction() || !m_addJobWindow)
        return;
    PictureShareAddJobWindow* w = m_addJobWindow.get();
    // These two objects mark a wizard in progress: AddJobNext does nothing without them, and
    // finishing or cancelling deletes them.
    m_editingJob = std::make_unique<PictureShareJob>();
    m_editingOption = std::make_unique<PictureShareOption>();
    w->showProcessPage(QStringLiteral("Browse"), picture("PICTURE_PSF_TITLE"), picture("PICTURE_FOLDER_CONTENTS"));
    w->serverSelect->button(1)->setChecked(true);
    w->flickrPolicy->button(0)->setChecked(true);
    w->filePath->clear();
    w->fileAltPath->clear();
    // The casts give both boxes one common type, which the braced list needs. Clearing the edit
    // text as well removes a name typed in an earlier run.
    for (QComboBox* box : {static_cast<QComboBox*>(w->flickrUserList), static_cast<QComboBox*>(w->picasaUserList)}) {
        box->clear();
        box->setEditable(true);
        box->clearEditText();
    }
    w->flickrTags->clear();
    w->picasaPassword->clear();
    w->flickrFriends->setChecked(false);
    w->flickrFamily->setChecked(false);
    w->picasaPolicySelect->button(0)->setChecked(true);
    w->uploadOptionSelect->button(1)->setChecked(true);
    w->uploadOptionSelect2->button(1)->setChecked(true);
    w->picasaAlbumSelect->button(0)->setChecked(true);
    w->picasaAlbumTitle->clear();
    w->picasaAlbumList->clear();
    // Page 0 is the ordinary sign-in; page 1 is the captcha, and addJobPicasaSignIn reads the
    // current page to choose the kind of request. A captcha left over from an earlier run must
    // therefore not stay in front.
    w->picasaCommentTab->setCurrentIndex(0);
    w->picasaLoginFailedTitle->clear();
    w->picasaCaptchaImage->clear();
    w->picasaCaptchaInput->clear();
    w->nextButton->setText(picture("BUTTON_NEXT"));
    // Stays off until addJobFolderChanged sees a usable folder.
    w->nextButton->setEnabled(false);
    w->backButton->setEnabled(false);
    w->cancelButton->setEnabled(true);
    // Called after the buttons have been reset, so that both work from the new choices.
    w->albumSelectChanged();
    w->flickrPolicyChanged();
    // No server given: the shares of the usable appliances are offered together, and the chosen
    // folder decides the appliance later.
    fsDataSource()->setChildrenOfRoot(shareEntries(nullptr));
    if (!openDialogWindow(w)) {
        // With no dialog on screen there is no wizard, so the half-made job must not remain.
        m_editingJob.reset();
        m_editingOption.reset();
    }
}

bool PictureShareJobController::folderUsable(const PictureShareFolderOutline* folder)
{
    // A folder inside a share, never the share itself, whose path fits the job's record.
    return folder->isFolderInsideShare()
           && QNCommon::lengthOfNSStringByUTF8String(makePathToSetFromFullPath(folder->networkPath())) <= 1024;
}

void PictureShareJobController::addJobFolderChanged()
{
    PictureShareAddJobWindow* w = m_addJobWindow.get();
    w->nextButton->setEnabled(folderUsable(w->folder));
}

bool PictureShareJobController::picasaEntryOk(const QString& name, const QString& password, QWidget* parent)
{
    const char* problem = nullptr;
    if (name.isEmpty()) {
        Alerts::runAlertPanel(localizable("COMMON_TITLE"), localizable("COMMON_ERROR_USERNAME"), picture("BUTTON_OK"), {}, {}, parent);
        return false;
    }
    // A length of 64 passes and 65 does not. The ASCII test comes later, so a password that is
    // both too long and not ASCII gets the length message.
    if (QNCommon::lengthOfNSStringByUTF8String(name) > 64 || QNCommon::lengthOfNSStringByUTF8String(password) > 64) {
        stringTooLongAlertPanel();
        return false;
    }
    if (password.isEmpty())
        problem = "MESSAGE_ERROR_PASSWORD";
    // The appliance keeps the password as plain ASCII: refuse any other before signing in.
    else if (!isPlainAscii(password))
        problem = "PICTURE_ERR_PASSWORD_ASCII";
    if (problem) {
        Alerts::runAlertPanel(localizable("COMMON_TITLE"), picture(problem), picture("BUTTON_OK"), {}, {}, parent);
        return false;
    }
    return true;
}

// Works as a state machine on the page's name. A branch checks the page's input, stores it in
// m_editingJob and shows the next page; returning early, after an alert, leaves the user on the
// same page with the input intact.
void PictureShareJobController::AddJobNext()
{
    PictureShareAddJobWindow* w = m_addJobWindow.get();
    if (!w || !m_editingJob || !m_editingOption)
        return;
    // Tested before the page names, because the finish pages are not among the process pages
    // handled below.
    if (w->onFinish()) {
        addJobFinish();
        return;
    }
    const QString page = w->processPage();
    if (page == QLatin1String("Browse")) {
        // The local path identifies the appliance, while the stored path comes from the text of
        // fileAltPath, which must be in the smb form. If the appliance cannot be found any more,
        // the wizard stays on this page.
        const std::optional<ServerObject> server = findServerFromPath(w->folder->localPath());
        if (!server) {
            communicationFailed();
            return;
        }
        m_editingJob->setServerInformation(*server);
        m_editingJob->setPath(makePathToSetFromFullPath(w->fileAltPath->text()));
        w->showProcessPage(QStringLiteral("Server"), picture("PICTURE_SERVICE_TITLE"), picture("PICTURE_SERVICE_CONTENTS"));
        w->backButton->setEnabled(true);
    } else if (page == QLatin1String("Server")) {
        // The button ids serve directly as server types, so they must agree with kPictServerFlickr
        // and kPictServerPicasa.
        const int type = w->serverSelect->checkedId();
        m_editingJob->setServerType(type);
        openConnectionProcessWindow(w, 0);
        // Fills m_editingOption, which addJobShowFinish later uses to decide between the two
        // finish pages.
        bool ok = m_jobs->getPictOption(m_editingJob->serverIpAddress(), m_editingOption.get());
        wipeAccountPasswords();
        // Needs the appliance and service type already set in the job, and is skipped if the first
        // query failed.
        if (ok)
            ok = m_jobs->makePictUserList(*m_editingJob, &m_pictUserList);
        QComboBox* box = type == kPictServerFlickr ? static_cast<QComboBox*>(w->flickrUserList)
                                                   : static_cast<QComboBox*>(w->picasaUserList);
        box->clear();
        box->addItems(m_pictUserList.items);
        // Preselects the first saved account; -1 leaves the box without a selection when there are
        // none.
        box->setCurrentIndex(m_pictUserList.items.isEmpty() ? -1 : 0);
        // Setting the index in code does not fire the activated handler, so the password of entry
        // 0 is filled in here.
        if (type == kPictServerPicasa)
            w->picasaPassword->setText(m_pictUserList.repository.isEmpty()
                                           ? QString()
                                           : m_pictUserList.repository.at(0).toMap().value(QStringLiteral("PICASA_PASSWORD")).toString());
        // The progress window is closed before the result is looked at, so it is gone when the
        // failure is reported.
        closeConnectionProcessWindow();
        if (!ok) {
            communicationFailed();
            return;
        }
        if (type == kPictServerFlickr)
            w->showProcessPage(QStringLiteral("Flickr1"), picture("PICTURE_ACCOUNT_FLICKR_TITLE"), picture("PICTURE_ACCOUNT_FLICKR_CONTENTS"));
        else if (type == kPictServerPicasa)
            w->showProcessPage(QStringLiteral("Picasa1"), picture("PICTURE_ACCOUNT_PICASA_TITLE"), picture("PICTURE_ACCOUNT_PICASA_CONTENTS"));
    } else if (page == QLatin1String("Flickr1")) {
        // flickrAccountChosen has already told the user what is wrong when it answers false.
        if (flickrAccountChosen(w->flickrUserList))
            w->showProcessPage(QStringLiteral("Flickr2"), picture("PICTURE_FLICKR_TITLE"), picture("PICTURE_FLICKR_CONTENTS"));
    } else if (page == QLatin1String("Flickr2")) {
        if (QNCommon::lengthOfNSStringByUTF8String(w->flickrTags->text()) > 128) {
            stringTooLongAlertPanel();
            return;
        }
        m_editingJob->setTags(w->flickrTags->text());
        m_editingJob->setPolicy(uint8_t(w->flickrPolicy->checkedId() == 1 ? 1 : 0));
        // Two flags in one number: friends adds 1 and family adds 2, so both together give 3.
        m_editingJob->setSubPolicy(uint8_t((w->flickrFriends->isChecked() ? 1 : 0) + (w->flickrFamily->isChecked() ? 2 : 0)));
        addJobShowFinish();
    } else if (page == QLatin1String("Picasa1")) {
        addJobPicasaSignIn();
    } else if (page == QLatin1String("Picasa2")) {
        QVariantMap album;
        if (!picasaAlbumChosen(w->picasaAlbumSelect->checkedId(), w->picasaAlbumList, w->picasaAlbumTitle,
                               w->picasaPolicySelect->checkedId() == 1, &album))
            return;
        m_editingJob->setAlbumName(album.value(QStringLiteral("title")).toString());
        m_editingJob->setAlbumID(album.value(QStringLiteral("gphoto:id")).toString());
        // Only "public" becomes 0. Any other access value, and a missing one, becomes 1, so an
        // album of unknown access is not recorded as public.
        m_editingJob->setPolicy(album.value(QStringLiteral("gphoto:access")).toString() == QLatin1String("public") ? 0 : 1);
        m_editingJob->setSubPolicy(0);
        addJobShowFinish();
    }
}

bool PictureShareJobController::flickrAccountChosen(QComboBox* box)
{
    const int entry = chosenEntry(box);
    // A saved account already has its user ID and needs no browser step.
    if (entry >= 0) {
        const QVariantMap account = m_pictUserList.repository.value(entry).toMap();
        m_editingJob->setUserName(account.value(QStringLiteral("FLICKR_USERNAME")).toString());
        m_editingJob->setUserID(account.value(QStringLiteral("FLICKR_USERID")).toString());
        return true;
    }
    const QString name = box->currentText();
    if (name.isEmpty()) {
        wizardAlert(localizable("COMMON_ERROR_USERNAME"));
        return false;
    }
    if (QNCommon::lengthOfNSStringByUTF8String(name) > 64) {
        stringTooLongAlertPanel();
        return false;
    }
    // The browser step: the user grants access there, then comes back and confirms.
    QWidget* parent = box->window();
    QString token;
    // The && matters: the frob is not requested if the user cancels the first alert.
    bool ok = Alerts::runAlertPanel(localizable("COMMON_TITLE"), picture("MESSAGE_FLICKR_ACCOUNT"), picture("BUTTON_OK"),
                                    picture("BUTTON_CANCEL"), {}, parent) == Alerts::AlertDefaultReturn
              && flickrService()->getFrob();
    if (ok) {
        waitMs(1000);
        // The token can be had only after the user has granted access in the browser, so this
        // second alert holds the wizard until the user confirms.
        ok = Alerts::runAlertPanel(localizable("COMMON_TITLE"), picture("MESSAGE_FLICKR_USER"), picture("BUTTON_OK"),
                                   picture("BUTTON_CANCEL"), {}, parent) == Alerts::AlertDefaultReturn
             && flickrService()->getToken(&token);
    }
    // Reached by a cancelled alert as well as by a failed request; the job has not been touched by
    // then.
    if (!ok) {
        Alerts::runAlertPanel(localizable("COMMON_TITLE"), picture("MESSAGE_ERROR_FLICKR"), picture("BUTTON_OK"), {}, {}, parent);
        return false;
    }
    m_editingJob->setUserName(name);
    // For a newly authorised account the token takes the place that the stored user ID has for a
    // saved one.
    m_editingJob->setUserID(token);
    return true;
}

bool PictureShareJobController::picasaAlbumChosen(int row, QComboBox* list, QNTextField* title, bool isPrivate,
                                                  QVariantMap* album)
{
    QWidget* parent = list->window();
    // Row 0 takes an existing album, the other row creates one. The list index can be used on
    // m_pictAlbumList because addJobPicasaSignIn adds the titles in that order.
    if (row == 0) {
        const int index = list->currentIndex();
        if (index < 0 || index >= m_pictAlbumList.size()) {
            Alerts::runAlertPanel(localizable("COMMON_TITLE"), picture("MESSAGE_ERROR_ALBUM"), picture("BUTTON_OK"), {}, {}, parent);
            return false;
        }
        *album = m_pictAlbumList.at(index).toMap();
        return true;
    }
    const QString text = title->text();
    if (text.isEmpty()) {
        Alerts::runAlertPanel(localizable("COMMON_TITLE"), picture("MESSAGE_ERROR_ALBUM"), picture("BUTTON_OK"), {}, {}, parent);
        return false;
    }
    if (QNCommon::lengthOfNSStringByUTF8String(text) > 100) {
        stringTooLongAlertPanel();
        return false;
    }
    // Uses the key names of the album feed, so AddJobNext can read a created album and a listed
    // one in the same way.
    QVariantMap created{{QStringLiteral("title"), text},
                        {QStringLiteral("gphoto:access"), isPrivate ? QStringLiteral("private") : QStringLiteral("public")}};
    // The result is not tested because addAlbum always answers true; an empty "gphoto:id"
    // afterwards is the sign of failure. The user name was stored at sign-in, and the request uses
    // the token of that sign-in.
    picasaService()->addAlbum(&created, m_editingJob->userName());
    if (created.value(QStringLiteral("gphoto:id")).toString().isEmpty()) {
        // A job without its album would upload nowhere the user chose.
        Alerts::runAlertPanel(localizable("COMMON_TITLE"), picture("PICTURE_ERR_ALBUM_CREATE"), picture("BUTTON_OK"), {}, {}, parent);
        return false;
    }
    *album = created;
    return true;
}

void PictureShareJobController::addJobPicasaSignIn()
{
    PictureShareAddJobWindow* w = m_addJobWindow.get();
    const int entry = chosenEntry(w->picasaUserList);
    // For a typed name the entry is -1, which gives an empty map; the name then comes from the box
    // and the user ID stays empty. The password is always taken from the field, so the user can
    // correct a stored one.
    const QVariantMap account = m_pictUserList.repository.value(entry).toMap();
    const QString name = entry >= 0 ? account.value(QStringLiteral("PICASA_USERNAME")).toString() : w->picasaUserList->currentText();
    const QString userId = entry >= 0 ? account.value(QStringLiteral("PICASA_USERID")).toString() : QString();
    const QString password = w->picasaPassword->text();
    if (!picasaEntryOk(name, password, w))
        return;
    openConnectionProcessWindow(w, 0);
    // getAlbumList appends, so albums of an earlier sign-in would otherwise remain in front of the
    // new ones and shift the rows.
    m_pictAlbumList.clear();
    QVariantMap error;
    // The captcha page in front means that the last attempt was refused with an image, so this one
    // sends the user's answer along.
    const bool captcha = w->picasaCommentTab->currentIndex() == 1;
    const bool ok = captcha ? picasaService()->confirmUserAccount(name, password, w->picasaCaptchaInput->text(), &m_pictAlbumList, &error)
                            : picasaService()->confirmUserAccount(name, password, &m_pictAlbumList, &error);
    if (ok) {
        w->picasaCommentTab->setCurrentIndex(0);
        w->picasaLoginFailedTitle->clear();
        m_editingJob->setUserName(name);
        m_editingJob->setUserID(userId);
        m_editingJob->setPassword(password);
        w->picasaAlbumList->clear();
        for (const QVariant& a : std::as_const(m_pictAlbumList))
            w->picasaAlbumList->addItem(a.toMap().value(QStringLiteral("title")).toString());
        // Selects the first album, or nothing when the account has none.
        w->picasaAlbumList->setCurrentIndex(m_pictAlbumList.isEmpty() ? -1 : 0);
        closeConnectionProcessWindow();
        // An account without albums can only create one, so that row is chosen and the row for
        // existing albums is disabled. albumSelectChanged runs after both changes to see the final
        // state.
        w->picasaAlbumSelect->button(m_pictAlbumList.isEmpty() ? 1 : 0)->setChecked(true);
        w->picasaAlbumSelect->button(0)->setEnabled(!m_pictAlbumList.isEmpty());
        w->albumSelectChanged();
        w->showProcessPage(QStringLiteral("Picasa2"), picture("PICTURE_PICASA_TITLE"), picture("PICTURE_PICASA_CONTENTS"));
    } else {
        m_pictAlbumList.clear();
        // Closed before the alert, and before the captcha image is fetched.
        closeConnectionProcessWindow();
        wizardAlert(picture("MESSAGE_ERROR_PICASA_LOGIN"));
        const QString kind = error.value(QStringLiteral("Error")).toString();
        // The service object has kept the matching captcha token, so only the image is needed
        // here.
        if (kind == QLatin1String("CaptchaRequired")) {
            const QByteArray image = picasaService()->getCaptchaImage(error.value(QStringLiteral("CaptchaUrl")).toString());
            QPixmap pixmap;
            // The bytes may be empty or no image. In that case the page is not switched, as the
            // user would have nothing to read.
            if (!image.isEmpty() && pixmap.loadFromData(image)) {
                w->picasaCaptchaImage->setPixmap(pixmap.scaled(w->picasaCaptchaImage->size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
                w->picasaCaptchaInput->clear();
                w->picasaCommentTab->setCurrentIndex(1);
            }
        } else {
            // This text is compared with the whole error body of the album list: the sign-in can
            // succeed while the album service does not know the user, which gets a message of its
            // own.
            w->picasaLoginFailedTitle->setText(picture(kind == QLatin1String("No such user.") ? "PICTURE_ACCOUNT_NOENABLE" : "PICTURE_ACCOUNT_INCORRECT"));
            w->picasaCaptchaImage->clear();
            // Back to the ordinary page, so the next attempt is sent without a captcha answer.
            w->picasaCommentTab->setCurrentIndex(0);
        }
    }
}

void PictureShareJobController::addJobShowFinish()
{
    PictureShareAddJobWindow* w = m_addJobWindow.get();
    const QString text = picture(m_editingJob->serverType() == kPictServerPicasa ? "PICTURE_FINISH_01P" : "PICTURE_FINISH_01F");
    // When the appliance already has a schedule, Finish1 shows it and asks just about this job.
    // Otherwise Finish2 also asks for the schedule, which addJobFinish then stores on the
    // appliance.
    if (m_editingOption->isUpdateScheduleInitiated()) {
        w->uploadOptionText->setText(text);
        // The option comes from the appliance and may match no button id, in which case the
        // current choice stays.
        if (QAbstractButton* b = w->uploadOptionSelect->button(m_editingOption->updateOption()))
            b->setChecked(true);
        uint8_t h = m_editingOption->updateHour();
        uint8_t m = m_editingOption->updateMinute();
        // With false the stored time is turned into local time for display; addJobFinish passes
        // true for the opposite direction.
        QNCommon::convertLocalTime(false, &h, &m);
        w->uploadOptionSelect->button(0)->setText(picture("PICTURE_FINISH_03") + PictureShareSchedule::timeText(h, m));
        w->showFinishPage(QStringLiteral("Finish1"));
    } else {
        w->uploadOptionText2->setText(text);
        w->uploadOptionSelect2->button(1)->setChecked(true);
        w->uploadHour2->setCurrentIndex(11);
        w->uploadMinute2->setCurrentIndex(0);
        w->uploadAMPM2->setCurrentIndex(0);
        w->uploadOptionSelect2Changed();
        w->showFinishPage(QStringLiteral("Finish2"));
    }
    w->nextButton->setText(picture("BUTTON_FINISH"));
    // From here the wizard can only be finished. AddJobBack also refuses to leave a finish page.
    w->backButton->setEnabled(false);
    w->cancelButton->setEnabled(false);
}

void PictureShareJobController::addJobFinish()
{
    PictureShareAddJobWindow* w = m_addJobWindow.get();
    openConnectionProcessWindow(w, 1);
    // A copy, so the requests below do not depend on m_editingJob staying alive.
    const PictureShareJob job = *m_editingJob;
    bool ok = true;
    uint8_t uploadNow = 0;
    if (w->finishPage() == QLatin1String("Finish1")) {
        // On this page button 1 means upload now, and anything else waits for the existing
        // schedule, which is left unchanged.
        uploadNow = uint8_t(w->uploadOptionSelect->checkedId() == 1 ? 1 : 0);
    } else {
        // Here button 0 is the scheduled choice, so the test is the other way round from Finish1.
        uploadNow = uint8_t(w->uploadOptionSelect2->checkedId() == 0 ? 0 : 1);
        PictureShareOption option;
        // Option 1 goes out without a time. It is replaced by option 0 with an hour and minute
        // when the user chose the schedule.
        option.setUpdateOption(1);
        if (uploadNow == 0) {
            uint8_t h = uint8_t(PictureShareSchedule::hourOfItems(w->uploadHour2->currentIndex(), w->uploadAMPM2->currentIndex()));
            // The minute is read from the item's text rather than its index, so the items must be
            // plain numbers; any other text would give 0.
            uint8_t m = uint8_t(w->uploadMinute2->currentText().toInt());
            // Hour and minute are converted together and before they are stored, since a time zone
            // offset can change both.
            QNCommon::convertLocalTime(true, &h, &m);
            option.setUpdateOption(0);
            option.setUpdateHour(h);
            option.setUpdateMinute(m);
        }
        // The schedule goes first and the job follows after a one-second pause. If the schedule
        // cannot be stored, the job is not sent.
        ok = m_jobs->setPictOption(job.serverIpAddress(), job.serverEthAddress().data(), option);
        if (ok)
            waitMs(1000);
    }
    if (ok)
        ok = m_jobs->setPictJobInfo(job.serverIpAddress(), job.serverEthAddress().data(), QString(), job, uploadNow);
    // Cleared before the long wait, so another AddJobNext in the meantime returns at its first
    // check instead of sending the job twice.
    m_editingJob.reset();
    m_editingOption.reset();
    if (ok) {
        // The appliance lists the new job a moment later.
        waitMs(3000);
        // The list is reloaded while the progress window is still up, so the user returns to a
        // list read after the job was stored.
        reloadOnMainThread();
        closeConnectionProcessWindow();
    } else {
        closeConnectionProcessWindow();
        communicationFailed();
    }
    // The wizard closes after a failure too: the editing objects are gone, so there is nothing
    // left to retry from this window.
    closeDialogWindow(w);
}

void PictureShareJobController::AddJobBack()
{
    PictureShareAddJobWindow* w = m_addJobWindow.get();
    // By the finish page the account and, for Picasa, the album are settled, so there is no way
    // back.
    if (!w || w->onFinish())
        return;
    // Only the page changes. The fields keep their contents and the job its values; moving forward
    // again reads the fields anew and overwrites what those pages set.
    const QString page = w->processPage();
    if (page == QLatin1String("Server")) {
        w->showProcessPage(QStringLiteral("Browse"), picture("PICTURE_PSF_TITLE"), picture("PICTURE_FOLDER_CONTENTS"));
        // The folder page is the first one. AddJobNext turns the button on again when it leaves
        // that page.
        w->backButton->setEnabled(false);
    } else if (page == QLatin1String("Flickr1") || page == QLatin1String("Picasa1")) {
        w->showProcessPage(QStringLiteral("Server"), picture("PICTURE_SERVICE_TITLE"), picture("PICTURE_SERVICE_CONTENTS"));
    } else if (page == QLatin1String("Flickr2")) {
        w->showProcessPage(QStringLiteral("Flickr1"), picture("PICTURE_ACCOUNT_FLICKR_TITLE"), picture("PICTURE_ACCOUNT_FLICKR_CONTENTS"));
    } else if (page == QLatin1String("Picasa2")) {
        w->showProcessPage(QStringLiteral("Picasa1"), picture("PICTURE_ACCOUNT_PICASA_TITLE"), picture("PICTURE_ACCOUNT_PICASA_CONTENTS"));
    }
}

void PictureShareJobController::AddJobCancel()
{
    // Nothing has to be undone on the appliance, because the job is not sent before addJobFinish.
    // The input left in the window is cleared by the next AddJob.
    m_editingJob.reset();
    m_editingOption.reset();
    closeDialogWindow(m_addJobWindow.get());
}
