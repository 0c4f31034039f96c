#include "OSAL.h"
#include "StorageTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <dirent.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Seam: the test binary links with --wrap=send,--wrap=recv so that these wrappers can make the
// system move fewer bytes per call than asked.
extern "C" {
ssize_t __real_send(int fd, const void* buf, size_t len, int flags);
ssize_t __real_recv(int fd, void* buf, size_t len, int flags);

std::atomic<size_t> g_sendLimit{0};
std::atomic<size_t> g_recvLimit{0};
std::atomic<int> g_sendCalls{0};
std::atomic<int> g_recvCalls{0};

ssize_t __wrap_send(int fd, const void* buf, size_t len, int flags)
{
    g_sendCalls++;
    const size_t limit = g_sendLimit.load();
    return __real_send(fd, buf, limit && len > limit ? limit : len, flags);
}

ssize_t __wrap_recv(int fd, void* buf, size_t len, int flags)
{
    g_recvCalls++;
    const size_t limit = g_recvLimit.load();
    return __real_recv(fd, buf, limit && len > limit ? limit : len, flags);
}
}

namespace {

int openDescriptors()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

// A free loopback port for this test, so tests run in parallel with each other and a daemon.
int freePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

class OsSocket : public ::testing::Test
{
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_DFL); // a stray signal must not be what keeps the test alive
        OS_SetServerPort(freePort());
        ASSERT_EQ(OS_CreateSocket(&listener, 'S'), 0);
        ASSERT_EQ(OS_ListentoSocket(listener, BKUP_LISTEN_BACKLOG), 0);
    }
    void TearDown() override
    {
        g_sendLimit = 0;
        g_recvLimit = 0;
        OS_SetPeerRestriction(0);
        for (int fd : {client, server, listener})
            if (fd >= 0)
                OS_CloseSocket(fd);
        OS_SetServerPort(0);
    }
    void connectPair()
    {
        ASSERT_EQ(OS_CreateSocket(&client, 'C'), 0);
        int err = -1;
        ASSERT_EQ(OS_ConnecttoServer(client, &err), 0);
        EXPECT_EQ(err, 0);
        ASSERT_EQ(OS_AcceptConnection(listener, &server), 0);
    }

    int listener = -1;
    int client = -1;
    int server = -1;
};

} // namespace

TEST_F(OsSocket, MessageRoundTripKeepsEveryField)
{
    connectPair();
    const BkupMsg sent{101, 42, 0x1122334455667788LL, -5};
    ASSERT_EQ(OS_SendMessage(client, &sent, sizeof sent), 0);
    BkupMsg got{};
    ASSERT_EQ(OS_RecvMessage(server, &got, sizeof got), 0);
    EXPECT_EQ(std::memcmp(&got, &sent, sizeof sent), 0);

    const BkupMsg reply{107, 99, -1, 1LL << 40};
    ASSERT_EQ(OS_SendMessage(server, &reply, sizeof reply), 0);
    ASSERT_EQ(OS_RecvMessage(client, &got, sizeof got), 0);
    EXPECT_EQ(std::memcmp(&got, &reply, sizeof reply), 0);
}

// A short send or receive must never misframe the messages after it.
TEST_F(OsSocket, ShortSendsAndReceivesKeepFraming)
{
    connectPair();
    g_sendLimit = 5;
    g_recvLimit = 7;
    g_sendCalls = 0;
    g_recvCalls = 0;
    const BkupMsg a{1, 2, 3, 4}, b{5, 6, 7, 8};
    ASSERT_EQ(OS_SendMessage(client, &a, sizeof a), 0);
    ASSERT_EQ(OS_SendMessage(client, &b, sizeof b), 0);
    EXPECT_GE(g_sendCalls.load(), 10); // 24 bytes, 5 at a time, twice

    BkupMsg got{};
    ASSERT_EQ(OS_RecvMessage(server, &got, sizeof got), 0);
    EXPECT_EQ(std::memcmp(&got, &a, sizeof a), 0);
    ASSERT_EQ(OS_RecvMessage(server, &got, sizeof got), 0);
    EXPECT_EQ(std::memcmp(&got, &b, sizeof b), 0);
    EXPECT_GE(g_recvCalls.load(), 8);
}

