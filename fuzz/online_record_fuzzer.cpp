// Online backup replies from appliances and from the storage service: the job list, job
// information and options readers, and the listing reader, fed hostile bytes.
//
// Input: byte 0 chooses the reader; the rest is the reply.
#include "S3ResponseParser.h"
#include "WANBackupJob.h"
#include "WANBackupRecords.h"

#include <QByteArray>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray reply(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    switch (data[0] % 4) {
    case 0: {
        bool complete = false;
        WANBackupRecords::readJobList(reply, &complete);
        break;
    }
    case 1: {
        WANBackupJob job;
        if (WANBackupRecords::readJobInfo(reply, &job)) {
            QByteArray out;
            WANBackupRecords::makeJobRecord(job, 0, &out);
        }
        break;
    }
    case 2: {
        WANBackupOption option;
        if (WANBackupRecords::readOption(reply, &option)) {
            QByteArray out;
            WANBackupRecords::makeOptionRecord(option, true, true, &out);
        }
        break;
    }
    default: {
        QList<QVariantMap> objects;
        bool more = false;
        QString code;
        S3ResponseParser().parseObjectList(reply, &objects, &more, &code);
        break;
    }
    }
    return 0;
}
