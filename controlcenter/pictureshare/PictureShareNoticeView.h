#pragma once

#include <QRect>
#include <QWidget>

// What the job table shows when it has no rows: 1 no appliance with picture sharing, 2 no job
// yet (with the add-a-job link), 3 no job and no share to put one on. Only the link's own
// rectangle (trackRect) shows the pointing hand and takes clicks.
class PictureShareNoticeView : public QWidget
{
    Q_OBJECT
public:
    explicit PictureShareNoticeView(QWidget* parent = nullptr);

    void setNotice(int notice);
    int notice() const { return m_notice; }
    // The link's rectangle while notice 2 is shown; empty otherwise.
    QRect trackRect() const { return m_trackRect; }

signals:
    // The link was clicked (its value, "PSAddJob").
    void linkClicked(const QString& value);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void layoutLink();

    int m_notice = 0;
    QRect m_trackRect;
};
