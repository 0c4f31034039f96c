#pragma once

#include "ServerObject.h"
#include "WANBackupJob.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QDialog>
#include <QList>
#include <QStackedWidget>

// The upload schedule of the online backup appliances: "WBSingleOption" (any time, or at a
// time) or, when the appliances answered with differing times, "WBMultiOption" (any time, one of
// their times, or a new time). Holds the options read; the controller sends what it chooses.
class WANBackupScheduleEditor : public QDialog
{
    Q_OBJECT
public:
    struct Answer {
        ServerObject server;
        WANBackupOption option;
    };
    // Radio tags: the appliance's update option values.
    enum { kAtTime = 0, kAnyTime = 1, kSameTime = 2 };

    WANBackupScheduleEditor(const QList<Answer>& answers, QWidget* parent = nullptr);

    // A time is set when hour and minute are in range.
    static bool hasTime(const WANBackupOption& o) { return o.isUpdateScheduleInitiated() && o.updateHour() < 24 && o.updateMinute() < 60; }

    QString currentPage() const;
    // The multi page's choice goes to every appliance with online backup, the single page's to
    // those that answered.
    bool isMultiPage() const { return m_page == 1; }
    const QList<Answer>& answers() const { return m_answers; }
    // The distinct times the appliances keep, as "02:30 PM", in the order read.
    const QStringList& times() const { return m_times; }
    // The schedule chosen: update option, hour and minute. False when a chosen time cannot be read.
    // Any time sends 00:00 from the multi page and the lists' time from the single page.
    bool chosen(uint8_t* option, uint8_t* hour, uint8_t* minute) const;

    QButtonGroup* modeGroup() const { return m_page == 0 ? m_singleGroup : m_multiGroup; }
    QComboBox* hourBox() const { return m_hour[m_page]; }
    QComboBox* minuteBox() const { return m_minute[m_page]; }
    QComboBox* ampmBox() const { return m_ampm[m_page]; }
    QComboBox* sameTimeBox() const { return m_sameTime; }

private:
    QWidget* timeRow(int page);

    QList<Answer> m_answers;
    QStringList m_times;
    int m_page = 0;
    QStackedWidget* m_pages = nullptr;
    QButtonGroup* m_singleGroup = nullptr;
    QButtonGroup* m_multiGroup = nullptr;
    QComboBox* m_hour[2] = {};
    QComboBox* m_minute[2] = {};
    QComboBox* m_ampm[2] = {};
    QComboBox* m_sameTime = nullptr;
};
