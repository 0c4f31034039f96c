/*
 * Decides who may work at a given moment: the worker, a main-thread action, an open window or the
 * quit. Here the holder changes only through takeFor's compare-and-exchange. The worker polls with
 * tryTake and lets go with clear; main-thread work goes through request, which runs, queues, joins
 * or refuses it. The queue belongs to the main thread, and the atomic m_queued repeats its length
 * for the worker. When clear, run or windowClosed frees the flag with requests waiting, it posts a
 * drain to the main thread, which runs them in order.
 */
#include "BusyFlag.h"

#include "Log.h"
#include "MainThread.h"

#include <QTimer>

// Posted calls and timers keep a weak pointer to m_self and also test the pointer inside it, which
// the destructor clears, so one that fires later does nothing.
BusyFlag::BusyFlag() : m_self(std::make_shared<BusyFlag*>(this)) {}

BusyFlag::~BusyFlag()
{
    *m_self = nullptr;
}

// Passes the flag on only if from still holds it, in one atomic step; otherwise nothing changes. A
// late takeFor(Worker, None) therefore cannot free a flag that the quit holds.
bool BusyFlag::takeFor(Holder from, Holder to)
{
    int expected = int(from);
    if (!m_state.compare_exchange_strong(expected, int(to)))
        return false;
    // Counts takes of a free flag by the main-thread side; a hand-over from action to window is
    // not a new take.
    if (from == Holder::None && to != Holder::Worker)
        ++m_mainThreadTakes;
    return true;
}

bool BusyFlag::tryTake(const char* what)
{
    // Main-thread requests that wait go first: the worker polls again.
    if (m_queued.load() > 0)
        return false;
    if (!takeFor(Holder::None, Holder::Worker))
        return false;
    // Only the pointer is kept, so what must outlive the hold, as a string literal does.
    m_workerWhat.store(what);
    return true;
}

QString BusyFlag::holderName() const
{
    switch (holder()) {
    case Holder::Worker:
        return QString::fromLatin1(m_workerWhat.load());
    case Holder::Action:
    case Holder::Window:
        return m_actionWhat;
    case Holder::Quit:
        return QStringLiteral("the quit");
    case Holder::None:
        break;
    }
    return QString();
}

void BusyFlag::notify(Notice::Kind kind, const QString& what, const QString& holder)
{
    if (m_noticeHandler)
        m_noticeHandler({kind, what, holder});
}

bool BusyFlag::controlWaiting() const
{
    for (const Pending& p : m_queue)
        if (p.kind == Kind::Control)
            return true;
    return false;
}

// Serials count up with each queued request, so a timer whose request has already run or gone
// finds no match and cannot hit a later one of the same name.
void BusyFlag::dropIfWaiting(int serial)
{
    for (qsizetype i = 0; i < m_queue.size(); ++i)
        if (m_queue.at(i).serial == serial) {
            dropQueued(i, "waited too long");
            return;
        }
}

// The entry is removed first, so controlWaiting sees only the rest. With two controls waiting,
// dropping the first sends Dropped alone, and dropping the second also sends WaitEnded.
void BusyFlag::dropQueued(qsizetype index, const char* why)
{
    const QString what = m_queue.takeAt(index).what;
    --m_queued;
    refuse(what, why);
    notify(Notice::Dropped, what, holderName());
    if (!controlWaiting())
        notify(Notice::WaitEnded, QString());
}

void BusyFlag::clear()
{
    if (takeFor(Holder::Worker, Holder::None) && m_queued.load() > 0)
        postDrain();
}

bool BusyFlag::mainThreadHolds() const
{
    const Holder h = holder();
    return h == Holder::Action || h == Holder::Window || h == Holder::Quit;
}

void BusyFlag::refuse(const QString& what, const char* why)
{
    ++m_counts.refused;
    Log::write(QStringLiteral("Busy: %1 refused (%2)").arg(what, QString::fromLatin1(why)));
}

