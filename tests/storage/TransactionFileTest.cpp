// ".BackupInfo.mac": the writers, the reader with its prefix and the presence search.
#include "CatalogueTestUtil.h"
#include "FakeClock.h"

#include <memory>

using namespace cattest;

namespace {

// Fixture for tests that build the list file, either through the writers or as literal text, and
// then read it back. Tests that write literal text leave the check file alone, so a test that has
// called a writer must keep that file's state in mind.
class TransactionFileTest : public CatalogueTest
{
protected:
    void SetUp() override
    {
        CatalogueTest::SetUp();
        // The presence search needs a boot volume name for paths given without a volume: with this
        // value "/Users/user/b.txt" is found as "Macintosh HD/Users/user/b.txt".
        tempRoot.setEnv("OMBREL_BOOT_VOLUME_NAME", QStringLiteral("Macintosh HD"));
        info = root + "/" + OS_TRANSACTION_FILE;
    }

    // A chain of run nodes; texts are "<mark><full path>".
    struct Nodes {
        // The nodes point into these strings and at one another, so both vectors must stay alive
        // and unresized while the chain is in use. Moving a Nodes keeps the element addresses, but
        // a copy's nodes would still point into the source.
        std::vector<std::string> texts;
        std::vector<BkupFileNode> nodes;
        BkupFileNode* head() { return nodes.empty() ? nullptr : &nodes[0]; }
    };
    Nodes nodes(const std::vector<std::tuple<int, int64_t, std::string>>& rows)
    {
        Nodes n;
        // Without the reserve, a growing vector would relocate its strings, and the pcMarkAndPath
        // pointers taken below would dangle. The nodes are sized up front for the same reason,
        // since each pNext is the address of a later element.
        n.texts.reserve(rows.size());
        n.nodes.resize(rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            n.texts.push_back(std::get<2>(rows[i]));
            BkupFileNode& node = n.nodes[i];
            std::memset(&node, 0, sizeof node);
            node.iCopied = std::get<0>(rows[i]);
            node.llSize = std::get<1>(rows[i]);
            // 1 March 2008, 10:30 UTC; the round trip test checks the day and the minute after
            // reading.
            node.tModTime = 1204367400;
            node.pcMarkAndPath = n.texts.back().data();
            node.pNext = i + 1 < rows.size() ? &n.nodes[i + 1] : nullptr;
        }
        return n;
    }

    // Reads the list, expecting success, and returns copies of the texts, so they outlive the
    // list. With keep set, the caller receives the list and must release it with OS_FreeMemory;
    // otherwise it is freed here.
    std::vector<std::string> read(const char* prefix, OSLinkedList** keep = nullptr)
    {
        OSLinkedList* list = nullptr;
        EXPECT_EQ(OS_GetInfoFromTransactionXml(info.c_str(), prefix, &list), 0);
        std::vector<std::string> out;
        for (TransactionEntry* e = list ? list->pFirst : nullptr; e; e = e->pNext)
            out.emplace_back(e->aMarkAndPath);
        if (list) {
            EXPECT_EQ(list->iCount, int(out.size()));
        }
        if (keep)
            *keep = list;
        else
            OS_FreeMemory(list);
        return out;
    }

    // The return value says whether the search could run and the code carries its answer, so the
    // two are checked apart.
    int presence(const std::string& item, int folder)
    {
        int code = 0;
        EXPECT_EQ(OS_GetFilePresenseFromTransactionXml(info.c_str(), item.c_str(), folder, &code),
                  0);
        return code;
    }

