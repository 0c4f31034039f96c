// Picture share replies from appliances and photo services, and the jobs' error logs: every
// reader of the picture share logic, fed hostile bytes.
//
// Input: byte 0 chooses the reader; the rest is the reply.
#include "PhotoServiceParsers.h"
#include "PicasaServiceAPI.h"
#include "PictureShareJob.h"
#include "PictureShareLog.h"
#include "PictureShareRecords.h"

#include <QByteArray>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray reply(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    switch (data[0] % 8) {
    case 0: {
        bool complete = false;
        PictureShareRecords::readJobList(reply, &complete);
        break;
    }
    case 1: {
        PictureShareJob job;
        if (PictureShareRecords::readJobInfo(reply, &job)) {
            // What was read goes back out as a definition without fault.
            QByteArray out;
            PictureShareRecords::makeJobRecord(job, 0, &out);
        }
        break;
    }
    case 2: {
        uint8_t type = 0;
        QList<PictUserAccount> accounts;
        PictureShareRecords::readUserList(reply, &type, &accounts);
        break;
    }
    case 3: {
        PictureShareOption option;
        PictureShareRecords::readOption(reply, &option);
        QString path;
        PictureShareRecords::readLogPath(reply, &path);
        break;
    }
    case 4: {
        QVariantMap dict;
        QString codes;
        FlickrGetAuthParser().parseXMLData(reply, &dict, true, true, &codes);
        break;
    }
    case 5: {
        QVariantList albums;
        PicasaGetAlbumsParser().parseXMLData(reply, &albums);
        break;
    }
    case 6: {
        QVariantList entries;
        PictureShareLogParser().parseXMLData(reply, &entries);
        PictureShareLog::removeEntriesWithoutError(&entries);
        PictureShareLog::sortEntries(&entries, 0, true);
        QString share;
        QStringList inside;
        PictureShareLog::splitLogPath(QString::fromUtf8(reply), &share, &inside);
        break;
    }
    default:
        PicasaServiceAPI::dictionaryWithResponseString(QString::fromUtf8(reply));
        break;
    }
    return 0;
}
