/*
 * Answers the commands that list, change and run online backup jobs, and those for one option
 * record per appliance. registerCommands() creates a store that its handlers share, keyed by
 * appliance address; stateOf() fills an entry from the appliance's "onlineBackup" JSON at first
 * use. From then on changes live in that store only and are not written back to the JSON. The GET
 * handlers prefer a recorded reply, while SET and EXEC pass checkedNode() before they touch the
 * state. check() parses the same JSON up front, so that its errors can be reported instead of only
 * logged.
 */
#include "SimOnlineBackupCommands.h"

#include "CommandRegistry.h"
#include "NetInterfaces.h"
#include "SimAppliance.h"
#include "SimLog.h"
#include "SimRecordCommands.h"
#include "SimServer.h"
#include "SimState.h"

#include <QJsonArray>

namespace {

void logLine(SimAppliance& a, const QString& text)
{
    a.server().log().line(QStringLiteral("%1: %2").arg(a.name(), text));
}

// Appends the highest byte first: 0x01020304 becomes 01 02 03 04.
void be32(QByteArray* out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out->append(char(v >> shift));
}

// The zero byte is the only mark of the end, so a text with a zero inside would shift all fields
// after it for the reader.
void str(QByteArray* out, const QByteArray& s)
{
    out->append(s);
    out->append('\0');
}

// A zero byte is refused as well, since it ends a string in these records. An empty text passes.
bool isAscii(const QByteArray& s)
{
    for (char c : s)
        if (uchar(c) > 0x7F || c == '\0')
            return false;
    return true;
}

// A missing key is no error: *out keeps the default its caller put there.
bool u32At(const QJsonObject& o, const char* key, uint32_t* out, QString* why, uint32_t max = 0xFFFFFFFFu)
{
    if (!o.contains(QLatin1String(key)))
        return true;
    // A value that is not a number becomes -1 and so fails the range test below.
    const double d = o.value(QLatin1String(key)).toDouble(-1);
    // The range is tested before the conversion, which is undefined for values that do not fit.
    // The last test finds fractions: 1.5 converts to 1, which is not equal to 1.5.
    if (d < 0 || d > max || d != double(uint64_t(d))) {
        *why = QStringLiteral("\"%1\" must be a whole number from 0 to %2").arg(QLatin1String(key)).arg(max);
        return false;
    }
    *out = uint32_t(d);
    return true;
}

// The fallback serves only a missing key. A key whose value is not a string gives an empty text.
QByteArray text(const QJsonObject& o, const char* key, const QByteArray& fallback = QByteArray())
{
    return o.contains(QLatin1String(key)) ? o.value(QLatin1String(key)).toString().toUtf8() : fallback;
}

using Store = QHash<uint32_t, SimWanState>;

// The reference points into the hash and must not be kept beyond the handler's call, as inserting
// another appliance can move the entries.
SimWanState& stateOf(Store& store, SimAppliance& a)
{
    auto it = store.find(a.address());
    if (it == store.end()) {
        SimWanState s;
        QString why;
        // A faulty section is replaced by the defaults and stored like a good one, so it is logged
        // once and not at every command.
        if (!SimWanState::fromJson(a.state().raw.value(QStringLiteral("onlineBackup")).toObject(), &s, &why)) {
            logLine(a, QStringLiteral("onlineBackup section ignored: %1").arg(why));
            s = SimWanState();
        }
        it = store.insert(a.address(), s);
    }
    return *it;
}

// The pointer goes into the job list and is stale after an append or a removal. Names are unique,
// so the first match is the only one.
SimWanJob* findJob(SimWanState& s, const QByteArray& name)
{
    for (SimWanJob& j : s.jobs)
        if (j.name == name)
            return &j;
    return nullptr;
}

// Anything from the first zero byte on is ignored.
QByteArray argumentText(const SimCommand& c)
{
    const QByteArray arg = c.argument();
    const qsizetype nul = arg.indexOf('\0');
    return nul < 0 ? arg : arg.left(nul);
}

// The reply itself is only OK or NG; the reason appears in the log alone.
SimResult answer(SimAppliance& a, const QString& what, bool ok, const QString& why = QString())
{
    logLine(a, QStringLiteral("%1: %2%3").arg(what, QLatin1String(ok ? "OK" : "NG"),
                                              why.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(why)));
    return SimResult{ok ? QByteArray("OK") : QByteArray("NG")};
}

// Wraps a function that builds the reply data from the state. The handler holds its own shared
// pointer, which keeps the store alive as long as the handler is registered.
template <typename Fn>
SimHandler getHandler(std::shared_ptr<Store> store, Fn fn)
{
    return [store, fn](SimAppliance& a, const SimCommand& c) {
        // A recorded reply is sent as it is, without a look at the store, so changes made by SET
        // or EXEC do not show in it.
        if (const std::optional<QByteArray> recorded = recordedReply(a, c)) {
            logLine(a, QStringLiteral("%1: recorded reply, %2 bytes").arg(QString::fromLatin1(c.text)).arg(recorded->size()));
            return SimResult{*recorded};
        }
        const QByteArray data = fn(stateOf(*store, a), c);
        logLine(a, QStringLiteral("%1 \"%2\": %3 bytes").arg(QString::fromLatin1(c.text),
                                                            QString::fromLatin1(argumentText(c)))
                       .arg(data.size()));
        return SimResult{data};
    };
}

} // namespace