    std::string info;
};

TEST_F(TransactionFileTest, WriterLinesAndRoundTrip)
{
    const std::string hd = volumes + "/Macintosh HD";
    // The first size is 5 GiB plus one byte, which does not fit in 32 bits. The second row has
    // iCopied 0 and must produce no line, though it still counts among the 4 nodes passed to the
    // writer.
    Nodes n = nodes({{1, 5368709121LL, "+" + hd + "/Users/user/a.txt"},
                     {0, 7, "+" + hd + "/Users/user/skipped"},
                     {1, 12, "?" + hd + "/Applications/X*Y.app"},
                     {1, 3, "-" + volumes + "/Data/b"}});
    ASSERT_EQ(OS_WriteTransactionXmlList(info.c_str(), n.head(), 4), 0);
    const std::string bytes = readFile(info);
    // Each line is size, time, text length and text, parted by stars. The volumes folder is
    // stripped and the mark counts towards the length: "-Data/b" gives 7. The star in X*Y.app does
    // no harm because the text is whatever follows the third star.
    EXPECT_EQ(bytes, "5368709121*1204367400*30*+Macintosh HD/Users/user/a.txt\n"
                     "12*1204367400*34*?Macintosh HD/Applications/X*Y.app\n"
                     "3*1204367400*7*-Data/b\n");

    OSLinkedList* list = nullptr;
    EXPECT_EQ(read(nullptr, &list),
              (std::vector<std::string>{"+Macintosh HD/Users/user/a.txt",
                                        "?Macintosh HD/Applications/X*Y.app", "-Data/b"}));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->pFirst->llSize, 5368709121LL);
    EXPECT_EQ(list->pFirst->stDate.iDay, 1);
    EXPECT_EQ(list->pFirst->stTime.iMinute, 30);
    // The merge writer gives the same bytes for the entries it read.
    const std::string merged = root + "/merged";
    ASSERT_EQ(OS_WriteTranFileForMergeDiscard(merged.c_str(), list->pFirst), 0);
    EXPECT_EQ(readFile(merged), bytes);
    OS_FreeMemory(list);
    EXPECT_EQ(OS_WriteTranFileForMergeDiscard(nullptr, nullptr), -1);

    // An unwritable place fails and leaves nothing.
    EXPECT_EQ(OS_WriteTransactionXmlList((root + "/missing/x").c_str(), n.head(), 4), -1);
}

TEST_F(TransactionFileTest, ReaderPrefixAndUntidyLines)
{
    // The prefix is compared after the mark and without regard to letter case, so the second line
    // matches. The third is on another volume and the fourth has no text to compare. The fifth
    // claims 99999 characters but is taken up to its line end.
    writeFile(info, "1*1204367400*30*+Macintosh HD/Users/user/a.txt\n"
                    "2*-1*19*?macintosh hd/USERS\n"
                    "3*1204367400*13*+Data/Users/x\n"
                    "4*1204367400\n"
                    "5*1204367400*99999*+Macintosh HD/Users/too long claim\n");
    EXPECT_EQ(read("Macintosh HD/Users"),
              (std::vector<std::string>{"+Macintosh HD/Users/user/a.txt", "?macintosh hd/USERS",
                                        "+Macintosh HD/Users/too long claim"}));
    // Without a prefix every line is kept, one without a text field as an empty entry.
    EXPECT_EQ(read(nullptr).size(), 5u);
    // A non-null start value, never dereferenced, proves that a failed read resets the caller's
    // pointer.
    OSLinkedList* list = reinterpret_cast<OSLinkedList*>(1);
    EXPECT_EQ(OS_GetInfoFromTransactionXml((root + "/missing").c_str(), nullptr, &list), -1);
    EXPECT_EQ(list, nullptr);
}

TEST_F(TransactionFileTest, LongFilesYieldNowAndThen)
{
    std::string bytes;
    // Numbers from 1000 to 2499 keep four digits, so the length 11 holds for every line.
    for (int i = 0; i < 1500; ++i)
        bytes += "1*-1*11*+Data/f" + std::to_string(1000 + i) + "\n";
    writeFile(info, bytes);
    FakeClock clock;
    FakeClock::Scope scope(clock);
    const int64_t start = clock.monotonicMs();
    EXPECT_EQ(read(nullptr).size(), 1500u);
    // Reading 1500 lines must move the fake clock by exactly 2 ms, so a change to how often or how
    // long the reader yields shows up here.
    EXPECT_EQ(clock.monotonicMs() - start, 2);
}

