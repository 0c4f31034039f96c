#include "SanitizerReports.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>

namespace SanitizerReports {
namespace {

struct State
{
    std::mutex mutex;
    QString dir;
    QHash<QString, qint64> seen; // report file -> size already reported
};

State& state()
{
    static State s;
    return s;
}

void appendOption(const char* variable, const QByteArray& options)
{
    const char* old = std::getenv(variable);
    QByteArray value = old ? QByteArray(old) : QByteArray();
    if (!value.isEmpty())
        value += ' ';
    // Later settings win, so these hold whatever the runner set.
    value += options;
    ::setenv(variable, value.constData(), 1);
}

// A report is kept whole in the failure, up to a size that still reads in a test log.
constexpr qint64 kShownBytes = 64 * 1024;

// ThreadSanitizer's count of the suppressions it matched (print_suppressions=1) is written at exit
// where its reports go, yet reports nothing: it is taken out, and passed on to this program's
// stderr, where the test log keeps it.
QByteArray withoutSuppressionCounts(const QByteArray& text, QByteArray* counts)
{
    static const QRegularExpression header(QStringLiteral("^ThreadSanitizer: Matched \\d+ suppressions \\(pid=\\d+\\):$"));
    static const QRegularExpression line(QStringLiteral("^\\s*\\d+ [a-z_]+:.*$"));
    QByteArray rest;
    bool inCounts = false;
    for (const QByteArray& l : text.split('\n')) {
        const QString s = QString::fromLocal8Bit(l);
        if (header.match(s).hasMatch())
            inCounts = true;
        else if (!inCounts || !line.match(s).hasMatch())
            inCounts = false;
        (inCounts ? *counts : rest) += l + '\n';
    }
    return rest;
}

} // namespace

bool sanitized()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

QString folder()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().dir;
}

void install(const QString& dir)
{
    if (!QDir().mkpath(dir))
        return;
    // Children a test starts as another user write their reports here too.
    ::chmod(QFile::encodeName(dir).constData(), 01777);
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().dir = dir;
    }
    const QByteArray options = "log_path=" + QFile::encodeName(dir) + "/report log_exe_name=1 exitcode="
        + QByteArray::number(kChildExitCode);
    for (const char* variable : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
        appendOption(variable, options);
}

QStringList collect()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    QStringList reports;
    if (state().dir.isEmpty())
        return reports;
    const QFileInfoList files =
        QDir(state().dir).entryInfoList({QStringLiteral("report.*")}, QDir::Files, QDir::Name);
    for (const QFileInfo& file : files) {
        const qint64 size = file.size();
        auto it = state().seen.find(file.filePath());
        if (size == 0 || (it != state().seen.end() && it.value() >= size))
            continue;
        state().seen.insert(file.filePath(), size);
        QFile f(file.filePath());
        QByteArray text;
        if (f.open(QIODevice::ReadOnly))
            text = f.read(kShownBytes);
        QByteArray counts;
        text = withoutSuppressionCounts(text, &counts);
        if (!counts.isEmpty())
            std::fprintf(stderr, "%s: %s", QFile::encodeName(file.fileName()).constData(), counts.constData());
        if (text.trimmed().isEmpty())
            continue;
        if (size > kShownBytes)
            text += "\n[... " + QByteArray::number(size - kShownBytes) + " more bytes in " + QFile::encodeName(file.filePath()) + "]";
        // report.<program>.<pid>; the program's own name may hold dots.
        const QString name = file.fileName().mid(int(qstrlen("report.")));
        const int dot = name.lastIndexOf(QLatin1Char('.'));
        const QString program = dot > 0 ? name.left(dot) : name;
        const QString pid = dot > 0 ? name.mid(dot + 1) : QStringLiteral("?");
        reports << QStringLiteral("sanitizer report from %1 (pid %2):\n%3")
                       .arg(program, pid, QString::fromLocal8Bit(text));
    }
    return reports;
}

} // namespace SanitizerReports
