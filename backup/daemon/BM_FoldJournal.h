#pragma once

// The note a fold or a merged version's rename leaves in the set folder on the destination
// before it changes anything there, so that a fold cut at any instant (a kill, a power cut) is
// finished at the next start, run or merge instead of leaving copies where no list looks.

#include <string>

// Name of the note in the set folder (a dot name: never taken for a version folder).
constexpr const char* BM_FOLD_JOURNAL_FILE = ".FoldJournal.mac";

// What the note says is under way. Both names are version folders of the set folder.
struct BM_FoldJournal {
    enum Kind { None, Fold, Rename } kind = None;
    std::string first;    // Fold: A, the version that gives its copies; Rename: the old name
    std::string second;   // Fold: B, the version that receives them; Rename: the new name
};

// Writes the note atomically and durably (temporary file, fsync, rename, fsync of the folder).
// 0, or -1 with errno.
int BM_WriteFoldJournal(const std::string& setFolder, const BM_FoldJournal& journal);

// Reads the note. 0 with kind None when there is none; -1 when it is there but cannot be read or
// names anything but two folders of the set (it is then left alone).
int BM_ReadFoldJournal(const std::string& setFolder, BM_FoldJournal& journal);

// Removes the note, durably. 0 when it is gone.
int BM_RemoveFoldJournal(const std::string& setFolder);

// Whether name is one plain folder name (no "/", not "." or "..").
bool BM_IsPlainName(const std::string& name);
