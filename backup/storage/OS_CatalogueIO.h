#pragma once

// Private helpers of the catalogue code: where the files are, the lock shared by the daemon and
// the client library, atomic replacement, bounded line and field parsing, and the calendar-time
// conversions every catalogue file uses. Nothing here is exported beyond the storage layer.

#include "OSAL.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include <sys/types.h>

namespace catalogue {

// Longest line kept by LineReader; the rest of a longer line is read and dropped.
constexpr size_t kMaxLine = 1 << 20;
// Longest file the in-memory readers accept (a list file, a transaction file).
constexpr int64_t kMaxFileBytes = int64_t(1) << 30;
// Name of the lock file in the catalogue folder.
constexpr const char* kLockFileName = OS_CATALOGUE_LOCK_FILE;

// The process's file-creation mask, read once without changing it (umask() would, for a moment,
// under every thread of the process).
mode_t processUmask();
// Copy of the current catalogue folder (aDBXMLFilePath_g, ending "/").
std::string folder();
// The catalogue folder followed by name.
std::string filePath(const char* name);
// Sets the catalogue folder under the path lock; false when it does not fit.
bool setFolder(const char* pcFolder, bool saveCurrent);
void resetFolder();

// Exclusive flock on the lock file of the catalogue folder, held for the object's life. Nested
// locks on one thread share the outer one. When the lock file cannot be opened (a catalogue on
// read-only media) the section runs unlocked.
class Lock
{
public:
    Lock();
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

// Reads whole lines of any length from a file, bounded by kMaxLine.
class LineReader
{
public:
    explicit LineReader(FILE* file) : m_file(file) {}
    // Next line without its line end; false at the end of the file. Lines pushed back come first.
    bool next(std::string& line);
    // Whether the last line returned ended with a line end (rather than the end of the file).
    bool lastHadNewline() const { return m_lastNewline; }
    bool failed() const { return m_failed; }
    // Lines to be read again, in order, before the rest of the file (a reader resynchronising
    // after a broken record).
    void pushBack(std::vector<std::string> lines);
    // Keeps a copy of every line returned from now on, until takeRecorded.
    void record() { m_recording = true; m_recorded.clear(); }
    std::vector<std::string> takeRecorded();

private:
    bool nextFromFile(std::string& line);

    FILE* m_file;
    bool m_lastNewline = false;
    bool m_failed = false;
    std::deque<std::string> m_pending;
    bool m_recording = false;
    std::vector<std::string> m_recorded;
};

// Cursor over the "*"-separated fields of one record line. Text fields are read by their stated
// length, so a "*" inside a text reads back; a text whose stated length runs past the line end
// continues on the following lines (a name holding a line end), when a reader is given.
class Fields
{
public:
    Fields(const std::string& line, LineReader* more = nullptr) : m_text(line), m_more(more) {}

    bool atEnd() const { return m_pos > m_text.size(); }
    // Next field as a decimal number; false when there is no further field (value unchanged).
    // A field that is not a number reads as 0, as the original atoi-style parse did.
    bool nextInt(int32_t& value);
    bool nextInt64(int64_t& value);
    // Next field's first character; false when there is no further field.
    bool nextChar(char& c);
    // Text field of stated length: takes min(stated, size - 1) bytes when the stated length is
    // plausible, else the text up to the next "*" cut to fit; skips to the next separator after.
    // false when there is no further field (out untouched).
    bool nextText(int64_t stated, char* out, size_t size);
    // Skips one field.
    bool skip();

private:
    bool nextToken(std::string& token);
    void ensure(size_t bytes);

