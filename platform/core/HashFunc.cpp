/*
 * Wraps libcrypto's digests and Base64 encoder for Qt types. The text overloads convert to UTF-8
 * and call the byte versions, and a libcrypto failure comes back as an empty result.
 */
#include "HashFunc.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>

namespace HashFunc {

// Empty data still gives a 16-byte digest, so an empty result can only mean failure.
QByteArray dataHashedWithMD5(const QByteArray& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.constData(), size_t(data.size()), digest, &length, EVP_md5(), nullptr) != 1)
        return {};
    return QByteArray(reinterpret_cast<const char*>(digest), int(length));
}

QByteArray dataHashedWithMD5(const QString& text)
{
    return dataHashedWithMD5(text.toUtf8());
}

QByteArray dataHashedWithHMacSha1(const QByteArray& data, const QString& key)
{
    const QByteArray k = key.toUtf8();
    // HMAC takes the key length as an int, so a longer key must be refused before the cast below.
    if (k.size() > INT_MAX)
        return {};
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha1(), k.constData(), int(k.size()), reinterpret_cast<const unsigned char*>(data.constData()),
              size_t(data.size()), mac, &length))
        return {};
    return QByteArray(reinterpret_cast<const char*>(mac), int(length));
}

QByteArray dataHashedWithHMacSha1(const QString& text, const QString& key)
{
    return dataHashedWithHMacSha1(text.toUtf8(), key);
}

QString base64String(const QByteArray& data)
{
    if (data.isEmpty())
        return {};
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new(BIO_s_mem());
    if (!b64 || !mem) {
        // BIO_free accepts null, so whichever of the two was created is released.
        BIO_free(b64);
        BIO_free(mem);
        return {};
    }
    // Bytes written to the chain are encoded by b64 and collected in mem; BIO_free_all later
    // releases both.
    BIO* chain = BIO_push(b64, mem);
    QString out;
    // The filter writes 64-character lines, each ended by a newline; the last one is dropped.
    qsizetype written = 0;
    bool ok = true;
    while (ok && written < data.size()) {
        // BIO_write takes an int length, hence pieces of at most 1 MiB. The filter carries
        // leftover bytes over to the next write, so pieces needn't be multiples of three.
        const int n = int(std::min<qsizetype>(data.size() - written, 1 << 20));
        ok = BIO_write(chain, data.constData() + written, n) == n;
        written += n;
    }
    // The flush writes the last incomplete group and its padding. For 49 bytes the result is 64
    // characters, a newline and 4 more.
    if (ok && BIO_flush(chain) == 1) {
        BUF_MEM* buffer = nullptr;
        BIO_get_mem_ptr(mem, &buffer);
        // Copied because the buffer belongs to mem and goes with the chain.
        QByteArray text(buffer->data, qsizetype(buffer->length));
        if (text.endsWith('\n'))
            text.chop(1);
        out = QString::fromLatin1(text);
    }
    BIO_free_all(chain);
    return out;
}

QString hexString(const QByteArray& data)
{
    return QString::fromLatin1(data.toHex());
}

} // namespace HashFunc
