#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The plain functions of software update: the application's version, version comparison, the
// check reply's sections and the update file's URL and names.

// Character classes of version components.
enum { kVersionNumber = 0, kVersionText = 1, kVersionPeriod = 2 };

// "CFBundleVersion" of the main bundle: the version a check compares.
QString HostAppVersion();
// The class of a component: "." a period, "0" or a text with a non-zero leading integer a number,
// anything else (a run of zeros such as "00" included) text.
int getCharType(const QString& component);
// Runs of one class; each period alone.
QStringList splitVersionString(const QString& version);
// -1 when a is older than b, 0 when equal, 1 when newer (text < period < number; a longer
// version decides by its next component: text makes it older, anything else newer).
int compareVersions(const QString& a, const QString& b);
// The text after the last "/"; nullopt when there is none.
std::optional<QString> lastURLComponent(const QString& url);
// The file name the download is stored under: the URL's last component as one plain name, never
// empty, "." or "..", without a "txt" extension.
QString updateFileName(const QString& url);
// The key of the archive kinds: second-to-last and last extension ("Update.tar.gz" gives
// "tar.gz", "Update.tgz" gives ".tgz", "Update-1.2.dmg" gives "2.dmg").
QString archiveKey(const QString& fileName);
