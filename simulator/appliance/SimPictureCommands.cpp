/*
 * Answers the picture share commands from a job list, account lists and an upload schedule kept in
 * memory for each appliance. Every handler captures one shared store, so what a SET or EXEC
 * changes shows in the next GET. The state is read from the appliance's JSON section the first
 * time a command needs it and is not written back here. SET and EXEC handlers first pass
 * checkedNode, then change state and answer "OK" or "NG"; GET handlers look for a recorded reply
 * before they build one. Strings travel NUL-terminated and 32-bit numbers with the high byte
 * first.
 */
#include "SimPictureCommands.h"

#include "CommandRegistry.h"
#include "SimAppliance.h"
#include "SimLog.h"
#include "SimRecordCommands.h"
#include "SimServer.h"
#include "SimState.h"

#include <QJsonArray>

#include "NetInterfaces.h"

namespace {

void logLine(SimAppliance& a, const QString& text)
{
    a.server().log().line(QStringLiteral("%1: %2").arg(a.name(), text));
}

// The cast to char keeps the low eight bits of each shift, so 0x01020304 is appended as 01 02 03
// 04.
void be32(QByteArray* out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out->append(char(v >> shift));
}

void str(QByteArray* out, const QByteArray& s)
{
    out->append(s);
    out->append('\0');
}

// Reads an optional number: an absent key leaves *out at the caller's default and succeeds. A
// value that is not a number becomes -1 and is refused like a negative one.
bool u32At(const QJsonObject& o, const char* key, uint32_t* out, QString* why, uint32_t max = 0xFFFFFFFFu)
{
    if (!o.contains(QLatin1String(key)))
        return true;
    const double d = o.value(QLatin1String(key)).toDouble(-1);
    // The range tests come first so that the cast to uint64_t only sees values it can hold. The
    // last test refuses fractions: 2.5 casts to 2, which differs from 2.5.
    if (d < 0 || d > max || d != double(uint64_t(d))) {
        *why = QStringLiteral("\"%1\" must be a whole number from 0 to %2").arg(QLatin1String(key)).arg(max);
        return false;
    }
    *out = uint32_t(d);
    return true;
}

// An absent key or a value that is not a string gives empty bytes, so callers that need a text
// must test for that themselves.
QByteArray text(const QJsonObject& o, const char* key)
{
    return o.value(QLatin1String(key)).toString().toUtf8();
}

bool isAscii(const QByteArray& s)
{
    for (char c : s)
        if (uchar(c) > 0x7F)
            return false;
    return true;
}

// One state per appliance address, made from the state file on first use.
using Store = QHash<uint32_t, SimPictState>;

// Finds the state by appliance address and builds it on the first call. The reference points into
// the hash, where a later insert may move entries, so use it within one command and do not keep
// it.
SimPictState& stateOf(Store& store, SimAppliance& a)
{
    auto it = store.find(a.address());
    if (it == store.end()) {
        SimPictState s;
        QString why;
        if (!SimPictState::fromJson(a.state().raw.value(QStringLiteral("pictureShare")).toObject(), &s, &why)) {
            logLine(a, QStringLiteral("pictureShare section ignored: %1").arg(why));
            // A section that fails to parse leaves the appliance with default state, so its
            // commands still get answers.
            s = SimPictState();
        }
        it = store.insert(a.address(), s);
    }
    return *it;
}

// Names match byte for byte. The pointer goes into s.jobs and is void once a job is added or
// removed; null means no such job.
SimPictJob* findJob(SimPictState& s, const QByteArray& name)
{
    for (SimPictJob& j : s.jobs)
        if (j.name == name)
            return &j;
    return nullptr;
}

// Cuts the argument at its first NUL, so padding after the text does not spoil a name lookup or
// number conversion.
QByteArray argumentText(const SimCommand& c)
{
    const QByteArray arg = c.argument();
    const qsizetype nul = arg.indexOf('\0');
    return nul < 0 ? arg : arg.left(nul);
}

// Logs the outcome and builds the reply in one place. The reason goes to the log only; the client
// sees just "OK" or "NG".
SimResult answer(SimAppliance& a, const QString& what, bool ok, const QString& why = QString())
{
    logLine(a, QStringLiteral("%1: %2%3").arg(what, QLatin1String(ok ? "OK" : "NG"),
                                              why.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(why)));
    return SimResult{ok ? QByteArray("OK") : QByteArray("NG")};
}

// A GET served from the state: a recorded reply wins.
template <typename Fn>
SimHandler getHandler(std::shared_ptr<Store> store, Fn fn)
{
    // The lambda holds its own shared_ptr copy, which keeps the store alive after registerCommands
    // returns.
    return [store, fn](SimAppliance& a, const SimCommand& c) {
        // This runs before stateOf, so a recorded reply goes out exactly as stored and does not
        // create the appliance's state.
        if (const std::optional<QByteArray> recorded = recordedReply(a, c)) {
            logLine(a, QStringLiteral("%1: recorded reply, %2 bytes").arg(QString::fromLatin1(c.text)).arg(recorded->size()));
            return SimResult{*recorded};
        }
        const QByteArray data = fn(a, stateOf(*store, a), c);
        logLine(a, QStringLiteral("%1 \"%2\": %3 bytes").arg(QString::fromLatin1(c.text),
                                                            QString::fromLatin1(argumentText(c)))
                       .arg(data.size()));
        return SimResult{data};
    };
}

// Keeps the account list in step with a job being saved. A known user name gets the job's user ID
// and password in place; a new one is appended, so one name does not gain a second entry here.
// Types above 1 carry no account fields and are skipped.
void joinAccount(SimPictState& s, const SimPictJob& j)
{
    if (j.type > 1 || j.userName.isEmpty())
        return;
    QList<SimPictAccount>& list = s.accounts[j.type];
    for (SimPictAccount& a : list) {
        if (a.userName == j.userName) {
            a.userID = j.userID;
            a.password = j.password;
            return;
        }
    }
    list.append({j.userName, j.userID, j.password});
}

} // namespace

