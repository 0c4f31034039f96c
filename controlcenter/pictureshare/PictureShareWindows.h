#pragma once

#include <QDialog>
#include <QVariantList>

#include <functional>

class QButtonGroup;
class QComboBox;
class QLabel;
class QPushButton;
class QStackedWidget;
class QTableWidget;

// A window of the picture share tab. Its close box (and Escape) asks the tab, which runs the
// window's cancel or close action; a window the tab does not answer for just closes.
class PictureShareDialog : public QDialog
{
    Q_OBJECT
public:
    using CloseHandler = std::function<bool(QWidget* window)>;
    explicit PictureShareDialog(QWidget* parent = nullptr);
    void setCloseHandler(CloseHandler handler) { m_closeHandler = std::move(handler); }
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    CloseHandler m_closeHandler;
    bool m_routing = false;
};

// The upload schedule window: a single form for one appliance and a multi form for them all.
class PictureShareOptionWindow : public PictureShareDialog
{
    Q_OBJECT
public:
    explicit PictureShareOptionWindow(QWidget* parent = nullptr);

    // Pages "PSSingleOption" (index 0) and "PSMultiOption" (index 1).
    QStackedWidget* tab = nullptr;
    // Ids are option values: 1 any time, 0 daily at the time set.
    QButtonGroup* singleSelect = nullptr;
    QComboBox* singleHour = nullptr;
    QComboBox* singleMinute = nullptr;
    QComboBox* singleAMPM = nullptr;
    // Ids are rows: 0 any time, 1 one of the times now in use, 2 a new time.
    QButtonGroup* multiSelect = nullptr;
    QComboBox* multiTimes = nullptr;
    QComboBox* multiHour = nullptr;
    QComboBox* multiMinute = nullptr;
    QComboBox* multiAMPM = nullptr;
    QPushButton* okButton = nullptr;
    QPushButton* cancelButton = nullptr;
    // Names the appliances that did not answer (they keep their schedule); hidden when none.
    QLabel* silentNote = nullptr;

    bool isMultiForm() const;
    void setSilent(const QStringList& names);
    // The single form: option and local time, or the defaults (any time, 12:00 AM) when unset.
    void showSingle(bool scheduled, uint8_t option, int hour24, int minute);
    // The multi form with the times now in use; row 1 only when there is one.
    void showMulti();
    // A time field triple's items for a 24-hour time, and back.
    static void setTime(QComboBox* hour, QComboBox* minute, QComboBox* ampm, int hour24, int minute24);
    static void timeOf(const QComboBox* hour, const QComboBox* minute, const QComboBox* ampm, uint8_t* hour24,
                       uint8_t* minute24);
};

// The error window and the limit-error window (which also offers what the job does at the limit
// and saves it).
class PictureShareErrorWindow : public PictureShareDialog
{
    Q_OBJECT
public:
    // Tags of the limit choice, kept in the job's upload option.
    static constexpr int kUploadNewer = 0;
    static constexpr int kUploadOlder = 1;

    PictureShareErrorWindow(bool limit, QWidget* parent = nullptr);

    bool isLimitWindow() const { return matrix != nullptr; }
    void setError(const QString& date, const QString& title, const QString& comment);
    // The parent's controls while the error list is open over it.
    void setControlsEnabled(bool enabled);

    QLabel* date = nullptr;
    QLabel* title = nullptr;
    QLabel* comment = nullptr;
    QLabel* logListLink = nullptr;
    QButtonGroup* matrix = nullptr;
    QPushButton* saveButton = nullptr;
    QPushButton* okButton = nullptr;

signals:
    // A link of the window was followed (its value).
    void linkClicked(const QString& value);
};

// The list of every logged error of a job, a child window of an error window.
class PictureShareErrorListWindow : public PictureShareDialog
{
    Q_OBJECT
public:
    explicit PictureShareErrorListWindow(QWidget* parent = nullptr);

    // Shows the entries in their order.
    void setEntries(const QVariantList& entries);

    QTableWidget* table = nullptr;
    QPushButton* okButton = nullptr;
};
