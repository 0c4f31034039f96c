#pragma once

#include "LogCapture.h"
#include "MainThread.h"
#include "S3ServiceAPI.h"
#include "TempRoot.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <gtest/gtest.h>

#include <functional>

// Fixture credentials; no log line may ever hold one of them.
inline const QString kAccessKey = QStringLiteral("AKID0SIM7");
inline const QString kSecretKey = QStringLiteral("sak/Secret+9zz");
inline const QString kUserToken = QStringLiteral("UT-user-31337");
inline const QString kProductToken = QStringLiteral("PT-product-4242");
inline const QString kEndpoint = QStringLiteral("storage.test");

// Records what the storage client reports.
class RecordingDelegate : public S3ServiceDelegate
{
public:
    void listBucketDidEnd(S3ServiceAPI*, const QString& error) override
    {
        listEnded = true;
        listError = error;
    }
    void getObjectDidReceiveResponse(S3ServiceAPI*, double length) override
    {
        events << QStringLiteral("response %1").arg(length, 0, 'f', 0);
        if (onResponse)
            onResponse();
    }
    void getObjectDidReceiveData(S3ServiceAPI*, double length) override
    {
        received += length;
        if (events.isEmpty() || events.last() != QLatin1String("data"))
            events << QStringLiteral("data");
    }
    void getObjectDidEnd(S3ServiceAPI*, const QString& error) override
    {
        ++ends;
        endError = error;
        events << (error.isEmpty() ? QStringLiteral("end") : QStringLiteral("failed"));
    }

    ExistingFile getObjectWouldReplace(S3ServiceAPI*, const QString& path) override
    {
        asked << path;
        return existing;
    }

    void reset()
    {
        asked.clear();
        listEnded = false;
        listError.clear();
        events.clear();
        received = 0;
        ends = 0;
        endError.clear();
    }

    bool listEnded = false;
    QString listError;
    QStringList events;
    double received = 0;
    int ends = 0;
    QString endError;
    // The answer about a file already at a download's place, and the places asked about.
    ExistingFile existing = ExistingFile::KeepBoth;
    QStringList asked;
    // Run when a download's answer comes, before its body.
    std::function<void()> onResponse;
};

// Settings pointing at a stand-in reached through the proxy at port, over plain HTTP.
inline OnlineStorageSettings standInSettings()
{
    OnlineStorageSettings s;
    s.scheme = QStringLiteral("http");
    s.host = kEndpoint;
    s.productToken = kProductToken;
    return s;
}

inline bool waitFor(const std::function<bool()>& pred, int boundMs = 20000)
{
    return MainThread::wait(pred, 5, boundMs);
}

inline QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

inline bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(path.section(QLatin1Char('/'), 0, -2));
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// The names under dir, recursively, hidden ones included, sorted.
inline QStringList treeOf(const QString& dir)
{
    QStringList out;
    QDir d(dir);
    for (const QFileInfo& fi : d.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name)) {
        out << fi.fileName() + (fi.isDir() ? QStringLiteral("/") : QString());
        if (fi.isDir())
            for (const QString& inner : treeOf(fi.filePath()))
                out << fi.fileName() + QLatin1Char('/') + inner;
    }
    return out;
}

// No fixture secret in any of the lines.
inline void expectNoSecrets(const QStringList& lines)
{
    for (const QString& line : lines)
        for (const QString& secret : {kSecretKey, kUserToken, kProductToken, kAccessKey})
            EXPECT_FALSE(line.contains(secret)) << line.toStdString();
}
