#pragma once

#include <QAbstractTableModel>
#include <QPointer>

class PictureShareJob;
class PictureShareJobs;

// The job table's rows: one per job of the shown list, in list order. It resets whenever the
// list reloads; the row cell draws each job from JobRole. Main thread only, as the list.
class PictureShareJobModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Role { JobRole = Qt::UserRole + 1 };

    explicit PictureShareJobModel(PictureShareJobs* jobs, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    // The job of a row; nullptr outside the list.
    PictureShareJob* jobAt(int row) const;

private:
    QPointer<PictureShareJobs> m_jobs;
};
