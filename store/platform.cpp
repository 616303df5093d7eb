#include "store/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#endif

namespace store::platform {

#ifdef _WIN32

namespace {

std::wstring wide(const QString& path) { return QDir::toNativeSeparators(path).toStdWString(); }

void setErrno(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        errno = ENOENT;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
        errno = EACCES;
        break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        errno = ENOSPC;
        break;
    default:
        errno = EIO;
    }
}

// Opened for its attributes only, shared with everyone, folders included.
HANDLE openForInfo(const QString& path, DWORD access)
{
    return ::CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// FILETIME counts 100 ns from 1601.
constexpr std::int64_t kTicksTo1970 = 116444736000000000LL;

// The drive type of the volume `path` lies on; UNC paths are remote.
UINT driveType(const QString& path, std::wstring* root = nullptr)
{
    const std::wstring p = wide(QFileInfo(path).absoluteFilePath());
    if (p.rfind(L"\\\\", 0) == 0 && p.rfind(L"\\\\?\\", 0) != 0)
        return DRIVE_REMOTE;
    wchar_t volume[MAX_PATH + 1] = {};
    if (!::GetVolumePathNameW(p.c_str(), volume, MAX_PATH))
        return DRIVE_UNKNOWN;
    if (root)
        *root = volume;
    return ::GetDriveTypeW(volume);
}

}  // namespace

std::string fileName(const QString& path) { return path.toStdString(); }

bool statPath(const QString& path, FileStat& out)
{
    const HANDLE h = openForInfo(path, FILE_READ_ATTRIBUTES);
    if (h == INVALID_HANDLE_VALUE) {
        setErrno(::GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info {};
    const bool ok = ::GetFileInformationByHandle(h, &info);
    const DWORD error = ::GetLastError();
    ::CloseHandle(h);
    if (!ok) {
        setErrno(error);
        return false;
    }
    const std::int64_t ticks =
        (std::int64_t(info.ftLastWriteTime.dwHighDateTime) << 32 | info.ftLastWriteTime.dwLowDateTime) - kTicksTo1970;
    out.size = std::int64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    out.modifiedSeconds = ticks / 10'000'000;
    out.modifiedNanos = ticks % 10'000'000 * 100;
    out.device = info.dwVolumeSerialNumber;
    out.inode = std::uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    return true;
}

// Windows keeps no permission bits: a file is writable when it is not
// marked read-only and this user may open it for writing (which changes
// nothing); a folder's read-only mark means nothing, so it only has to exist.
bool mayWrite(const QString& path)
{
    const DWORD attributes = ::GetFileAttributesW(wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return true;
    if (attributes & FILE_ATTRIBUTE_READONLY)
        return false;
    const HANDLE h = openForInfo(path, GENERIC_WRITE);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    ::CloseHandle(h);
    return true;
}

// Folder permissions are access lists; a folder this user may not write to
// shows when the first file is made there.
bool mayWriteIn(const QString& dir)
{
    const DWORD attributes = ::GetFileAttributesW(wide(dir).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool onNetworkFileSystem(const QString& dir)
{
    const UINT type = driveType(dir);
    return type == DRIVE_REMOTE || type == DRIVE_UNKNOWN || type == DRIVE_NO_ROOT_DIR;
}

// NTFS and ReFS stamp writes in 100 ns; FAT keeps two seconds, and a share
// the server's clock and caches.
bool fineModificationTimes(const QString& path)
{
    std::wstring root;
    const UINT type = driveType(path, &root);
    if (type != DRIVE_FIXED && type != DRIVE_REMOVABLE)
        return false;
    wchar_t name[MAX_PATH + 1] = {};
    if (!::GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH))
        return false;
    return std::wstring_view(name) == L"NTFS" || std::wstring_view(name) == L"ReFS";
}

int openFile(const QString& path, OpenMode mode)
{
    const int flags = mode == OpenMode::Read ? _O_RDONLY : _O_RDWR | _O_CREAT | _O_APPEND;
    return ::_wopen(wide(path).c_str(), flags | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

void closeFile(int fd) { ::_close(fd); }

// Windows locks are mandatory: a lock on the data would keep other desks
// from reading it. A byte far past any real end stands for the whole file.
bool lockFile(int fd)
{
    OVERLAPPED at {};
    at.OffsetHigh = 0x40000000;
    if (::LockFileEx(handleOf(fd), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at))
        return true;
    setErrno(::GetLastError());
    return false;
}

bool tryLockFile(int fd)
{
    OVERLAPPED at {};
    at.OffsetHigh = 0x40000000;
    if (::LockFileEx(handleOf(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
        return true;
    const DWORD error = ::GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
        errno = EWOULDBLOCK;
    else
        setErrno(error);
    return false;
}

std::ptrdiff_t readAt(int fd, void* buffer, std::size_t size, std::int64_t at)
{
    OVERLAPPED where {};
    where.Offset = DWORD(at);
    where.OffsetHigh = DWORD(at >> 32);
    DWORD n = 0;
    if (::ReadFile(handleOf(fd), buffer, DWORD(std::min<std::size_t>(size, 1 << 30)), &n, &where))
        return n;
    const DWORD error = ::GetLastError();
    if (error == ERROR_HANDLE_EOF)
        return 0;
    setErrno(error);
    return -1;
}

std::ptrdiff_t writeSome(int fd, const void* buffer, std::size_t size)
{
    return ::_write(fd, buffer, unsigned(std::min<std::size_t>(size, INT_MAX)));
}

std::int64_t fileSize(int fd) { return ::_filelengthi64(fd); }

bool truncateFile(int fd, std::int64_t size)
{
    const errno_t e = ::_chsize_s(fd, size);
    if (e != 0)
        errno = e;
    return e == 0;
}

bool syncFile(int fd) { return ::_commit(fd) == 0; }

bool syncPath(const QString& path)
{
    const HANDLE h = openForInfo(path, GENERIC_WRITE);
    if (h == INVALID_HANDLE_VALUE) {
        setErrno(::GetLastError());
        return false;
    }
    const bool ok = ::FlushFileBuffers(h);
    const DWORD error = ::GetLastError();
    ::CloseHandle(h);
    if (!ok)
        setErrno(error);
    return ok;
}

bool publishNew(const QString& part, const QString& target)
{
    if (::MoveFileExW(wide(part).c_str(), wide(target).c_str(), MOVEFILE_WRITE_THROUGH))
        return true;
    setErrno(::GetLastError());
    return false;
}

// NTFS journals its folders itself; Windows has no call that flushes one.
void syncFolder(const QString&) {}

#else

std::string fileName(const QString& path) { return QFile::encodeName(path).toStdString(); }

bool statPath(const QString& path, FileStat& out)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    out.size = st.st_size;
    out.modifiedSeconds = st.st_mtim.tv_sec;
    out.modifiedNanos = st.st_mtim.tv_nsec;
    out.device = std::uint64_t(st.st_dev);
    out.inode = std::uint64_t(st.st_ino);
    return true;
}

bool mayWrite(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    return ::stat(native.constData(), &st) == 0 && (st.st_mode & 0222) != 0 && ::access(native.constData(), W_OK) == 0;
}

bool mayWriteIn(const QString& dir) { return ::access(QFile::encodeName(dir).constData(), W_OK) == 0; }

// File systems whose files other machines share. FUSE counts here too: it
// also carries remote mounts (sshfs).
bool onNetworkFileSystem(const QString& dir)
{
    struct statfs fs {};
    if (::statfs(QFile::encodeName(dir).constData(), &fs) != 0)
        return true;  // unknown: assume the worst
    switch (static_cast<unsigned long>(fs.f_type) & 0xffffffffUL) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x564CUL:      // NCP
    case 0x01021997UL:  // 9P
    case 0x00C36400UL:  // Ceph
    case 0x5346414FUL:  // AFS
    case 0x73757245UL:  // Coda
    case 0x01161970UL:  // GFS2
    case 0x7461636FUL:  // OCFS2
    case 0x65735546UL:  // FUSE
        return true;
    default:
        return false;
    }
}

// Local Linux file systems stamp writes with the kernel's coarse clock,
// which ticks at least every 10 ms.
bool fineModificationTimes(const QString& path)
{
    struct statfs fs {};
    if (::statfs(QFile::encodeName(path).constData(), &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:  // its upper layer is one of the above
        return true;
    default:
        return false;
    }
}

int openFile(const QString& path, OpenMode mode)
{
    const QByteArray native = QFile::encodeName(path);
    if (mode == OpenMode::Read)
        return ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    // Names and payments: for the desk's own account only.
    return ::open(native.constData(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

void closeFile(int fd) { ::close(fd); }

bool lockFile(int fd)
{
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

bool tryLockFile(int fd)
{
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

std::ptrdiff_t readAt(int fd, void* buffer, std::size_t size, std::int64_t at)
{
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, size, at);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

std::ptrdiff_t writeSome(int fd, const void* buffer, std::size_t size)
{
    for (;;) {
        const ssize_t n = ::write(fd, buffer, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

std::int64_t fileSize(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return -1;
    return st.st_size;
}

bool truncateFile(int fd, std::int64_t size) { return ::ftruncate(fd, size) == 0; }

bool syncFile(int fd) { return ::fsync(fd) == 0; }

bool syncPath(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

bool publishNew(const QString& part, const QString& target)
{
    const QByteArray from = QFile::encodeName(part), to = QFile::encodeName(target);
    if (::link(from.constData(), to.constData()) == 0)
        return true;
    // File systems without hard links (FAT and exFAT on a USB stick, some
    // network shares) refuse link(); there a rename that never replaces
    // does the same.
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK && errno != ENOSYS)
        return false;
    return ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0;
}

void syncFolder(const QString& dir)
{
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

#endif

}  // namespace store::platform
