#include "QNKeepAlive.h"

#include "Clock.h"
#include "UdpSocket.h"

namespace {
// Largest payload of one IPv4 UDP datagram.
constexpr qsizetype kMaxDatagram = 65507;
} // namespace

QNKeepAlive::QNKeepAlive(uint16_t port, bool startSender) : m_port(port)
{
    if (startSender) {
        m_endQKAThread = false;
        m_thread = std::thread([this] { qnKeepAliveThread(); });
    }
}

QNKeepAlive::~QNKeepAlive()
{
    stop();
    std::lock_guard<std::mutex> lock(m_lock);
    qkaJobs.clear();
}

void QNKeepAlive::requestStop()
{
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_exitQKAThread = true;
    }
    m_wake.notify_all();
}

void QNKeepAlive::stop()
{
    requestStop();
    if (m_thread.joinable())
        m_thread.join();
}

QNKeepAliveJob* QNKeepAlive::searchJob(uint32_t ipAddress)
{
    for (const auto& job : qkaJobs)
        if (job->ipAddress() == ipAddress)
            return job.get();
    return nullptr;
}

void QNKeepAlive::addQKAJob(uint32_t ipAddress, const QString& withPort)
{
    std::lock_guard<std::mutex> lock(m_lock);
    QNKeepAliveJob* job = searchJob(ipAddress);
    if (!job) {
        qkaJobs.push_back(std::make_unique<QNKeepAliveJob>(ipAddress));
        job = qkaJobs.back().get();
    }
    job->addDevicePort(withPort);
}

void QNKeepAlive::removeQKAJob(uint32_t ipAddress, const QString& withPort)
{
    std::lock_guard<std::mutex> lock(m_lock);
    QNKeepAliveJob* job = searchJob(ipAddress);
    if (!job)
        return;
    job->removeDevicePort(withPort);
    if (job->numberOfDevicePort() == 0)
        std::erase_if(qkaJobs, [job](const auto& j) { return j.get() == job; });
}

QList<QPair<uint32_t, QStringList>> QNKeepAlive::jobs() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    QList<QPair<uint32_t, QStringList>> list;
    for (const auto& job : qkaJobs) {
        // Element by element: a shallow copy of the job's list would share the buffer that
        // later adds on another thread grow.
        QStringList ports;
        for (const QString& port : job->devicePorts())
            ports.append(port);
        list.append({job->ipAddress(), ports});
    }
    return list;
}

QByteArray QNKeepAlive::keepAlivePacket(const QStringList& ports)
{
    QByteArray packet(2, '\0');
    packet.append("KA", 2);
    bool named = false;
    for (const QString& port : ports) {
        // Port names come from the appliance as bytes; writing them back as UTF-8 gives the
        // appliance's own bytes (plain ASCII for every name it hands out).
        QByteArray name = port.toUtf8();
        // A NUL inside a name, or an empty name, would end the list early on the appliance.
        const qsizetype nul = name.indexOf('\0');
        if (nul >= 0)
            name.truncate(nul);
        if (name.isEmpty())
            continue;
        packet.append(name);
        packet.append('\0');
        named = true;
    }
    packet.append('\0');
    if (!named || packet.size() > kMaxDatagram)
        return {};
    packet[0] = static_cast<char>((packet.size() >> 8) & 0xff);
    packet[1] = static_cast<char>(packet.size() & 0xff);
    return packet;
}

void QNKeepAlive::sendQNKeepAlivePacket(const QNKeepAliveJob& job)
{
    const QByteArray packet = keepAlivePacket(job.devicePorts());
    if (packet.isEmpty())
        return;
    // Lost datagrams are not reported: the next one follows eight ticks later.
    (void)UdpSocket::sendOnce(job.ipAddress(), m_port, packet.constData(), static_cast<size_t>(packet.size()));
}

void QNKeepAlive::runOnePass()
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& job : qkaJobs) {
        if (job->processCount()) {
            sendQNKeepAlivePacket(*job);
            job->resetCount();
        }
    }
    ++m_passes;
}

void QNKeepAlive::sleepOneTick()
{
    Clock& clock = Clock::current();
    if (&clock != &Clock::system()) {
        clock.sleepMs(kTickMs);
        return;
    }
    std::unique_lock<std::mutex> lock(m_wakeMutex);
    m_wake.wait_for(lock, std::chrono::milliseconds(Clock::scaled(kTickMs)),
                    [this] { return m_exitQKAThread.load(); });
}

void QNKeepAlive::qnKeepAliveThread()
{
    m_endQKAThread = false;
    while (!m_exitQKAThread) {
        runOnePass();
        sleepOneTick();
    }
    m_endQKAThread = true;
}
