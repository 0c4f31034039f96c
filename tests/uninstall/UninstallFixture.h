#pragma once

#include "InstallRoot.h"
#include "TempRoot.h"
#include "UninstallScript.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

// A temporary root with an installed tree laid out by the test: the uninstaller's bundle with its
// script, the receipt with its list of installed files, and the tools the steps name.
class UninstallFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::umask(022);
        ASSERT_TRUE(QDir().mkpath(root()));
        installTool("/bin/rm", "/bin/rm");
        installTool("/bin/sh", "/bin/sh");
        installTool("/bin/true", "/bin/true");
        installTool("/bin/false", "/bin/false");
    }

    QString root() const { return tempRoot.root(); }
    QString at(const QString& systemPath) const { return tempRoot.resolve(systemPath); }
    InstallRoot installRoot() const { return InstallRoot(root(), ::getuid()); }
    QString bundlePath() const { return at(UninstallScript::bundleSystemPath()); }
    QString scriptFile() const
    {
        return bundlePath() + QStringLiteral("/Contents/Resources/") + UninstallScript::scriptFileName();
    }
    QString manifestFile() const { return at(UninstallScript::manifestSystemPath()); }

    // The "UninstScript" table; lines are "KEY" = "VALUE" pairs given as key, value.
    void writeScript(const QList<std::pair<QString, QString>>& entries)
    {
        QByteArray text;
        for (const auto& [k, v] : entries)
            text += "\"" + k.toUtf8() + "\" = \"" + v.toUtf8() + "\";\n";
        ASSERT_TRUE(writeTestFile(scriptFile(), text));
    }
    void writeManifest(const QStringList& systemPaths)
    {
        ASSERT_TRUE(writeTestFile(manifestFile(), systemPaths.join(QLatin1Char('\n')).toUtf8() + "\n"));
    }
    // A file of the installed tree.
    void makeFile(const QString& systemPath, const QByteArray& bytes = "x")
    {
        ASSERT_TRUE(writeTestFile(at(systemPath), bytes));
    }
    void installTool(const QString& systemPath, const QString& real)
    {
        QDir().mkpath(QFileInfo(at(systemPath)).absolutePath());
        QFile::remove(at(systemPath));
        ASSERT_TRUE(QFile::copy(QFileInfo(real).canonicalFilePath(), at(systemPath)));
        ::chmod(QFile::encodeName(at(systemPath)).constData(), 0755);
    }
    // A shell-script tool.
    void writeTool(const QString& systemPath, const QByteArray& body)
    {
        ASSERT_TRUE(writeTestFile(at(systemPath), "#!/bin/sh\n" + body + "\n"));
        ::chmod(QFile::encodeName(at(systemPath)).constData(), 0755);
    }
    bool exists(const QString& systemPath) const
    {
        struct stat st{};
        return ::lstat(QFile::encodeName(at(systemPath)).constData(), &st) == 0;
    }

    TempRoot tempRoot;
};