TEST_F(TransactionFileTest, Presence)
{
    const std::string hd = volumes + "/Macintosh HD";
    writeFile(info, "1*-1*30*-Macintosh HD/Users/user/a.txt\n"
                    "1*-1*30*?Macintosh HD/Users/user/b.txt\n"
                    "1*-1*24*+Macintosh HD/Users/other\n"
                    "1*-1*8*=Data/x/y\n");
    // With folder 0 an entry must match the whole path; with folder 1 the item ends in a slash and
    // an entry below it is enough. Entries marked "-" or "=" do not make an item present. Unlike
    // the reader's prefix, letter case matters.
    struct Case {
        std::string item;
        int folder;
        int code;
    } cases[] = {
        {hd + "/Users/user/a.txt", 0, OS_ABSENT},        // only marked unchanged
        {hd + "/Users/user/b.txt", 0, OS_PRESENT},
        {"/Users/user/b.txt", 0, OS_PRESENT},             // on the boot volume
        {hd + "/Users/user/B.txt", 0, OS_ABSENT},         // letter case counts
        {hd + "/Users/user/", 1, OS_PRESENT},             // K = 24: its first 23 agree
        {hd + "/Users/user", 0, OS_ABSENT},
        {volumes + "/Data/x/", 1, OS_ABSENT},            // only marked unchanged
        {hd + "/Users/nobody/", 1, OS_ABSENT},
    };
    for (const Case& c : cases)
        EXPECT_EQ(presence(c.item, c.folder), c.code) << c.item;

    int code = 0;
    EXPECT_EQ(OS_GetFilePresenseFromTransactionXml((root + "/missing").c_str(), hd.c_str(), 0,
                                                   &code),
              -1);
    // A failed search also reports OS_ABSENT, so only the return value tells an unreadable list
    // from an item that is not there.
    EXPECT_EQ(code, OS_ABSENT);
}

} // namespace

// The writer leaves a check file beside the list. Each case below replaces the list alone, so the
// check file still describes the good bytes, and both the reader and the search must refuse the
// mismatch.
TEST_F(TransactionFileTest, DamagedFilesFailTheirCheckAndOldOnesReadAsToday)
{
    std::vector<std::string> texts;
    for (int i = 0; i < 40; ++i)
        texts.push_back("+" + root + "/Volumes/Data/docs/file" + std::to_string(i) + ".txt");
    std::vector<std::tuple<int, int64_t, std::string>> rows;
    for (const std::string& t : texts)
        rows.emplace_back(1, 10, t);
    Nodes n = nodes(rows);
    ASSERT_EQ(OS_WriteTransactionXmlList(info.c_str(), n.head(), 40), 0);
    const std::string sum = root + "/" + OS_TRANSACTION_CHECK_FILE;
    ASSERT_TRUE(exists(sum));
    const std::string good = readFile(info);
    EXPECT_EQ(read(nullptr).size(), 40u);
    EXPECT_EQ(OS_VerifyTransactionFile(info.c_str()), 0);

    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string noise(good.size(), '\0');
    // Repeatable noise (7, 138, 18, ...) of the same length as the good file, so a comparison of
    // sizes alone would not notice it.
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = char((i * 131 + 7) % 251);
    std::string dropped;
    for (size_t pos = 0, line = 0; pos < good.size(); ++line) {
        // This relies on every line ending in a newline: a failed find would make end 0 and the
        // loop would never finish.
        const size_t end = good.find('\n', pos) + 1;
        if (line % 10 >= 3)   // 30% of the lines go
            dropped += good.substr(pos, end - pos);
        pos = end;
    }
    // Some cases consist of whole, well-formed lines, so parsing alone could not reveal the loss.
    const Case cases[] = {
        {"random bytes", noise},
        {"cut", good.substr(0, good.size() / 2)},
        {"cut at a line end", good.substr(0, good.find('\n') + 1)},
        {"30% of the lines dropped", dropped},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(info, c.bytes);
        OSLinkedList* list = nullptr;
        EXPECT_EQ(OS_GetInfoFromTransactionXml(info.c_str(), nullptr, &list), -1);
        EXPECT_EQ(list, nullptr);
        int code = 0;
        // The +1 skips the mark. This path is in the good list, yet the search must fail rather
        // than answer from damaged data.
        EXPECT_EQ(OS_GetFilePresenseFromTransactionXml(info.c_str(), texts[0].c_str() + 1, 0,
                                                       &code),
                  -1);
    }

    // A version made before check files existed reads as it stands.
    writeFile(info, dropped);
    ASSERT_EQ(unlink(sum.c_str()), 0);
    // The same bytes were refused above while the check file existed; without it they are
    // accepted.
    EXPECT_EQ(read(nullptr).size(), 28u);

    // Rewriting keeps the pair in step, and the old file's sum is gone afterwards.
    writeFile(info, good);
    ASSERT_EQ(OS_WriteTransactionXmlList(info.c_str(), n.head(), 40), 0);
    Nodes fewer = nodes({{1, 5, texts[0]}});
    ASSERT_EQ(OS_WriteTransactionXmlList(info.c_str(), fewer.head(), 1), 0);
    EXPECT_EQ(read(nullptr).size(), 1u);
    // The 40-line list is put back beside the check file of the one-line list, so verification
    // must fail.
    writeFile(info, good);
    EXPECT_EQ(OS_VerifyTransactionFile(info.c_str()), -1);
}