BusyFlag::Outcome BusyFlag::request(Kind kind, const QString& what, std::function<void()> action, const QString& key)
{
    if (!MainThread::isMainThread()) {
        MainThread::post([self = std::weak_ptr<BusyFlag*>(m_self), kind, what, action = std::move(action), key]() mutable {
            if (const auto s = self.lock(); s && *s)
                (*s)->request(kind, what, std::move(action), key);
        });
        // The answer is given before the main thread has looked at the request, which may still be
        // joined or refused there.
        return Outcome::Queued;
    }
    ++m_counts.made;
    if (m_quitting.load()) {
        refuse(what, "quitting");
        return Outcome::Refused;
    }
    // Nothing overtakes a request already waiting.
    if (m_queue.isEmpty() && takeFor(Holder::None, Holder::Action)) {
        run({kind, what, std::move(action), 0, QString()});
        return Outcome::Ran;
    }
    // A control waits only for the worker. Other kinds queue behind an action or a window too.
    if (kind == Kind::Control && mainThreadHolds()) {
        refuse(what, "busy");
        notify(Notice::Refused, what, holderName());
        return Outcome::Refused;
    }
    const QString joinKey = key.isEmpty() ? what : key;
    // An equal request already waiting stands for both: the new action is discarded and the older
    // one keeps its place.
    for (const Pending& p : std::as_const(m_queue))
        if (p.kind == kind && p.key == joinKey) {
            ++m_counts.joined;
            return Outcome::Queued;
        }
    const int serial = ++m_serial;
    m_queue.append({kind, what, std::move(action), serial, joinKey});
    ++m_queued;
    if (kind == Kind::Control) {
        // The user sees that the click was taken, and it runs soon or not at all.
        notify(Notice::Waiting, what, holderName());
        QTimer::singleShot(kControlWaitMs, Qt::PreciseTimer, [self = std::weak_ptr<BusyFlag*>(m_self), serial] {
            if (const auto s = self.lock(); s && *s)
                (*s)->dropIfWaiting(serial);
        });
    }
    // The holder may have gone between the try above and now.
    if (!isSet())
        postDrain();
    return Outcome::Queued;
}

// The caller must already have taken the flag as Action.
void BusyFlag::run(const Pending& pending)
{
    ++m_counts.ran;
    m_actionWhat = pending.what;
    if (m_actionHandler)
        m_actionHandler(true);
    notify(Notice::ActionStarted, pending.what);
    pending.action();
    // Unless the action handed the flag to a sub-window (or the quit took it meanwhile).
    takeFor(Holder::Action, Holder::None);
    if (m_actionHandler)
        m_actionHandler(false);
    notify(Notice::ActionEnded, pending.what);
    if (m_queued.load() > 0)
        postDrain();
}

void BusyFlag::postDrain()
{
    MainThread::post([self = std::weak_ptr<BusyFlag*>(m_self)] {
        if (const auto s = self.lock(); s && *s)
            (*s)->drain();
    });
}

void BusyFlag::drain()
{
    // An action run from here turns nested event loops, in which another drain may be posted.
    if (m_draining)
        return;
    m_draining = true;
    while (!m_queue.isEmpty()) {
        if (m_quitting.load()) {
            for (const Pending& p : std::as_const(m_queue))
                refuse(p.what, "quitting");
            m_queue.clear();
            m_queued.store(0);
            break;
        }
        const Holder h = holder();
        if (h == Holder::None) {
            if (!takeFor(Holder::None, Holder::Action))
                continue; // a worker that polled before the queue grew; look again
            // Copied out before it runs, because the action can make requests that change the
            // queue.
            const Pending next = m_queue.takeFirst();
            --m_queued;
            if (next.kind == Kind::Control && !controlWaiting())
                notify(Notice::WaitEnded, QString());
            run(next);
            continue;
        }
        // A control's request was meant for the situation its user saw; a window or an action
        // now owns the flag, so it goes.
        if (h != Holder::Worker && m_queue.first().kind == Kind::Control) {
            dropQueued(0, "busy");
            continue;
        }
        // The worker holds the flag, or a request that is not a control heads the queue and waits
        // for the holder. A control behind it stays until it reaches the front or its timer drops
        // it.
        break;
    }
    m_draining = false;
}

// Takes a free flag, or turns a running action's hold into the window's, which then keeps the
// action's name. Fails while the worker, another window or the quit holds it.
bool BusyFlag::takeForWindow()
{
    if (takeFor(Holder::None, Holder::Window)) {
        m_actionWhat = QStringLiteral("an open window");
        return true;
    }
    return takeFor(Holder::Action, Holder::Window);
}

void BusyFlag::windowClosed()
{
    // Fails harmlessly if the quit has taken the flag over from the window.
    if (takeFor(Holder::Window, Holder::None) && m_queued.load() > 0)
        postDrain();
}

void BusyFlag::beginQuit()
{
    // Set before the queue is emptied, so a request made from here on is refused instead of
    // queued.
    m_quitting.store(true);
    const bool controls = controlWaiting();
    for (const Pending& p : std::as_const(m_queue))
        refuse(p.what, "quitting");
    m_queue.clear();
    m_queued.store(0);
    if (controls)
        notify(Notice::WaitEnded, QString());
}

void BusyFlag::cancelQuit()
{
    m_quitting.store(false);
    // Frees the flag only if the quit had got it. Requests refused meanwhile do not come back.
    takeFor(Holder::Quit, Holder::None);
}

bool BusyFlag::takeForQuit(int boundMs)
{
    return MainThread::wait(
        [this] {
            // Holding it already counts as success, so a repeated call is harmless. The quit may
            // take over from a window, but the worker or an action has to finish first.
            return holder() == Holder::Quit || takeFor(Holder::None, Holder::Quit)
                || takeFor(Holder::Window, Holder::Quit);
        },
        20, boundMs);
}
