/*
 * Shows the job list to a Qt view as a one-column table. It keeps no rows of its own: counts and
 * cells are read from PictureShareJobs at each call, and listReloaded resets the model so that the
 * view reads them again.
 */
#include "PictureShareJobModel.h"

#include "PictureShareJobs.h"

PictureShareJobModel::PictureShareJobModel(PictureShareJobs* jobs, QObject* parent)
    : QAbstractTableModel(parent)
    , m_jobs(jobs)
{
    // The list changes only inside these notices, so a reset brackets every change.
    connect(jobs, &PictureShareJobs::listReloaded, this, [this] {
        beginResetModel();
        endResetModel();
    });
}

int PictureShareJobModel::rowCount(const QModelIndex& parent) const
{
    // A job has no child rows, so a valid parent gives 0; so does a jobs object already destroyed,
    // which the QPointer then reports as null.
    return parent.isValid() || !m_jobs ? 0 : int(m_jobs->psJobList().size());
}

int PictureShareJobModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 1;
}

PictureShareJob* PictureShareJobModel::jobAt(int row) const
{
    if (!m_jobs || row < 0 || row >= m_jobs->psJobList().size())
        return nullptr;
    return m_jobs->psJobList().at(row).get();
}

QVariant PictureShareJobModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    PictureShareJob* job = jobAt(index.row());
    if (!job)
        return {};
    switch (role) {
    case Qt::DisplayRole: return job->jobName();
    case Qt::ToolTipRole: return job->path();
    // The pointer travels as void*, so a reader must take it out as void* and cast it back.
    case JobRole: return QVariant::fromValue(static_cast<void*>(job));
    default: return {};
    }
}