// Builds everything in a local state and assigns *out only at the end, so a failure leaves the
// caller's state as it was. Absent parts are not errors: an empty section gives no jobs, no
// accounts and the schedule 0, 255, 255.
bool SimPictState::fromJson(const QJsonObject& section, SimPictState* out, QString* why)
{
    SimPictState s;
    const QJsonArray jobs = section.value(QStringLiteral("jobs")).toArray();
    // GET PICTJOB_LIST sends the job count in one byte, which holds at most 255.
    if (jobs.size() > 255) {
        *why = QStringLiteral("more than 255 jobs");
        return false;
    }
    for (qsizetype i = 0; i < jobs.size(); ++i) {
        const QJsonObject o = jobs[i].toObject();
        SimPictJob j;
        j.name = text(o, "name");
        j.path = text(o, "path");
        j.enabled = o.value(QStringLiteral("enabled")).toBool(true);
        // The one-byte fields are read into 32-bit variables with a maximum of 255, so an
        // oversized value is refused and not cut down by the casts below.
        uint32_t type = 0, option = 0, policy = 0, sub = 0;
        if (!u32At(o, "status", &j.status, why) || !u32At(o, "lastUpdate", &j.lastUpdate, why)
            || !u32At(o, "toDo", &j.toDo, why) || !u32At(o, "done", &j.done, why) || !u32At(o, "type", &type, why, 255)
            || !u32At(o, "option", &option, why, 255) || !u32At(o, "policy", &policy, why, 255)
            || !u32At(o, "subPolicy", &sub, why, 255)) {
            *why = QStringLiteral("job %1: %2").arg(i + 1).arg(*why);
            return false;
        }
        j.type = uint8_t(type);
        j.option = uint8_t(option);
        j.policy = uint8_t(policy);
        j.subPolicy = uint8_t(sub);
        j.userName = text(o, "userName");
        j.userID = text(o, "userID");
        j.tags = text(o, "tags");
        j.password = text(o, "password");
        j.albumName = text(o, "albumName");
        j.albumID = text(o, "albumID");
        j.logPath = text(o, "logPath");
        // Jobs are looked up by name and names go out NUL-terminated, so each must be present,
        // unique and without a NUL. Only earlier jobs are in s at this point, so of two equal
        // names the second is reported. An array entry that is not an object has no name and also
        // fails here.
        if (j.name.isEmpty() || !isAscii(j.name) || j.name.contains('\0') || findJob(s, j.name)) {
            *why = QStringLiteral("job %1: \"name\" must be a unique non-empty ASCII text").arg(i + 1);
            return false;
        }
        s.jobs.append(j);
    }
    const QJsonObject accounts = section.value(QStringLiteral("accounts")).toObject();
    for (auto it = accounts.begin(); it != accounts.end(); ++it) {
        bool ok = false;
        // JSON keys are strings, so the service type is parsed from text: "1" selects list 1,
        // while "x" or "256" is refused.
        const uint type = it.key().toUInt(&ok);
        if (!ok || type > 255) {
            *why = QStringLiteral("accounts: \"%1\" is not a service type").arg(it.key());
            return false;
        }
        for (const QJsonValue& v : it.value().toArray()) {
            const QJsonObject o = v.toObject();
            s.accounts[uint8_t(type)].append({text(o, "userName"), text(o, "userID"), text(o, "password")});
        }
    }
    const QJsonObject schedule = section.value(QStringLiteral("schedule")).toObject();
    uint32_t option = 0, hour = 255, minute = 255;
    if (!u32At(schedule, "option", &option, why, 255) || !u32At(schedule, "hour", &hour, why, 255)
        || !u32At(schedule, "minute", &minute, why, 255))
        return false;
    s.option = uint8_t(option);
    s.hour = uint8_t(hour);
    s.minute = uint8_t(minute);
    *out = s;
    return true;
}