// Builds the state in a local and copies it out at the very end, so on failure *out is untouched
// and *why tells the reason.
bool SimWanState::fromJson(const QJsonObject& section, SimWanState* out, QString* why)
{
    SimWanState s;
    s.bucket = text(section, "bucket", s.bucket);
    const QJsonArray jobs = section.value(QStringLiteral("jobs")).toArray();
    // GET WANJOB_LIST sends the number of jobs in one byte, so 255 is the most it can tell.
    if (jobs.size() > 255) {
        *why = QStringLiteral("more than 255 jobs");
        return false;
    }
    for (qsizetype i = 0; i < jobs.size(); ++i) {
        const QJsonObject o = jobs[i].toObject();
        SimWanJob j;
        j.name = text(o, "name");
        j.path = text(o, "path");
        j.jobID = text(o, "jobID");
        // A job without a bucket takes the section's, which is why that one is read first.
        j.bucket = text(o, "bucket", s.bucket);
        j.enabled = o.value(QStringLiteral("enabled")).toBool(true);
        if (!u32At(o, "status", &j.status, why) || !u32At(o, "lastUpdate", &j.lastUpdate, why)
            || !u32At(o, "toDo", &j.toDo, why) || !u32At(o, "done", &j.done, why)) {
            *why = QStringLiteral("job %1: %2").arg(i + 1).arg(*why);
            return false;
        }
        // findJob() sees only the jobs accepted so far, so of two equal names the second is
        // reported. A zero byte would end the name early in the replies.
        if (j.name.isEmpty() || j.name.contains('\0') || findJob(s, j.name)) {
            *why = QStringLiteral("job %1: \"name\" must be a unique non-empty text").arg(i + 1);
            return false;
        }
        // nextJob moves on for each job, even one with its own ID, so the number follows the place
        // in the list: a third job without an ID gets the start value plus 2.
        if (j.jobID.isEmpty())
            j.jobID = "WJ" + QByteArray::number(s.nextJob);
        s.jobs.append(j);
        ++s.nextJob;
    }
    const QJsonObject option = section.value(QStringLiteral("option")).toObject();
    s.userToken = text(option, "userToken");
    s.accessKey = text(option, "accessKey");
    s.secretKey = text(option, "secretKey");
    // These stay when the keys are missing. The JSON may hold any byte for the hour and minute,
    // 255 included, while parseOptionUpload() accepts only real times of day.
    uint32_t update = 0, hour = 255, minute = 255;
    if (!u32At(option, "option", &update, why, 255) || !u32At(option, "hour", &hour, why, 255)
        || !u32At(option, "minute", &minute, why, 255))
        return false;
    s.option = uint8_t(update);
    s.hour = uint8_t(hour);
    s.minute = uint8_t(minute);
    *out = s;
    return true;
}

// The layout is the path, a zero byte, then one byte each for enabled and upload now. "/a", 0, 1,
// 0 has its zero at index 2 and so must be 5 bytes long; it means enabled, no upload. The outputs
// are written only when everything fits.
bool SimOnlineBackupCommands::parseJobUpload(const QByteArray& upload, QByteArray* path, bool* enabled, bool* uploadNow)
{
    const qsizetype nul = upload.indexOf('\0');
    if (nul < 0 || upload.size() != nul + 3)
        return false;
    const uint8_t e = uint8_t(upload[nul + 1]), u = uint8_t(upload[nul + 2]);
    const QByteArray p = upload.left(nul);
    if (e > 1 || u > 1 || !isAscii(p))
        return false;
    *path = p;
    *enabled = e != 0;
    *uploadNow = u != 0;
    return true;
}

