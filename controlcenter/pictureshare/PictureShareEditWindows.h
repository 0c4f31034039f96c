#pragma once

#include "PictureShareWindows.h"

class QButtonGroup;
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

// The job edit dialogs: folder, account, tags and album. Each has OK and Cancel.
class PictureShareEditDialog : public PictureShareDialog
{
    Q_OBJECT
public:
    PictureShareEditDialog(const char* name, const QString& title, QWidget* parent = nullptr);

    QLabel* message = nullptr;
    QPushButton* okButton = nullptr;
    QPushButton* cancelButton = nullptr;

protected:
    // The form between the message and the buttons.
    QWidget* body = nullptr;
};

class PictureShareEditPathWindow : public PictureShareEditDialog
{
    Q_OBJECT
public:
    explicit PictureShareEditPathWindow(QWidget* parent = nullptr);
    // The folder chooser, and its parts.
    PictureShareFolderOutline* folder = nullptr;
    QTreeView* outline = nullptr;
    QLineEdit* path = nullptr;
    QLineEdit* altPath = nullptr;
};

class PictureShareEditUserWindow : public PictureShareEditDialog
{
    Q_OBJECT
public:
    static constexpr QSize kFlickrSize{416, 180};
    static constexpr QSize kPicasaSize{416, 270};
    static constexpr QSize kPicasaCaptchaSize{416, 340};

    explicit PictureShareEditUserWindow(QWidget* parent = nullptr);
    // Takes the size keeping its top edge where it is.
    void resizeEditUserWindow(const QSize& size);

    QStackedWidget* tab = nullptr; // "FlickrUserTab", "PicasaUserTab"
    QNComboBox* flickrList = nullptr;
    QNComboBox* nameList = nullptr;
    QNSecureTextField* password = nullptr;
    QLabel* loginFailedTitle = nullptr;
    QStackedWidget* picasaTab = nullptr; // "PicasaDefault", "PicasaCaptcha"
    QLabel* captchaImage = nullptr;
    QLineEdit* captchaInput = nullptr;
};

class PictureShareEditTagsWindow : public PictureShareEditDialog
{
    Q_OBJECT
public:
    explicit PictureShareEditTagsWindow(QWidget* parent = nullptr);
    QNTextField* tags = nullptr;
};

class PictureShareEditAlbumWindow : public PictureShareEditDialog
{
    Q_OBJECT
public:
    explicit PictureShareEditAlbumWindow(QWidget* parent = nullptr);
    // Row 0 lets the list be used, row 1 the new title and its policy.
    void matrixChanged();

    QButtonGroup* matrix = nullptr; // 0 choose, 1 create
    QComboBox* titles = nullptr;
    QNTextField* newTitle = nullptr;
    QButtonGroup* policy = nullptr; // 0 public, 1 private
};
