#pragma once

#include <QIcon>
#include <QModelIndex>
#include <QPersistentModelIndex>
#include <QStyledItemDelegate>
#include <QToolButton>

// Item delegate: a 16 x 16 icon (the row's decoration, else the cell's own icon) 4 points in,
// and the text from 26 points in, whether or not there is an icon; both centred on the row.
class QNIconedCell : public QStyledItemDelegate
{
    Q_OBJECT
public:
    explicit QNIconedCell(QObject* parent = nullptr);

    void setIcon(const QIcon& icon) { _icon = icon; }
    QIcon icon() const { return _icon; }

    static QRect iconRect(const QRect& cell);
    static QRect textRect(const QRect& cell);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    QIcon _icon;
};

// Item delegate drawn as a button: the state image (the alternate image when checked), then the
// icon and the title. While pressed the state image is drawn at 0.6 opacity. A click toggles the
// row's check state.
class QNIconButtonCell : public QStyledItemDelegate
{
    Q_OBJECT
public:
    static constexpr qreal kHighlightOpacity = 0.6;

    explicit QNIconButtonCell(QObject* parent = nullptr);

    // The title and icon of rows whose model gives none.
    void setTitle(const QString& title, const QIcon& icon);
    void setIconWithName(const QString& bundleImageName);
    QIcon icon() const { return _icon; }
    void setImage(const QIcon& image) { m_image = image; }
    void setAlternateImage(const QIcon& image) { m_alternateImage = image; }

    // Where the parts of a cell go; iconSize is (0, 0) without an icon.
    static QRect stateImageRect(const QRect& cell);
    static QRect titleRect(const QRect& cell, bool hasStateImage);
    static QRect iconRect(const QRect& title, const QSize& iconSize);
    static QRect textRect(const QRect& title, const QSize& iconSize);

    // The opacity the state image is drawn with.
    qreal stateImageOpacity(const QModelIndex& index) const;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

protected:
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

private:
    QString m_title;
    QIcon _icon;
    QIcon m_image;
    QIcon m_alternateImage;
    QPersistentModelIndex m_pressed;
};

// A button whose border shows only while the mouse is over it, which swaps in its entered image
// meanwhile, and whose image moves up and left by one point while pressed (without an alternate
// image), so that it looks pushed.
class QNButtonCellWithMEntered : public QToolButton
{
    Q_OBJECT
public:
    explicit QNButtonCellWithMEntered(QWidget* parent = nullptr);

    void setMouseEnteredImage(const QIcon& image) { _mEnterImage = image; }
    void setAlternateImage(const QIcon& image) { m_alternateImage = image; }
    bool isMouseInside() const { return m_inside; }

    // Where the image is drawn in frame.
    QRect imageFrame(const QRect& frame) const;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QIcon _mEnterImage;
    QIcon _mNormalImage;
    QIcon m_alternateImage;
    bool m_inside = false;
};