// The layout is a credentials flag, three zero-terminated strings, a schedule flag, then option,
// hour and minute. The state is changed only after the whole record has passed, so a refused
// upload leaves both halves as they were.
bool SimOnlineBackupCommands::parseOptionUpload(const QByteArray& u, SimWanState* state)
{
    qsizetype at = 0;
    // Reads one string at the current offset and moves past its zero byte, so the calls must come
    // in the order of the record.
    auto string = [&](QByteArray* s) {
        const qsizetype nul = u.indexOf('\0', at);
        if (nul < 0)
            return false;
        *s = u.mid(at, nul - at);
        at = nul + 1;
        return true;
    };
    // The shortest record has a flag, three empty strings of one zero byte each and four closing
    // bytes: 1 + 3 + 4 = 8.
    if (u.size() < 8)
        return false;
    const uint8_t setCred = uint8_t(u[0]);
    at = 1;
    QByteArray token, access, secret;
    // The strings are read left to right inside this condition. Exactly four bytes must then
    // remain, which makes the four reads below valid and refuses trailing data.
    if (setCred > 1 || !string(&token) || !string(&access) || !string(&secret) || u.size() - at != 4)
        return false;
    // A record that says to keep the credentials must not carry any.
    if (setCred == 0 && !(token.isEmpty() && access.isEmpty() && secret.isEmpty()))
        return false;
    if (setCred == 1 && (!isAscii(token) || !isAscii(access) || !isAscii(secret)))
        return false;
    const uint8_t setSched = uint8_t(u[at]), option = uint8_t(u[at + 1]), hour = uint8_t(u[at + 2]),
                  minute = uint8_t(u[at + 3]);
    // The schedule bytes count only when their flag is 1; with 0 they may hold anything and are
    // ignored.
    if (setSched > 1 || (setSched == 1 && (option > 1 || hour > 23 || minute > 59)))
        return false;
    // Flag 1 with three empty strings is valid and clears the stored credentials.
    if (setCred) {
        state->userToken = token;
        state->accessKey = access;
        state->secretKey = secret;
    }
    if (setSched) {
        state->option = option;
        state->hour = hour;
        state->minute = minute;
    }
    return true;
}

// The parsed state is thrown away; only the verdict counts. The message numbers appliances from 1.
bool SimOnlineBackupCommands::check(const SimConfig& config, QString* error)
{
    for (qsizetype i = 0; i < config.appliances.size(); ++i) {
        SimWanState s;
        QString why;
        if (!SimWanState::fromJson(config.appliances[i].raw.value(QStringLiteral("onlineBackup")).toObject(), &s, &why)) {
            *error = QStringLiteral("appliance %1: onlineBackup: %2").arg(i + 1).arg(why);
            return false;
        }
    }
    return true;
}

