// End to end: the add-job wizard against ombrel-appliance-sim (127.0.0.2 and .3) and
// ombrel-photo-sim (127.0.0.5), offscreen, with the appliances' shares listed by their storage
// lists and mounted through the folder-share backend, as in the demo.
#include "Alerts.h"
#include "ApplianceShares.h"
#include "Bundle.h"
#include "FlickrServiceAPI.h"
#include "Http.h"
#include "Loopback.h"
#include "PictureShareAddJobWindow.h"
#include "PictureShareEditWindows.h"
#include "PictureShareJobController.h"
#include "PictureShareFolderOutline.h"
#include "PictureShareJobModel.h"
#include "PictureShareListCell.h"
#include "PictureLayout.h"
#include "PictureShell.h"
#include "PictureSimServer.h"
#include "QNLimitedFSDataSource.h"
#include "QNListControllerDelegate.h"
#include "SimControlClient.h"
#include "QNTextField.h"
#include "Strings.h"
#include "TempRoot.h"
#include "TestProcess.h"
#include "WaitUntil.h"
#include "ZTLLibrary.h"

#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTreeView>

namespace {

const uint8_t kMac2[6] = {0x00, 0x1D, 0x73, 0x00, 0x00, 0x02};
const uint8_t kMac3[6] = {0x00, 0x1D, 0x73, 0x00, 0x00, 0x03};

class ControlCenterBundle : public ::testing::Environment
{
public:
    void SetUp() override { Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app")); }
    void TearDown() override { Bundle::setMainPath(QString()); }
};
const auto* const g_bundle = ::testing::AddGlobalTestEnvironment(new ControlCenterBundle);

QString shot(const char* name)
{
    const QString folder = QStringLiteral(OMBREL_BUILD_DIR "/screenshots");
    QDir().mkpath(folder);
    return folder + QStringLiteral("/picture-wizard-") + QLatin1String(name) + QStringLiteral(".png");
}

class PictureWizard : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString problem;
        if (!loopbackAliasesUsable(2, 5, &problem))
            GTEST_SKIP() << problem.toStdString();
        qputenv("TZ", "XXX-1");
        tzset();
        const QString state = root.path() + QStringLiteral("/state.json");
        ASSERT_TRUE(writeTestFile(state, R"({"appliances": [
            {"address": "127.0.0.2", "mac": "00:1d:73:00:00:02", "hostName": "OMBREL-2", "features": 7,
             "storage": [{"port": "USB1", "serial": "S1", "vid": 1, "pid": 1,
                          "volumes": [{"label": "Disk 1", "share": "DISK1", "total": 1000, "used": 10}]}],
             "pictureShare": {"schedule": {"option": 0, "hour": 8, "minute": 0},
               "jobs": [{"name": "Sea", "path": "DISK1/Photos/Summer/", "status": 0, "type": 0, "userName": "bob",
                         "userID": "tok-bob", "tags": "sea"},
                        {"name": "Alb", "path": "DISK1/Photos/Summer/", "status": 0, "type": 1,
                         "userName": "alice@example.com", "userID": "acct-a", "password": "pw-alice-7",
                         "albumName": "Gone", "albumID": "999"}],
               "accounts": {"0": [{"userName": "bob", "userID": "tok-bob"}, {"userName": "ann", "userID": "tok-ann"}],
                            "1": [{"userName": "alice@example.com", "userID": "acct-a", "password": "pw-alice-7"}]}}},
            {"address": "127.0.0.3", "mac": "00:1d:73:00:00:03", "hostName": "OMBREL-3", "features": 7,
             "storage": [{"port": "USB1", "serial": "S3", "vid": 1, "pid": 2,
                          "volumes": [{"label": "Stick", "share": "USB1", "total": 1000, "used": 10},
                                      {"label": "Gone", "share": "OLD", "total": 1000, "used": 10, "status": 0}]}]}]})"));
        control = root.socketPath(QStringLiteral("control.sock"));
        ASSERT_TRUE(appliances.start(QStringLiteral(APPLIANCE_SIM), {QStringLiteral("--state"), state, QStringLiteral("--control"),
                                                                     control, QStringLiteral("--shares"), shares.folder}));
        ASSERT_TRUE(appliances.waitForOutput("ready")) << appliances.output().constData();
        ASSERT_TRUE(photos.start(QStringLiteral(PHOTO_SIM), {"--address", "127.0.0.5", "--api-key", "k-0123456789abcdef",
                                                              "--secret", "s-0123456789", "--log", root.path() + "/photo.log"}));
        ASSERT_TRUE(photos.waitForOutput("ready on")) << photos.output().constData();
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("ready on (http://127\\.0\\.0\\.5:\\d+/)")).match(QString::fromUtf8(photos.output()));
        ASSERT_TRUE(m.hasMatch());
        PhotoServiceSettings s;
        s.apiKey = QStringLiteral("k-0123456789abcdef");
        s.sharedSecret = QStringLiteral("s-0123456789");
        s.flickrApiBase = QUrl(m.captured(1) + "services/");
        s.accountLogin = QUrl(m.captured(1) + "accounts/ClientLogin");
        s.accountBase = QUrl(m.captured(1) + "accounts/");
        s.albumServiceBase = QUrl(m.captured(1));

        // Folders inside the shares.
        ASSERT_TRUE(QDir().mkpath(shares.path("OMBREL-2", "DISK1", "Photos/Summer")));
        ASSERT_TRUE(QDir().mkpath(shares.path("OMBREL-3", "USB1", "Trip")));

        ZTLConfig config;
        config.tickMs = 20;
        ztl = std::shared_ptr<ZTLLibrary>(ZTLLibrary::create(config));
        ASSERT_TRUE(ztl);
        ztl->setSearchRuleCookie(38150);
        shell.tab = &controller;
        controller.setDelegate(&shell);
        controller.setPhotoServiceSettings(s);
        controller.flickrService()->setUrlOpener([this](const QUrl& url) {
            HttpRequest r;
            r.url = url;
            opened << url;
            return Http::request(r).status == 200;
        });
        view = controller.initiateListView(QRect(0, 0, 900, 420));
        controller.jobs()->setZTLLibrary(ztl);
        controller.jobs()->setServerArray({server(2, kMac2), server(3, kMac3)});
        // The shell's refresh pass: the LAN backup tab's shares, then the jobs.
        ASSERT_TRUE(shares.refresh(*ztl, {server(2, kMac2), server(3, kMac3)})) << appliances.output().constData();
        controller.setStorageDB(&shares.db);
        controller.setVolumeList(shares.volumeList());
        controller.reloadDataList(false);
        w = controller.addJobWindow();
        Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
    }

    void TearDown() override
    {
        Alerts::setAutomaticAnswer(std::nullopt);
        Alerts::clearShown();
        delete view;
        if (ztl)
            ztl->killBroadcastThread();
        if (HasFailure())
            std::fprintf(stderr, "%s\n%s\n", appliances.output().constData(), photos.output().constData());
    }

    // The outline row at the path of shown names (appliance, share, folders...), opening its
    // parents; invalid when a name is missing.
    static QModelIndex rowAt(QTreeView* outline, const QStringList& names)
    {
        QAbstractItemModel* model = outline->model();
        QModelIndex parent;
        for (const QString& n : names) {
            QModelIndex found;
            for (int r = 0; r < model->rowCount(parent); ++r)
                if (model->index(r, 0, parent).data().toString() == n)
                    found = model->index(r, 0, parent);
            if (!found.isValid())
                return {};
            outline->expand(found);
            parent = found;
        }
        return parent;
    }

    // Chooses the wizard's folder at the path of shown names.
    void choose(const QStringList& names)
    {
        const QModelIndex row = rowAt(w->fileOutline, names);
        ASSERT_TRUE(row.isValid()) << names.join('/').toStdString();
        w->fileOutline->setCurrentIndex(row);
    }

    // Opens the wizard on DISK1/Photos of 127.0.0.2 and goes on to its Flickr account page.
    void toFlickrAccount()
    {
        controller.AddJob();
        choose({"OMBREL-2", "DISK1", "Photos"});
        w->nextButton->click();
        ASSERT_EQ(w->processPage(), "Server");
        w->serverSelect->button(0)->click();
        w->nextButton->click();
        ASSERT_EQ(w->processPage(), "Flickr1");
        // The appliance's account is offered first.
        ASSERT_EQ(w->flickrUserList->currentText(), "bob");
    }

    // The shown names of the outline's rows under the path of names.
    static QStringList namesUnder(QTreeView* outline, const QStringList& names)
    {
        const QModelIndex parent = names.isEmpty() ? QModelIndex() : rowAt(outline, names);
        QStringList out;
        for (int r = 0; r < outline->model()->rowCount(parent); ++r)
            out << outline->model()->index(r, 0, parent).data().toString();
        return out;
    }

    int lines(const QString& text, TestProcess& p)
    {
        return int(QString::fromUtf8(p.output()).split(QLatin1Char('\n')).filter(text).size());
    }

    PictureShareJob* listed(const QString& path)
    {
        for (int r = 0; r < controller.jobModel()->rowCount(); ++r)
            if (controller.jobModel()->jobAt(r)->path() == path)
                return controller.jobModel()->jobAt(r);
        return nullptr;
    }

    TempRoot root;
    ApplianceShares shares{root};
    QString control;
    TestProcess appliances;
    TestProcess photos;
    QString disk;
    QString usb;
    QList<QUrl> opened;
    std::shared_ptr<ZTLLibrary> ztl;
    PictureShell shell;
    PictureShareJobController controller;
    QWidget* view = nullptr;
    PictureShareAddJobWindow* w = nullptr;
};

} // namespace

