// Loaded into checkin-admin by the organiser tests (LD_PRELOAD): link()
// fails as on a FAT or exFAT USB stick, which has no hard links.
#include <cerrno>

extern "C" int link(const char*, const char*)
{
    errno = EPERM;
    return -1;
}