// The layout depends on the type: 0 and 1 add their own strings and the two policy bytes, while
// other types end after the option byte. A type 2 job with path "a" gives 2 + 1 + 4 + 4 + 1 + 1 =
// 13 bytes. Unlike an upload, the reply carries status and lastUpdate.
QByteArray SimPictureCommands::infoBytes(const SimPictJob& j)
{
    QByteArray out;
    str(&out, j.path);
    out.append(char(j.enabled ? 1 : 0));
    be32(&out, j.status);
    be32(&out, j.lastUpdate);
    out.append(char(j.type));
    out.append(char(j.option));
    if (j.type == 0) {
        str(&out, j.userName);
        str(&out, j.userID);
        str(&out, j.tags);
    } else if (j.type == 1) {
        str(&out, j.userName);
        str(&out, j.userID);
        str(&out, j.password);
        str(&out, j.albumName);
        str(&out, j.albumID);
    }
    if (j.type <= 1) {
        out.append(char(j.policy));
        out.append(char(j.subPolicy));
    }
    return out;
}

// Walks the upload with one cursor and works on a copy, so *job changes only when the whole record
// fits. *uploadNow may already be written when a later check fails; use it only after true. The
// shortest type 0 record with path "s/p" takes 4 bytes of path, 4 single bytes, 3 empty strings
// and 2 policy bytes, 13 in all.
bool SimPictureCommands::parseUpload(const QByteArray& upload, SimPictJob* job, uint8_t* uploadNow)
{
    qsizetype at = 0;
    // Succeeds only if a NUL is found at or after the cursor, then steps past it. An unterminated
    // string fails the record.
    auto string = [&](QByteArray* s) {
        const qsizetype nul = upload.indexOf('\0', at);
        if (nul < 0)
            return false;
        *s = upload.mid(at, nul - at);
        at = nul + 1;
        return true;
    };
    auto byte = [&](uint8_t* b) {
        if (at >= upload.size())
            return false;
        *b = uint8_t(upload[at++]);
        return true;
    };
    SimPictJob j = *job;
    uint8_t enabled = 0;
    // The && chain fixes the reading order, and each read moves the cursor, so the calls cannot be
    // reordered.
    if (!string(&j.path) || !byte(&enabled) || !byte(&j.type) || !byte(&j.option) || !byte(uploadNow))
        return false;
    j.enabled = enabled != 0;
    // Drops the fields of the previous type, so a job changed from type 1 to type 0 does not keep
    // its old password or album.
    j.userName.clear(), j.userID.clear(), j.tags.clear(), j.password.clear(), j.albumName.clear(), j.albumID.clear();
    j.policy = j.subPolicy = 0;
    bool ok = true;
    if (j.type == 0)
        ok = string(&j.userName) && string(&j.userID) && string(&j.tags);
    else if (j.type == 1)
        ok = string(&j.userName) && string(&j.userID) && string(&j.password) && string(&j.albumName)
            && string(&j.albumID);
    if (ok && j.type <= 1)
        ok = byte(&j.policy) && byte(&j.subPolicy);
    // The cursor must stand exactly at the end: one spare byte fails the record just as a missing
    // one does.
    if (!ok || at != upload.size() || j.path.isEmpty() || !isAscii(j.userID) || !isAscii(j.password)
        || !isAscii(j.albumID))
        return false;
    *job = j;
    return true;
}

// Parses each section just as stateOf does later, but discards the result. It stops at the first
// failure and counts appliances from 1 in the message.
bool SimPictureCommands::check(const SimConfig& config, QString* error)
{
    for (qsizetype i = 0; i < config.appliances.size(); ++i) {
        SimPictState s;
        QString why;
        if (!SimPictState::fromJson(config.appliances[i].raw.value(QStringLiteral("pictureShare")).toObject(), &s, &why)) {
            *error = QStringLiteral("appliance %1: pictureShare: %2").arg(i + 1).arg(why);
            return false;
        }
    }
    return true;
}

