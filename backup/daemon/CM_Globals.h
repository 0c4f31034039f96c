#pragma once

// State the daemon's threads share (one of each per process), and the locks that guard it.
// Plain words are atomics so that readers on other threads see whole values.

#include "OSAL.h"

#include <atomic>
#include <cstdint>
#include <mutex>

// Notice target: the connection that receives notices; -1 when there is none. Written only by
// CM_Notice under its lock; read by anyone.
extern std::atomic<int> BM_SocketFD;

extern std::atomic<int> SCD_IsBackupEnabled_g;   // backup enabled, as last read
extern std::atomic<int> SCD_IsBkpRunning_g;      // a backup run exists (set before its thread)
extern std::atomic<int> SCD_IsRstRunning_g;      // a client holds or waits for the restore lock
extern std::atomic<int> iMerge_In_Progress;      // a merge run exists (set before its thread)
extern std::atomic<int> iAlreadyPaused;          // the current run is paused
extern std::atomic<int> SCD_IsAbort;             // a stop was requested for the current run
extern std::atomic<int> iCount_g;                // percentage of the current run; -1 before it
extern std::atomic<int> BM_DiscardOldBkup_g;     // disk-full answer: -1 not asked, 1, 0
extern std::atomic<int> iService_Restart;        // the service loop runs while this is 1
extern std::atomic<int> mearge_completed_g;      // an end-of-day merge completed; restart due
extern std::atomic<int> iCMInitMerge_g;          // the merge now running was started at start-up
extern std::atomic<int> pvSCD_BkpRstThrHndl_g;   // 1 while a backup run thread is alive
extern std::atomic<int> iRunEnding_g;            // the run has sent 122 and is finishing
extern std::atomic<int> iStopRequested_g;        // the daemon is ending (SIGTERM, SIGINT)

// Guards the running flags and the restore-lock owner; never held while waiting for
// stMerging_g.
extern std::mutex stSCD_MutBkpRstRun_g;
// Connection that holds the restore lock (its serial, 0 for none) and the number of
// connections holding or waiting for it. Under stSCD_MutBkpRstRun_g.
extern uint64_t ulRestoreOwner_g;
extern int iRestoreClaims_g;

// One backup run, one merge run or one client restore at a time; any thread may release it.
extern OSMutexStruct stMerging_g;
// Catalogue files (status, version and discard lists).
extern std::mutex stMainXml_Doc_g;
// Reading, moving and writing transaction data.
extern std::mutex stTransaction_Doc_g;

// Destination URL and options as last read from the catalogue, under stSCD_Config_g. The options
// own their exclusion list; readers copy under the lock.
extern std::mutex stSCD_Config_g;
extern char strSCD_CurrDestPath_g[OS_PATH_SIZE];
extern sUserBackupOptions stSCD_UsrBkpOpt_g;
// The Mac's MAC address as the catalogue holds it ("" when unknown), under stSCD_Config_g.
extern char aSCD_MacAddress_g[OS_MAC_TEXT_SIZE];

// The daemon's copier and walker control blocks; their pause gates are held by a paused run's
// controller (message 105). stSCD_Pause_g serialises pause, resume, stop and a run's end.
extern OsCopyFile ostOsCopyFile;
extern OSFindFileData objTOSFindFileData;
extern std::mutex stSCD_Pause_g;

// Diagnostic line to the system log and to standard error, so that whoever runs the daemon by
// hand sees why it stops.
void CM_Diag(const char* pcFormat, ...) __attribute__((format(printf, 1, 2)));

// Copies the current destination URL into pcBuf (OS_PATH_SIZE).
void CM_CopyDestination(char* pcBuf);
// Copies the current options, with a private exclusion list, into *pOut; free the list with
// CM_FreeOptionsCopy. -1 when memory runs out.
int CM_CopyOptions(sUserBackupOptions* pOut);
void CM_FreeOptionsCopy(sUserBackupOptions* pOptions);
// Copies the MAC address text into pcBuf (OS_MAC_TEXT_SIZE).
void CM_CopyMacAddress(char* pcBuf);
void CM_SetMacAddress(const char* pcMac);
