/*
 * Holds this process's lock wait in an atomic that starts at the tools' wait; useDeskWaits
 * switches both it and Jet's wait to the desk's shorter one.
 */
#include "store/timeouts.h"

#include "jet/writer.h"

#include <atomic>

namespace store::timeouts {

namespace {
std::atomic<long long> lockWaitMs{kToolLock.count()};
}

void useDeskWaits()
{
    lockWaitMs = kDeskLock.count();
    jet::setLockWait(kDeskLock);
}

std::chrono::milliseconds lockWait() { return std::chrono::milliseconds(lockWaitMs.load()); }

}  // namespace store::timeouts
