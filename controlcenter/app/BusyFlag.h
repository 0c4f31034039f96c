#pragma once

#include <QList>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

// The busy flag, and the one rule of the control center for taking it. Every taker goes through
// this class; nothing else sets or clears the flag.
//
// One thing at a time may change devices or hold a dialog open: a refresh pass, a connect or a
// release, the print watcher's look at one queue, a sub-window, the quit. The flag records which
// kind of holder has it (holder()).
//
// Worker threads (the refresh pass, the print watcher) take it by polling tryTake() on their own
// threads and give it back with clear(). They never take it while main-thread requests wait.
//
// The main thread never waits for the flag. A main-thread action that holds it often runs a
// nested event loop (a reply, a pause, a question, a progress window), and whatever the user
// starts meanwhile runs on top of it: had that waited for the flag, the holder beneath could never
// go on to give it back. So every main-thread taker asks with request(), which never waits:
// - the flag is free: the action runs at once holding it (holder Action) and gives it back when it
//   returns, unless it opened a sub-window, which keeps it (takeForWindow()) until windowClosed();
// - a worker holds it: the request is queued and runs, in order, as soon as the worker gives it
//   back (a request equal to one already queued joins it); a control's request that has waited
//   kControlWaitMs is dropped instead, since its user has moved on;
// - a main-thread holder has it (an action running, a sub-window open): a control's request is
//   refused, and the controls that make such requests are disabled for as long as an action runs
//   (setActionHandler; sub-windows disable them themselves); an event's request (a program that
//   ended, a Desktop item opened, a printer offer, a request-use answer, the print watcher) waits
//   in the queue until the flag is free;
// - a quit is under way: every request is refused and queued ones are dropped; the quit takes the
//   flag for good once the stack has unwound and the workers were asked to stop (takeForQuit(),
//   the one wait for the flag on the main thread, from the top of the stack).
class BusyFlag
{
public:
    // How often a worker polls for the flag.
    static constexpr int kPollMs = 250;
    // The longest a control's request waits behind a worker before it is dropped.
    static constexpr int kControlWaitMs = 2000;

    enum class Holder { None, Worker, Action, Window, Quit };
    // A control's request is refused while a main-thread holder has the flag; an event's waits.
    enum class Kind { Control, Event };
    enum class Outcome { Ran, Queued, Refused };

    // What the user is told (main thread): an action started or ended, a control's request waits
    // or was dropped or refused. what names the request, holder what holds the flag.
    struct Notice {
        enum Kind { ActionStarted, ActionEnded, Waiting, WaitEnded, Dropped, Refused } kind;
        QString what;
        QString holder;
    };

    BusyFlag();
    ~BusyFlag();
    BusyFlag(const BusyFlag&) = delete;
    BusyFlag& operator=(const BusyFlag&) = delete;

    // --- worker threads (and tests standing in for one)
    // Sets the flag when it is clear and no main-thread request waits, in one step. what names
    // the worker's work for the user (a string literal: it is kept).
    bool tryTake(const char* what = "refreshing the lists");
    // Gives back a worker's hold; a clear by anyone else changes nothing.
    void clear();

    // --- the main thread
    // Runs action holding the flag, now or once a worker gives it back, or refuses it (above).
    // what names the request in the log; a request equal to a queued one (same kind and name)
    // joins it. From another thread the request is handed to the main thread (Queued).
    // key (what when empty) decides which requests are equal; what alone is shown.
    Outcome request(Kind kind, const QString& what, std::function<void()> action, const QString& key = {});
    // The flag is held for a sub-window from now on: taken when free, or handed over by the action
    // now running (the one opening the window). False when neither.
    bool takeForWindow();
    // The sub-window holding the flag has closed: it is free again.
    void windowClosed();
    // Called with true when an action starts and false when it ends (main thread).
    void setActionHandler(std::function<void(bool running)> handler) { m_actionHandler = std::move(handler); }
    void setNoticeHandler(std::function<void(const Notice&)> handler) { m_noticeHandler = std::move(handler); }
    // What holds the flag now, in words (main thread).
    QString holderName() const;

    // --- the quit
    // From now on every request is refused; queued ones are dropped.
    void beginQuit();
    // The quit was cancelled (the user answered No): requests are taken again, and a flag the
    // quit held is free.
    void cancelQuit();
    bool quitting() const { return m_quitting.load(); }
    // Takes the flag for the quit, waiting up to boundMs for a worker to give it back. The one
    // main-thread wait for the flag: the quit runs it from the top of the stack, with every
    // request refused, so no main-thread holder can be beneath it and no other waiter above.
    bool takeForQuit(int boundMs = 0);

    // --- state
    Holder holder() const { return Holder(m_state.load()); }
    bool isSet() const { return holder() != Holder::None; }
    // An action runs now, or a sub-window or the quit holds the flag.
    bool mainThreadHolds() const;
    bool actionRunning() const { return holder() == Holder::Action; }
    int queued() const { return m_queued.load(); }
    // How often a main-thread holder (an action, a window, the quit) has taken the flag since
    // start: a worker that fetched without the flag sees whether its data may be out of date.
    int mainThreadTakes() const { return m_mainThreadTakes.load(); }
    // Requests made, run, refused (or dropped at a quit) and joined to an equal one, since start.
    struct Counts {
        int made = 0, ran = 0, refused = 0, joined = 0;
    };
    Counts counts() const { return m_counts; }

private:
    struct Pending {
        Kind kind;
        QString what;
        std::function<void()> action;
        int serial = 0;
        QString key;
    };
    bool takeFor(Holder from, Holder to);
    void run(const Pending& pending);
    void postDrain();
    void drain();
    void refuse(const QString& what, const char* why);
    void notify(Notice::Kind kind, const QString& what, const QString& holder = QString());
    // A control's request still queued at its bound goes.
    void dropIfWaiting(int serial);
    // Drops the queued request at index, telling the user.
    void dropQueued(qsizetype index, const char* why);
    bool controlWaiting() const;

    std::atomic<int> m_state{int(Holder::None)};
    std::atomic<int> m_queued{0};
    std::atomic<bool> m_quitting{false};
    std::atomic<int> m_mainThreadTakes{0};
    // Main thread only.
    QList<Pending> m_queue;
    bool m_draining = false;
    Counts m_counts;
    std::function<void(bool)> m_actionHandler;
    std::function<void(const Notice&)> m_noticeHandler;
    std::atomic<const char*> m_workerWhat{""};
    QString m_actionWhat;
    int m_serial = 0;
    // Drains posted from a worker run only while the flag exists.
    std::shared_ptr<BusyFlag*> m_self;
};
