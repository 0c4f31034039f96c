/*
 * Translates between the appliance's packed byte records and the tab's job, account and option
 * objects. The readers pull fields through a ReplyReader strictly in record order, since a field
 * is found only by having read the ones before it, and then decode the raw bytes with the text
 * helper that suits the field. makeJobRecord goes the other way, appending fields to a buffer.
 * Flickr and Picasa records carry extra account fields, so the service type decides how much
 * follows. Results are mostly built in locals and handed over once the whole record has been read
 * or written.
 */
#include "PictureShareRecords.h"

#include "PictureShareJob.h"
#include "QNCommon.h"
#include "ReplyReader.h"

#include <QStringDecoder>

namespace {

using Reader = ReplyReader;

// Path, user name, tags and album name: UTF-8; a text that is not valid UTF-8 reads empty.
QString utf8Text(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    // The conversion to QString is what runs the decoder, so hasError() has to be asked after this
    // line.
    QString s = decoder.decode(bytes);
    return decoder.hasError() ? QString(QLatin1String("")) : s;
}

// User id, password and album id: ASCII, else UTF-8.
QString cText(const QByteArray& bytes)
{
    QString s;
    QNCommon::setCString(bytes.constData(), &s, size_t(bytes.size()));
    return s;
}

// Job names of list entries and account strings, in the platform's default encoding for such
// strings: UTF-8 here, Latin-1 for bytes that are not valid UTF-8.
QString defaultText(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString s = decoder.decode(bytes);
    // Latin-1 gives every byte a character, so the fallback cannot fail: a byte 0xFF, never valid
    // in UTF-8, reads as U+00FF.
    return decoder.hasError() ? QString::fromLatin1(bytes) : s;
}

// A text as UTF-8 in form C, with its NUL.
bool putUtf8(QByteArray* out, const QString& s)
{
    // A NUL inside the text would end the field early, and the reader would take the rest for the
    // following fields.
    if (s.contains(QChar(0)))
        return false;
    const int n = QNCommon::lengthOfNSStringByUTF8String(s);
    const qsizetype at = out->size();
    // Grown before data() is taken, because resizing may move the buffer.
    out->resize(at + n);
    QNCommon::setNSStringByUTF8String(s, out->data() + at, size_t(n));
    out->append('\0');
    return true;
}

// A text as ASCII, with its NUL; false for a text that is not plain ASCII.
bool putAscii(QByteArray* out, const QString& s)
{
    for (QChar c : s)
        if (c.unicode() == 0 || c.unicode() > 0x7F)
            return false;
    // After the check above each character is one byte from 1 to 0x7F, so Latin-1 and ASCII give
    // the same bytes.
    out->append(s.toLatin1());
    out->append('\0');
    return true;
}

} // namespace

