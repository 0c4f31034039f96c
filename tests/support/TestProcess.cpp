#include "TestProcess.h"

#include <QElapsedTimer>
#include <QThread>

TestProcess::~TestProcess()
{
    stop();
}

void TestProcess::setEnv(const QString& name, const QString& value)
{
    m_env.insert(name, value);
}

bool TestProcess::start(const QString& program, const QStringList& args, int startMs)
{
    m_output.clear();
    m_process.setProcessEnvironment(m_env);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(program, args);
    return m_process.waitForStarted(startMs);
}

void TestProcess::drain()
{
    m_output += m_process.readAll();
}

bool TestProcess::waitForOutput(const QString& text, int boundMs)
{
    const QByteArray needle = text.toUtf8();
    return waitUntil([&] { return m_output.contains(needle); }, boundMs);
}

bool TestProcess::waitUntil(const std::function<bool()>& predicate, int boundMs)
{
    QElapsedTimer t;
    t.start();
    for (;;) {
        drain();
        if (predicate())
            return true;
        if (t.elapsed() >= boundMs)
            return false;
        if (m_process.state() == QProcess::Running)
            m_process.waitForReadyRead(20);
        else
            QThread::msleep(20);
    }
}

int TestProcess::waitForExit(int boundMs)
{
    if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(boundMs))
        return -1;
    drain();
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

void TestProcess::stop(int graceMs)
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(graceMs)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    drain();
}

bool TestProcess::isRunning() const
{
    return m_process.state() != QProcess::NotRunning;
}

QByteArray TestProcess::output()
{
    drain();
    return m_output;
}

qint64 TestProcess::pid() const
{
    return m_process.processId();
}
