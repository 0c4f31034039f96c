#pragma once

#include <QByteArray>
#include <QString>

// The detached signature beside each update package: base64 of an Ed25519 signature over
// "Ombrel update\nversion V\nsize N\nsha256 H\n" (V the offered version, N the package's byte
// count, H its SHA-256 in lower-case hex), checked against the public key the program ships.
namespace UpdateSignature {

// The longest signature file read.
constexpr qsizetype kMaxSignatureBytes = 1024;

QByteArray signedMessage(const QString& version, qint64 size, const QByteArray& sha256Hex);
// SHA-256 of the file in lower-case hex; empty when it cannot be read.
QByteArray fileSha256Hex(const QString& path);
// What a check found. Only a well-formed signature that fails to verify says the package is not
// genuine; the others are faults of the download or of this installation.
enum class Result {
    Genuine,           // a valid signature of the package for the version by the key
    NotGenuine,        // a well-formed signature that does not verify
    Malformed,         // not a signature at all (an error page, a cut-off file, another format)
    NoKey,             // the program's public key is missing or unreadable
    UnreadablePackage, // the downloaded package cannot be read
    Unavailable,       // the verifier itself failed
};

// Checks signatureBase64 against packagePath for version with the PEM public key at
// publicKeyPath. *why says what failed.
Result verify(const QString& publicKeyPath, const QString& version, const QString& packagePath,
              const QByteArray& signatureBase64, QString* why = nullptr);

} // namespace UpdateSignature
