#pragma once

#include <QDateTime>
#include <QString>

#include <array>
#include <cstdint>

class ServerObject;

// One online backup job of one appliance, identified by its name and the appliance's MAC.
// Data only: its row widgets are made on the main thread by the job table (WANBackupJobRow).
class WANBackupJob
{
public:
    WANBackupJob() = default;

    void setJobName(const QString& name) { _jobName = name; }
    // Bytes up to the first NUL (at most maxLength): ASCII, else UTF-8.
    void setJobNameWithCString(const char* bytes, size_t maxLength = SIZE_MAX);
    QString jobName() const { return _jobName; }
    // The name as the appliance sent it, when it came from a list reply; else its UTF-8 form.
    // Commands carry these bytes back, so a name decoded with the fallback still addresses its job.
    void setJobNameBytes(const QByteArray& raw) { _jobNameBytes = raw; }
    QByteArray jobNameBytes() const { return _jobNameBytes.isEmpty() ? _jobName.toUtf8() : _jobNameBytes; }
    void setPath(const QString& path) { _path = path; }
    void setPathWithCString(const char* bytes, size_t maxLength = SIZE_MAX);
    QString path() const { return _path; }
    void setJobID(const QString& id) { _jobID = id; }
    void setJobIDWithCString(const char* bytes, size_t maxLength = SIZE_MAX);
    QString jobID() const { return _jobID; }
    void setBucketName(const QString& name) { _bucketName = name; }
    void setBucketNameWithCString(const char* bytes, size_t maxLength = SIZE_MAX);
    QString bucketName() const { return _bucketName; }
    void setEnabled(bool enabled) { _enabled = enabled; }
    bool isEnabled() const { return _enabled; }
    void setStatus(uint32_t status) { _status = status; }
    uint32_t status() const { return _status; }
    void setLastUpdate(uint32_t seconds) { _lastUpdate = seconds; }
    uint32_t lastUpdate() const { return _lastUpdate; }
    QDateTime lastUpdateInNSDate() const;
    void setNumOfToDoFiles(uint32_t n) { _numOfToDoFiles = n; }
    uint32_t numOfToDoFiles() const { return _numOfToDoFiles; }
    void setNumOfDoneFiles(uint32_t n) { _numOfDoneFiles = n; }
    uint32_t numOfDoneFiles() const { return _numOfDoneFiles; }

    void setServerInformation(const ServerObject& server);
    void setServerInformation(uint32_t ip, const std::array<uint8_t, 6>& mac);
    uint32_t serverIpAddress() const { return serverIpAddress_; }
    const std::array<uint8_t, 6>& serverEthAddress() const { return serverEthAddress_; }

    // The job as a dictionary text, for the log: names, path, id, bucket, flags, date, address.
    QString description() const;

    void setSelected(bool selected) { _selected = selected; }
    bool isSelected() const { return _selected; }
    void setReloading(bool reloading) { _reloading = reloading; }
    bool isReloading() const { return _reloading; }

    // Same name and appliance.
    bool isJob(const QString& name, const uint8_t* ethAddr) const;

private:
    QString _jobName;
    QByteArray _jobNameBytes;
    QString _path;
    QString _jobID;
    QString _bucketName;
    bool _enabled = false;
    uint32_t _status = 0;
    uint32_t _lastUpdate = 0;
    uint32_t _numOfToDoFiles = 0;
    uint32_t _numOfDoneFiles = 0;
    uint32_t serverIpAddress_ = 0;
    std::array<uint8_t, 6> serverEthAddress_{};
    bool _reloading = false;
    bool _selected = false;
};

// The online backup settings of one appliance: the storage credentials and the upload schedule.
// The credentials live in memory for one action or window only; they are wiped when the object
// goes and never appear in a log, a window or a file.
class WANBackupOption
{
public:
    WANBackupOption() = default;
    WANBackupOption(const WANBackupOption&) = default;
    WANBackupOption& operator=(const WANBackupOption&) = default;
    ~WANBackupOption();

    void setUserToken(const QString& s) { _userToken = s; }
    void setUserTokenWithCString(const char* bytes, size_t maxLength = SIZE_MAX);
    QString userToken() const { return _userToken; }
    void setAccessKey(const QString& s) { _accessKey = s; }
    void setAccessKeyWithCString(const char* bytes, size_t maxLength = SIZE_MAX);
    QString accessKey() const { return _accessKey; }
    void setSecretKey(const QString& s) { _secretKey = s; }
    void setSecretKeyWithCString(const char* bytes, size_t maxLength = SIZE_MAX);
    QString secretKey() const { return _secretKey; }
    // All three credentials are there.
    bool isUserInformationExist() const;
    // Overwrites and drops the credentials.
    void clearCredentials();

    void setUpdateOption(uint8_t v) { _updateOption = v; }
    uint8_t updateOption() const { return _updateOption; }
    void setUpdateHour(uint8_t v) { _updateHour = v; }
    uint8_t updateHour() const { return _updateHour; }
    void setUpdateMinute(uint8_t v) { _updateMinute = v; }
    uint8_t updateMinute() const { return _updateMinute; }
    void setUpdateHour(uint8_t hour, uint8_t minute)
    {
        _updateHour = hour;
        _updateMinute = minute;
    }
    // False while the appliance has no time (255 in the hour or the minute).
    bool isUpdateScheduleInitiated() const { return _updateHour != 255 && _updateMinute != 255; }

private:
    QString _userToken;
    QString _accessKey;
    QString _secretKey;
    uint8_t _updateOption = 0; // 1 whenever new files are there, 0 daily at the time below
    uint8_t _updateHour = 0;
    uint8_t _updateMinute = 0;
};
