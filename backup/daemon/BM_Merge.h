#pragma once

// Discarding old versions to make room, and the daily and weekly merges of old versions.

#include "OSAL.h"

#include <atomic>

// Discard stage of the current run: 0 until the first discard has cleaned up failed versions.
extern std::atomic<int> BM_RemoveBackupFlag_g;

// Folds version A into the next version B of the same Mac: B receives every copy stored in A
// that it does not hold itself, B's transaction file is replaced atomically, then A leaves the
// version list and its folder is removed (or put on the discard list when that fails). A note in
// the set folder names the fold from before the first move until A is gone, so that a fold cut
// at any point is finished later (BM_FinishCutFold). On a failure before B's file is replaced,
// everything moved is moved back and nothing is lost.
// 0 on success; -1 when a transaction file could not be read, -2 when B's could not be written,
// -3 when a copy could not be moved into B.
int BM_FoldVersion(const sGetVerDetails& a, const sGetVerDetails& b);

// Finishes a fold or a merged version's rename that a stop, a kill or a power cut interrupted in
// the set folder (its note says which): a fold is run again to its end, a renamed folder is
// listed by its new name. 0 when nothing is left to finish; -1 when it could not be (the note
// stays, and no other fold of the set starts until it is finished).
int BM_FinishCutFold(const char* pcSetFolder);

// Puts back the copies that folds cut off before they left a note moved out of place: a copy that
// a version lists as its own but that lies at the same path in a later version whose list does
// not name it is moved back (logged). *pRepaired (may be null) counts them. 0, or -1 when one
// could not be moved.
int BM_RepairMisplacedCopies(const char* pcSetFolder, int* pRepaired);

// Before a run or a merge uses the set (and at start): finishes a cut fold, then, once per start
// of the daemon, repairs copies moved out of place. Caller holds stMerging_g (or is alone).
// -1, logged and with nothing changed, for a set a run could not write to (OS_CheckWritePlace).
int BM_RecoverSet(const char* pcSetFolder);

// Removes the folders of the set's earlier runs that never completed (the discard list's records
// below pcSetFolder that the version list does not name) and their records: a failed run's
// folder is never an old version. *pRemoved (may be null) counts the folders removed. 0, or -1
// when one could not be removed.
int BM_RemoveFailedRuns(const char* pcSetFolder, int* pRemoved);

// Makes room for the running backup whose version folder is given: the first call of a run
// removes the folders of versions that never completed; later calls fold the Mac's second
// version into its third. 0 when room may have been made.
int DiscardOldBackup(const char* pcVersionFolder);

// Starts the merge thread (iMerge_In_Progress is set before it starts). 0 when started.
int BM_CreateMerge();
// The merge, run on the calling thread: takes stMerging_g, cleans the discard list, runs the
// daily and weekly passes, copies the catalogue and releases the lock; sends 6 and 124.
// Returns the merge's result (0, -1, or the errno of a failed rename).
int BM_MergeBackup();

// Index of the first record with exactly that URL in the version list (0) or the discard list
// (1), or the count when none has it; -1 when the list cannot be read or is empty.
int FindPostioninVersionList(int iList, const char* pcURL, int* pCount);

// Removes a folder tree; a diagnostic when that fails.
int BM_RemoveDirectory(const char* pcPath);
