// The run's flags against control messages at its edges: the end of a run and the end-of-day
// restart, over a socket pair standing in for a client connection.
#include "CM_Globals.h"
#include "CM_Main.h"
#include "CM_Notice.h"
#include "NoticePeer.h"
#include "OSAL.h"

#include <gtest/gtest.h>

namespace {

bool gatesFree()
{
    return ostOsCopyFile.stLock.iHeld == 0 && objTOSFindFileData.stLock.iHeld == 0;
}

class DaemonRunControlTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        OS_CreateMutex(&ostOsCopyFile.stLock);
        OS_CreateMutex(&objTOSFindFileData.stLock);
    }
    void SetUp() override
    {
        // A run exists.
        SCD_IsBkpRunning_g.store(1);
        pvSCD_BkpRstThrHndl_g.store(1);
        iAlreadyPaused.store(0);
    }
    void TearDown() override
    {
        CM_ResetPause();
        SCD_IsBkpRunning_g.store(0);
        pvSCD_BkpRstThrHndl_g.store(0);
    }
};

} // namespace

TEST_F(DaemonRunControlTest, RunEndUndoesAPauseAndRefusesTheNextOne)
{
    Peer client;
    ASSERT_EQ(CM_CheckMessage(105, 0, client.daemonEnd), 0);
    EXPECT_EQ(client.nextId(200), 131);
    EXPECT_EQ(iAlreadyPaused.load(), 1);

    CM_EndRun();
    EXPECT_EQ(iAlreadyPaused.load(), 0);
    EXPECT_EQ(SCD_IsBkpRunning_g.load(), 0);
    EXPECT_TRUE(gatesFree());

    // A pause that comes after the end finds no run: nothing is held for the next one.
    ASSERT_EQ(CM_CheckMessage(105, 0, client.daemonEnd), 0);
    EXPECT_EQ(client.nextId(200), 0);
    EXPECT_EQ(iAlreadyPaused.load(), 0);
    EXPECT_TRUE(gatesFree());
}

TEST_F(DaemonRunControlTest, BackUpNowIsRefusedOnceTheRestartHasBegun)
{
    Peer client;
    // No restart while a run exists.
    EXPECT_FALSE(CM_EndOfDayRestart());
    SCD_IsBkpRunning_g.store(0);
    pvSCD_BkpRstThrHndl_g.store(0);
    EXPECT_TRUE(CM_EndOfDayRestart());
    EXPECT_EQ(client.nextId(200), 139);

    // The connection the restart shut is gone; a late one asks for a run.
    Peer late;
    SCD_IsBackupEnabled_g.store(1);
    ASSERT_EQ(CM_CheckMessage(101, 0, late.daemonEnd), 0);
    EXPECT_EQ(late.nextId(200), -1);
    EXPECT_EQ(SCD_IsBkpRunning_g.load(), 0);
    EXPECT_EQ(CM_StartBackupRun(-1, true), -1);
    SCD_IsBackupEnabled_g.store(0);
}