namespace PictureShareRecords {

QList<PictJobListEntry> readJobList(const QByteArray& reply, bool* complete)
{
    QList<PictJobListEntry> entries;
    Reader r(reply);
    uint8_t count = 0;
    // An empty reply has no count byte, so it gives an empty list and *complete false, unlike a
    // count of 0, which is a complete list.
    bool whole = r.u8(&count);
    for (int i = 0; whole && i < count; ++i) {
        PictJobListEntry e;
        QByteArray name, path, user, tags;
        uint8_t enabled = 0;
        // The chain follows the record's field order and stops at the first field that cannot be
        // read. Reordering it would misread all that follows.
        whole = r.string(&name) && r.string(&path) && r.u8(&enabled) && r.u32(&e.status) && r.u32(&e.lastUpdate)
            && r.u32(&e.numOfToDoFiles) && r.u32(&e.numOfDoneFiles) && r.u8(&e.type);
        if (whole && (e.type == kPictServerFlickr || e.type == kPictServerPicasa)) {
            whole = r.string(&user) && r.string(&tags);
            e.hasAccount = true;
        }
        if (!whole)
            break;
        // Decoded only once the whole entry is in. With a count of 3 and a reply that ends inside
        // the third entry, the caller gets two entries and *complete false.
        e.jobName = defaultText(name);
        e.path = utf8Text(path);
        e.enabled = enabled != 0;
        e.userName = utf8Text(user);
        e.tagsOrAlbum = utf8Text(tags);
        entries.append(e);
    }
    if (complete)
        *complete = whole;
    return entries;
}

bool readJobInfo(const QByteArray& reply, PictureShareJob* job)
{
    if (!job)
        return false;
    Reader r(reply);
    // Works on a copy, so an early return leaves the caller's job untouched, and fields the reply
    // does not carry keep their present values.
    PictureShareJob j = *job;
    QByteArray path;
    uint8_t enabled = 0, type = 0, option = 0;
    uint32_t status = 0, lastUpdate = 0;
    if (!r.string(&path) || !r.u8(&enabled) || !r.u32(&status) || !r.u32(&lastUpdate) || !r.u8(&type)
        || !r.u8(&option))
        return false;
    j.setPath(utf8Text(path));
    j.setEnabled(enabled != 0);
    j.setStatus(status);
    j.setLastUpdate(lastUpdate);
    j.setServerType(type);
    j.setUploadOption(option);
    if (type == kPictServerFlickr || type == kPictServerPicasa) {
        QByteArray user, id, password, tags, albumId;
        uint8_t policy = 0, subPolicy = 0;
        bool ok = r.string(&user) && r.string(&id);
        // After user name and id, Flickr sends the tags alone, while Picasa sends password, album
        // name and album id. Both end with the two policy bytes.
        if (type == kPictServerFlickr)
            ok = ok && r.string(&tags);
        else
            ok = ok && r.string(&password) && r.string(&tags) && r.string(&albumId);
        if (!ok || !r.u8(&policy) || !r.u8(&subPolicy))
            return false;
        j.setUserName(utf8Text(user));
        j.setUserID(cText(id));
        j.setTags(utf8Text(tags));
        if (type == kPictServerPicasa) {
            j.setPassword(cText(password));
            j.setAlbumID(cText(albumId));
        }
        j.setPolicy(policy);
        j.setSubPolicy(subPolicy);
    }
    *job = j;
    return true;
}

bool makeJobRecord(const PictureShareJob& job, uint8_t uploadNow, QByteArray* out, QString* field)
{
    // Built in a local buffer, so *out keeps its old content when a field is refused.
    QByteArray r;
    auto fail = [field](const char* name) {
        if (field)
            *field = QString::fromLatin1(name);
        return false;
    };
    if (!putUtf8(&r, job.path()))
        return fail("path");
    r.append(char(job.isEnabled() ? 1 : 0));
    r.append(char(uint8_t(job.serverType())));
    r.append(char(job.uploadOption()));
    r.append(char(uploadNow));
    const int32_t type = job.serverType();
    // For other services the record ends here: a path "/a" gives 2 bytes, its NUL and the four
    // single bytes, 7 in all.
    if (type == kPictServerFlickr || type == kPictServerPicasa) {
        if (!putUtf8(&r, job.userName()))
            return fail("user name");
        if (!putAscii(&r, job.userID()))
            return fail("user id");
        if (type == kPictServerPicasa && !putAscii(&r, job.password()))
            return fail("password");
        // One field serves both services: tags for Flickr, the album name for Picasa. Only the
        // name reported on refusal differs.
        if (!putUtf8(&r, job.tags()))
            return fail(type == kPictServerFlickr ? "tags" : "album name");
        if (type == kPictServerPicasa && !putAscii(&r, job.albumID()))
            return fail("album id");
        r.append(char(job.policy()));
        r.append(char(job.subPolicy()));
    }
    *out = r;
    return true;
}

bool readUserList(const QByteArray& reply, uint8_t* type, QList<PictUserAccount>* accounts)
{
    Reader r(reply);
    uint8_t t = 0, count = 0;
    if (!r.u8(&t) || !r.u8(&count))
        return false;
    QList<PictUserAccount> list;
    // An unknown type still succeeds, with an empty list, since the layout of its accounts is not
    // known here.
    if (t == kPictServerFlickr || t == kPictServerPicasa) {
        for (int i = 0; i < count; ++i) {
            QByteArray user, id, password;
            // Flickr accounts have no password field, so theirs stays empty. One short account
            // fails the whole reply, where readJobList would keep the earlier entries.
            if (!r.string(&user) || !r.string(&id) || (t == kPictServerPicasa && !r.string(&password)))
                return false;
            list.append({defaultText(user), defaultText(id), defaultText(password)});
            password.fill('\0');
        }
    }
    *type = t;
    *accounts = list;
    return true;
}

bool readOption(const QByteArray& reply, PictureShareOption* option)
{
    // Bytes after the third are ignored.
    if (!option || reply.size() < 3)
        return false;
    option->setUpdateOption(uint8_t(reply[0]));
    option->setUpdateHour(uint8_t(reply[1]));
    option->setUpdateMinute(uint8_t(reply[2]));
    return true;
}

bool readLogPath(const QByteArray& reply, QString* path)
{
    Reader r(reply);
    QByteArray bytes;
    if (!path || !r.string(&bytes))
        return false;
    *path = defaultText(bytes);
    return true;
}

} // namespace PictureShareRecords
