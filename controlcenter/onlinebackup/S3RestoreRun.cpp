/*
 * Works through a list of restore requests by having the storage client fetch them one at a time.
 * getObjects starts the first, and each getObjectDidEnd records the outcome, advances the index
 * and starts the next, so the client's end report is what drives the run. Progress reports update
 * the value, maximum and message that the signals announce. The client must outlive this object,
 * whose destructor still calls it.
 */
#include "S3RestoreRun.h"

#include "Log.h"

#include <QTimer>

S3RestoreRun::S3RestoreRun(S3ServiceAPI* api, Credentials credentials, QObject* parent)
    : QObject(parent)
    , m_api(api)
    , m_cred(std::move(credentials))
{
}

S3RestoreRun::~S3RestoreRun()
{
    if (m_running)
        m_api->cancelGetObject();
    m_api->setDelegate(nullptr);
    m_cred.secretKey.fill(QChar(0));
}

// With jobID "j1", the key "j1/docs/a.txt/170" is cut to "/docs/a.txt/170", and dropping the last
// section, the version, gives "/docs/a.txt".
QString S3RestoreRun::shownName(const QString& key) const
{
    // The object's folders and name, from "/".
    return key.mid(m_cred.jobID.size()).section(QLatin1Char('/'), 0, -2);
}

void S3RestoreRun::getObjects(const QList<QVariantMap>& requests, const QString& destination)
{
    _currentKeys = requests;
    _currentTarget = destination;
    mKeyIndex = 0;
    mKeyCount = int(requests.size());
    m_failures.clear();
    m_skipped.clear();
    m_answerForAll.reset();
    m_cancelled = false;
    m_value = m_max = 0;
    m_fileName.clear();
    m_message = QStringLiteral("restoring");
    m_running = true;
    emit progressChanged();
    if (mKeyCount == 0) {
        m_running = false;
        emit finished();
        return;
    }
    fetchCurrent();
}

void S3RestoreRun::fetchCurrent()
{
    m_api->setDelegate(this);
    m_value = m_max = 0;
    m_fileName = shownName(_currentKeys[mKeyIndex].value(QStringLiteral("Restore Key Name")).toString());
    emit progressChanged();
    m_api->getObject(_currentKeys[mKeyIndex], m_cred.jobID, m_cred.bucketName, m_cred.accessKey, m_cred.secretKey,
                     m_cred.userToken, _currentTarget);
}

void S3RestoreRun::getObjectDidReceiveResponse(S3ServiceAPI*, double length)
{
    m_value = 0;
    m_max = length;
    m_message = QStringLiteral("0 % proceeded");
    emit progressChanged();
}

void S3RestoreRun::getObjectDidReceiveData(S3ServiceAPI*, double length)
{
    m_value += length;
    // The maximum stays 0 when the client learned no length, which would make this a division by
    // zero. With 512 of 2048 bytes the message is "25 % proceeded".
    if (m_max > 0)
        m_message = QString::asprintf("%.0f %% proceeded", m_value / m_max * 100);
    emit progressChanged();
}

void S3RestoreRun::getObjectDidEnd(S3ServiceAPI*, const QString& error)
{
    if (!m_running)
        return;
    const QString key = _currentKeys[mKeyIndex].value(QStringLiteral("Restore Key Name")).toString();
    // A skipped object also ends with an error text, so the flag set in getObjectWouldReplace is
    // tested first to keep it out of the failures.
    if (m_skipping)
        m_skipped.append(shownName(key));
    else if (!error.isEmpty())
        m_failures.append(QStringLiteral("%1: %2").arg(shownName(key), error));
    m_skipping = false;
    ++mKeyIndex;
    Log::write(QStringLiteral("getObjectDidEnd[%1/%2]").arg(mKeyIndex).arg(mKeyCount));
    if (mKeyIndex < mKeyCount) {
        fetchCurrent();
        return;
    }
    m_running = false;
    _currentKeys.clear();
    QTimer::singleShot(1000, this, &S3RestoreRun::finished);
}

S3ServiceDelegate::ExistingFile S3RestoreRun::getObjectWouldReplace(S3ServiceAPI*, const QString& path)
{
    ExistingFile answer = ExistingFile::KeepBoth;
    if (m_answerForAll) {
        answer = *m_answerForAll;
    } else if (m_askReplace) {
        bool forAll = false;
        answer = m_askReplace(path, &forAll);
        if (forAll)
            m_answerForAll = answer;
    }
    // Kept for getObjectDidEnd, which the client calls later for the same object.
    m_skipping = answer == ExistingFile::Skip;
    return answer;
}

void S3RestoreRun::cancel()
{
    if (!m_running)
        return;
    // The client reports no end for a cancelled download, so this method ends the run and emits
    // finished itself.
    m_api->cancelGetObject();
    m_running = false;
    m_cancelled = true;
    _currentKeys.clear();
    emit finished();
}
