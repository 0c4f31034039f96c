/*
 * Checks a detached Ed25519 signature against a package file using OpenSSL. verify decodes the
 * signature, loads the public key, hashes the package through fileSha256Hex and rebuilds the
 * signed text with signedMessage before asking OpenSSL for the verdict. Each stage has its own
 * Result, so the first stage that fails determines what the caller learns. OpenSSL objects are
 * held in unique_ptrs with their own free functions, which covers the early returns.
 */
#include "UpdateSignature.h"

#include <QFile>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace UpdateSignature {

namespace {

Result fail(QString* why, Result result, const char* text)
{
    if (why)
        *why = QString::fromLatin1(text);
    return result;
}

} // namespace

QByteArray signedMessage(const QString& version, qint64 size, const QByteArray& sha256Hex)
{
    // These bytes must match what the signer signed exactly, final newline included; any change
    // here invalidates existing signatures. As the version is part of the text, a signature made
    // for one version does not verify for another.
    return "Ombrel update\nversion " + version.toUtf8() + "\nsize " + QByteArray::number(size) + "\nsha256 "
        + sha256Hex + "\n";
}

QByteArray fileSha256Hex(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return {};
    // Reading in 64 KiB blocks keeps memory use constant whatever the package size. An empty file
    // still gives a 64-character digest, so an empty return value means failure only.
    QByteArray block(64 * 1024, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(block.data(), block.size());
        if (n < 0)
            return {};
        if (n == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), block.constData(), size_t(n)) != 1)
            return {};
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
        return {};
    return QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex();
}

Result verify(const QString& publicKeyPath, const QString& version, const QString& packagePath,
              const QByteArray& signatureBase64, QString* why)
{
    // Trimming allows for a trailing newline in the signature file. The abort option makes foreign
    // characters an error instead of skipping them, and an Ed25519 signature is exactly 64 bytes,
    // so other content ends as Malformed.
    const auto decoded = QByteArray::fromBase64Encoding(signatureBase64.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 64)
        return fail(why, Result::Malformed, "malformed signature");
    QFile keyFile(publicKeyPath);
    if (publicKeyPath.isEmpty() || !keyFile.open(QIODevice::ReadOnly))
        return fail(why, Result::NoKey, "no public key");
    const QByteArray pem = keyFile.read(16 * 1024);
    // The memory BIO reads from pem's buffer without copying it, so pem must stay alive and
    // unchanged while bio is in use.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return fail(why, Result::NoKey, "unreadable public key");
    const QByteArray hash = fileSha256Hex(packagePath);
    if (hash.isEmpty())
        return fail(why, Result::UnreadablePackage, "unreadable package");
    const qint64 size = QFile(packagePath).size();
    const QByteArray message = signedMessage(version, size, hash);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument is null because Ed25519 does its own hashing; OpenSSL accepts it only
    // through the one-shot EVP_DigestVerify, not through update calls.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return fail(why, Result::Unavailable, "verifier unavailable");
    const auto* sig = reinterpret_cast<const unsigned char*>(decoded.decoded.constData());
    const auto* msg = reinterpret_cast<const unsigned char*>(message.constData());
    // Only 1 means a match; 0 and negative error returns both end as NotGenuine.
    if (EVP_DigestVerify(ctx.get(), sig, size_t(decoded.decoded.size()), msg, size_t(message.size())) != 1)
        return fail(why, Result::NotGenuine, "signature does not match");
    return Result::Genuine;
}

} // namespace UpdateSignature
