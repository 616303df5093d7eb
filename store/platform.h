// The file system calls the store and the tools make where Linux and
// Windows differ. Failures set errno, so callers report them one way.
#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>

namespace store::platform {

// A path as the engine and SQLite take it: UTF-8 on Windows (whatever the
// ANSI code page), the file system's own bytes elsewhere.
std::string fileName(const QString& path);

// What the store needs to know of a file without opening it for reading.
struct FileStat {
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;  // since 1970, UTC
    std::int64_t modifiedNanos = 0;    // within that second
    std::uint64_t device = 0;          // with inode: the file itself, whatever its name
    std::uint64_t inode = 0;
};

// False with errno set (ENOENT when the path leads nowhere).
bool statPath(const QString& path, FileStat& out);

// The permission bits count even for an administrator: false for a file
// or folder marked read-only or one this user may not write to.
bool mayWrite(const QString& path);
// Whether this user may make files in the folder `dir`.
bool mayWriteIn(const QString& dir);

// Whether other machines share the file system of `dir` (true when unknown).
bool onNetworkFileSystem(const QString& dir);

// Whether modification times on the file system of `path` are stamped
// finely enough (a few ms) that a later write changes them.
bool fineModificationTimes(const QString& path);

// Descriptor-level calls on a file opened with openFile.
enum class OpenMode { Read, Append };
int openFile(const QString& path, OpenMode mode);  // -1 with errno set
void closeFile(int fd);
// The whole file, exclusively, waiting for others; readers are not kept out.
bool lockFile(int fd);
// The same lock without waiting: false with errno EWOULDBLOCK while another
// open of the file (in this process or another) holds it. Ends with the
// descriptor, also when the process dies.
bool tryLockFile(int fd);
std::ptrdiff_t readAt(int fd, void* buffer, std::size_t size, std::int64_t at);
std::ptrdiff_t writeSome(int fd, const void* buffer, std::size_t size);
std::int64_t fileSize(int fd);  // -1 with errno set
bool truncateFile(int fd, std::int64_t size);
// Durable when true: on the disk, not in a cache.
bool syncFile(int fd);
bool syncPath(const QString& path);
// Gives the finished file `part` the name `target` unless that name exists
// (false then, and `part` stays): a reader never sees half a file, and no
// file that appeared meanwhile is overwritten. `part` may remain under its
// own name as well (a hard link; where the file system has none, it is
// renamed); the caller removes it.
bool publishNew(const QString& part, const QString& target);
// Makes a new name in `dir` survive a crash, where the system allows it.
void syncFolder(const QString& dir);

}  // namespace store::platform
