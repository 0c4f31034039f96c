/*
 * Keeps the list of picture jobs found on the appliances and carries out the requests that read or
 * change their records through ZTLLibrary. A reload fetches one reply per usable appliance on the
 * calling thread, then merges them all in one step on the main thread, where jobs that no reply
 * named leave the list. Job objects are shared between the shown list and a cache that only grows,
 * so a job that comes back is the same object as before. Writes are repeated after a failure, with
 * an extra check when the write creates a job.
 */
#include "PictureShareJobs.h"

#include "Log.h"
#include "PictureShareCommon.h"
#include "MainThread.h"
#include "ZTLLibrary.h"

#include <cstdlib>
#include <cstring>

namespace {

// Joins a reply buffer of the command set into bytes and frees it.
// Takes the reply block the command made and wipes it: account lists carry passwords.
QByteArray takeReply(uint8_t* data, int len)
{
    QByteArray out;
    if (data && len > 0) {
        // The bytes are copied out before the block is wiped, so the returned array is the one
        // copy left here, and a caller expecting passwords has to wipe that itself. A null block
        // passes through to an empty result, since free accepts null.
        out = QByteArray(reinterpret_cast<const char*>(data), len);
        explicit_bzero(data, size_t(len));
    }
    std::free(data);
    return out;
}

} // namespace

PictureShareJobs::PictureShareJobs(QObject* parent) : QObject(parent) {}

PictureShareJobs::~PictureShareJobs() = default;

void PictureShareJobs::setServerArray(const QList<ServerObject>& servers)
{
    std::lock_guard<std::mutex> lock(m_serversLock);
    _serverArray = servers;
}

QList<ServerObject> PictureShareJobs::serverArray() const
{
    // The caller gets its own copy, so it can loop over the appliances and wait on the network
    // without holding the lock.
    std::lock_guard<std::mutex> lock(m_serversLock);
    return _serverArray;
}

std::shared_ptr<PictureShareJob> PictureShareJobs::findJob(const QString& name, const uint8_t* ethAddr,
                                                           const QList<std::shared_ptr<PictureShareJob>>& list)
{
    // A job is identified by its name together with the hardware address, so two appliances may
    // each have a job of the same name.
    for (const auto& job : list)
        if (job->isJob(name, ethAddr))
            return job;
    return nullptr;
}

std::shared_ptr<PictureShareJob> PictureShareJobs::findJob(const PictureShareJob& job,
                                                           const QList<std::shared_ptr<PictureShareJob>>& list)
{
    return findJob(job.jobName(), job.serverEthAddress().data(), list);
}

int32_t PictureShareJobs::reloadDataList(bool flag)
{
    Q_UNUSED(flag);
    QList<Fetched> fetched;
    for (const ServerObject& server : serverArray()) {
        // An appliance skipped here contributes no reply, so its jobs are dropped from the shown
        // list by the merge, just like those of an appliance that fails to answer.
        if (!server.isDeviceSearchEnable() || !server.pictureShareEnabled())
            continue;
        Fetched f;
        f.server = server;
        f.ok = fetch(server.ipAddress(), &ZTLLibrary::ZTLGetPictjobList, &f.reply);
        fetched.append(f);
    }
    // The lambda borrows the local list by reference, which holds only because invoke waits until
    // the merge has run.
    MainThread::invoke([&] { mergeReload(fetched); });
    return 0;
}

void PictureShareJobs::mergeReload(const QList<Fetched>& fetched)
{
    // Mark and sweep: every shown job is marked first, addJobsToList clears the mark of each job
    // it finds in a reply, and whatever is still marked afterwards goes. With A, B and C shown and
    // replies naming A and C, only B is removed.
    for (const auto& job : _psJobList)
        job->setReloading(true);
    for (const Fetched& f : fetched)
        if (f.ok && !f.reply.isEmpty())
            addJobsToList(f.reply, f.server);

    bool errorExist = false;
    // The index advances only past a job that stays, because removeAt moves the next job into the
    // current place.
    for (qsizetype i = 0; i < _psJobList.size();) {
        // Held by value, as a reference into the list would not survive removeAt, and the signal
        // below still needs the job.
        const std::shared_ptr<PictureShareJob> job = _psJobList[i];
        if (job->isReloading()) {
            job->setRemoved(true);
            _psJobList.removeAt(i);
            emit jobRemoved(job.get());
            continue;
        }
        job->setRemoved(false);
        if (!errorExist && PictureShareCommon::isErrorWithIconStatus(job->status()))
            errorExist = true;
        ++i;
    }
    // Stored once, after the loop, so a reader on another thread sees the old or the new answer
    // and never a half-counted one. Removed jobs do not count towards it.
    _aJobErrorExist = errorExist;
    emit listReloaded();
}

