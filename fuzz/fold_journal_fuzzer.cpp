// Feeds arbitrary bytes to the reader of the fold note a merge leaves in a set folder on the
// destination (a disk or share: outside input). Whatever it accepts names two plain folders.
#include "BM_FoldJournal.h"
#include "FuzzTempFolder.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string folder = fuzzTempFolder("fold_journal_fuzzer");
    const std::string path = folder + "/" + BM_FOLD_JOURNAL_FILE;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        abort();
    if (size > 0 && write(fd, data, size) != ssize_t(size))
        abort();
    close(fd);
    BM_FoldJournal journal;
    if (BM_ReadFoldJournal(folder, journal) == 0 && journal.kind != BM_FoldJournal::None
        && (!BM_IsPlainName(journal.first) || !BM_IsPlainName(journal.second)))
        abort();
    return 0;
}