TEST_F(PictureWizard, PicasaJobWithCaptchaNewAlbumAndASchedule)
{
    controller.AddJob();
    ASSERT_TRUE(w->isVisible());
    EXPECT_EQ(w->processPage(), "Browse");
    // The appliances, with the shares they report available, as the LAN backup tab lists them.
    EXPECT_EQ(namesUnder(w->fileOutline, {}), (QStringList{"OMBREL-2", "OMBREL-3"}));
    EXPECT_EQ(namesUnder(w->fileOutline, {"OMBREL-3"}), QStringList{"USB1"});
    // Neither an appliance nor a share itself is a job's folder; a folder one level inside it is.
    choose({"OMBREL-3"});
    EXPECT_FALSE(w->nextButton->isEnabled());
    choose({"OMBREL-3", "USB1"});
    EXPECT_FALSE(w->nextButton->isEnabled());
    choose({"OMBREL-3", "USB1", "Trip"});
    EXPECT_TRUE(w->nextButton->isEnabled());
    EXPECT_EQ(w->fileAltPath->text(), "smb://OMBREL-3/USB1/Trip/");
    // The folder in the form the job keeps and the edit window shows; its mount stays behind it.
    EXPECT_EQ(w->filePath->text(), "USB1/Trip/");
    EXPECT_TRUE(w->folder->localPath().startsWith(shares.volumes + "/")) << w->folder->localPath().toStdString();
    saveLaidOut(w, shot("browse"));
    w->nextButton->click();
    ASSERT_EQ(w->processPage(), "Server");
    saveLaidOut(w, shot("server"));
    w->nextButton->click();
    ASSERT_EQ(w->processPage(), "Picasa1");
    // No account on this appliance: an empty box and no password.
    EXPECT_EQ(w->picasaUserList->count(), 0);
    EXPECT_TRUE(w->picasaPassword->text().isEmpty());

    // A non-ASCII password is refused before any sign-in.
    w->picasaUserList->setEditText(QStringLiteral("carol@example.com"));
    w->picasaPassword->setText(QStringLiteral("pässword"));
    w->nextButton->click();
    EXPECT_EQ(Alerts::shown().size(), 1);
    EXPECT_EQ(w->processPage(), "Picasa1");
    EXPECT_FALSE(photos.output().contains("ClientLogin"));

    // The service asks for a captcha, shown scaled; the answer signs in.
    w->picasaPassword->setText(QStringLiteral("pw-carol-9"));
    w->nextButton->click();
    ASSERT_EQ(w->picasaCommentTab->currentWidget()->objectName(), "PicasaCaptcha");
    ASSERT_FALSE(w->picasaCaptchaImage->pixmap().isNull());
    EXPECT_EQ(w->picasaCaptchaImage->pixmap().size(), w->picasaCaptchaImage->size());
    saveLaidOut(w, shot("picasa1-captcha"));
    w->picasaCaptchaInput->setText(QStringLiteral("shrubbery"));
    w->nextButton->click();
    ASSERT_EQ(w->processPage(), "Picasa2");
    // No album yet: row 1 (a new album), row 0 off.
    EXPECT_EQ(w->picasaAlbumSelect->checkedId(), 1);
    EXPECT_FALSE(w->picasaAlbumSelect->button(0)->isEnabled());

    // Back shows the account page with its own title; this account asks for a captcha each time.
    w->backButton->click();
    EXPECT_EQ(w->processPage(), "Picasa1");
    EXPECT_EQ(w->processTitle->text(), Strings::text("Picture", "PICTURE_ACCOUNT_PICASA_TITLE"));
    w->nextButton->click();
    ASSERT_EQ(w->picasaCommentTab->currentWidget()->objectName(), "PicasaCaptcha");
    w->picasaCaptchaInput->setText(QStringLiteral("shrubbery"));
    w->nextButton->click();
    ASSERT_EQ(w->processPage(), "Picasa2");

    w->picasaAlbumTitle->setText(QStringLiteral("Trip 2026"));
    w->picasaPolicySelect->button(1)->click();
    saveLaidOut(w, shot("picasa2"));
    w->nextButton->click();
    ASSERT_TRUE(w->onFinish());
    ASSERT_EQ(w->finishPage(), "Finish2");
    EXPECT_FALSE(w->backButton->isEnabled());
    EXPECT_EQ(controller.windowShouldClose(w), std::optional<bool>(false));
    w->uploadOptionSelect2->button(0)->click();
    w->uploadHour2->setCurrentIndex(8); // 9
    w->uploadMinute2->setCurrentIndex(1);
    w->uploadAMPM2->setCurrentIndex(1);
    saveLaidOut(w, shot("finish2"));
    w->nextButton->click();
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(shell.open.isEmpty());

    // 9:30 PM here is 20:30 on the appliance; the job carries the stand-in's album.
    EXPECT_TRUE(waitUntil([&] { return lines("SET PICT_OPTION 0 20:30", appliances) == 1; })) << appliances.output().constData();
    PictureShareJob* job = listed(QStringLiteral("USB1/Trip/"));
    ASSERT_TRUE(job);
    PictureShareJob stored;
    ASSERT_TRUE(controller.jobs()->getPictJobInfo(job->serverIpAddress(), job->jobName(), &stored));
    EXPECT_EQ(stored.albumID(), "6001");
    EXPECT_EQ(stored.albumName(), "Trip 2026");
    EXPECT_EQ(stored.userName(), "carol@example.com");
    EXPECT_EQ(stored.policy(), 1);
}

