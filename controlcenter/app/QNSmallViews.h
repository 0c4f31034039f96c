#pragma once

#include <QObject>
#include <QWidget>

// A view that paints its area white.
class QNBlankView : public QWidget
{
    Q_OBJECT
public:
    explicit QNBlankView(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Installed once for the whole application: no text widget (line edits, text views, labels)
// shows a context menu. Text browsers give links the pointing hand themselves.
class NSTextViewWithLinks : public QObject
{
    Q_OBJECT
public:
    // Installs the filter on the running application; later calls do nothing.
    static void install();
    static bool isInstalled();
    // Whether a context-menu event sent to widget belongs to a text widget.
    static bool isTextWidget(const QObject* widget);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    using QObject::QObject;
};
