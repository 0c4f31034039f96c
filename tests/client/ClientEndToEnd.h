#pragma once

// The fixture of the end-to-end tests: the real daemon and the built library, driven by the
// command-line client, over a volume "Data" and a folder destination in a root of the test's own.

#include "Loopback.h"
#include "OSAL.h"
#include "TempRoot.h"
#include "TestProcess.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

constexpr int kRunMs = 120000;
constexpr const char* kMac = "00-1B-63-84-45-E6";

// Relative path -> (content, size, modification time) of every file below dir.
using Tree = std::map<QString, std::tuple<QByteArray, qint64, qint64>>;

inline Tree treeOf(const QString& dir)
{
    Tree tree;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st;
        ::lstat(QFile::encodeName(path).constData(), &st);
        tree[QDir(dir).relativeFilePath(path)] =
            std::make_tuple(readTestFile(path), qint64(st.st_size), qint64(st.st_mtime));
    }
    return tree;
}

class ClientEndToEndTest : public TempRootTest
{
protected:
    void SetUp() override
    {
        source = tempRoot.path() + "/disk";
        dest = tempRoot.path() + "/dest";
        ASSERT_TRUE(QDir().mkpath(source));
        ASSERT_TRUE(QDir().mkpath(dest));
        ASSERT_TRUE(QDir().mkpath(tempRoot.resolve("/Volumes")));
        ASSERT_TRUE(QFile::link(source, tempRoot.resolve("/Volumes/Data")));
        port = freeLoopbackTcpPort();
        // The catalogue: backup on, merged today (no merge at start-up).
        ASSERT_EQ(OS_InitXMLPath(), 0);
        ASSERT_EQ(OS_InitDB(), 0);
        ASSERT_EQ(OS_SetBackupEnabled(1), 0);
        ASSERT_EQ(OS_SetLastMergeTime(time(nullptr)), 0);
        for (TestProcess* p : {&daemon, &tool})
            setEnv(*p);
    }

    void setEnv(TestProcess& p)
    {
        p.setEnv("OMBREL_ROOT", tempRoot.root());
        p.setEnv("HOME", tempRoot.home());
        p.setEnv("OMBREL_BACKUP_PORT", QString::number(port));
        p.setEnv("OMBREL_BACKUP_SEMAPHORE_TAG", QStringLiteral("client-e2e-%1").arg(port));
        // The daemon's waits are shortened; the client's bounded waits for replies stay real,
        // so that a busy machine does not read as "no daemon".
        p.setEnv("OMBREL_TIME_SCALE", &p == &daemon ? "0.01" : "1");
        p.setEnv("OMBREL_INTERFACES", "eth0,10.0.0.2,255.255.255.0,10.0.0.255,00:1b:63:84:45:e6");
        p.setEnv("OMBREL_BOOT_VOLUME_NAME", "Macintosh HD");
        p.setEnv("ZRBACKUP_TIMEOUT_MS", QString::number(kRunMs));
        p.setEnv("OMBREL_BACKUP_LIBRARY", ZRLOCALBACKUP_PATH);
    }

    void write(const QString& rel, const QByteArray& bytes, qint64 mtime)
    {
        const QString path = source + "/" + rel;
        ASSERT_TRUE(writeTestFile(path, bytes));
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    }

    // Runs the command-line client; returns its exit status and keeps its output.
    int zrbackup(const QStringList& args)
    {
        TestProcess p;
        setEnv(p);
        if (!p.start(QStringLiteral(ZRBACKUP_PATH), args))
            return -100;
        int status = p.waitForExit(kRunMs + 10000);
        output = QString::fromLocal8Bit(p.output());
        return status;
    }

    // name -> URL, oldest first, as the client lists them.
    std::vector<std::pair<QString, QString>> versions()
    {
        std::vector<std::pair<QString, QString>> out;
        EXPECT_EQ(zrbackup({"versions"}), 0) << output.toStdString();
        for (const QString& line : output.split('\n', Qt::SkipEmptyParts)) {
            const QStringList parts = line.split('\t');
            if (parts.size() >= 2)
                out.emplace_back(parts[0], parts[1]);
        }
        return out;
    }

    QString source, dest, output;
    int port = 0;
    TestProcess daemon, tool;
};