// A version's folder list: every folder with its mode, owner and time, names of any kind, read
// back exactly; a list that was cut or changed hands nothing over.
TEST_F(TransactionFileTest, FolderListRoundTripAndDamage)
{
    const std::string list = root + "/" + OS_FOLDER_LIST_FILE;
    // The values sit at the edges: mode bits above 0777, a star and a newline inside a name, a
    // time before 1970 and the largest nanosecond count.
    const std::vector<OSFolderRecord> records = {
        {"Data/home", 0755, 0, 0, {1500000000, 5}},
        {"Data/home/joe", 0700, 1000, 100, {1500000100, 999999999}},
        {"Data/home/joe/odd*name\nwith line", 02750, 1000, 100, {-5, 0}},
        {"Data/home/joe/empty", 01777, 65534, 65534, {0, 0}},
    };
    ASSERT_EQ(OS_WriteFolderList(list.c_str(), records), 0);
    // Clearing first matters because the same vector is reused: when it is empty after a failed
    // read, that read passed on no record at all.
    auto readAll = [&](const char* prefix, std::vector<OSFolderRecord>& out) {
        out.clear();
        return OS_ReadFolderList(list.c_str(), prefix, [&out](const OSFolderRecord& r) {
            out.push_back(r);
            return true;
        });
    };
    std::vector<OSFolderRecord> back;
    ASSERT_EQ(readAll(nullptr, back), 0);
    ASSERT_EQ(back.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(records[i].path);
        EXPECT_EQ(back[i].path, records[i].path);
        EXPECT_EQ(back[i].mode, records[i].mode);
        EXPECT_EQ(back[i].uid, records[i].uid);
        EXPECT_EQ(back[i].gid, records[i].gid);
        EXPECT_EQ(back[i].mtime.tv_sec, records[i].mtime.tv_sec);
        EXPECT_EQ(back[i].mtime.tv_nsec, records[i].mtime.tv_nsec);
    }
    // Below a folder only (the folder itself is not below it).
    ASSERT_EQ(readAll("Data/home/joe/", back), 0);
    EXPECT_EQ(back.size(), 2u);

    const std::string good = readFile(list);
    // An empty file counts as damage too, not as a list without folders.
    const std::string damaged[] = {good.substr(0, good.size() - 10), good.substr(0, good.size() / 2),
                                   "0*0*0*0*0*4*Data\n", ""};
    for (const std::string& bytes : damaged) {
        writeFile(list, bytes);
        EXPECT_EQ(readAll(nullptr, back), -1);
        EXPECT_EQ(errno, EBADMSG);
        EXPECT_TRUE(back.empty());
    }
    std::string flipped = good;
    // Picks a digit that differs from the present byte, so the content changes while the length
    // stays the same.
    flipped[3] = flipped[3] == '5' ? '4' : '5';
    writeFile(list, flipped);
    EXPECT_EQ(readAll(nullptr, back), -1);
    unlink(list.c_str());
    EXPECT_EQ(readAll(nullptr, back), -1);
    // A missing list gives ENOENT and a damaged one EBADMSG, so callers can tell them apart
    // although both return -1.
    EXPECT_EQ(errno, ENOENT);
}