TEST_F(PictureWizard, FlickrJobWithATypedAccountUploadsNow)
{
    toFlickrAccount();
    ASSERT_FALSE(HasFatalFailure());
    saveLaidOut(w, shot("flickr1"));
    w->flickrUserList->setEditText(QStringLiteral("dave"));
    w->nextButton->click();
    ASSERT_EQ(w->processPage(), "Flickr2") << Alerts::shown().value(0).message.toStdString();
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0].path(), "/services/auth/");

    // Tags count UTF-8 bytes after composition: 64 decomposed "é" are 128 bytes, one more too many.
    const QString e = QStringLiteral("e\u0301");
    w->flickrTags->setText(e.repeated(64) + QStringLiteral("a"));
    Alerts::clearShown();
    w->nextButton->click();
    EXPECT_EQ(Alerts::shown().size(), 1);
    EXPECT_EQ(w->processPage(), "Flickr2");
    w->flickrTags->setText(e.repeated(64));
    w->flickrPolicy->button(1)->click();
    EXPECT_TRUE(w->flickrFriends->isEnabled());
    w->flickrFriends->setChecked(true);
    w->flickrFamily->setChecked(true);
    saveLaidOut(w, shot("flickr2"));
    w->nextButton->click();
    ASSERT_TRUE(w->onFinish());
    ASSERT_EQ(w->finishPage(), "Finish1");
    // The appliance's 8:00 is 9:00 AM here.
    EXPECT_TRUE(w->uploadOptionSelect->button(0)->text().endsWith(" 9:00 AM"));
    w->uploadOptionSelect->button(1)->click();
    saveLaidOut(w, shot("finish1"));
    w->nextButton->click();
    EXPECT_FALSE(w->isVisible());

    PictureShareJob* job = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (job = listed(QStringLiteral("DISK1/Photos/"))) != nullptr; }, 100));
    PictureShareJob stored;
    ASSERT_TRUE(controller.jobs()->getPictJobInfo(job->serverIpAddress(), job->jobName(), &stored));
    EXPECT_EQ(stored.userName(), "dave");
    EXPECT_EQ(stored.userID(), "T-123");
    EXPECT_EQ(stored.tags().normalized(QString::NormalizationForm_C), e.repeated(64).normalized(QString::NormalizationForm_C));
    EXPECT_EQ(stored.policy(), 1);
    EXPECT_EQ(stored.subPolicy(), 3);
    EXPECT_EQ(lines("SET PICT_OPTION", appliances), 0);
}

