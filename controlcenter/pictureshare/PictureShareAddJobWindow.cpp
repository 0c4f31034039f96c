/*
 * Builds a two-level wizard out of nested stacked widgets: the outer stack switches between the
 * process steps and the finish steps, and each side has its own inner stack of pages. The window
 * does no validation and decides no order of steps. Its owner names the page to show, asks which
 * page is current, and reads or fills the public widgets directly. The three small enabling
 * methods keep dependent fields in line with the checked radio button; a click runs them, but a
 * radio checked from code does not.
 */
#include "PictureShareAddJobWindow.h"

#include "PictureShareFolderOutline.h"
#include "QNTextField.h"
#include "PictureShareUi.h"
#include "Strings.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QVBoxLayout>

using PictureShareUi::picture;
using PictureShareUi::page;
using PictureShareUi::radio;
using PictureShareUi::makeErrorLine;

namespace {

// The label is created without a parent and gets its owner when the caller adds it to a layout.
// Callers pass an empty string for labels whose text is set later.
QLabel* wrapped(const QString& text)
{
    auto* l = new QLabel(text);
    l->setWordWrap(true);
    return l;
}

} // namespace

// Builds every page up front, so all the public widget pointers are valid once the constructor
// returns. Most widgets start without a parent and are adopted by the layout or stack they are
// added to. No radio button is checked here and no enabling rule is run, so the owner has to set
// the starting state before showing a page.
PictureShareAddJobWindow::PictureShareAddJobWindow(QWidget* parent) : PictureShareDialog(parent)
{
    setObjectName(QStringLiteral("AddJobWizardWindow"));
    setWindowTitle(picture("PICTURE_WD_TITLE"));
    auto* layout = new QVBoxLayout(this);

    wizardTab = new QStackedWidget(this);
    wizardTab->setObjectName(QStringLiteral("AddJobWizardTab"));
    QWidget* process = page(wizardTab, "Process");
    auto* pl = new QVBoxLayout(process);
    processTitle = new QLabel;
    QFont bold = processTitle->font();
    bold.setBold(true);
    // The title is scaled from the label's own font, so it follows the platform's size: 10 points
    // become 11.5.
    bold.setPointSizeF(bold.pointSizeF() * 1.15);
    processTitle->setFont(bold);
    processMessage = wrapped(QString());
    pl->addWidget(processTitle);
    pl->addWidget(processMessage);
    processTab = new QStackedWidget;
    processTab->setObjectName(QStringLiteral("AddJobProcessTab"));
    pl->addWidget(processTab, 1);

    // Browse.
    {
        QWidget* p = page(processTab, "Browse");
        auto* l = new QVBoxLayout(p);
        l->setContentsMargins(0, 0, 0, 0);
        folder = new PictureShareFolderOutline(picture("PICTURE_FOLDER_00"), "AddJobFile");
        // These three point at widgets that belong to the folder outline. They are shortcuts for
        // the owner of the window and must not be deleted or used after the outline is gone.
        fileOutline = folder->outline();
        filePath = folder->pathField();
        fileAltPath = folder->altPathField();
        l->addWidget(folder);
    }
    // Server.
    {
        QWidget* p = page(processTab, "Server");
        auto* l = new QVBoxLayout(p);
        l->addWidget(wrapped(picture("PICTURE_SERVICE_00")));
        // A button group is not a widget, so no layout adopts it; passing this as parent is what
        // gets it deleted with the window. The ids do not follow the order on screen: the upper
        // radio is 1 and the lower one is 0, so read checkedId() and not the position.
        serverSelect = new QButtonGroup(this);
        l->addWidget(radio(serverSelect, 1, picture("PICTURE_SERVICE_01")));
        l->addWidget(radio(serverSelect, 0, picture("PICTURE_SERVICE_02")));
        l->addStretch();
    }
    // Flickr1 and Flickr2.
    {
        QWidget* p = page(processTab, "Flickr1");
        auto* g = new QGridLayout(p);
        g->addWidget(new QLabel(picture("PICTURE_ACCOUNT_00")), 0, 0);
        flickrUserList = new QNComboBox;
        flickrUserList->setObjectName(QStringLiteral("AddJobFlickrUserList"));
        flickrUserList->setMaxStringLength(64);
        g->addWidget(flickrUserList, 0, 1);
        g->setRowStretch(1, 1);
        g->setColumnStretch(1, 1);
    }
    {
        QWidget* p = page(processTab, "Flickr2");
        auto* g = new QGridLayout(p);
        g->addWidget(wrapped(picture("PICTURE_FLICKR_00")), 0, 0, 1, 2);
        g->addWidget(new QLabel(picture("PICTURE_FLICKR_01")), 1, 0);
        flickrTags = new QNTextField;
        flickrTags->setObjectName(QStringLiteral("AddJobFlickrTags"));
        // The same figure of 128 is checked again in EditTagsOK when the tags of an existing job
        // are edited, so change both together.
        flickrTags->setMaxStringLength(128);
        g->addWidget(flickrTags, 1, 1);
        g->addWidget(wrapped(picture("PICTURE_FLICKR_02")), 2, 0, 1, 2);
        flickrPolicy = new QButtonGroup(this);
        g->addWidget(radio(flickrPolicy, 0, picture("PICTURE_FLICKR_03")), 3, 0, 1, 2);
        g->addWidget(radio(flickrPolicy, 1, picture("PICTURE_FLICKR_04")), 4, 0, 1, 2);
        flickrFriends = new QCheckBox(picture("PICTURE_FLICKR_05"));
        flickrFamily = new QCheckBox(picture("PICTURE_FLICKR_06"));
        g->addWidget(flickrFriends, 5, 1);
        g->addWidget(flickrFamily, 6, 1);
        g->setRowStretch(7, 1);
        // idClicked comes from a click and not from setChecked(). Code that checks one of these
        // radios itself has to call flickrPolicyChanged() afterwards, or the two check boxes keep
        // their earlier enabled state. The album and upload time groups below work the same way.
        connect(flickrPolicy, &QButtonGroup::idClicked, this, [this] { flickrPolicyChanged(); });
    }
    // Picasa1 and Picasa2.
    {
        QWidget* p = page(processTab, "Picasa1");
        auto* g = new QGridLayout(p);
        g->addWidget(new QLabel(picture("PICTURE_ACCOUNT_00")), 0, 0);
        picasaUserList = new QNComboBox;
        picasaUserList->setObjectName(QStringLiteral("AddJobPicasaUserList"));
        picasaUserList->setMaxStringLength(64);
        g->addWidget(picasaUserList, 0, 1);
        g->addWidget(new QLabel(picture("PICTURE_ACCOUNT_01")), 1, 0);
        picasaPassword = new QNSecureTextField;
        picasaPassword->setObjectName(QStringLiteral("AddJobPicasaPassword"));
        picasaPassword->setMaxStringLength(64);
        g->addWidget(picasaPassword, 1, 1);
        // A third level of stack, inside the account page, swaps the area under the password
        // between a plain error line and the captcha. The error page is added first and so is the
        // one shown at the start.
        picasaCommentTab = new QStackedWidget;
        picasaCommentTab->setObjectName(QStringLiteral("AddJobPicasaCommentTab"));
        QWidget* def = page(picasaCommentTab, "PicasaDefault");
        auto* dl = new QVBoxLayout(def);
        picasaLoginFailedTitle = wrapped(QString());
        makeErrorLine(picasaLoginFailedTitle);
        dl->addWidget(picasaLoginFailedTitle);
        dl->addStretch();
        QWidget* cap = page(picasaCommentTab, "PicasaCaptcha");
        auto* cl = new QGridLayout(cap);
        cl->addWidget(wrapped(picture("PICTURE_ACCOUNT_NOMATCH_00")), 0, 0, 1, 2);
        cl->addWidget(wrapped(picture("PICTURE_ACCOUNT_NOMATCH_01")), 1, 0, 1, 2);
        picasaCaptchaImage = new QLabel;
        picasaCaptchaImage->setObjectName(QStringLiteral("AddJobPicasaCaptchaImage"));
        // The fixed size keeps the grid still whether or not an image is set.
        picasaCaptchaImage->setFixedSize(200, 70);
        cl->addWidget(picasaCaptchaImage, 2, 0);
        picasaCaptchaInput = new QLineEdit;
        picasaCaptchaInput->setObjectName(QStringLiteral("AddJobPicasaCaptchaInput"));
        cl->addWidget(picasaCaptchaInput, 2, 1);
        g->addWidget(picasaCommentTab, 2, 0, 1, 2);
        g->setRowStretch(3, 1);
        g->setColumnStretch(1, 1);
    }
    {
        QWidget* p = page(processTab, "Picasa2");
        auto* g = new QGridLayout(p);
        g->addWidget(wrapped(picture("PICTURE_PICASA_00")), 0, 0, 1, 2);
        picasaAlbumSelect = new QButtonGroup(this);
        g->addWidget(radio(picasaAlbumSelect, 0, picture("PICTURE_PICASA_01")), 1, 0, 1, 2);
        g->addWidget(new QLabel(picture("PICTURE_PICASA_04")), 2, 0);
        picasaAlbumList = new QComboBox;
        picasaAlbumList->setObjectName(QStringLiteral("AddJobPicasaAlbumList"));
        g->addWidget(picasaAlbumList, 2, 1);
        g->addWidget(radio(picasaAlbumSelect, 1, picture("PICTURE_PICASA_03")), 3, 0, 1, 2);
        g->addWidget(new QLabel(picture("PICTURE_PICASA_04")), 4, 0);
        picasaAlbumTitle = new QNTextField;
        picasaAlbumTitle->setObjectName(QStringLiteral("AddJobPicasaAlbumTitle"));
        picasaAlbumTitle->setMaxStringLength(100);
        g->addWidget(picasaAlbumTitle, 4, 1);
        // This group is separate from picasaAlbumSelect although its radios sit on the same page.
        // In a single group, choosing public or private would uncheck the choice between an
        // existing and a new album.
        picasaPolicySelect = new QButtonGroup(this);
        auto* row = new QHBoxLayout;
        row->addWidget(radio(picasaPolicySelect, 0, picture("PICTURE_PICASA_05")));
        row->addWidget(radio(picasaPolicySelect, 1, picture("PICTURE_PICASA_06")));
        row->addStretch();
        g->addLayout(row, 5, 1);
        g->setRowStretch(6, 1);
        g->setColumnStretch(1, 1);
        connect(picasaAlbumSelect, &QButtonGroup::idClicked, this, [this] { albumSelectChanged(); });
    }

    // Finish pages.
    QWidget* finish = page(wizardTab, "Finish");
    auto* fl = new QVBoxLayout(finish);
    finishTab = new QStackedWidget;
    finishTab->setObjectName(QStringLiteral("AddJobFinishTab"));
    fl->addWidget(finishTab);
    {
        QWidget* p = page(finishTab, "Finish1");
        auto* l = new QVBoxLayout(p);
        l->addWidget(wrapped(picture("PICTURE_FINISH_00")));
        uploadOptionText = wrapped(QString());
        l->addWidget(uploadOptionText);
        uploadOptionSelect = new QButtonGroup(this);
        l->addWidget(radio(uploadOptionSelect, 1, picture("PICTURE_FINISH_02")));
        l->addWidget(radio(uploadOptionSelect, 0, picture("PICTURE_FINISH_03")));
        l->addStretch();
    }
    {
        QWidget* p = page(finishTab, "Finish2");
        auto* l = new QVBoxLayout(p);
        l->addWidget(wrapped(picture("PICTURE_FINISH_00")));
        uploadOptionText2 = wrapped(QString());
        l->addWidget(uploadOptionText2);
        // Finish2 repeats the choice of Finish1 with its own group and the same ids, 1 and 0. Read
        // the group that belongs to the page finishPage() reports, as the two are not kept in
        // step.
        uploadOptionSelect2 = new QButtonGroup(this);
        l->addWidget(radio(uploadOptionSelect2, 1, picture("PICTURE_FINISH_02")));
        l->addWidget(radio(uploadOptionSelect2, 0, picture("PICTURE_FINISH_03")));
        auto* row = new QHBoxLayout;
        row->setContentsMargins(24, 0, 0, 0);
        QStringList hours;
        // Item h - 1 shows hour h, so item 8 is " 9" and item 11 is "12".
        // PictureShareSchedule::hourItem and hourOfItems count on this order, and on AM before PM
        // in the list below; reordering either list would shift the saved times without any error.
        for (int h = 1; h <= 12; ++h)
            hours << QString::asprintf("%2d", h);
        uploadHour2 = new QComboBox;
        uploadHour2->addItems(hours);
        uploadMinute2 = new QComboBox;
        uploadMinute2->addItems({QStringLiteral("00"), QStringLiteral("30")});
        uploadAMPM2 = new QComboBox;
        uploadAMPM2->addItems({QStringLiteral("AM"), QStringLiteral("PM")});
        row->addWidget(uploadHour2);
        row->addWidget(new QLabel(QStringLiteral(":")));
        row->addWidget(uploadMinute2);
        row->addWidget(uploadAMPM2);
        row->addStretch();
        l->addLayout(row);
        l->addStretch();
        connect(uploadOptionSelect2, &QButtonGroup::idClicked, this, [this] { uploadOptionSelect2Changed(); });
    }
    layout->addWidget(wizardTab, 1);

    auto* buttons = new QHBoxLayout;
    cancelButton = new QPushButton(picture("BUTTON_CANCEL"));
    cancelButton->setObjectName(QStringLiteral("AddJobCancel"));
    backButton = new QPushButton(picture("BUTTON_BACK"));
    backButton->setObjectName(QStringLiteral("AddJobBack"));
    nextButton = new QPushButton(picture("BUTTON_NEXT"));
    nextButton->setObjectName(QStringLiteral("AddJobNext"));
    nextButton->setDefault(true);
    buttons->addWidget(cancelButton);
    buttons->addStretch();
    buttons->addWidget(backButton);
    buttons->addWidget(nextButton);
    layout->addLayout(buttons);
    resize(560, 420);
}

