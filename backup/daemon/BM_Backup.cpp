#include "BM_Backup.h"

std::atomic<int> iDestinationNotFound_g{0};
std::atomic<int> iDestPathNotValid_g{0};
std::atomic<int> iMacAddressFaild_g{0};
std::atomic<int> iTransXMLNotFound_g{0};
std::atomic<int> iNotEnoughSpaceAfterDiscard_g{0};
std::atomic<int> iSet_DiscardOldBackup_Status_g{0};
std::atomic<int> iOtherFailure_g{0};
std::atomic<int> iNothingToBackedUP{0};
std::atomic<int> iIncrBackupFailed_g{0};
std::atomic<int> iBkupFlagWithError_g{0};
std::atomic<int> iCheckFullBackup_g{1};

int BM_CreateBackup(const char* pcDestURL, int iConnection)
{
    (void)pcDestURL;
    (void)iConnection;
    return -1;
}
