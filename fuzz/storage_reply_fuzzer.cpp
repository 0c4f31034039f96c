// The storage service's replies to a bucket listing: listings and error documents.
#include "S3ResponseParser.h"

#include <QByteArray>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray reply(reinterpret_cast<const char*>(data), qsizetype(size));
    QList<QVariantMap> objects;
    bool more = false;
    QString code;
    S3ResponseParser().parseObjectList(reply, &objects, &more, &code);
    return 0;
}
