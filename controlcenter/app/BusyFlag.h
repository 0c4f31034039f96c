#pragma once

#include <atomic>

// The one flag that serialises refresh passes, connects and disconnects, sub-windows and quit.
// Taking it is one atomic test-and-set after waiting in 250 ms polls; on the main thread the wait
// runs a nested event loop, so a holder that needs the main thread can always finish.
class BusyFlag
{
public:
    static constexpr int kPollMs = 250;

    // Sets the flag when it is clear, in one step. True when this call set it.
    bool tryTake();
    // Waits until the flag can be taken, then holds it. boundMs < 0 waits without bound; false
    // when the bound passed first (the flag is then not held by this caller).
    bool take(int boundMs = -1);
    // A plain store: whoever holds the flag gives it up.
    void clear();
    bool isSet() const;

private:
    std::atomic<bool> m_flag{false};
};
