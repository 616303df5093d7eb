// A backend whose calls can never hold the desk window for long.
//
// The database may sit behind a share or a server that stops answering
// without closing the connection; a call then waits for minutes in the
// kernel. Every call therefore runs on one worker thread of its own, and the
// caller waits only a moment for it. A call that takes longer fails at once
// with Reason::IO ("nicht erreichbar"); the worker goes on waiting for it,
// and until it is free again every further call fails at once too, so an
// outage costs the window one short wait, not one per row it paints.
//
// A write that timed out may still be carried out later by the worker: its
// outcome is unknown to the caller, exactly as when a reply is lost on the
// wire. The list finds such a write by re-reading the row at the next press.
//
// The real backend is made, used and destroyed on the worker only (database
// connections belong to the thread that opened them). When the worker is
// still stuck at close, it is left to finish alone and clean up after
// itself.
#pragma once

#include "store/store.h"
#include "store/timeouts.h"

#include <chrono>
#include <functional>
#include <memory>

namespace store {

struct CallLimits {
    std::chrono::milliseconds open = timeouts::kBoundedOpen;    // opening and reading the list
    std::chrono::milliseconds read = timeouts::kBoundedRead;    // a row, the counts, the change mark
    std::chrono::milliseconds write = timeouts::kBoundedWrite;  // an update or a delete
};

// Makes the backend with `make` on the worker (within limits.open) and
// returns the bounded front; throws what `make` throws, or IO when it does
// not finish in time.
std::unique_ptr<Backend> openBounded(std::function<std::unique_ptr<Backend>()> make, CallLimits limits = {});

// Whether the database behind `connection` can stop answering: a server,
// or a file on a network share. A file on a local disk answers or fails at
// once, and its calls stay on the caller's thread (no hand-over per row).
bool mayStall(const QString& connection);

// The message of a call that took too long.
QString unreachableMessage();

}  // namespace store
