#pragma once

#include <QList>
#include <QString>
#include <QUrl>
#include <QVariantMap>

// The user's login items: the desktop entries of the XDG autostart folder
// (SystemPaths::autostartFolder()). One item is one ".desktop" file; the list is the folder's
// entries in name order, positions counting from 0.
//
// An item is a dictionary: "URL" (a file URL: the bundle holding the program the entry starts,
// or the program itself when it lies in no bundle) and "Hidden" (our own key X-Ombrel-Hidden,
// since the standard Hidden=true means the entry was deleted). "Disabled" is true for an entry the
// desktop does not start (Hidden=true, X-GNOME-Autostart-enabled=false). An entry that cannot be
// read or starts nothing is an empty dictionary, kept so that positions stay those of the folder.
//
// Every function returns a status: 0 on success, else one of the codes below.
namespace LoginItemsAE {

constexpr int kNoErr = 0;
constexpr int kFileNotFound = -43;      // no file at the URL
constexpr int kWriteFailed = -61;       // the folder or the entry could not be written
constexpr int kNoSuchItem = -1728;      // no item at that position
constexpr int kUnknownError = -4960;    // the folder could not be read

// The option the entry starts the program with ("--login"): it tells a start at login from one
// from a menu or a terminal.
constexpr char kStartedAtLoginOption[] = "login";

int LIAECopyLoginItems(QList<QVariantMap>* itemsOut);
// Adds (or replaces our own disabled entry of) the bundle or program at path. The entry's file is
// named after the bundle's identifier, else after the program's name; it shows the Name, Icon and
// Comment of the program's desktop entry (installed, else carried in the bundle), else the
// program's name. Its TryExec names the program, so that it does nothing once the program is gone.
int LIAEAddRefAtEnd(const QString& path, bool hideIt);
int LIAEAddURLAtEnd(const QUrl& url, bool hideIt);
int LIAERemove(int itemIndex);

// Exec values: the Desktop Entry quoting of one argument, and the first argument of a value
// (with the string escapes already undone).
QString quoteExecArgument(const QString& argument);
QString firstExecArgument(const QString& exec);

} // namespace LoginItemsAE
