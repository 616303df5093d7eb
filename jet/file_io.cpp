// POSIX file I/O for the engine (file_io.h).
#include "jet/file_io.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jet::io {

int openFile(const std::string& path, unsigned how)
{
    // `how & 3` picks the mode in the order of the Open values. O_CLOEXEC keeps the descriptor out
    // of programs run with exec. The 0644 mode applies only when a file is created, and the umask
    // may narrow it.
    static constexpr int kModes[] = {O_RDONLY, O_RDWR, O_RDWR | O_CREAT | O_EXCL, O_RDWR | O_CREAT | O_TRUNC};
    int flags = kModes[how & 3] | O_CLOEXEC;
    if (how & kNoFollow)
        flags |= O_NOFOLLOW;
    if (how & kNoBlock)
        flags |= O_NONBLOCK;
    return ::open(path.c_str(), flags, 0644);
}

// Clears O_NONBLOCK after an open with kNoBlock. A failing fcntl is ignored.
void setBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

void closeFile(int fd) { ::close(fd); }

ssize_t readAt(int fd, void* data, std::size_t size, off_t at)
{
    auto* out = static_cast<std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t r = ::pread(fd, out + done, size - done, at + off_t(done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        // End of file: the short count is returned, not an error.
        if (r == 0)
            break;
        done += std::size_t(r);
    }
    return ssize_t(done);
}

int writeAt(int fd, const void* data, std::size_t size, off_t at)
{
    const auto* in = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t w = ::pwrite(fd, in + done, size - done, at + off_t(done));
        if (w < 0 && errno == EINTR)
            continue;
        // A pwrite that writes nothing would otherwise loop forever, so it is reported as ENOSPC.
        if (w <= 0) {
            if (w == 0)
                errno = ENOSPC;
            return -1;
        }
        done += std::size_t(w);
    }
    return 0;
}

int syncData(int fd) { return ::fdatasync(fd); }
int syncAll(int fd) { return ::fsync(fd); }

int syncFolderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    // "a.mdb" gives ".", "/a.mdb" gives "/", and "x/y/a.mdb" gives "x/y".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return -1;
    const int r = ::fsync(dfd);
    // errno is saved because close may overwrite it.
    const int error = errno;
    ::close(dfd);
    errno = error;
    // EINVAL from fsync means the file system cannot sync a folder, which counts as success.
    return r != 0 && errno == EINVAL ? 0 : r;
}

int truncate(int fd, off_t length) { return ::ftruncate(fd, length); }

int fileInfo(int fd, FileInfo& out)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return -1;
    out.regular = S_ISREG(st.st_mode);
    out.directory = S_ISDIR(st.st_mode);
    out.size = std::uint64_t(st.st_size);
    out.device = std::uint64_t(st.st_dev);
    out.inode = std::uint64_t(st.st_ino);
    return 0;
}

off_t fileSize(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_size : -1;
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

int removeFile(const std::string& path) { return ::unlink(path.c_str()); }

int moveNoReplace(const std::string& from, const std::string& to)
{
    // Where the file system cannot rename without replacing, a hard link
    // does the same.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    // Only EINVAL, meaning RENAME_NOREPLACE is not supported, falls back to link. Link fails with
    // EEXIST on a taken name, so it still never replaces a file. If the unlink fails, both names
    // remain.
    if (errno != EINVAL || ::link(from.c_str(), to.c_str()) != 0)
        return -1;
    ::unlink(from.c_str());
    return 0;
}

int openUnnamedTemp()
{
    const char* dir = std::getenv("TMPDIR");
    const std::string folder = dir && *dir ? dir : "/tmp";
    // O_TMPFILE makes a file that never has a name. Where it fails, a named file is made and
    // unlinked at once.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    std::string name = folder + "/checkin-index-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0)
        ::unlink(name.c_str());
    return fd;
}

std::string pathOf(int fd)
{
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink does not add a terminating zero, so the string is built from the returned length.
    const ssize_t n = ::readlink(link, target, sizeof target);
    return n > 0 ? std::string(target, std::size_t(n)) : std::string();
}

long processId() { return long(::getpid()); }

int tryLock(int fd, Lock type, off_t start, off_t len)
{
    struct flock fl {};
    fl.l_type = type == Lock::Read ? F_RDLCK : F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    int r;
    // OFD locks belong to the open file description, not the process. F_OFD_SETLK never waits, and
    // the call is retried only when a signal interrupts it.
    while ((r = ::fcntl(fd, F_OFD_SETLK, &fl)) != 0 && errno == EINTR) {
    }
    return r;
}

// The result is ignored; the locks also end when the descriptor is closed.
void unlock(int fd, off_t start, off_t len)
{
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    ::fcntl(fd, F_OFD_SETLK, &fl);
}

}  // namespace jet::io
