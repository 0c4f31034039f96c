/*
 * Fills a USB interface record from C strings through QNCommon, and cuts locations to a fixed
 * length.
 */
#include "QNUsbPortInfo.h"

#include "QNCommon.h"

void QNUsbPortInfo::setPortNameWithCString(const char* bytes, size_t maxLength)
{
    QNCommon::setCString(bytes, &_portName, maxLength);
}

void QNUsbPortInfo::setDeviceNameWithCString(const char* bytes, size_t maxLength)
{
    QNCommon::setCString(bytes, &_deviceName, maxLength);
}

void QNUsbPortInfo::setLocationString(const QString& location)
{
    _location = location.left(kLocationLength);
}

void QNUsbPortInfo::setLocationStringWithCString(const char* bytes, size_t maxLength)
{
    // Decoded into a temporary first, so that C strings get the same cut as other locations.
    QString text;
    QNCommon::setCString(bytes, &text, maxLength);
    setLocationString(text);
}
