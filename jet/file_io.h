// The engine's file I/O: opening and closing, positioned reads and writes
// that carry on after a signal interrupts them, syncs, byte-range locks
// that belong to one open file (so two opens in one process exclude each
// other too), names made and removed, and system errors in German.
// Everything else in jet/ reaches the disk through here (the write path
// through the counted calls of journal.h, which call these). One file per
// system implements it: file_io.cpp (POSIX) and file_io_windows.cpp.
//
// A file is an int descriptor on both; errors come back as -1 with errno
// set to the nearest POSIX number, so callers read alike everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace jet::io {

// How openFile opens: one of the first four, or-ed with the others.
enum Open : unsigned {
    kRead = 0,         // an existing file, read only
    kReadWrite = 1,    // an existing file
    kCreateNew = 2,    // read-write; fails with EEXIST when the name is taken
    kCreateEmpty = 3,  // read-write; made, or emptied when it is there
    kNoFollow = 4,     // a symbolic link under the name is refused
    kNoBlock = 8,      // a named pipe under the name cannot hang the open
                       // (setBlocking afterwards for a regular file)
};
// A descriptor, or -1 with errno (EISDIR for a folder where one can tell).
int openFile(const std::string& path, unsigned how);
void setBlocking(int fd);
void closeFile(int fd);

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

// Cuts or extends the file to `length`: 0 or -1 with errno.
int truncate(int fd, off_t length);

// What the engine asks of an open file. The identity (device, inode)
// tells two names of one file apart from two files.
struct FileInfo {
    bool regular = false;    // an ordinary file (not a folder, pipe, device)
    bool directory = false;
    std::uint64_t size = 0;
    std::uint64_t device = 0, inode = 0;
};
int fileInfo(int fd, FileInfo& out);  // 0, or -1 with errno
// The file's length, or -1 with errno.
off_t fileSize(int fd);

// Whether anything (a file, a folder, a dangling link) has this name.
bool exists(const std::string& path);
int removeFile(const std::string& path);  // 0, or -1 with errno
// Gives `from` the name `to` in one step, never replacing a file that has
// it (EEXIST then); 0 or -1 with errno.
int moveNoReplace(const std::string& from, const std::string& to);
// A read-write file without a name in the temporary folder; it goes with
// the descriptor (and with the process). -1 with errno.
int openUnnamedTemp();
// The path the descriptor's file has now; empty when unknown.
std::string pathOf(int fd);
// This process, for names of temporary files.
long processId();

// Byte-range locks of `len` bytes from `start` (`len` 0: to the end and
// beyond). tryLock never waits: 0, or -1 with errno (EAGAIN or EACCES
// when another holder has it). unlock gives back exactly what one tryLock
// took; it never fails in a way a caller could act on: locks end with the
// descriptor.
enum class Lock { Read, Write };
int tryLock(int fd, Lock type, off_t start, off_t len);
void unlock(int fd, off_t start, off_t len);

// A system error number in German, for messages ("keine Berechtigung").
std::string systemText(int error);

}  // namespace jet::io