QString PictureShareAddJobWindow::processPage() const
{
    // The constructor has filled the stack, so there is always a current widget to ask for its
    // name.
    return processTab->currentWidget()->objectName();
}

QString PictureShareAddJobWindow::finishPage() const
{
    return finishTab->currentWidget()->objectName();
}

bool PictureShareAddJobWindow::onFinish() const
{
    // Index 1 is the finish side because the "Process" page was added to wizardTab first.
    // showProcessPage and showFinishPage rely on the same order.
    return wizardTab->currentIndex() == 1;
}

void PictureShareAddJobWindow::showProcessPage(const QString& name, const QString& title, const QString& message)
{
    wizardTab->setCurrentIndex(0);
    // The search covers direct children only, which is where a stacked widget keeps its pages, so
    // a widget of the same name deeper inside a page cannot be picked. With an unknown name the
    // current page stays, yet the title and message are still replaced.
    if (QWidget* w = processTab->findChild<QWidget*>(name, Qt::FindDirectChildrenOnly))
        processTab->setCurrentWidget(w);
    processTitle->setText(title);
    processMessage->setText(message);
}

void PictureShareAddJobWindow::showFinishPage(const QString& name)
{
    wizardTab->setCurrentIndex(1);
    // An unknown name still switches to the finish side but leaves its current page in place.
    if (QWidget* w = finishTab->findChild<QWidget*>(name, Qt::FindDirectChildrenOnly))
        finishTab->setCurrentWidget(w);
}

