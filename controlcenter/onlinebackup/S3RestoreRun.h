#pragma once

#include "S3ServiceAPI.h"

#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <optional>

// One restore: the object requests fetched one after another through the storage client, with
// the progress of the one running. A failed object is noted and the run goes on; a cancel stops
// the download in progress (its partial file goes) and fetches nothing more.
class S3RestoreRun : public QObject, public S3ServiceDelegate
{
    Q_OBJECT
public:
    struct Credentials {
        QString jobID, bucketName, accessKey, secretKey, userToken;
    };

    S3RestoreRun(S3ServiceAPI* api, Credentials credentials, QObject* parent = nullptr);
    ~S3RestoreRun() override;

    // Starts fetching requests ({"Restore Key Name"[, "Restore Path"]}) into destination (or
    // none, for requests with their own paths).
    void getObjects(const QList<QVariantMap>& requests, const QString& destination);
    void cancel();
    bool isRunning() const { return m_running; }

    int keyIndex() const { return mKeyIndex; }
    int keyCount() const { return mKeyCount; }
    // The bar: indeterminate while max is 0.
    double value() const { return m_value; }
    double maximum() const { return m_max; }
    QString message() const { return m_message; }
    QString fileName() const { return m_fileName; }
    // "key: why" of every object that failed.
    QStringList failures() const { return m_failures; }
    // The objects not fetched because the person kept the file already at their place.
    QStringList skipped() const { return m_skipped; }

    // Asks the person what to do with a file already at a download's place; without it, both
    // are kept. An answer with forAll set holds for the rest of the run.
    using AskReplace = std::function<ExistingFile(const QString& path, bool* forAll)>;
    void setAskReplace(AskReplace ask) { m_askReplace = std::move(ask); }
    bool wasCancelled() const { return m_cancelled; }

    void getObjectDidReceiveResponse(S3ServiceAPI* service, double length) override;
    void getObjectDidReceiveData(S3ServiceAPI* service, double length) override;
    void getObjectDidEnd(S3ServiceAPI* service, const QString& error) override;
    ExistingFile getObjectWouldReplace(S3ServiceAPI* service, const QString& path) override;

signals:
    void progressChanged();
    // The run ended (a second after its last object, or at once when cancelled).
    void finished();

private:
    void fetchCurrent();
    QString shownName(const QString& key) const;

    S3ServiceAPI* m_api;
    Credentials m_cred;
    QList<QVariantMap> _currentKeys;
    QString _currentTarget;
    int mKeyIndex = 0;
    int mKeyCount = 0;
    double m_value = 0, m_max = 0;
    QString m_message, m_fileName;
    QStringList m_failures;
    QStringList m_skipped;
    AskReplace m_askReplace;
    std::optional<ExistingFile> m_answerForAll;
    bool m_skipping = false;
    bool m_running = false;
    bool m_cancelled = false;
};
