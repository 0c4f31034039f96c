// Notice routing and the disk-full question, over socket pairs standing in for client
// connections.
#include "CM_Globals.h"
#include "WaitUntil.h"
#include "CM_Notice.h"
#include "NoticePeer.h"
#include "OSAL.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool waitPending(bool pending)
{
    return waitUntil([&] { return (CM_DiscardQuestionPending() != 0) == pending; });
}

class DaemonNoticeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        OS_SetSemaphoreTag(("notice-" + std::to_string(getpid())).c_str());
        ASSERT_EQ(CM_CreateDiscardQuestion(), 0);
    }
    void TearDown() override { CM_CloseDiscardQuestion(); }
};

} // namespace

TEST_F(DaemonNoticeTest, TargetIsTheNewestOpenConnection)
{
    EXPECT_EQ(BM_SendNotice(137), -1);   // nobody to tell
    Peer control, query, browser;
    EXPECT_EQ(BM_SocketFD.load(), browser.daemonEnd);
    CM_SetNoticeTarget(control.daemonEnd);   // asked for a run
    EXPECT_EQ(BM_SocketFD.load(), control.daemonEnd);
    // The target leaves: the newest one still open takes over.
    control.leave();
    EXPECT_EQ(BM_SocketFD.load(), browser.daemonEnd);
    // A connection that is not the target leaves: nothing changes.
    query.leave();
    EXPECT_EQ(BM_SocketFD.load(), browser.daemonEnd);
    browser.leave();
    EXPECT_EQ(BM_SocketFD.load(), -1);
    EXPECT_EQ(CM_ConnectionCount(), 0);
}

// Every front end hears every run, the one that asked for it first of all: none is left waiting
// for an end that went to another.
TEST_F(DaemonNoticeTest, EveryConnectionHearsTheRunAndItsStarterKnowsItsOwn)
{
    Peer starter, listener;
    BkupMsg m{};
    ASSERT_EQ(BM_SendRunStarted(starter.daemonEnd), 0);
    Peer later;   // connected while the run goes on
    ASSERT_EQ(BM_QueueNotice(120, 42, 1, 2), 0);
    ASSERT_EQ(BM_SendNotice(122), 0);
    for (Peer* p : {&starter, &listener}) {
        ASSERT_EQ(recv(p->clientEnd, &m, sizeof m, MSG_WAITALL), ssize_t(sizeof m));
        EXPECT_EQ(m.id, 137);
        EXPECT_EQ(m.value, p == &starter ? 1 : 0);
    }
    for (Peer* p : {&starter, &listener, &later}) {
        ASSERT_EQ(recv(p->clientEnd, &m, sizeof m, MSG_WAITALL), ssize_t(sizeof m));
        EXPECT_EQ(m.id, 120);
        EXPECT_EQ(m.value, 42);
        EXPECT_EQ(p->nextId(), 122);
    }
    // The disk-full question goes to the run's starter, although another came later.
    auto asked = std::async(std::launch::async, [] { return CM_AskDiscardQuestion(); });
    EXPECT_EQ(starter.nextId(), 112);
    ASSERT_TRUE(waitPending(true));
    CM_AnswerDiscardQuestion(1);
    EXPECT_EQ(asked.get(), 1);
    pollfd others[] = {{listener.clientEnd, POLLIN, 0}, {later.clientEnd, POLLIN, 0}};
    EXPECT_EQ(poll(others, 2, 50), 0) << "the question went to another connection too";
    // A scheduled run: nobody's own.
    ASSERT_EQ(BM_SendRunStarted(-1), 0);
    for (Peer* p : {&starter, &listener, &later}) {
        ASSERT_EQ(recv(p->clientEnd, &m, sizeof m, MSG_WAITALL), ssize_t(sizeof m));
        EXPECT_EQ(m.id, 137);
        EXPECT_EQ(m.value, 0);
    }
}

TEST_F(DaemonNoticeTest, DiskFullQuestionWaitsForItsAnswer)
{
    // No client: "keep" at once.
    EXPECT_EQ(CM_AskDiscardQuestion(), 0);

    // An answer with no question pending is dropped and does not answer the next question.
    Peer client;
    CM_AnswerDiscardQuestion(1);
    auto asked = std::async(std::launch::async, [] { return CM_AskDiscardQuestion(); });
    EXPECT_EQ(client.nextId(), 112);
    ASSERT_TRUE(waitPending(true));
    EXPECT_EQ(asked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    CM_AnswerDiscardQuestion(1);
    EXPECT_EQ(asked.get(), 1);
    EXPECT_EQ(BM_DiscardOldBkup_g.load(), 1);

    asked = std::async(std::launch::async, [] { return CM_AskDiscardQuestion(); });
    EXPECT_EQ(client.nextId(), 112);
    ASSERT_TRUE(waitPending(true));
    CM_AnswerDiscardQuestion(0);
    EXPECT_EQ(asked.get(), 0);
}

TEST_F(DaemonNoticeTest, DiskFullQuestionEndsWhenItsAskerLeaves)
{
    Peer other;
    Peer asker;
    auto asked = std::async(std::launch::async, [] { return CM_AskDiscardQuestion(); });
    EXPECT_EQ(asker.nextId(), 112);
    ASSERT_TRUE(waitPending(true));
    other.leave();   // not the asker: still waiting
    EXPECT_EQ(asked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    asker.leave();
    EXPECT_EQ(asked.get(), 0);
    EXPECT_FALSE(CM_DiscardQuestionPending());
}

TEST_F(DaemonNoticeTest, DiskFullQuestionGoesToTheNextConnectionWhenItsAskerLeaves)
{
    Peer control;
    Peer query;   // a short state query: the newest connection, so it is asked first
    auto asked = std::async(std::launch::async, [] { return CM_AskDiscardQuestion(); });
    EXPECT_EQ(query.nextId(), 112);
    ASSERT_TRUE(waitPending(true));
    query.leave();   // closes unanswered
    EXPECT_EQ(control.nextId(), 112);
    EXPECT_EQ(asked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    CM_AnswerDiscardQuestion(1);
    EXPECT_EQ(asked.get(), 1);
}