void PictureShareAddJobWindow::albumSelectChanged()
{
    // The public or private choice applies only to an album about to be created, so it is enabled
    // together with the title field. With nothing checked, checkedId() is -1 and the fields for a
    // new album are the enabled ones.
    const bool use = picasaAlbumSelect->checkedId() == 0;
    picasaAlbumList->setEnabled(use);
    picasaAlbumTitle->setEnabled(!use);
    for (QAbstractButton* b : picasaPolicySelect->buttons())
        b->setEnabled(!use);
}

void PictureShareAddJobWindow::flickrPolicyChanged()
{
    const int row = flickrPolicy->checkedId();
    // Friends and family only narrow a private upload. When no radio is checked the id is -1, and
    // both boxes are left as they are. Disabling a box does not clear its check mark, so a reader
    // has to look at the policy as well.
    if (row == 0 || row == 1) {
        flickrFriends->setEnabled(row == 1);
        flickrFamily->setEnabled(row == 1);
    }
}

void PictureShareAddJobWindow::uploadOptionSelect2Changed()
{
    // The time boxes matter only for id 0, the scheduled upload. With id 1, or with nothing
    // checked, they are disabled but keep their values.
    const bool time = uploadOptionSelect2->checkedId() == 0;
    uploadHour2->setEnabled(time);
    uploadMinute2->setEnabled(time);
    uploadAMPM2->setEnabled(time);
}
