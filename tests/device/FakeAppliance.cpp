/*
 * Plays the appliance's end of the UDP protocol for tests. A thread receives datagrams, records
 * each one under the mutex and then hands it to the current script, which can answer through reply
 * or sendTo. The test's thread reads the record through requests and waitForRequests. The static
 * builders lay out reply packets byte by byte, with numbers in big-endian order.
 */
#include "FakeAppliance.h"

#include "UdpSocket.h"

#include <arpa/inet.h>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

FakeAppliance::FakeAppliance(uint32_t hostOrderAddress, uint16_t port)
    : m_address(hostOrderAddress)
{
    UdpSocket::Options options;
    // The thread looks at m_stop between receives, so this timeout bounds how long the destructor
    // waits for it.
    options.receiveTimeoutMs = 20;
    m_fd = UdpSocket::openBound(hostOrderAddress, port, options, &m_port);
    // Without a socket no thread is started. The destructor copes with both cases, and ok tells
    // the test.
    if (m_fd < 0)
        return;
    m_thread = std::thread([this] { run(); });
}

FakeAppliance::~FakeAppliance()
{
    // The order matters: the thread must have ended before the descriptor is closed, or it could
    // receive on a number that has been reused.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_fd >= 0)
        ::close(m_fd);
}

void FakeAppliance::setScript(Script script)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_script = std::move(script);
}

void FakeAppliance::sendTo(const sockaddr_in& to, const QByteArray& bytes)
{
    (void)UdpSocket::sendTo(m_fd, to, bytes.constData(), static_cast<size_t>(bytes.size()));
}

QList<FakeRequest> FakeAppliance::requests()
{
    // Deep copies: a list or byte array shared with this peer's thread would be grown or freed
    // there while the test reads it.
    QList<FakeRequest> out;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const FakeRequest& r : m_requests)
        out.append(FakeRequest{QByteArray(r.bytes.constData(), r.bytes.size()), r.from});
    return out;
}

bool FakeAppliance::waitForRequests(int n, int boundMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (std::chrono::steady_clock::now() < end) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_requests.size() >= n)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void FakeAppliance::run()
{
    char buf[4096];
    while (!m_stop) {
        FakeRequest req;
        const ssize_t n = UdpSocket::receiveFrom(m_fd, buf, sizeof buf, &req.from);
        // A timeout and an error both lead back to the stop check. An empty datagram has n == 0
        // and is recorded like any other.
        if (n < 0)
            continue;
        req.bytes = QByteArray(buf, static_cast<qsizetype>(n));
        Script script;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.append(req);
            // The script is copied so that it runs without the lock. It may then call requests or
            // setScript, which take the same mutex. As the request is recorded first, a waiter can
            // see it before the reply is sent.
            script = m_script;
        }
        if (script)
            script(*this, req);
    }
}

QByteArray FakeAppliance::packet(uint16_t field0, uint16_t field2, const QByteArray& data, int sizeField)
{
    // A size given by the caller need not match the data, which lets a test send a wrong length.
    // With three bytes of data and the default -1, bytes 6 and 7 become 0 and 3.
    const uint16_t size = sizeField < 0 ? uint16_t(data.size()) : uint16_t(sizeField);
    QByteArray p(8, '\0');
    p[0] = char(field0 >> 8);
    p[1] = char(field0);
    p[2] = char(field2 >> 8);
    p[3] = char(field2);
    p[6] = char(size >> 8);
    p[7] = char(size);
    return p + data;
}

QByteArray FakeAppliance::discoveryReply(uint16_t cookie, uint32_t hostOrderAddress, int len,
                                         const QByteArray& machineType, const QByteArray& hostName,
                                         const QByteArray& version)
{
    QByteArray p(len, '\0');
    auto put = [&p](int at, const QByteArray& b) {
        // Text that runs past the packet's end is cut, so a short len drops the later fields
        // instead of growing the array.
        for (int i = 0; i < b.size() && at + i < p.size(); ++i)
            p[at + i] = b[i];
    };
    p[2] = char(cookie >> 8);
    p[3] = char(cookie);
    // Fifteen bytes from 36 end at byte 50, so a long name cannot reach byte 51, which is set
    // next.
    put(36, machineType.left(15));
    p[51] = 0x05;
    put(56, QByteArray("\x00\x11\x22\x33\x44\x55", 6));
    p[66] = char(hostOrderAddress >> 24);
    p[67] = char(hostOrderAddress >> 16);
    p[68] = char(hostOrderAddress >> 8);
    p[69] = char(hostOrderAddress);
    if (len > 84) {
        p[82] = 0x00;
        p[83] = 0x02; // keep-alive needed
    }
    put(116, hostName);
    put(132, version);
    return p;
}