// SimServer calls this after registerRecordCommands, which adds handlers for the same command
// texts on the same port. The last argument but one is true for the SET commands, whose handlers
// read c.upload.
void SimPictureCommands::registerCommands(CommandRegistry& registry, uint16_t port)
{
    auto store = std::make_shared<Store>();

    registry.add("GET PICTJOB_LIST", getHandler(store, [](SimAppliance&, SimPictState& s, const SimCommand&) {
                     // The count byte and the loop share the limit of 255, so the number announced
                     // matches the entries that follow.
                     QByteArray out(1, char(std::min<qsizetype>(s.jobs.size(), 255)));
                     for (qsizetype i = 0; i < s.jobs.size() && i < 255; ++i) {
                         const SimPictJob& j = s.jobs[i];
                         str(&out, j.name);
                         str(&out, j.path);
                         out.append(char(j.enabled ? 1 : 0));
                         be32(&out, j.status);
                         be32(&out, j.lastUpdate);
                         be32(&out, j.toDo);
                         be32(&out, j.done);
                         out.append(char(j.type));
                         // Only types 0 and 1 send two more strings, so a reader must look at the
                         // type byte to find where the next entry starts.
                         if (j.type <= 1) {
                             str(&out, j.userName);
                             str(&out, j.type == 0 ? j.tags : j.albumName);
                         }
                     }
                     return out;
                 }), false, port);
    registry.add("GET PICTJOB_INFO", getHandler(store, [](SimAppliance&, SimPictState& s, const SimCommand& c) {
                     const SimPictJob* j = findJob(s, argumentText(c));
                     return j ? SimPictureCommands::infoBytes(*j) : QByteArray();
                 }), false, port);
    registry.add("GET PICT_USERLIST", getHandler(store, [](SimAppliance&, SimPictState& s, const SimCommand& c) {
                     bool ok = false;
                     const uint type = QString::fromLatin1(argumentText(c)).toUInt(&ok);
                     // A missing, non-numeric or oversized type gives an empty reply. A valid type
                     // above 1 gives two bytes, the type and a zero count.
                     if (!ok || type > 255)
                         return QByteArray();
                     // value() returns a copy, or an empty list for a type without accounts, and
                     // adds no entry to the hash.
                     const QList<SimPictAccount> list = type <= 1 ? s.accounts.value(uint8_t(type)) : QList<SimPictAccount>();
                     QByteArray out;
                     out.append(char(type));
                     out.append(char(std::min<qsizetype>(list.size(), 255)));
                     for (qsizetype i = 0; i < list.size() && i < 255; ++i) {
                         str(&out, list[i].userName);
                         str(&out, list[i].userID);
                         if (type == 1)
                             str(&out, list[i].password);
                     }
                     return out;
                 }), false, port);
    registry.add("GET PICT_OPTION", getHandler(store, [](SimAppliance&, SimPictState& s, const SimCommand&) {
                     QByteArray out;
                     out.append(char(s.option)).append(char(s.hour)).append(char(s.minute));
                     return out;
                 }), false, port);
    registry.add("GET PICT_LOGLIST", getHandler(store, [](SimAppliance&, SimPictState& s, const SimCommand& c) {
                     const SimPictJob* j = findJob(s, argumentText(c));
                     QByteArray out;
                     if (j)
                         str(&out, j->logPath);
                     return out;
                 }), false, port);

    // An empty name creates a job and any other name must match an existing one. Every check runs
    // before the state changes, so an "NG" leaves jobs and accounts as they were.
    registry.add("SET PICT_JOB", [store](SimAppliance& a, const SimCommand& c) {
        uint32_t node = 0;
        QByteArray name;
        QString why;
        if (!checkedNode(a, c, &node, &name, &why))
            return answer(a, QStringLiteral("SET PICT_JOB \"%1\"").arg(QString::fromLatin1(name)), false, why);
        SimPictState& s = stateOf(*store, a);
        SimPictJob* existing = name.isEmpty() ? nullptr : findJob(s, name);
        if (!name.isEmpty() && !existing)
            return answer(a, QStringLiteral("SET PICT_JOB \"%1\"").arg(QString::fromLatin1(name)), false, QStringLiteral("no such job"));
        if (!existing && s.jobs.size() >= 255)
            return answer(a, QStringLiteral("SET PICT_JOB"), false, QStringLiteral("255 jobs already"));
        // Editing starts from a copy of the stored job, because parseUpload keeps the name, counts
        // and log path that the upload does not carry.
        SimPictJob job = existing ? *existing : SimPictJob();
        uint8_t uploadNow = 0;
        if (!SimPictureCommands::parseUpload(c.upload, &job, &uploadNow))
            return answer(a, QStringLiteral("SET PICT_JOB \"%1\", %2 bytes").arg(QString::fromLatin1(name)).arg(c.upload.size()),
                          false, QStringLiteral("the record does not match its layout"));
        if (!existing) {
            // Takes the lowest free number: with Job1 and Job3 present the new job is Job2. The
            // loop ends because the list is finite.
            int n = 1;
            while (findJob(s, "Job" + QByteArray::number(n)))
                ++n;
            job.name = "Job" + QByteArray::number(n);
            // The share is the path up to its first slash, or the whole path without one. For Job2
            // with path "Public/Photos" the log path is "Public/PictureShareLog/Job2.xml".
            const QByteArray share = job.path.left(job.path.indexOf('/') < 0 ? job.path.size() : job.path.indexOf('/'));
            job.logPath = share + "/PictureShareLog/" + job.name + ".xml";
        }
        if (uploadNow)
            job.status = 5;
        // This touches only the account lists, so the existing pointer into s.jobs is still valid
        // below.
        joinAccount(s, job);
        if (existing)
            *existing = job;
        else
            s.jobs.append(job);
        return answer(a, QStringLiteral("SET PICT_JOB \"%1\" type %2, %3 bytes%4")
                             .arg(QString::fromLatin1(job.name))
                             .arg(job.type)
                             .arg(c.upload.size())
                             .arg(existing ? QString() : QStringLiteral(" (new)")),
                      true);
    }, true, port);

    registry.add("SET PICT_OPTION", [store](SimAppliance& a, const SimCommand& c) {
        uint32_t node = 0;
        QByteArray name;
        QString why;
        if (!checkedNode(a, c, &node, &name, &why))
            return answer(a, QStringLiteral("SET PICT_OPTION"), false, why);
        const QByteArray& u = c.upload;
        // The size test must come first, as the others index the bytes. Each byte may also be 255:
        // 1, 23, 59 and 0, 255, 255 pass, while an hour of 24 is refused.
        const bool ok = u.size() == 3 && (uint8_t(u[0]) <= 1 || uint8_t(u[0]) == 255)
            && (uint8_t(u[1]) <= 23 || uint8_t(u[1]) == 255) && (uint8_t(u[2]) <= 59 || uint8_t(u[2]) == 255);
        if (!ok)
            return answer(a, QStringLiteral("SET PICT_OPTION, %1 bytes").arg(u.size()), false,
                          QStringLiteral("not option, hour and minute in range"));
        SimPictState& s = stateOf(*store, a);
        s.option = uint8_t(u[0]);
        s.hour = uint8_t(u[1]);
        s.minute = uint8_t(u[2]);
        return answer(a, QStringLiteral("SET PICT_OPTION %1 %2:%3").arg(s.option).arg(s.hour).arg(s.minute), true);
    }, true, port);

    struct Exec {
        const char* text;
        int action; // 0 delete, else the new status
    };
    for (const Exec e : {Exec{"EXEC DEL PICTJOB", 0}, Exec{"EXEC CANCEL PICTJOB", 4}, Exec{"EXEC UPLOAD PICTJOB", 3}}) {
        // e is captured by value because the loop variable is gone when the handler runs.
        registry.add(e.text, [store, e](SimAppliance& a, const SimCommand& c) {
            uint32_t node = 0;
            QByteArray name;
            QString why;
            const bool ok = checkedNode(a, c, &node, &name, &why);
            const QString what = QStringLiteral("%1 node %2 name \"%3\"")
                                     .arg(QLatin1String(e.text), NetInterfaces::toDotted(node), QString::fromLatin1(name));
            if (!ok)
                return answer(a, what, false, why);
            SimPictState& s = stateOf(*store, a);
            SimPictJob* j = findJob(s, name);
            if (!j)
                return answer(a, what, false, QStringLiteral("no such job"));
            // findJob returned a pointer into the list, so subtracting data() gives its index.
            // After removeAt the pointer is void and must not be used.
            if (e.action == 0)
                s.jobs.removeAt(j - s.jobs.data());
            else
                j->status = uint32_t(e.action);
            return answer(a, what, true);
        }, false, port);
    }
}
