#pragma once

#include <QString>
#include <QVariantMap>

// A program's bundle: Name.app/Contents/{MacOS,Resources,Info.plist}.
class Bundle
{
public:
    Bundle() = default;
    explicit Bundle(const QString& path);

    // The running program's bundle: the one set by setMainPath(), else OMBREL_MAIN_BUNDLE, else
    // the bundle around the executable. Invalid when the program is not inside one.
    static Bundle main();
    static void setMainPath(const QString& path);
    // The bundle folder that holds a file inside it ("X.app/Contents/MacOS/X" gives "X.app").
    static QString bundlePathContaining(const QString& filePath);

    bool isValid() const;
    QString path() const { return m_path; }
    QString contentsPath() const;
    QString resourcePath() const;
    QString executablePath() const;
    QString infoPlistPath() const;

    // Info.plist as a dictionary; empty (and *error set) when it is missing or malformed.
    QVariantMap infoDictionary(QString* error = nullptr) const;
    QString version() const;    // CFBundleVersion
    QString identifier() const; // CFBundleIdentifier
    // Path of Resources/name[.type] when it exists, else an empty string.
    QString pathForResource(const QString& name, const QString& type = {}) const;
    // Path of Contents/MacOS/name (a program or a bundle carried beside the executable) when it
    // exists, else an empty string.
    QString pathForAuxiliaryExecutable(const QString& name) const;

private:
    QString m_path;
};