void SimOnlineBackupCommands::registerCommands(CommandRegistry& registry, uint16_t port)
{
    auto store = std::make_shared<Store>();

    registry.add("GET WANJOB_LIST", getHandler(store, [](SimWanState& s, const SimCommand&) {
                     // The count byte and the loop share the limit of 255, so the count always
                     // matches the records that follow.
                     QByteArray out(1, char(std::min<qsizetype>(s.jobs.size(), 255)));
                     for (qsizetype i = 0; i < s.jobs.size() && i < 255; ++i) {
                         const SimWanJob& j = s.jobs[i];
                         str(&out, j.name);
                         str(&out, j.path);
                         out.append(char(j.enabled ? 1 : 0));
                         be32(&out, j.status);
                         be32(&out, j.lastUpdate);
                         be32(&out, j.toDo);
                         be32(&out, j.done);
                     }
                     return out;
                 }), false, port);
    registry.add("GET WANJOB_INFO", getHandler(store, [](SimWanState& s, const SimCommand& c) {
                     const SimWanJob* j = findJob(s, argumentText(c));
                     QByteArray out;
                     // An unknown job gives an empty reply, not NG.
                     if (!j)
                         return out;
                     str(&out, j->path);
                     str(&out, j->jobID);
                     str(&out, j->bucket);
                     out.append(char(j->enabled ? 1 : 0));
                     be32(&out, j->status);
                     be32(&out, j->lastUpdate);
                     return out;
                 }), false, port);
    registry.add("GET WAN_OPTION", getHandler(store, [](SimWanState& s, const SimCommand&) {
                     QByteArray out;
                     str(&out, s.userToken);
                     str(&out, s.accessKey);
                     str(&out, s.secretKey);
                     out.append(char(s.option)).append(char(s.hour)).append(char(s.minute));
                     return out;
                 }), false, port);

    registry.add("SET WAN_JOB", [store](SimAppliance& a, const SimCommand& c) {
        uint32_t node = 0;
        QByteArray name;
        QString why;
        const QString what = QStringLiteral("SET WAN_JOB \"%1\", %2 bytes").arg(QString::fromLatin1(name)).arg(c.upload.size());
        if (!checkedNode(a, c, &node, &name, &why))
            return answer(a, what, false, why);
        SimWanState& s = stateOf(*store, a);
        // An empty name asks for a new job; a name that is given must belong to an existing one.
        SimWanJob* existing = name.isEmpty() ? nullptr : findJob(s, name);
        const QString named = QStringLiteral("SET WAN_JOB \"%1\", %2 bytes").arg(QString::fromLatin1(name)).arg(c.upload.size());
        if (!name.isEmpty() && !existing)
            return answer(a, named, false, QStringLiteral("no such job"));
        // A full list blocks only new jobs; existing ones can still be changed.
        if (!existing && s.jobs.size() >= 255)
            return answer(a, named, false, QStringLiteral("255 jobs already"));
        QByteArray path;
        bool enabled = false, uploadNow = false;
        if (!parseJobUpload(c.upload, &path, &enabled, &uploadNow))
            return answer(a, named, false, QStringLiteral("the record does not match its layout"));
        // Changes go to a copy that is put in the list at the end; a new job starts from the
        // defaults.
        SimWanJob job = existing ? *existing : SimWanJob();
        job.path = path;
        job.enabled = enabled;
        // The same status that EXEC UPLOAD WANJOB sets.
        if (uploadNow)
            job.status = 5;
        if (!existing) {
            // The JSON may already use such a name: with nextJob at 3 and a "Job3" present, the
            // new job becomes "Job4" with the ID "WJ4".
            while (findJob(s, "Job" + QByteArray::number(s.nextJob)))
                ++s.nextJob;
            job.name = "Job" + QByteArray::number(s.nextJob);
            job.jobID = "WJ" + QByteArray::number(s.nextJob);
            job.bucket = s.bucket;
            ++s.nextJob;
            s.jobs.append(job);
        } else {
            *existing = job;
        }
        return answer(a, QStringLiteral("SET WAN_JOB \"%1\" path \"%2\" enabled %3 upload now %4%5")
                             .arg(QString::fromLatin1(job.name), QString::fromLatin1(job.path))
                             .arg(enabled ? 1 : 0)
                             .arg(uploadNow ? 1 : 0)
                             .arg(existing ? QString() : QStringLiteral(" (new)")),
                      true);
    }, true, port);

    registry.add("SET WAN_OPTION", [store](SimAppliance& a, const SimCommand& c) {
        uint32_t node = 0;
        QByteArray name;
        QString why;
        if (!checkedNode(a, c, &node, &name, &why))
            return answer(a, QStringLiteral("SET WAN_OPTION"), false, why);
        SimWanState& s = stateOf(*store, a);
        // Looked at only for the log line, which tells whether credentials were set but not their
        // text.
        const bool credentials = !c.upload.isEmpty() && c.upload[0] == '\x01';
        if (!parseOptionUpload(c.upload, &s))
            return answer(a, QStringLiteral("SET WAN_OPTION, %1 bytes").arg(c.upload.size()), false,
                          QStringLiteral("the record does not match its layout"));
        return answer(a, QStringLiteral("SET WAN_OPTION credentials %1, schedule %2 %3:%4")
                             .arg(QLatin1String(credentials ? "set" : "kept"))
                             .arg(s.option)
                             .arg(s.hour)
                             .arg(s.minute),
                      true);
    }, true, port);

    struct Exec {
        const char* text;
        int action; // 0 delete, else the new status
    };
    // One handler serves all three commands. It captures e by value because the loop variable is
    // gone when the command arrives; its text points to a string literal, which lasts.
    for (const Exec e : {Exec{"EXEC DEL WANJOB", 0}, Exec{"EXEC CANCEL WANJOB", 4}, Exec{"EXEC UPLOAD WANJOB", 5}}) {
        registry.add(e.text, [store, e](SimAppliance& a, const SimCommand& c) {
            uint32_t node = 0;
            QByteArray name;
            QString why;
            // This call comes before the log text is built, since it is what fills in node and
            // name.
            const bool ok = checkedNode(a, c, &node, &name, &why);
            const QString what = QStringLiteral("%1 node %2 name \"%3\"")
                                     .arg(QLatin1String(e.text), NetInterfaces::toDotted(node), QString::fromLatin1(name));
            if (!ok)
                return answer(a, what, false, why);
            SimWanState& s = stateOf(*store, a);
            SimWanJob* j = findJob(s, name);
            if (!j)
                return answer(a, what, false, QStringLiteral("no such job"));
            // j points into the list, so its distance from the start is its index. After the
            // removal j must not be used.
            if (e.action == 0)
                s.jobs.removeAt(j - s.jobs.data());
            else
                j->status = uint32_t(e.action);
            return answer(a, what, true);
        }, false, port);
    }
}
