#pragma once

#include <QString>
#include <QStringList>

// One uninstall-script line, parsed: four zero-filled, NUL-terminated fields.
struct ProcessInfo {
    char type[16] = {};
    char tool[32] = {};
    char option[512] = {};
    char path[512] = {};

    QString typeText() const { return QString::fromUtf8(type); }
    QString toolText() const { return QString::fromUtf8(tool); }
    QString optionText() const { return QString::fromUtf8(option); }
    QString pathText() const { return QString::fromUtf8(path); }
};

// Fills info from the fields of one line ("TYPE;TOOL;ARG;ARG" split at ";"). An overlong type
// becomes "ERROR", an overlong tool or argument is left empty; an argument goes to path when it
// is absolute, else to option, a later one replacing an earlier one; fields after the fourth are
// ignored.
void analysisUninstallScript(const QStringList& fields, ProcessInfo* info);

// Step results and their fixed words.
namespace UninstallResult {
constexpr int Deleted = 0;
constexpr int InUse = 1;
constexpr int Ok = 2;          // never logged
// The uninstaller or its receipt, left in place after a failed step so that a second run can
// remove what is left.
constexpr int Kept = 3;
constexpr int ScriptError = -2;
constexpr int NotFile = -5;
constexpr int RemoveError = -10;
constexpr int OtherError = -1; // any code not above
constexpr int MissingStep = -1000;

QString word(int code);
// The step left something of the software behind or did not do its work: an error of a script,
// a removal or a command. A missing path (nothing to remove), an item kept for another
// application and the uninstaller kept for a second run are not failures.
bool isFailure(int code);
} // namespace UninstallResult
