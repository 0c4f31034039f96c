#pragma once

#include "PictureShareJob.h"
#include "PictureShareRecords.h"
#include "ServerObject.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <atomic>
#include <memory>
#include <mutex>

class ZTLLibrary;

// The accounts behind the account combo box: one dictionary per account ("FLICKR_USERNAME",
// "FLICKR_USERID"; or "PICASA_USERNAME", "PICASA_USERID", "PICASA_PASSWORD"), the user names
// as the box's items in the same order, and the item to select (-1: none).
struct PictUserList {
    QVariantList repository;
    QStringList items;
    int selected = -1;
};

// The picture share tab's jobs and the record operations that read and write them on the
// appliances: the logic half of PictureShareJobController.
//
// Threads: the job lists, the job objects and the error flag belong to the main thread. A
// reload may run on any thread; it only fetches there and hands merge, drop, error flag and
// table reload to the main thread, waiting for them. Job objects stay in the cache as long as
// this object lives, so a job held across a nested wait stays valid.
class PictureShareJobs : public QObject
{
    Q_OBJECT
public:
    static constexpr int kSetAttempts = 3;

    explicit PictureShareJobs(QObject* parent = nullptr);
    ~PictureShareJobs() override;

    void setZTLLibrary(std::shared_ptr<ZTLLibrary> ztl) { _ztlLib = std::move(ztl); }
    const std::shared_ptr<ZTLLibrary>& ztlLib() const { return _ztlLib; }
    // Takes a copy; any thread.
    void setServerArray(const QList<ServerObject>& servers);
    QList<ServerObject> serverArray() const;

    // Rebuilds the job list from every usable appliance; answers 0. The flag is ignored.
    int32_t reloadDataList(bool flag);
    // Main thread: merges one appliance's job-list reply (count byte and entries) into the lists.
    void addJobsToList(const QByteArray& reply, const ServerObject& server);
    // Drops the jobs of an appliance that has gone; the main thread does the work.
    void noteServerDidRemove(const ServerObject& server);

    // Main thread: the jobs shown, in list order.
    const QList<std::shared_ptr<PictureShareJob>>& psJobList() const { return _psJobList; }
    qsizetype cacheSize() const { return _psJobListCache.size(); }
    bool isJobErrorExist() const { return _aJobErrorExist.load(); }

    static std::shared_ptr<PictureShareJob> findJob(const QString& name, const uint8_t* ethAddr,
                                                    const QList<std::shared_ptr<PictureShareJob>>& list);
    static std::shared_ptr<PictureShareJob> findJob(const PictureShareJob& job,
                                                    const QList<std::shared_ptr<PictureShareJob>>& list);

    // Fills job from the appliance at ip (host order); NO, sending nothing, for an address that
    // is not among the appliances.
    bool getPictJobInfo(uint32_t ip, const QString& name, PictureShareJob* job);
    // Sends job's definition, up to 3 attempts. A new job (name empty) is sent again only when
    // the appliance's job list shows it was not made; a list that shows it counts as success.
    // NO, sending nothing, when a field cannot be carried (a user id, password or album id that
    // is not ASCII).
    bool setPictJobInfo(uint32_t ip, const uint8_t* ethAddress, const QString& name, const PictureShareJob& job,
                        uint8_t uploadNow);
    // The accounts of job's service type on job's appliance.
    bool makePictUserList(const PictureShareJob& job, PictUserList* list);
    bool getPictOption(uint32_t ip, PictureShareOption* option);
    // Where the appliance keeps the job's error log: "share/dir/.../file".
    bool getPictLogPath(uint32_t ip, const QString& name, QString* path);
    // Up to 3 attempts.
    bool setPictOption(uint32_t ip, const uint8_t* ethAddress, const PictureShareOption& option);

signals:
    // Main thread. A job left the list: its row widgets come out of their views.
    void jobRemoved(PictureShareJob* job);
    // Main thread. A job was updated from a list entry: its widgets get their actions.
    void jobMerged(PictureShareJob* job);
    // Main thread. The job table reloads.
    void listReloaded();

private:
    struct Fetched {
        ServerObject server;
        bool ok = false;
        QByteArray reply;
    };
    void mergeReload(const QList<Fetched>& fetched);
    void dropServer(const std::array<uint8_t, 6>& mac);
    bool fetch(uint32_t ip, bool (ZTLLibrary::*get)(uint32_t, uint8_t**, int*), QByteArray* out);
    // The appliance's whole job list; false when it did not answer or the list is cut short.
    bool jobList(uint32_t ip, QList<PictJobListEntry>* entries);
    bool jobNames(uint32_t ip, QStringList* names);
    enum class CreatedJob { Made, NotMade, Unknown };
    // Whether a job like job, under a name not in before, is listed now.
    CreatedJob findCreatedJob(uint32_t ip, const QStringList& before, const PictureShareJob& job);

    std::shared_ptr<ZTLLibrary> _ztlLib;
    mutable std::mutex m_serversLock;
    QList<ServerObject> _serverArray;
    QList<std::shared_ptr<PictureShareJob>> _psJobList;
    QList<std::shared_ptr<PictureShareJob>> _psJobListCache;
    std::atomic<bool> _aJobErrorExist{false};
};
