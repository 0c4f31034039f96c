/*
 * Builds the dialogs that change a job's folder, account, tags or album. A common base lays out a
 * message line, an empty body and the button row, and each subclass puts its own layout and fields
 * on that body. The widgets are public pointers, so the code that opens a dialog fills them,
 * connects the buttons and reads the answers back; nothing here holds a job or talks to an
 * appliance. After construction only two dialogs act on their own: the account window takes a new
 * fixed size on request, and the album window switches its fields with the chosen row.
 */
#include "PictureShareEditWindows.h"

#include "PictureShareFolderOutline.h"
#include "QNTextField.h"
#include "PictureShareUi.h"
#include "Strings.h"

#include <QButtonGroup>
#include <QComboBox>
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

// Neither button is connected here, and body is left without a layout. A subclass has to install
// exactly one, since a widget takes a single layout.
PictureShareEditDialog::PictureShareEditDialog(const char* name, const QString& title, QWidget* parent)
    : PictureShareDialog(parent)
{
    setObjectName(QString::fromLatin1(name));
    setWindowTitle(title);
    auto* layout = new QVBoxLayout(this);
    message = new QLabel(this);
    message->setWordWrap(true);
    layout->addWidget(message);
    body = new QWidget(this);
    layout->addWidget(body, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancelButton = new QPushButton(picture("BUTTON_CANCEL"), this);
    okButton = new QPushButton(picture("BUTTON_OK"), this);
    okButton->setDefault(true);
    buttons->addWidget(cancelButton);
    buttons->addWidget(okButton);
    layout->addLayout(buttons);
}

PictureShareEditPathWindow::PictureShareEditPathWindow(QWidget* parent)
    : PictureShareEditDialog("EditPathWindow", picture("PICTURE_PSF_TITLE"), parent)
{
    message->setText(picture("PICTURE_PSF_FOLDER_00"));
    auto* l = new QVBoxLayout(body);
    l->setContentsMargins(0, 0, 0, 0);
    // Made without a parent; adding it to the body's layout below makes body its owner. The prefix
    // leads to the object names EditPathOutline, EditPathPath and EditPathAltPath.
    folder = new PictureShareFolderOutline(picture("PICTURE_PSF_FOLDER_01"), "EditPath");
    // Shortcuts to widgets the chooser keeps owning. It makes both path fields read-only, so a
    // folder is chosen through the outline, not typed.
    outline = folder->outline();
    path = folder->pathField();
    altPath = folder->altPathField();
    l->addWidget(folder);
    resize(480, 380);
}

PictureShareEditUserWindow::PictureShareEditUserWindow(QWidget* parent)
    : PictureShareEditDialog("EditUserWindow", picture("PICTURE_PFDF_TITLE"), parent)
{
    auto* l = new QVBoxLayout(body);
    l->setContentsMargins(0, 0, 0, 0);
    tab = new QStackedWidget;
    QWidget* flickr = page(tab, "FlickrUserTab");
    auto* fl = new QGridLayout(flickr);
    fl->addWidget(new QLabel(picture("PICTURE_USER_01")), 0, 0);
    flickrList = new QNComboBox;
    flickrList->setEditable(true);
    flickrList->setMaxStringLength(64);
    fl->addWidget(flickrList, 0, 1);
    // The empty row 1 takes the spare height, which keeps the single input line at the top.
    fl->setRowStretch(1, 1);
    fl->setColumnStretch(1, 1);
    QWidget* picasa = page(tab, "PicasaUserTab");
    auto* pl = new QGridLayout(picasa);
    pl->addWidget(new QLabel(picture("PICTURE_USER_01")), 0, 0);
    nameList = new QNComboBox;
    nameList->setEditable(true);
    nameList->setMaxStringLength(64);
    pl->addWidget(nameList, 0, 1);
    pl->addWidget(new QLabel(picture("PICTURE_USER_02")), 1, 0);
    password = new QNSecureTextField;
    password->setMaxStringLength(64);
    pl->addWidget(password, 1, 1);
    loginFailedTitle = new QLabel;
    loginFailedTitle->setWordWrap(true);
    makeErrorLine(loginFailedTitle);
    pl->addWidget(loginFailedTitle, 2, 0, 1, 2);
    // A stack inside the Picasa page. Its default page stays empty, so asking for a captcha is a
    // change of page and the name and password fields above keep what was typed.
    picasaTab = new QStackedWidget;
    page(picasaTab, "PicasaDefault");
    QWidget* cap = page(picasaTab, "PicasaCaptcha");
    auto* cl = new QGridLayout(cap);
    cl->setContentsMargins(0, 0, 0, 0);
    auto* capTitle = new QLabel(picture("PICTURE_ACCOUNT_NOMATCH_01"));
    capTitle->setWordWrap(true);
    cl->addWidget(capTitle, 0, 0, 1, 2);
    captchaImage = new QLabel;
    captchaImage->setFixedSize(160, 50);
    cl->addWidget(captchaImage, 1, 0);
    captchaInput = new QLineEdit;
    cl->addWidget(captchaInput, 1, 1);
    pl->addWidget(picasaTab, 3, 0, 1, 2);
    pl->setRowStretch(4, 1);
    pl->setColumnStretch(1, 1);
    l->addWidget(tab);
    setMinimumSize(0, 0);
}

// setFixedSize() sets minimum and maximum together, so the user cannot drag the window, and a
// later call replaces both limits: going from kPicasaSize to kPicasaCaptchaSize raises the height
// from 270 to 340.
void PictureShareEditUserWindow::resizeEditUserWindow(const QSize& size)
{
    if (this->size() == size)
        return;
    const QPoint topLeft = pos();
    setFixedSize(size);
    move(topLeft);
}

PictureShareEditTagsWindow::PictureShareEditTagsWindow(QWidget* parent)
    : PictureShareEditDialog("EditTagsWindow", picture("PICTURE_PFDFF_TITLE"), parent)
{
    message->setText(picture("PICTURE_COMMENT_00"));
    auto* g = new QGridLayout(body);
    g->addWidget(new QLabel(picture("PICTURE_TAG_00")), 0, 0);
    tags = new QNTextField;
    tags->setMaxStringLength(128);
    g->addWidget(tags, 0, 1);
    g->setColumnStretch(1, 1);
    resize(416, 140);
}

PictureShareEditAlbumWindow::PictureShareEditAlbumWindow(QWidget* parent)
    : PictureShareEditDialog("EditAlbumWindow", picture("PICTURE_PFDPA_TITLE"), parent)
{
    message->setText(picture("PICTURE_COMMENT_01"));
    auto* g = new QGridLayout(body);
    matrix = new QButtonGroup(this);
    g->addWidget(radio(matrix, 0, picture("PICTURE_ALBUM_00")), 0, 0, 1, 2);
    g->addWidget(new QLabel(picture("PICTURE_ALBUM_01")), 1, 0);
    titles = new QComboBox;
    g->addWidget(titles, 1, 1);
    g->addWidget(radio(matrix, 1, picture("PICTURE_ALBUM_02")), 2, 0, 1, 2);
    g->addWidget(new QLabel(picture("PICTURE_ALBUM_01")), 3, 0);
    newTitle = new QNTextField;
    newTitle->setMaxStringLength(100);
    g->addWidget(newTitle, 3, 1);
    policy = new QButtonGroup(this);
    auto* row = new QHBoxLayout;
    row->addWidget(radio(policy, 0, picture("PICTURE_ALBUM_04")));
    row->addWidget(radio(policy, 1, picture("PICTURE_ALBUM_05")));
    row->addStretch();
    g->addLayout(row, 4, 1);
    g->setColumnStretch(1, 1);
    // Checked from the start, so that policy has an answer even when the user never touches it;
    // checkedId() would otherwise be -1.
    policy->button(0)->setChecked(true);
    // idClicked follows clicks, not setChecked(), so code that checks a row itself has to call
    // matrixChanged() afterwards.
    connect(matrix, &QButtonGroup::idClicked, this, [this] { matrixChanged(); });
    resize(416, 230);
}

void PictureShareEditAlbumWindow::matrixChanged()
{
    // With no row checked checkedId() is -1, which counts as creating: the list is off, the new
    // title and its policy are on.
    const bool choose = matrix->checkedId() == 0;
    titles->setEnabled(choose);
    newTitle->setEnabled(!choose);
    for (QAbstractButton* b : policy->buttons())
        b->setEnabled(!choose);
}