// The appliance makes the job but its closing answer never comes back: its job list shows the
// job, so it is made once, the wizard reports no failure, and the row names its folder without
// the final slash the wizard wrote.
TEST_F(PictureWizard, ALostClosingAnswerMakesOneJob)
{
    SimControlClient sc(control);
    ASSERT_TRUE(sc.ok(QStringLiteral("fault 127.0.0.2 lose-close on SET PICT_JOB")));
    toFlickrAccount();
    ASSERT_FALSE(HasFatalFailure());
    w->nextButton->click();
    ASSERT_EQ(w->processPage(), "Flickr2");
    w->nextButton->click();
    ASSERT_EQ(w->finishPage(), "Finish1");
    w->uploadOptionSelect->button(0)->click();
    Alerts::clearShown();
    w->nextButton->click();
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(Alerts::shown().isEmpty()) << Alerts::shown().value(0).message.toStdString();

    EXPECT_EQ(lines(QStringLiteral("(new)"), appliances), 1) << appliances.output().constData();
    EXPECT_EQ(lines(QStringLiteral("closing reply of \"SET PICT_JOB\" lost"), appliances), 1);
    PictureShareJob* job = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (job = listed(QStringLiteral("DISK1/Photos/"))) != nullptr; }, 100));
    EXPECT_EQ(controller.jobModel()->rowCount(), 3);
    EXPECT_EQ(job->userName(), "bob");

    // ".../Photos", not ".../": in the row and in the remove question.
    EXPECT_EQ(PictureShareListCell::shortPath(job->path()), ".../Photos");
    Alerts::setAutomaticAnswer(Alerts::AlertAlternateReturn);
    controller.RemoveJob(job);
    ASSERT_EQ(Alerts::shown().size(), 1);
    EXPECT_EQ(Alerts::shown()[0].message, QStringLiteral("Remove the upload job of \".../Photos\"?"));
    EXPECT_EQ(lines(QStringLiteral("EXEC DEL"), appliances), 0);

    // An update is sent again when its answer is lost: the appliance keeps one job either way.
    PictureShareJob stored;
    ASSERT_TRUE(controller.jobs()->getPictJobInfo(job->serverIpAddress(), job->jobName(), &stored));
    stored.setTags(QStringLiteral("again"));
    EXPECT_FALSE(controller.jobs()->setPictJobInfo(job->serverIpAddress(), job->serverEthAddress().data(), job->jobName(), stored, 0));
    EXPECT_EQ(lines(QStringLiteral("closing reply of \"SET PICT_JOB\" lost"), appliances), 1 + PictureShareJobs::kSetAttempts);
    EXPECT_EQ(lines(QStringLiteral("(new)"), appliances), 1);
}

