/*
 * Holds the out-of-line parts of two plain data classes: one backup job, and the credentials plus
 * upload time of one appliance. The C-string setters hand their bytes to QNCommon::setCString,
 * which fills the QString member. A job carries both its decoded name and the raw bytes it was
 * listed under, and it is matched by decoded name plus hardware address. There is no locking here,
 * so an object used by two threads must be copied first.
 */
#include "WANBackupJob.h"

#include "QNCommon.h"
#include "ServerObject.h"

#include <QTimeZone>

#include <cstring>

namespace {

void wipe(QString* s)
{
    s->fill(QChar(0));
    s->clear();
    s->squeeze();
}

} // namespace

void WANBackupJob::setJobNameWithCString(const char* bytes, size_t maxLength)
{
    QNCommon::setCString(bytes, &_jobName, maxLength);
    // Bytes kept from an earlier name would win in jobNameBytes() and address the old job; once
    // cleared, the UTF-8 form of the new name is used.
    _jobNameBytes.clear();
}

void WANBackupJob::setPathWithCString(const char* bytes, size_t maxLength)
{
    QNCommon::setCString(bytes, &_path, maxLength);
}

void WANBackupJob::setJobIDWithCString(const char* bytes, size_t maxLength)
{
    QNCommon::setCString(bytes, &_jobID, maxLength);
}

void WANBackupJob::setBucketNameWithCString(const char* bytes, size_t maxLength)
{
    QNCommon::setCString(bytes, &_bucketName, maxLength);
}

QDateTime WANBackupJob::lastUpdateInNSDate() const
{
    // The value counts seconds from 1970 in UTC: 0 gives 1970-01-01 00:00:00 and 86400 gives the
    // next day. The fixed +0000 in description() is right only because of this zone.
    return QDateTime::fromSecsSinceEpoch(qint64(_lastUpdate), QTimeZone::utc());
}

void WANBackupJob::setServerInformation(const ServerObject& server)
{
    setServerInformation(server.ipAddress(), server.hardwareAddress());
}

void WANBackupJob::setServerInformation(uint32_t ip, const std::array<uint8_t, 6>& mac)
{
    serverIpAddress_ = ip;
    serverEthAddress_ = mac;
}

QString WANBackupJob::description() const
{
    // The address is held with its first octet in the top byte, so 0xC0A80105 prints as
    // 192.168.1.5.
    const uint32_t ip = serverIpAddress_;
    return QStringLiteral("{\n    BucketName = \"%1\";\n    \"Enabled?\" = %2;\n    JobID = \"%3\";\n    JobName = \"%4\";\n"
                          "    \"Last update\" = \"%5\";\n    Path = \"%6\";\n    \"Serer IP\" = \"%7.%8.%9.%10\";\n"
                          "    Status = %11;\n}")
        .arg(_bucketName)
        .arg(_enabled ? 1 : 0)
        .arg(_jobID, _jobName, lastUpdateInNSDate().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss +0000")), _path)
        .arg(ip >> 24)
        .arg((ip >> 16) & 0xFF)
        .arg((ip >> 8) & 0xFF)
        .arg(ip & 0xFF)
        .arg(_status);
}

bool WANBackupJob::isJob(const QString& name, const uint8_t* ethAddr) const
{
    // The null test must come first, as memcmp reads six bytes. The IP address plays no part, so a
    // job still matches after its appliance changes address.
    return ethAddr && _jobName == name && std::memcmp(serverEthAddress_.data(), ethAddr, 6) == 0;
}

WANBackupOption::~WANBackupOption()
{
    clearCredentials();
}

void WANBackupOption::setUserTokenWithCString(const char* bytes, size_t maxLength)
{
    QNCommon::setCString(bytes, &_userToken, maxLength);
}

void WANBackupOption::setAccessKeyWithCString(const char* bytes, size_t maxLength)
{
    QNCommon::setCString(bytes, &_accessKey, maxLength);
}

void WANBackupOption::setSecretKeyWithCString(const char* bytes, size_t maxLength)
{
    QNCommon::setCString(bytes, &_secretKey, maxLength);
}

bool WANBackupOption::isUserInformationExist() const
{
    return !_userToken.isEmpty() && !_accessKey.isEmpty() && !_secretKey.isEmpty();
}

void WANBackupOption::clearCredentials()
{
    wipe(&_userToken);
    wipe(&_accessKey);
    wipe(&_secretKey);
}
