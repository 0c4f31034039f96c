#pragma once

// The backup run: version folder, walk, copy, progress and result.

#include <atomic>

// Result flags of the current run, cleared at its start and read when it ends.
extern std::atomic<int> iDestinationNotFound_g;
extern std::atomic<int> iDestPathNotValid_g;
extern std::atomic<int> iMacAddressFaild_g;
extern std::atomic<int> iTransXMLNotFound_g;
extern std::atomic<int> iNotEnoughSpaceAfterDiscard_g;
extern std::atomic<int> iSet_DiscardOldBackup_Status_g;
extern std::atomic<int> iOtherFailure_g;
extern std::atomic<int> iNothingToBackedUP;
extern std::atomic<int> iIncrBackupFailed_g;
extern std::atomic<int> iBkupFlagWithError_g;
extern std::atomic<int> iCheckFullBackup_g;
extern std::atomic<int> iVersionListFailed_g;   // neither the catalogue's list nor its copy read

// Result of a run that could read no version list (0 would say "nothing to back up").
constexpr int BKUP_RESULT_NO_VERSION_LIST = 132;

// Starts a backup run to the destination URL with the connection (or -1) as its notice target.
// The caller has already set SCD_IsBkpRunning_g; the run clears it as its last act. 0 when the
// run thread started.
int BM_CreateBackup(const char* pcDestURL, int iConnection);
