#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

// Gives a test its own OMBREL_ROOT, HOME and XDG folders; restores the environment after.
class TempRoot
{
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    QString path() const { return m_dir.path(); }
    QString root() const { return m_dir.path() + QStringLiteral("/root"); }
    QString home() const { return m_dir.path() + QStringLiteral("/home"); }
    // A path inside the root: root() + systemPath.
    QString resolve(const QString& systemPath) const { return root() + systemPath; }
    // A path for a Unix socket called name, in a short folder of this root's own under /tmp:
    // path() grows with TMPDIR, and a socket address holds 107 bytes.
    QString socketPath(const QString& name);

    // Sets an environment variable for the life of this object.
    void setEnv(const char* name, const QString& value);

private:
    QTemporaryDir m_dir;
    QString m_socketFolder;
    std::map<std::string, std::optional<QByteArray>> m_saved;
};

// Fixture form: each test runs in a fresh temporary root.
class TempRootTest : public ::testing::Test
{
protected:
    TempRoot tempRoot;
};

// Writes bytes to path, creating the folders above it. Returns false on failure.
bool writeTestFile(const QString& path, const QByteArray& bytes);
QByteArray readTestFile(const QString& path);