TEST(PictureShareRows, FolderNamesIgnoreTheFinalSlash)
{
    const struct {
        const char* path;
        const char* shown;
    } cases[] = {
        {"DISK1/Photos/Summer/", ".../Summer"}, {"DISK1/Photos/Summer", ".../Summer"}, {"DISK1/Photos//", ".../Photos"},
        {"DISK1/", "DISK1"},                    {"DISK1", "DISK1"},                    {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PictureShareListCell::shortPath(QLatin1String(c.path)), QLatin1String(c.shown)) << c.path;
}

TEST_F(PictureWizard, CancelSendsNothingAndUnknownHostFails)
{
    // A share of a host that is no appliance, linked into the volumes root like the others.
    const QString other = shares.path("OTHER-9", "Other");
    ASSERT_TRUE(QDir().mkpath(other + QStringLiteral("/Pics")));
    ASSERT_TRUE(QFile::link(other, shares.volumes + QStringLiteral("/Other")));
    controller.AddJob();
    // Only the appliances' shares are offered, and only the available ones.
    EXPECT_EQ(namesUnder(w->fileOutline, {}), (QStringList{"OMBREL-2", "OMBREL-3"}));
    EXPECT_EQ(namesUnder(w->fileOutline, {"OMBREL-2"}), QStringList{"DISK1"});
    EXPECT_EQ(namesUnder(w->fileOutline, {"OMBREL-3"}), QStringList{"USB1"});
    choose({"OMBREL-2", "DISK1", "Photos", "Summer"});
    w->nextButton->click();
    ASSERT_EQ(w->processPage(), "Server");
    EXPECT_EQ(controller.windowShouldClose(w), std::optional<bool>(true));
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(shell.open.isEmpty());
    EXPECT_EQ(lines("SET PICT", appliances), 0);
    EXPECT_EQ(controller.findServerFromPath(shares.volumes + QStringLiteral("/Other/Pics")), std::nullopt);

    EXPECT_EQ(PictureShareJobController::makePathToSetFromFullPath(QStringLiteral("smb://h/Share/a/b/")), "Share/a/b/");
    EXPECT_EQ(PictureShareJobController::makePathToSetFromFullPath(QStringLiteral("afp://h/Share/a/")), "");
}

namespace {

// A text wiped where it lies: every character overwritten with zero.
bool wiped(const QString& text)
{
    return !text.isEmpty() && text == QString(text.size(), QChar(0));
}

PictureShareJob* jobNamed(PictureShareJobController& c, const char* name)
{
    for (int r = 0; r < c.jobModel()->rowCount(); ++r)
        if (c.jobModel()->jobAt(r)->jobName() == QLatin1String(name))
            return c.jobModel()->jobAt(r);
    return nullptr;
}

QString editShot(const char* name)
{
    const QString folder = QStringLiteral(OMBREL_BUILD_DIR "/screenshots");
    QDir().mkpath(folder);
    return folder + QStringLiteral("/picture-edit-") + QLatin1String(name) + QStringLiteral(".png");
}

} // namespace

TEST_F(PictureWizard, EditDialogsWriteTheJobAndCancelSendsNothing)
{
    PictureShareJob* sea = jobNamed(controller, "Sea");
    PictureShareJob* alb = jobNamed(controller, "Alb");
    ASSERT_TRUE(sea && alb);
    auto stored = [&](const char* name) {
        PictureShareJob j;
        EXPECT_TRUE(controller.jobs()->getPictJobInfo(jobNamed(controller, name)->serverIpAddress(), QLatin1String(name), &j));
        return j;
    };
    auto writes = [&] { return lines(QStringLiteral("SET PICT_JOB \""), appliances); };

    // Tags: 129 bytes refused and the dialog stays; Cancel sends nothing; OK writes.
    controller.EditTags(sea);
    PictureShareEditTagsWindow* tags = controller.editTagsWindow();
    ASSERT_TRUE(tags->isVisible());
    EXPECT_EQ(tags->tags->text(), "sea");
    saveLaidOut(tags, editShot("tags"));
    tags->tags->setText(QString(129, QLatin1Char('t')));
    tags->okButton->click();
    EXPECT_TRUE(tags->isVisible());
    EXPECT_EQ(Alerts::shown().size(), 1);
    tags->cancelButton->click();
    EXPECT_FALSE(tags->isVisible());
    EXPECT_EQ(writes(), 0);
    controller.EditTags(sea);
    tags->tags->setText(QString(128, QLatin1Char('t')));
    tags->okButton->click();
    EXPECT_TRUE(waitUntil([&] { return writes() == 1; })) << appliances.output().constData();
    EXPECT_EQ(stored("Sea").tags(), QString(128, QLatin1Char('t')));
    EXPECT_TRUE(shell.open.isEmpty());

    // Flickr account: the job's account preselected by user id; another stored one is written.
    controller.EditUser(sea);
    PictureShareEditUserWindow* user = controller.editUserWindow();
    ASSERT_TRUE(user->isVisible());
    EXPECT_EQ(user->flickrList->currentText(), "bob");
    EXPECT_EQ(user->size(), PictureShareEditUserWindow::kFlickrSize);
    saveLaidOut(user, editShot("account-flickr"));
    user->flickrList->setCurrentIndex(user->flickrList->findText("ann"));
    user->okButton->click();
    EXPECT_TRUE(waitUntil([&] { return writes() == 2; }));
    EXPECT_EQ(stored("Sea").userName(), "ann");
    EXPECT_EQ(stored("Sea").userID(), "tok-ann");

    // Picasa account: a captcha grows the dialog, keeping its top edge; the next OK answers it.
    controller.EditUser(alb);
    ASSERT_TRUE(user->isVisible());
    EXPECT_EQ(user->size(), PictureShareEditUserWindow::kPicasaSize);
    EXPECT_EQ(user->password->text(), "pw-alice-7");
    saveLaidOut(user, editShot("account-picasa"));
    const int top = user->geometry().top();
    user->nameList->setEditText(QStringLiteral("carol@example.com"));
    user->password->setText(QStringLiteral("pw-carol-9"));
    Alerts::clearShown();
    user->okButton->click();
    ASSERT_TRUE(user->isVisible());
    EXPECT_EQ(user->size(), PictureShareEditUserWindow::kPicasaCaptchaSize);
    EXPECT_EQ(user->geometry().top(), top);
    EXPECT_TRUE(Alerts::shown().isEmpty());
    saveLaidOut(user, editShot("account-picasa-captcha"));
    user->captchaInput->setText(QStringLiteral("shrubbery"));
    user->okButton->click();
    EXPECT_TRUE(waitUntil([&] { return writes() == 3; }));
    EXPECT_EQ(stored("Alb").userName(), "carol@example.com");
    EXPECT_EQ(stored("Alb").password(), "pw-carol-9");

    // Album: the job's album is gone, so no title is selected and OK asks for one.
    PictureShareJob back = stored("Alb");
    back.setUserName(QStringLiteral("alice@example.com"));
    back.setPassword(QStringLiteral("pw-alice-7"));
    ASSERT_TRUE(controller.jobs()->setPictJobInfo(alb->serverIpAddress(), alb->serverEthAddress().data(), "Alb", back, 0));
    controller.EditAlbum(alb);
    PictureShareEditAlbumWindow* album = controller.editAlbumWindow();
    ASSERT_TRUE(album->isVisible());
    EXPECT_EQ(album->titles->count(), 2);
    EXPECT_EQ(album->titles->currentIndex(), -1);
    saveLaidOut(album, editShot("album"));
    Alerts::clearShown();
    album->okButton->click();
    EXPECT_TRUE(album->isVisible());
    EXPECT_EQ(Alerts::shown().size(), 1);
    album->titles->setCurrentIndex(1);
    album->okButton->click();
    EXPECT_FALSE(album->isVisible());
    EXPECT_TRUE(waitUntil([&] { return writes() == 5; }));
    EXPECT_EQ(stored("Alb").albumName(), album->titles->itemText(1));
    EXPECT_NE(stored("Alb").albumID(), "999");

    // Folder: the job's folder is selected; a share alone cannot be chosen; another folder is.
    controller.EditPath(sea);
    PictureShareEditPathWindow* path = controller.editPathWindow();
    ASSERT_TRUE(path->isVisible());
    EXPECT_EQ(path->outline->currentIndex().data().toString(), "Summer");
    EXPECT_TRUE(path->okButton->isEnabled());
    saveLaidOut(path, editShot("folder"));
    // Only the job's appliance is offered.
    EXPECT_EQ(namesUnder(path->outline, {}), QStringList{"OMBREL-2"});
    path->outline->setCurrentIndex(rowAt(path->outline, {"OMBREL-2", "DISK1"}));
    EXPECT_FALSE(path->okButton->isEnabled());
    path->outline->setCurrentIndex(rowAt(path->outline, {"OMBREL-2", "DISK1", "Photos"}));
    ASSERT_TRUE(path->okButton->isEnabled());
    path->okButton->click();
    EXPECT_TRUE(waitUntil([&] { return writes() == 6; }));
    EXPECT_EQ(stored("Sea").path(), "DISK1/Photos/");

    // A job the appliance no longer has: one alert, no window, nothing written.
    PictureShareJob gone = *sea;
    gone.setJobName(QStringLiteral("Nope"));
    Alerts::clearShown();
    controller.EditTags(&gone);
    EXPECT_EQ(Alerts::shown().size(), 1);
    EXPECT_FALSE(tags->isVisible());
    EXPECT_TRUE(shell.open.isEmpty());
    EXPECT_EQ(writes(), 6);

    // The photo service refuses the job's account: the album dialog says so, not that the
    // appliance could not be reached.
    PictureShareJob refused = stored("Alb");
    refused.setPassword(QStringLiteral("not-the-password"));
    ASSERT_TRUE(controller.jobs()->setPictJobInfo(alb->serverIpAddress(), alb->serverEthAddress().data(), "Alb", refused, 0));
    Alerts::clearShown();
    controller.EditAlbum(alb);
    ASSERT_EQ(Alerts::shown().size(), 1);
    EXPECT_EQ(Alerts::shown()[0].message,
              Strings::format(Strings::text("Picture", "PICTURE_ERR_SIGNIN"), {QStringLiteral("alice@example.com")}));
    EXPECT_FALSE(album->isVisible());
    EXPECT_TRUE(shell.open.isEmpty());
}

TEST_F(PictureWizard, AccountPasswordsAreWipedWhenTheWindowsClose)
{
    // The wizard offers the appliance's Picasa accounts with their passwords. A copy of the text
    // shares its characters, so it shows what became of them.
    controller.AddJob();
    choose({"OMBREL-2", "DISK1", "Photos", "Summer"});
    w->nextButton->click();
    ASSERT_EQ(w->processPage(), "Server");
    w->serverSelect->button(kPictServerPicasa)->click();
    w->nextButton->click();
    ASSERT_EQ(w->processPage(), "Picasa1");
    const QString offered = w->picasaPassword->text();
    ASSERT_EQ(offered, "pw-alice-7");
    w->cancelButton->click();
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(wiped(offered)) << offered.toStdString();
    EXPECT_TRUE(w->picasaPassword->text().isEmpty());
    EXPECT_FALSE(w->picasaPassword->isUndoAvailable());

    // The account dialog, closed with Cancel or by its window.
    PictureShareJob* alb = jobNamed(controller, "Alb");
    ASSERT_TRUE(alb);
    PictureShareEditUserWindow* user = controller.editUserWindow();
    for (const bool byWindow : {false, true}) {
        controller.EditUser(alb);
        ASSERT_TRUE(user->isVisible());
        const QString shown = user->password->text();
        ASSERT_EQ(shown, "pw-alice-7");
        if (byWindow)
            EXPECT_EQ(controller.windowShouldClose(user), std::optional<bool>(true));
        else
            user->cancelButton->click();
        EXPECT_FALSE(user->isVisible());
        EXPECT_TRUE(wiped(shown)) << byWindow;
        EXPECT_TRUE(user->password->text().isEmpty()) << byWindow;
    }
    // What the appliance stores is untouched.
    EXPECT_EQ(lines(QStringLiteral("SET PICT_JOB"), appliances), 0);
}
