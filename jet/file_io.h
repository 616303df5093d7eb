// The engine's file I/O on POSIX: positioned reads and writes that carry on
// after a signal interrupts them, syncs, byte-range locks of the open file
// description, and system errors in German. Everything else in jet/ reaches
// the disk through here (the write path through the counted calls of
// journal.h, which call these), so a port to another system replaces this
// unit and leaves the rest as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace jet::io {

// Reads `size` bytes at `at`, as many calls as it takes. Returns how many
// were read, fewer only where the file ends, or -1 with errno set.
ssize_t readAt(int fd, void* data, std::size_t size, off_t at);

// Writes all `size` bytes at `at`. Returns 0, or -1 with errno set (a
// write that takes nothing counts as ENOSPC).
int writeAt(int fd, const void* data, std::size_t size, off_t at);

// The file's data (syncData), or its data and size (syncAll), on the disk;
// 0 or -1 with errno.
int syncData(int fd);
int syncAll(int fd);
// The folder holding `path`, so a name made or removed there lasts. File
// systems that cannot sync a folder keep their names without it: 0.
int syncFolderOf(const std::string& path);

// Takes a byte-range lock (F_RDLCK or F_WRLCK; `len` 0: to the end and
// beyond) without waiting: 0, or -1 with errno (EAGAIN or EACCES when
// another holder has it). Locks belong to the open file description, so
// two descriptors of one process exclude each other too.
int tryLock(int fd, short type, off_t start, off_t len);
// Never fails in a way a caller could act on: the lock ends with the fd.
void unlock(int fd, off_t start, off_t len);

// A system error number in German, for messages ("keine Berechtigung").
std::string systemText(int error);

}  // namespace jet::io
