// Every wait of the store, in one place and derived from one another.
//
// A desk must never stand still: it waits a moment for another program's
// lock (an import, a desk committing on a slow share), then keeps the action
// waiting in its record ("gesperrt") and tries again. Calls to a share or a
// server run on a worker and are given up a little after that lock wait, so
// that a lock is said as a lock and not as a database that does not answer.
// The organiser's tools wait longer: nobody is standing at a desk.
#pragma once

#include <chrono>

namespace store::timeouts {

using namespace std::chrono_literals;

// Another program's lock on the database, by the desk and by the tools.
inline constexpr std::chrono::milliseconds kDeskLock{400};
inline constexpr std::chrono::milliseconds kToolLock{3000};

// A read of rows or counts on the window's thread while another program
// writes into an Access file; opening waits as long as a tool waits.
inline constexpr std::chrono::milliseconds kRefreshRead{100};
inline constexpr std::chrono::milliseconds kOpenRead = kToolLock;

// Calls to a share or a server (store/bounded_backend.h): a row, the
// counts or the change mark; a write, which includes a lock wait; opening
// and reading the whole list.
inline constexpr std::chrono::milliseconds kBoundedRead{250};
inline constexpr std::chrono::milliseconds kBoundedWrite = kDeskLock + 200ms;
inline constexpr std::chrono::milliseconds kBoundedOpen{30000};
static_assert(kBoundedWrite > kDeskLock, "a lock must be said as a lock");

// The lock wait of this process: kToolLock unless the desk chose kDeskLock
// at its start. Read by each backend when it opens.
void useDeskWaits();
std::chrono::milliseconds lockWait();

}  // namespace store::timeouts
