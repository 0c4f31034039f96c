#include "QNVolumeInfo.h"

#include "QNNASInfo.h"
#include "QNStorageServerInfo.h"
#include "Strings.h"

#include <QStringDecoder>

#include <cstring>

namespace {

// Bytes up to the NUL (at most maxLength) as UTF-8; empty when they are not valid UTF-8.
QString strictUtf8(const char* bytes, size_t maxLength)
{
    if (!bytes)
        return {};
    const size_t len = strnlen(bytes, maxLength);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(QByteArrayView(bytes, qsizetype(len)));
    return decoder.hasError() ? QString() : text;
}

} // namespace

std::shared_ptr<QNVolumeInfo> QNVolumeInfo::initWithCopy(const QNVolumeInfo& other)
{
    auto copy = std::make_shared<QNVolumeInfo>();
    copy->_label = other._label;
    copy->_sharedPath = other._sharedPath;
    copy->_volumeSize = other._volumeSize;
    copy->_usedSize = other._usedSize;
    copy->_status = other._status;
    return copy;
}

void QNVolumeInfo::setLabelWithCString(const char* bytes, size_t maxLength)
{
    _label = strictUtf8(bytes, maxLength);
}

QString QNVolumeInfo::label() const
{
    if (_label.isEmpty())
        return Strings::text(QStringLiteral("Lanbackup"), QStringLiteral("LANBACKUP_DEFAULT_NAME"));
    // Appliances may name a disk with decomposed letters ("U" and a combining diaeresis); a
    // panel's font may draw the letter without its mark, so the composed form is shown.
    return _label.normalized(QString::NormalizationForm_C);
}

void QNVolumeInfo::setSharedPathWithCString(const char* bytes, size_t maxLength)
{
    _sharedPath = strictUtf8(bytes, maxLength);
}

void QNVolumeInfo::updateVolumeInfo(const QNVolumeInfo& other)
{
    if (_label != other._label)
        _label = other._label;
    _volumeSize = other._volumeSize;
    _usedSize = other._usedSize;
    _status = other._status;
}

QString QNVolumeInfo::serverHostName() const
{
    const auto nas = parent();
    const auto server = nas ? nas->parent() : nullptr;
    return server ? server->serverHostName() : QStringLiteral(" ");
}

QString QNVolumeInfo::serverIpAddressString() const
{
    const auto nas = parent();
    const auto server = nas ? nas->parent() : nullptr;
    return server ? server->serverIpAddressString() : QStringLiteral(" ");
}

std::optional<std::array<uint8_t, 6>> QNVolumeInfo::serverEthAddress() const
{
    const auto nas = parent();
    const auto server = nas ? nas->parent() : nullptr;
    if (!server)
        return std::nullopt;
    return server->serverEthAddress();
}