void PictureShareJobs::addJobsToList(const QByteArray& reply, const ServerObject& server)
{
    bool complete = true;
    const QList<PictJobListEntry> entries = PictureShareRecords::readJobList(reply, &complete);
    // A list that is cut short is logged but still used: the entries read before the cut are
    // merged below.
    if (!complete)
        Log::write(QStringLiteral("The picture job list of %1 ends inside an entry; %2 entries read.")
                       .arg(server.ipAddressString())
                       .arg(entries.size()));
    const std::array<uint8_t, 6> mac = server.hardwareAddress();
    for (const PictJobListEntry& e : entries) {
        // The shown list is searched first, then the cache, and only then is a job created. Taking
        // a returning job from the cache keeps pointers to it valid and avoids a second object for
        // the same name and appliance.
        std::shared_ptr<PictureShareJob> job = findJob(e.jobName, mac.data(), _psJobList);
        if (!job) {
            job = findJob(e.jobName, mac.data(), _psJobListCache);
            if (!job) {
                job = std::make_shared<PictureShareJob>();
                job->setJobName(e.jobName);
                job->setServerInformation(server);
                _psJobListCache.append(job);
            }
            _psJobList.append(job);
        }
        job->setJobName(e.jobName);
        job->setPath(e.path);
        job->setEnabled(e.enabled);
        job->setStatus(e.status);
        job->setLastUpdate(e.lastUpdate);
        job->setNumOfToDoFiles(e.numOfToDoFiles);
        job->setNumOfDoneFiles(e.numOfDoneFiles);
        job->setServerType(e.type);
        // An entry without account data leaves the user name and tags the job already had.
        if (e.hasAccount) {
            job->setUserName(e.userName);
            job->setTags(e.tagsOrAlbum);
        }
        job->setServerInformation(server);
        emit jobMerged(job.get());
        // Clearing the mark is what saves the job from the sweep in mergeReload.
        job->setReloading(false);
    }
}

void PictureShareJobs::noteServerDidRemove(const ServerObject& server)
{
    const std::array<uint8_t, 6> mac = server.hardwareAddress();
    // The address is captured by value, so the work on the main thread does not depend on the
    // caller's ServerObject.
    MainThread::invoke([this, mac] { dropServer(mac); });
}

void PictureShareJobs::dropServer(const std::array<uint8_t, 6>& mac)
{
    for (qsizetype i = 0; i < _psJobList.size();) {
        const std::shared_ptr<PictureShareJob> job = _psJobList[i];
        // The jobs leave only the shown list. They stay in the cache, and a later reload that
        // finds the appliance again shows the same objects.
        if (job->serverEthAddress() == mac) {
            job->setRemoved(true);
            _psJobList.removeAt(i);
            emit jobRemoved(job.get());
            continue;
        }
        ++i;
    }
    emit listReloaded();
}

bool PictureShareJobs::fetch(uint32_t ip, bool (ZTLLibrary::*get)(uint32_t, uint8_t**, int*), QByteArray* out)
{
    if (!_ztlLib)
        return false;
    uint8_t* data = nullptr;
    int len = 0;
    // The getter is passed as a member pointer, so requests that need nothing but an address share
    // this code. The reply is taken over even when the call fails, so a block handed back with a
    // failure is freed too.
    const bool ok = ((*_ztlLib).*get)(ip, &data, &len);
    *out = takeReply(data, len);
    return ok;
}

