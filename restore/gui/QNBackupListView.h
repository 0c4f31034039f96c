#pragma once

#include <QTableView>
#include <QVariantList>

class QStandardItemModel;

// The list of backup rows: each row drawn by hand (disk image, computer, disk, size and date),
// the selected one with a soft gradient; with no rows, one row carrying the "none found" text.
class QNBackupListView : public QTableView
{
    Q_OBJECT
public:
    explicit QNBackupListView(QWidget* parent = nullptr);

    static QString toByteFromatWith64bit(qint64 bytes);

    void setDataArray(const QVariantList& rows);
    const QVariantList& dataArray() const { return _array; }
    void setBlankDisplay(bool blank);
    bool blankDisplay() const { return _blankDisplay; }
    // What the blank row says; empty: that no backup was found.
    void setBlankMessage(const QString& text);
    QString blankMessage() const;
    // The selected row, or -1 (always -1 while the blank message shows).
    int selectedRow() const;

private:
    void reloadData();

    QStandardItemModel* m_model;
    QVariantList _array;
    bool _blankDisplay = true;
    QString _blankMessage;
};
