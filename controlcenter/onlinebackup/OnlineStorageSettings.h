#pragma once

#include <QString>

// Where the online storage service is and the product token the storage provider issued. They
// live in a property list of their own ("com.torvak.onlinestorage.plist" in the configuration
// folder, mode 0600), never compiled in, shown or logged. Without a host and a token nothing is
// sent. Plain HTTP carries the tokens in the clear, so it is used only when the file asks for it.
struct OnlineStorageSettings {
    static constexpr const char* kFileName = "com.torvak.onlinestorage.plist";

    QString scheme = QStringLiteral("https"); // "StorageScheme": "https" or "http"
    QString host;                             // "StorageHost": the endpoint; buckets are its subdomains
    int port = -1;                            // "StoragePort": -1 for the scheme's own
    QString productToken;                     // "ProductToken"

    bool isUsable() const;

    static QString filePath();
    // The settings of the file; the defaults for keys that are missing or of the wrong type.
    static OnlineStorageSettings load(const QString& path = filePath());
    bool save(const QString& path = filePath()) const;
};