bool PictureShareJobs::getPictJobInfo(uint32_t ip, const QString& name, PictureShareJob* job)
{
    if (!job || !_ztlLib)
        return false;
    const QList<ServerObject> servers = serverArray();
    const ServerObject* server = nullptr;
    for (const ServerObject& s : servers) {
        if (s.ipAddress() == ip) {
            // Points into the local copy of the list, which outlives its use here.
            server = &s;
            break;
        }
    }
    if (!server)
        return false;
    // Set before the request, so the job carries this appliance and name even when the call then
    // fails.
    job->setServerInformation(*server);
    job->setJobName(name);
    uint8_t* data = nullptr;
    int len = 0;
    const bool ok = _ztlLib->ZTLGetPictjobInfo(ip, name, &data, &len);
    const QByteArray reply = takeReply(data, len);
    if (!ok)
        return false;
    if (!PictureShareRecords::readJobInfo(reply, job)) {
        Log::write(QStringLiteral("The information of picture job \"%1\" from %2 is too short (%3 bytes).")
                       .arg(name, server->ipAddressString())
                       .arg(reply.size()));
        return false;
    }
    return true;
}

bool PictureShareJobs::setPictJobInfo(uint32_t ip, const uint8_t* ethAddress, const QString& name,
                                      const PictureShareJob& job, uint8_t uploadNow)
{
    if (!_ztlLib)
        return false;
    QByteArray record;
    QString field;
    if (!PictureShareRecords::makeJobRecord(job, uploadNow, &record, &field)) {
        // The value itself is a secret or part of an account: only the field is named.
        Log::write(QStringLiteral("The picture job \"%1\" was not sent: its %2 cannot be stored on the appliance.")
                       .arg(name.isEmpty() ? job.jobName() : name, field));
        return false;
    }
    auto send = [&] {
        return _ztlLib->ZTLSetPictjob(ip, ethAddress, name, reinterpret_cast<const uint8_t*>(record.constData()),
                                      int(record.size()));
    };
    bool ok = false;
    // A named job is simply sent again, up to three times, as each attempt carries the same record
    // for the same name.
    if (!name.isEmpty()) {
        for (int attempt = 0; attempt < kSetAttempts && !ok; ++attempt)
            ok = send();
    } else {
        // The appliance names a new job itself: a create whose closing reply was lost looks like
        // one that never arrived, and sending it again would make a second job. The job list
        // tells them apart, so a retry only follows a list without the job.
        QStringList before;
        // The names are taken before the first send, since a new job can only be recognised later
        // by a name missing from them. Without this list there is a single attempt.
        const bool listed = jobNames(ip, &before);
        for (int attempt = 0; attempt < kSetAttempts && !ok; ++attempt) {
            ok = send();
            if (ok || !listed)
                break;
            // Made turns the lost answer into success, NotMade allows the next attempt, and
            // Unknown gives up with false, because another send could create a duplicate.
            const CreatedJob created = findCreatedJob(ip, before, job);
            if (created == CreatedJob::Unknown)
                break;
            ok = created == CreatedJob::Made;
        }
    }
    // The record can contain the account password, so it is overwritten once the last attempt is
    // over.
    record.fill('\0');
    return ok;
}

bool PictureShareJobs::jobNames(uint32_t ip, QStringList* names)
{
    QList<PictJobListEntry> entries;
    if (!jobList(ip, &entries))
        return false;
    for (const PictJobListEntry& e : entries)
        names->append(e.jobName);
    return true;
}

bool PictureShareJobs::jobList(uint32_t ip, QList<PictJobListEntry>* entries)
{
    QByteArray reply;
    if (!fetch(ip, &ZTLLibrary::ZTLGetPictjobList, &reply))
        return false;
    entries->clear();
    // An answered but empty reply means no jobs, which is a complete list and not a failure.
    if (reply.isEmpty())
        return true;
    bool complete = true;
    *entries = PictureShareRecords::readJobList(reply, &complete);
    // A cut list counts as a failure here, unlike in a reload: a job beyond the cut would look as
    // if it had not been made, and it would be sent again.
    return complete;
}

