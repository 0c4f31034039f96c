#pragma once

#include "QNFontAttr.h"

#include <QPushButton>

// A flat button that shows a link-styled title, cut at the tail to fit its widest width. Live, it
// shows the pointing hand and clicks as a button; not live, a press is ignored and reaches the
// widget behind it (a list row, for instance).
class QNLinkButton : public QPushButton
{
    Q_OBJECT
public:
    static constexpr qreal kDefaultMaxWidth = 128.0;

    explicit QNLinkButton(QWidget* parent = nullptr);

    // The button's font, left aligned and cut at the tail; blue and underlined when link is set.
    void setLinkTitle(const QString& title, bool link);
    // Sizes the button to title (keeping its right edge when right-aligned), cuts the title to
    // fit, shows it with attributes and makes the button live when link is set.
    void setLinkTitle(const QString& title, const QNTextAttributes& attributes, bool link);

    // Cuts s in place until it and the margin fit frameWidth - blank with 8 points left for the
    // ellipsis: three characters first, then one at a time, never below three characters; then
    // appends "...". False, and s unchanged, when it already fits.
    static bool lineBreakByTruncationTail(QString& s, qreal frameWidth, qreal margin, qreal blank, const QFont& font);

    void setEnableCursorRect(bool enable);
    bool isEnableCursorRect() const { return _enableCursorRect; }
    void setMaxWidth(qreal width) { _maxWidth = width; }
    qreal maxWidth() const { return _maxWidth; }
    // The title's alignment; right alignment keeps the right edge when the title changes.
    void setAlignment(Qt::Alignment alignment) { m_alignment = alignment; }
    Qt::Alignment alignment() const { return m_alignment; }

    // The title as shown, cut and with its ellipsis.
    QString displayedTitle() const { return text(); }
    const QNTextAttributes& titleAttributes() const { return m_attributes; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    bool _enableCursorRect = false;
    qreal _maxWidth = kDefaultMaxWidth;
    Qt::Alignment m_alignment = Qt::AlignLeft;
    QNTextAttributes m_attributes;
};
