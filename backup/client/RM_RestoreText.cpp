// What the restore codes mean, in one place: the words every front-end may show.
#include "QNBkup.h"

#include <cstddef>

namespace {

// Turns a restore result code into a fixed English phrase by searching a constant table, which one
// C-linkage function exposes.
struct RestoreText {
    int code;
    const char* words;
};

// The progress row is only the tail of a phrase: the number before "per cent done" has to come
// from the caller.
constexpr RestoreText kRestoreTexts[] = {
    {QNBKUP_RESTORE_DONE, "every file was restored"},
    {QNBKUP_RESTORE_LOST, "the backup or the target went away"},
    {QNBKUP_RESTORE_DISK_FULL, "the target is full"},
    {QNBKUP_RESTORE_STOPPED, "the restore was stopped"},
    {QNBKUP_RESTORE_PARTIAL, "some files could not be restored"},
    {QNBKUP_RESTORE_PROGRESS, "per cent done"},
    {QNBKUP_RESTORE_BAD_TARGET, "the target folder is missing or is not a folder"},
    {QNBKUP_RESTORE_BUSY, "another restore is running"},
    {QNBKUP_RESTORE_NO_LIST, "the version, or the folder in it, could not be found"},
    {QNBKUP_RESTORE_REFUSED, "refused: the daemon is busy with a backup or a merge"},
    {QNBKUP_RESTORE_TARGET_DENIED, "you may not write in the target folder"},
    {QNBKUP_RESTORE_TARGET_READ_ONLY, "the target folder is on a read-only disk"},
    {QNBKUP_RESTORE_TARGET_TOO_LONG, "the target folder's path is too long"},
    {QNBKUP_RESTORE_BACKUP_DENIED,
     "the backup set on this disk can be read only by an administrator, so nothing was restored"},
};

} // namespace

// The result points to a string literal, so it stays valid for the whole run and must not be
// freed.
extern "C" const char* QNBkup_GetRestoreResultText(int code)
{
    // The first match wins, so a second row for the same code would never be reached.
    for (const RestoreText& t : kRestoreTexts)
        if (t.code == code)
            return t.words;
    // A code without a row gives null, which callers must check before printing.
    return nullptr;
}
