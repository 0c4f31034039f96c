#pragma once

#include <QString>

#include <array>
#include <cstdint>

class ServerObject;

// Service types of a job and of its account.
enum : int32_t { kPictServerFlickr = 0, kPictServerPicasa = 1 };

// One picture-upload job of one appliance, identified by its name and the appliance's MAC.
// Data only: the row widgets belong to the job table, which makes them on the main thread.
class PictureShareJob
{
public:
    PictureShareJob() = default;

    void setJobName(const QString& name) { _jobName = name; }
    QString jobName() const { return _jobName; }
    void setPath(const QString& path) { _path = path; }
    QString path() const { return _path; }
    void setEnabled(bool enable) { _enable = enable; }
    bool isEnabled() const { return _enable; }
    void setStatus(uint32_t status) { _status = status; }
    uint32_t status() const { return _status; }
    void setLastUpdate(uint32_t seconds) { _lastUpdate = seconds; }
    uint32_t lastUpdate() const { return _lastUpdate; }
    void setNumOfToDoFiles(uint32_t n) { _numOfToDoFiles = n; }
    uint32_t numOfToDoFiles() const { return _numOfToDoFiles; }
    void setNumOfDoneFiles(uint32_t n) { _numOfDoneFiles = n; }
    uint32_t numOfDoneFiles() const { return _numOfDoneFiles; }
    void setServerType(int32_t type) { _type = type; }
    int32_t serverType() const { return _type; }
    void setUploadOption(uint8_t option) { _option = option; }
    uint8_t uploadOption() const { return _option; }
    void setPolicy(uint8_t policy) { _extPolicy = policy; }
    uint8_t policy() const { return _extPolicy; }
    void setSubPolicy(uint8_t subPolicy) { _extSubPolicy = subPolicy; }
    uint8_t subPolicy() const { return _extSubPolicy; }

    // Account fields: user name, user id (Flickr token or Picasa account id), tags or album
    // name (one field), album id, password.
    void setUserName(const QString& s) { _extStr1 = s; }
    QString userName() const { return _extStr1; }
    void setUserID(const QString& s) { _extStr2 = s; }
    QString userID() const { return _extStr2; }
    void setTags(const QString& s) { _extStr3 = s; }
    QString tags() const { return _extStr3; }
    void setAlbumName(const QString& s) { _extStr3 = s; }
    QString albumName() const { return _extStr3; }
    void setAlbumID(const QString& s) { _extStr4 = s; }
    QString albumID() const { return _extStr4; }
    void setPassword(const QString& s) { _extStr5 = s; }
    QString password() const { return _extStr5; }

    // Copies the appliance's address, MAC and host name.
    void setServerInformation(const ServerObject& server);
    uint32_t serverIpAddress() const { return _serverIpAddress; }
    const std::array<uint8_t, 6>& serverEthAddress() const { return _serverEthAddress; }
    QString serverHostName() const { return _serverHostName; }

    void setRemoved(bool removed) { _removed = removed; }
    bool isRemoved() const { return _removed; }
    void setReloading(bool reloading) { _reloading = reloading; }
    bool isReloading() const { return _reloading; }

    // Same name and appliance.
    bool isJob(const QString& name, const uint8_t* ethAddr) const;

private:
    QString _jobName;
    QString _path;
    bool _enable = true;
    uint8_t _option = 0;
    int32_t _type = 0;
    uint32_t _status = 0;
    uint32_t _lastUpdate = 0;
    uint32_t _numOfToDoFiles = 0;
    uint32_t _numOfDoneFiles = 0;
    QString _extStr1;
    QString _extStr2;
    QString _extStr3;
    QString _extStr4;
    QString _extStr5;
    uint8_t _extPolicy = 0;
    uint8_t _extSubPolicy = 0;
    uint32_t _serverIpAddress = 0;
    std::array<uint8_t, 6> _serverEthAddress{};
    QString _serverHostName;
    bool _removed = false;
    bool _reloading = false;
};

// The picture-upload schedule of one appliance. 255 in the hour or minute: never set.
class PictureShareOption
{
public:
    void setUpdateOption(uint8_t v) { _updateOption = v; }
    uint8_t updateOption() const { return _updateOption; }
    void setUpdateHour(uint8_t v) { _updateHour = v; }
    uint8_t updateHour() const { return _updateHour; }
    void setUpdateMinute(uint8_t v) { _updateMinute = v; }
    uint8_t updateMinute() const { return _updateMinute; }
    bool isUpdateScheduleInitiated() const { return _updateHour != 255 && _updateMinute != 255; }

private:
    uint8_t _updateOption = 0; // 1 whenever there is something new, 0 daily at the time below
    uint8_t _updateHour = 0;   // UTC
    uint8_t _updateMinute = 0;
};