    std::string m_text;
    LineReader* m_more;
    size_t m_pos = 0;
};

// Builds a file's bytes in memory, then replaces the file atomically: temporary file in the same
// folder, every write checked, fsync, rename. A failure leaves the old file as it was.
class FileWriter
{
public:
    void printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void text(const char* data, size_t len) { m_bytes.append(data, len); }
    // Writes the bytes to path. mode < 0 keeps the mode of an existing file (new files get
    // 0666 less the umask). -1 with errno on any failure.
    int commit(const std::string& path, int mode = -1);
    const std::string& bytes() const { return m_bytes; }
    std::string& bytes() { return m_bytes; }

private:
    std::string m_bytes;
};

// Streams a large file to a temporary file in the target's folder and renames it over the
// target on commit; destroying it without commit removes the temporary file.
class StreamWriter
{
public:
    ~StreamWriter();
    // -1 with errno when the temporary file cannot be made.
    int open(const std::string& path);
    FILE* file() { return m_file; }
    // Checked flush, fsync and rename; -1 with errno on any failure (the target stays as it was).
    int commit(int mode = -1);

private:
    std::string m_path;
    std::string m_tmp;
    FILE* m_file = nullptr;
};

// Test seam: after the next `after` commits, count commits fail with err after writing part of
// their temporary file.
void testInjectWriteFailures(int count, int err = ENOSPC, int after = 0);

// Whether a catalogue list held in memory (pcName: the version or the discard list) may replace
// its copy at target: never a damaged list, and never a version list that leaves out a version
// the copy names whose folder is still there beside it (unless the discard list holds it).
bool listMayReplace(const char* pcName, const std::string& bytes,
                    const std::string& discardBytes, const std::string& target);

// One record of a version or discard list, as the status file's repair and the set lists'
// filters need it.
struct ListedVersion {
    std::string name;
    std::string url;
    time_t when = -1;
    int32_t completed = -1;
};
// Every record of the list file pcName (the version or the discard list) in folder (with its
// trailing "/"), whatever the status file counts; a missing file is an empty list. -1 when the
// file cannot be read.
int readListFile(const std::string& folder, const char* pcName, std::vector<ListedVersion>& out);

// The bytes of a status file with its version and discard counts replaced (a set's copy on a
// destination counts the records of its own lists); the bytes as they are when they do not read.
std::string statusWithCounts(const std::string& bytes, int32_t versions, int32_t discards);

// The records of a list's bytes (pcName: the version or the discard list) whose version folder
// lies in setFolder, written afresh: a set's lists on a destination name only the versions there.
// *count receives their number; the bytes come back unchanged (*count -1) when they do not read
// or the set folder is not there.
std::string listOfSet(const char* pcName, const std::string& bytes, const std::string& setFolder,
                      int32_t* count);

// Reads a whole file of at most kMaxFileBytes into out; -1 with errno when it cannot.
int readWholeFile(const std::string& path, std::string& out);

// Opens path for reading with close-on-exec; null with errno when it cannot.
FILE* openForReading(const std::string& path);

// A text field as written: its length, "*", the text ("0" with length 0 when empty).
void writeTextField(FileWriter& w, const char* text);

// Calendar time of a date and time (daylight saving decided for that date, not for now); -1 when
// the date is unset or cannot be represented. A null time takes hour, minute and second from now.
time_t toCalendar(const sDateofBackup& date, const sTimeofBackup* time);
// Fills day, month, year, hour, minute and second from a calendar time in local time; the
// weekday and the spare stay -1. -1 (or a time that cannot be converted) makes all eight -1.
void fromCalendar(time_t t, sDateofBackup* date, sTimeofBackup* time);
void clearDate(sDateofBackup* date);
void clearTime(sTimeofBackup* time);

// Bounded copy of a C text into a fixed buffer (always NUL-terminated).
void copyText(char* out, size_t size, const char* in);

// A new 1025-byte type-0 text holding text (cut to fit), or null.
char* newText(const char* text);

// ASCII case-insensitive prefix test of n bytes.
bool startsWithNoCase(const char* text, const char* prefix, size_t n);
// Whether text contains needle, ignoring ASCII case.
bool containsNoCase(const char* text, const char* needle);

// The options fields in the order of ".BackupOptions.mac" line 1, then count and a line end.
void writeOptionsLine(FileWriter& w, const sUserBackupOptions& options, int32_t count);
// count lines "length*path" from the list.
void writeExclusionLines(FileWriter& w, char* const* list, int32_t count);
// Reads the options fields of a line; returns its count field (0 when missing or negative).
int32_t readOptionsLine(const std::string& line, sUserBackupOptions& options);
// Reads exclusion lines into a new null-terminated list (type 4) of at most count paths.
// untilEnd: every remaining line is read and lines without a path are passed over (the options
// file); otherwise exactly count lines are read (a version record). keep false only consumes.
// Null when nothing was kept or memory ran out (*failed is set then).
char** readExclusionLines(LineReader& reader, int32_t count, bool keep, bool* failed,
                          bool untilEnd);

} // namespace catalogue

// Writes all len bytes to fd, going on after an interrupted or short write. false with errno.
bool OS_WriteAll(int fd, const void* data, size_t len);