TEST_F(OsSocket, PeerCloseReadsAsClose)
{
    connectPair();
    // Half a record, then the peer goes away: a close, not a message.
    const char half[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(send(client, half, sizeof half, 0), static_cast<ssize_t>(sizeof half));
    OS_CloseSocket(client);
    client = -1;
    BkupMsg got{};
    EXPECT_EQ(OS_RecvMessage(server, &got, sizeof got), OS_RECV_CLOSED);
    EXPECT_EQ(OS_RecvMessage(server, &got, sizeof got), OS_RECV_CLOSED);
}

TEST_F(OsSocket, SendToClosedPeerFailsWithoutSignal)
{
    connectPair();
    OS_CloseSocket(server);
    server = -1;
    const BkupMsg m{1, 0, 0, 0};
    int result = 0;
    // The first sends may still be taken in before the peer's reset arrives.
    for (int i = 0; i < 1000 && result == 0; ++i)
        result = OS_SendMessage(client, &m, sizeof m);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
}

TEST_F(OsSocket, ConnectWithoutListenerIsRefused)
{
    OS_CloseSocket(listener);
    listener = -1;
    ASSERT_EQ(OS_CreateSocket(&client, 'C'), 0);
    int err = 0;
    EXPECT_EQ(OS_ConnecttoServer(client, &err), -1);
    EXPECT_EQ(err, ECONNREFUSED);
    EXPECT_EQ(OS_ConnecttoServer(client, nullptr), -1);
}

TEST_F(OsSocket, BindWhileAnotherListensLeavesNoDescriptor)
{
    const int before = openDescriptors();
    int second = 12345;
    EXPECT_EQ(OS_CreateSocket(&second, 'S'), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(second, 12345);
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(OsSocket, PortComesFromSetterThenEnvironment)
{
    const int chosen = OS_GetServerPort();
    setenv("OMBREL_BACKUP_PORT", "40001", 1);
    EXPECT_EQ(OS_GetServerPort(), chosen);
    OS_SetServerPort(0);
    EXPECT_EQ(OS_GetServerPort(), 40001);
    for (const char* bad : {"0", "70000", "12x", ""}) {
        setenv("OMBREL_BACKUP_PORT", bad, 1);
        EXPECT_EQ(OS_GetServerPort(), BKUP_SERVER_PORT) << bad;
    }
    unsetenv("OMBREL_BACKUP_PORT");
    OS_SetServerPort(chosen);
}

// With the restriction on, a connection from another user's process is dropped and the
// listener goes on to the next one.
TEST_F(OsSocket, RestrictedAcceptSkipsOtherUsers)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    OS_SetPeerRestriction(1);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const int port = OS_GetServerPort();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            _exit(3);
        const BkupMsg m{1, 0, 0, 0};
        if (write(fd, &m, sizeof m) != static_cast<ssize_t>(sizeof m))
            _exit(4);
        (void)!write(ready[1], "x", 1);
        char c;
        _exit(read(fd, &c, 1) <= 0 ? 0 : 5); // closed or reset by the server
    }
    // The write end is closed here so that a child that could not switch user (a user
    // namespace mapping only root) ends this read instead of leaving it blocked.
    close(ready[1]);
    char c;
    const ssize_t got_ready = read(ready[0], &c, 1);
    close(ready[0]);
    if (got_ready != 1) {
        int early = 0;
        ASSERT_EQ(waitpid(child, &early, 0), child);
        if (WIFEXITED(early) && WEXITSTATUS(early) == 2)
            GTEST_SKIP() << "cannot switch to another user here";
        FAIL() << "the other user's client ended with status " << early;
    }

    ASSERT_EQ(OS_CreateSocket(&client, 'C'), 0);
    ASSERT_EQ(OS_ConnecttoServer(client, nullptr), 0);
    const BkupMsg mine{2, 0, 0, 0};
    ASSERT_EQ(OS_SendMessage(client, &mine, sizeof mine), 0);
    ASSERT_EQ(OS_AcceptConnection(listener, &server), 0);
    BkupMsg got{};
    ASSERT_EQ(OS_RecvMessage(server, &got, sizeof got), 0);
    EXPECT_EQ(got.id, 2);

    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A client of this user that sent its message and closed before the accept is still this
// user's: its message is read, never dropped.
TEST_F(OsSocket, RestrictedAcceptTakesAClientThatSentAndClosed)
{
    OS_SetPeerRestriction(1);
    for (int i = 0; i < 20; ++i) {
        int quick = -1;
        ASSERT_EQ(OS_CreateSocket(&quick, 'C'), 0);
        ASSERT_EQ(OS_ConnecttoServer(quick, nullptr), 0);
        const BkupMsg m{109, i, 0, 0};
        ASSERT_EQ(OS_SendMessage(quick, &m, sizeof m), 0);
        ASSERT_EQ(OS_CloseSocket(quick), 0);
        ASSERT_EQ(OS_AcceptConnection(listener, &server), 0);
        BkupMsg got{};
        ASSERT_EQ(OS_RecvMessage(server, &got, sizeof got), 0);
        EXPECT_EQ(got.id, 109);
        EXPECT_EQ(got.value, i);
        OS_CloseSocket(server);
        server = -1;
    }
}

TEST_F(OsSocket, BadPortSettingIsReported)
{
    unsetenv("OMBREL_BACKUP_PORT");
    EXPECT_EQ(OS_CheckServerPortSetting(), 0);
    for (const char* good : {"1", "52693", "65535"}) {
        setenv("OMBREL_BACKUP_PORT", good, 1);
        EXPECT_EQ(OS_CheckServerPortSetting(), 0) << good;
    }
    for (const char* bad : {"0", "70000", "12x", "", "-5"}) {
        setenv("OMBREL_BACKUP_PORT", bad, 1);
        EXPECT_EQ(OS_CheckServerPortSetting(), -1) << bad;
    }
    unsetenv("OMBREL_BACKUP_PORT");
}

// The daemon serves the machine: root, its own user and the control group's members, primary
// or supplementary, may control it; other users may not.
TEST_F(OsSocket, ControlPeersAreRootAndTheControlGroup)
{
    auto uidOf = [](const char* name) -> long {
        const passwd* p = getpwnam(name);
        return p ? long(p->pw_uid) : -1;
    };
    EXPECT_EQ(OS_IsControlPeer(0), 1);
    EXPECT_EQ(OS_IsControlPeer(unsigned(geteuid())), 1);
    unsetenv("OMBREL_BACKUP_GROUP");
    EXPECT_STREQ(OS_GetControlGroupName(), "ombrel");

    struct Case {
        const char* group;
        const char* user;
        int allowed;
    } cases[] = {
        {"nogroup", "nobody", 1},     // primary group
        {"nogroup", "daemon", 0},
        {"ssl-cert", "postgres", 1},  // supplementary member
        {"no-such-group-here", "nobody", 0},
    };
    int checked = 0;
    for (const Case& c : cases) {
        const long uid = uidOf(c.user);
        if (uid <= 0 || !getgrnam(c.group) || unsigned(uid) == unsigned(geteuid()))
            continue;
        setenv("OMBREL_BACKUP_GROUP", c.group, 1);
        EXPECT_EQ(OS_IsControlPeer(unsigned(uid)), c.allowed) << c.group << " " << c.user;
        ++checked;
    }
    unsetenv("OMBREL_BACKUP_GROUP");
    if (checked == 0)
        GTEST_SKIP() << "no known users and groups on this system";
}