PictureShareJobs::CreatedJob PictureShareJobs::findCreatedJob(uint32_t ip, const QStringList& before,
                                                             const PictureShareJob& job)
{
    QList<PictJobListEntry> entries;
    if (!jobList(ip, &entries))
        return CreatedJob::Unknown;
    for (const PictJobListEntry& e : std::as_const(entries)) {
        // The name must be new and the path and service type must match; the user name is compared
        // only when the entry carries an account.
        if (!before.contains(e.jobName) && e.path == job.path() && e.type == uint8_t(job.serverType())
            && (!e.hasAccount || e.userName == job.userName())) {
            Log::write(QStringLiteral("The appliance made the picture job \"%1\" though its answer was lost.").arg(e.jobName));
            return CreatedJob::Made;
        }
    }
    return CreatedJob::NotMade;
}

bool PictureShareJobs::makePictUserList(const PictureShareJob& job, PictUserList* list)
{
    if (!list)
        return false;
    *list = PictUserList();
    if (!_ztlLib)
        return false;
    uint8_t* data = nullptr;
    int len = 0;
    const bool ok = _ztlLib->ZTLGetPictUserList(job.serverIpAddress(), uint8_t(job.serverType()), &data, &len);
    QByteArray reply = takeReply(data, len);
    // An empty reply to a successful call means no accounts: the result is true and the list stays
    // empty.
    if (!ok || reply.isEmpty())
        return ok;
    uint8_t type = 0;
    QList<PictUserAccount> accounts;
    const bool read = PictureShareRecords::readUserList(reply, &type, &accounts);
    // The parsed accounts are separate from the raw reply, so the bytes with the passwords can be
    // wiped at once, also when parsing failed.
    reply.fill('\0');
    if (!read) {
        Log::write(QStringLiteral("The account list of %1 is too short.").arg(job.serverHostName()));
        return false;
    }
    for (const PictUserAccount& a : accounts) {
        QVariantMap entry;
        // The service type stated in the reply, not the job's own, decides which keys are used.
        if (type == kPictServerFlickr) {
            entry.insert(QStringLiteral("FLICKR_USERNAME"), a.userName);
            entry.insert(QStringLiteral("FLICKR_USERID"), a.userID);
        } else {
            entry.insert(QStringLiteral("PICASA_USERNAME"), a.userName);
            entry.insert(QStringLiteral("PICASA_USERID"), a.userID);
            entry.insert(QStringLiteral("PICASA_PASSWORD"), a.password);
        }
        list->repository.append(entry);
        list->items.append(a.userName);
        // The item was just appended, so its index is the size less one: a match on the second of
        // three accounts selects 1. If no id matches, selected stays -1.
        if (a.userID == job.userID())
            list->selected = int(list->items.size() - 1);
    }
    return true;
}

bool PictureShareJobs::getPictOption(uint32_t ip, PictureShareOption* option)
{
    QByteArray reply;
    if (!fetch(ip, &ZTLLibrary::ZTLGetPictOption, &reply) || reply.isEmpty())
        return false;
    return PictureShareRecords::readOption(reply, option);
}

bool PictureShareJobs::getPictLogPath(uint32_t ip, const QString& name, QString* path)
{
    if (!_ztlLib || !path)
        return false;
    uint8_t* data = nullptr;
    int len = 0;
    const bool ok = _ztlLib->ZTLGetPictLoglist(ip, name, &data, &len);
    QByteArray reply = takeReply(data, len);
    if (!ok)
        return false;
    // The path ends at the first zero byte; anything after it in the reply is dropped. A path that
    // turns out empty is reported as false.
    const qsizetype end = reply.indexOf('\0');
    if (end >= 0)
        reply.truncate(end);
    *path = QString::fromUtf8(reply);
    return !path->isEmpty();
}

bool PictureShareJobs::setPictOption(uint32_t ip, const uint8_t* ethAddress, const PictureShareOption& option)
{
    if (!_ztlLib)
        return false;
    bool ok = false;
    // Each attempt sends the same three values, so a repeat after a lost answer needs no check
    // like the one for new jobs.
    for (int attempt = 0; attempt < kSetAttempts && !ok; ++attempt)
        ok = _ztlLib->ZTLSetPictOption(ip, ethAddress, option.updateOption(), option.updateHour(),
                                       option.updateMinute());
    return ok;
}
