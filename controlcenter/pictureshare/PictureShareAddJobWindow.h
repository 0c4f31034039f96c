#pragma once

#include "PictureShareWindows.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QNComboBox;
class QNSecureTextField;
class QNTextField;
class QPushButton;
class QStackedWidget;
class PictureShareFolderOutline;
class QTreeView;

// The add-job wizard's window: process pages Browse, Server, Flickr1, Flickr2, Picasa1, Picasa2
// and finish pages Finish1 and Finish2. Radio groups carry the values they stand for as ids.
class PictureShareAddJobWindow : public PictureShareDialog
{
    Q_OBJECT
public:
    explicit PictureShareAddJobWindow(QWidget* parent = nullptr);

    // Page names as the stacked widgets' object names.
    QString processPage() const;
    QString finishPage() const;
    bool onFinish() const;
    void showProcessPage(const QString& name, const QString& title, const QString& message);
    void showFinishPage(const QString& name);

    QStackedWidget* wizardTab = nullptr;  // "Process", "Finish"
    QStackedWidget* processTab = nullptr; // "Browse" ... "Picasa2"
    QStackedWidget* finishTab = nullptr;  // "Finish1", "Finish2"
    QLabel* processTitle = nullptr;
    QLabel* processMessage = nullptr;
    QPushButton* nextButton = nullptr;
    QPushButton* backButton = nullptr;
    QPushButton* cancelButton = nullptr;

    // The Browse page's folder chooser, and its parts.
    PictureShareFolderOutline* folder = nullptr;
    QLineEdit* filePath = nullptr;
    QLineEdit* fileAltPath = nullptr;
    QTreeView* fileOutline = nullptr;

    QButtonGroup* serverSelect = nullptr; // 0 Flickr, 1 Picasa

    QNComboBox* flickrUserList = nullptr;
    QNTextField* flickrTags = nullptr;
    QButtonGroup* flickrPolicy = nullptr; // 0 public, 1 private
    QCheckBox* flickrFriends = nullptr;
    QCheckBox* flickrFamily = nullptr;

    QNComboBox* picasaUserList = nullptr;
    QNSecureTextField* picasaPassword = nullptr;
    QStackedWidget* picasaCommentTab = nullptr; // "PicasaDefault", "PicasaCaptcha"
    QLabel* picasaLoginFailedTitle = nullptr;
    QLabel* picasaCaptchaImage = nullptr;
    QLineEdit* picasaCaptchaInput = nullptr;

    QButtonGroup* picasaAlbumSelect = nullptr; // 0 use an album, 1 create one
    QComboBox* picasaAlbumList = nullptr;
    QNTextField* picasaAlbumTitle = nullptr;
    QButtonGroup* picasaPolicySelect = nullptr; // 0 public, 1 private

    QLabel* uploadOptionText = nullptr;
    QButtonGroup* uploadOptionSelect = nullptr; // 1 upload now (any time), 0 the appliance's time
    QLabel* uploadOptionText2 = nullptr;
    QButtonGroup* uploadOptionSelect2 = nullptr;
    QComboBox* uploadHour2 = nullptr;
    QComboBox* uploadMinute2 = nullptr;
    QComboBox* uploadAMPM2 = nullptr;

    // The enabling rules of the radio groups.
    void albumSelectChanged();
    void flickrPolicyChanged();
    void uploadOptionSelect2Changed();
};
