#pragma once

#include <QHash>
#include <QPointer>
#include <QRect>
#include <QStyledItemDelegate>
#include <QTimer>

class PictureShareJob;
class PictureShareJobs;
class QAbstractButton;
class QAbstractItemView;
class QCheckBox;
class QNLinkButton;
class QPushButton;

// Draws one job row of the picture share table and places the job's own controls on the
// table's viewport. The controls are made on the main thread the first time their job is drawn
// and kept with the job; a job that leaves the list takes its controls off the table.
class PictureShareListCell : public QStyledItemDelegate
{
    Q_OBJECT
public:
    // The controls of one job's row.
    struct RowWidgets {
        QPointer<QCheckBox> enableCheck;
        QPointer<QPushButton> cancelButton;
        QPointer<QNLinkButton> uploadLink;
        QPointer<QNLinkButton> errorLink;
        QPointer<QPushButton> removeButton;
        // On the highlighted row: the folder, the account and the tags or album, as links.
        QPointer<QNLinkButton> pathLink;
        QPointer<QNLinkButton> extInfo1Link;
        QPointer<QNLinkButton> extInfo2Link;
    };

    // Where a row's parts go, in the row's coordinates: the drawn texts and the controls. Each
    // column ends before the next one starts. Null rectangles for parts the row does not show.
    struct RowLayout {
        QRect check, icon, pathText, hostText, badge, serviceText, extInfo1, extInfo2;
        QRect statusIcon, statusText, errorLink, cancel, upload, remove;
    };

    PictureShareListCell(PictureShareJobs* jobs, QAbstractItemView* view);

    // The layout of job's row in rect (the controls' sizes are theirs at the moment).
    RowLayout rowLayout(PictureShareJob* job, const QRect& rect, bool highlighted) const;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The controls of job, or nullptr before it is first drawn.
    const RowWidgets* widgetsOf(const PictureShareJob* job) const;
    // The job whose control sender is; nullptr for anything else.
    PictureShareJob* jobOfSender(const QObject* sender) const;
    // Hides every control; the next paint shows those of the rows drawn.
    void hideAll();

    // The spinner's step (0-7); it turns while an uploading row is drawn.
    int spinnerPhase() const { return m_phase; }
    bool isSpinning() const { return m_spin.isActive(); }

    // "Uploaded 1 second ago" and alike; a last upload in the future counts as 1 second.
    static QString statusText(const PictureShareJob& job, time_t now);
    // ".../last" of a job's folder.
    static QString shortPath(const QString& path);

signals:
    // A row control was clicked; the controller finds the job from the sender.
    void enableJob(PictureShareJob* job);
    void cancelJob(PictureShareJob* job);
    void uploadNow(PictureShareJob* job);
    void removeJob(PictureShareJob* job);
    void showErrorLog(PictureShareJob* job);
    void editPath(PictureShareJob* job);
    void editUser(PictureShareJob* job);
    // The tags (Flickr) or album (Picasa) link.
    void editExtra(PictureShareJob* job);

private:
    RowWidgets& widgetsFor(PictureShareJob* job) const;
    void place(PictureShareJob* job, const RowLayout& layout, bool highlighted) const;
    void takeOff(PictureShareJob* job);
    static QList<QWidget*> controlsOf(const RowWidgets& w);

    QPointer<PictureShareJobs> m_jobs;
    QAbstractItemView* m_view;
    void turnSpinner();

    mutable QHash<const PictureShareJob*, RowWidgets> m_widgets;
    mutable QTimer m_spin;
    int m_phase = 0;
    mutable bool m_spinnerDrawn = false;
};
