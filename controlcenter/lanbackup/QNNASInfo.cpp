/*
 * Builds and merges the record of one USB disk and its shares. Each share added gets this disk as
 * its parent, and merging a new report updates known shares in place, so pointers to them stay
 * valid.
 */
#include "QNNASInfo.h"

#include "QNCommon.h"
#include "QNVolumeInfo.h"

// The parent and the reloading mark are not carried over: the caller has to set the parent.
std::shared_ptr<QNNASInfo> QNNASInfo::initWithCopy(const QNNASInfo& other)
{
    auto copy = std::make_shared<QNNASInfo>();
    copy->_portName = other._portName;
    copy->_serialNo = other._serialNo;
    copy->_vid = other._vid;
    copy->_pid = other._pid;
    for (const auto& volume : other._volumes)
        copy->addVolume(QNVolumeInfo::initWithCopy(*volume));
    return copy;
}

void QNNASInfo::setPortNameWithCString(const char* bytes, size_t maxLength)
{
    QNCommon::setCString(bytes, &_portName, maxLength);
}

void QNNASInfo::setSerialNoWithCString(const char* bytes, size_t maxLength)
{
    QNCommon::setCString(bytes, &_serialNo, maxLength);
}

void QNNASInfo::addVolume(const std::shared_ptr<QNVolumeInfo>& volume)
{
    if (!volume)
        return;
    // shared_from_this() needs a disk already owned by a shared_ptr; on any other it throws, so
    // create disks with make_shared.
    volume->setParent(shared_from_this());
    _volumes.append(volume);
}

void QNNASInfo::updateNasInfo(const QNNASInfo& reported)
{
    _reloading = false;
    for (const auto& volume : reported._volumes) {
        bool found = false;
        for (const auto& mine : std::as_const(_volumes)) {
            // The share name is the key within a disk, compared exactly.
            if (mine->sharedPath() == volume->sharedPath()) {
                mine->updateVolumeInfo(*volume);
                found = true;
                break;
            }
        }
        if (!found)
            addVolume(QNVolumeInfo::initWithCopy(*volume));
    }
}
