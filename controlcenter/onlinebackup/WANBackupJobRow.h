#pragma once

#include "QNCells.h"
#include "QNLinkButton.h"
#include "WANBackupJob.h"

#include <QAbstractTableModel>
#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <memory>

class QTimer;

// The spinning progress mark of an uploading job.
class WANProgressIndicator : public QWidget
{
    Q_OBJECT
public:
    explicit WANProgressIndicator(QWidget* parent = nullptr);
    void startAnimation();
    void stopAnimation();
    bool isAnimating() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QTimer* m_timer;
    int m_step = 0;
};

// One job of the online backup table with the widgets of its row. The widgets are made once, on
// the main thread, and go with the row; a job that returns after a reload keeps its row.
class WANBackupJobRow : public QObject
{
    Q_OBJECT
public:
    explicit WANBackupJobRow(std::shared_ptr<WANBackupJob> job, QObject* parent = nullptr);
    ~WANBackupJobRow() override;

    WANBackupJob* job() const { return m_job.get(); }
    std::shared_ptr<WANBackupJob> sharedJob() const { return m_job; }

    QCheckBox* enableCheckbox() const { return _enableChkbox; }
    WANProgressIndicator* progressIndicator() const { return _prgInd; }
    QNButtonCellWithMEntered* cancelButton() const { return _cancelButton; }
    QPushButton* removeButton() const { return _rmButton; }
    QPushButton* browseButton() const { return _browseButton; }
    QNLinkButton* pathLinkButton() const { return _pathLinkButton; }
    QLabel* pathLink() const { return _pathLink; }
    QNLinkButton* uploadButton() const { return _uploadButton; }

    // Takes every widget out of the view it sits in.
    void removeFromAllSuperviews();

private:
    std::shared_ptr<WANBackupJob> m_job;
    QPointer<QCheckBox> _enableChkbox;
    QPointer<WANProgressIndicator> _prgInd;
    QPointer<QNButtonCellWithMEntered> _cancelButton;
    QPointer<QPushButton> _rmButton;
    QPointer<QPushButton> _browseButton;
    QPointer<QNLinkButton> _pathLinkButton;
    QPointer<QLabel> _pathLink;
    QPointer<QNLinkButton> _uploadButton;
};

// The shown jobs as a one-column table for the job view; main thread only.
class WANBackupJobModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Role { RowRole = Qt::UserRole + 1 };

    explicit WANBackupJobModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}

    void setRows(const QList<WANBackupJobRow*>& rows);
    const QList<WANBackupJobRow*>& rows() const { return m_rows; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    QList<WANBackupJobRow*> m_rows;
};
