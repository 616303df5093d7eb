// Windows file I/O for the engine (file_io.h).
//
// Descriptors are the C runtime's, each owning a handle opened here with
// every sharing mode, so other desks can read, write and remove alongside
// as on POSIX. Names are UTF-8 and go to the wide calls.
//
// Byte-range locks on Windows are mandatory: another handle cannot read or
// write a range one handle has locked. The engine's locks only ever keep
// writers apart, while readers read pages a writer holds, so the ranges
// are locked far past any page the file can have (kLockBase on). The
// ranges keep their order and overlaps there, so whole-file and page locks
// exclude each other as they do on POSIX, and nobody's reads are hindered.
#include "jet/file_io.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <limits>

static_assert(sizeof(off_t) == 8, "off_t must be 64 bits wide (_FILE_OFFSET_BITS=64)");

namespace jet::io {

namespace {

// A file holds at most 2^32 pages of 4 KB: 2^44 bytes. Locks live above.
constexpr std::uint64_t kLockBase = std::uint64_t(1) << 46;
constexpr std::uint64_t kLockSpan = std::uint64_t(1) << 46;  // "to the end and beyond"

std::wstring wide(const std::string& utf8)
{
    if (utf8.empty())
        return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring out(std::size_t(n > 0 ? n : 0), L'\0');
    if (n > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(const wchar_t* text, int length)
{
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
    return out;
}

// The POSIX number closest to a Windows error, so callers test one set.
int errnoFor(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
        return EACCES;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_LOCK_VIOLATION:
    case ERROR_IO_PENDING:
        return EAGAIN;
    case ERROR_SHARING_VIOLATION:
        return EBUSY;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    default:
        return EIO;
    }
}

int failed()
{
    errno = errnoFor(::GetLastError());
    return -1;
}

HANDLE handleOf(int fd)
{
    const intptr_t h = ::_get_osfhandle(fd);
    return h == -1 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(h);
}

OVERLAPPED at(std::uint64_t offset)
{
    OVERLAPPED o{};
    o.Offset = DWORD(offset);
    o.OffsetHigh = DWORD(offset >> 32);
    return o;
}

// A descriptor for a handle this unit opened; the handle goes with it.
int adopt(HANDLE h, bool readOnly)
{
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | (readOnly ? _O_RDONLY : _O_RDWR));
    if (fd < 0) {
        ::CloseHandle(h);
        errno = EMFILE;
    }
    return fd;
}

}  // namespace

int openFile(const std::string& path, unsigned how)
{
    static constexpr DWORD kDisposition[] = {OPEN_EXISTING, OPEN_EXISTING, CREATE_NEW, CREATE_ALWAYS};
    const bool readOnly = (how & 3) == kRead;
    const std::wstring name = wide(path);
    if (name.empty()) {
        errno = ENOENT;
        return -1;
    }
    // Opened without FILE_FLAG_OVERLAPPED: positioned calls complete before
    // they return. Not inherited by child processes.
    // kNoFollow opens a symbolic link (a reparse point) itself, to refuse it.
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | (how & kNoFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    HANDLE h = ::CreateFileW(name.c_str(), readOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, kDisposition[how & 3],
                             flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        const DWORD attributes = ::GetFileAttributesW(name.c_str());
        if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY))
            errno = EISDIR;
        else
            errno = errnoFor(error);
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if ((how & kNoFollow) && ::GetFileInformationByHandle(h, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        ::CloseHandle(h);
        errno = ELOOP;
        return -1;
    }
    return adopt(h, readOnly);
}

// Opens never block on Windows (a pipe is told apart by fileInfo).
void setBlocking(int) {}

void closeFile(int fd) { ::_close(fd); }

ssize_t readAt(int fd, void* data, std::size_t size, off_t offset)
{
    const HANDLE h = handleOf(fd);
    auto* out = static_cast<std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < size) {
        const DWORD want = DWORD(std::min<std::size_t>(size - done, std::size_t(1) << 30));
        OVERLAPPED o = at(std::uint64_t(offset) + done);
        DWORD got = 0;
        if (!::ReadFile(h, out + done, want, &got, &o)) {
            if (::GetLastError() == ERROR_HANDLE_EOF)
                break;
            return failed();
        }
        if (got == 0)
            break;
        done += got;
    }
    return ssize_t(done);
}

int writeAt(int fd, const void* data, std::size_t size, off_t offset)
{
    const HANDLE h = handleOf(fd);
    const auto* in = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < size) {
        const DWORD want = DWORD(std::min<std::size_t>(size - done, std::size_t(1) << 30));
        OVERLAPPED o = at(std::uint64_t(offset) + done);
        DWORD put = 0;
        if (!::WriteFile(h, in + done, want, &put, &o))
            return failed();
        if (put == 0) {
            errno = ENOSPC;
            return -1;
        }
        done += put;
    }
    return 0;
}

// FlushFileBuffers writes the data and the file's size and times through
// to the disk: there is no cheaper call for the data alone.
int syncData(int fd) { return ::FlushFileBuffers(handleOf(fd)) ? 0 : failed(); }
int syncAll(int fd) { return syncData(fd); }

// NTFS logs names it makes or removes; a folder cannot be flushed.
int syncFolderOf(const std::string&) { return 0; }

int truncate(int fd, off_t length)
{
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = length;
    return ::SetFileInformationByHandle(handleOf(fd), FileEndOfFileInfo, &end, sizeof end) ? 0 : failed();
}

int fileInfo(int fd, FileInfo& out)
{
    const HANDLE h = handleOf(fd);
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(h) != FILE_TYPE_DISK) {
        out = FileInfo{};
        return 0;
    }
    if (!::GetFileInformationByHandle(h, &info))
        return failed();
    out.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out.regular = !out.directory;
    out.size = std::uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    out.device = info.dwVolumeSerialNumber;
    out.inode = std::uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    return 0;
}

off_t fileSize(int fd)
{
    LARGE_INTEGER size{};
    return ::GetFileSizeEx(handleOf(fd), &size) ? off_t(size.QuadPart) : off_t(failed());
}

bool exists(const std::string& path)
{
    const std::wstring name = wide(path);
    return !name.empty() && ::GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

int removeFile(const std::string& path)
{
    const std::wstring name = wide(path);
    if (name.empty()) {
        errno = ENOENT;
        return -1;
    }
    return ::DeleteFileW(name.c_str()) ? 0 : failed();
}

int moveNoReplace(const std::string& from, const std::string& to)
{
    // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists;
    // WRITE_THROUGH returns only once the new name is on the disk.
    const std::wstring a = wide(from), b = wide(to);
    return ::MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_WRITE_THROUGH) ? 0 : failed();
}

int openUnnamedTemp()
{
    wchar_t folder[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, folder);
    if (n == 0 || n > MAX_PATH)
        return failed();
    static long counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::wstring name = std::wstring(folder) + L"checkin-index-" +
                                  std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(::InterlockedIncrement(&counter)) + L".tmp";
        // Nobody else may open it; the system removes it with the handle.
        HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h != INVALID_HANDLE_VALUE)
            return adopt(h, false);
        if (::GetLastError() != ERROR_FILE_EXISTS)
            return failed();
    }
    errno = EEXIST;
    return -1;
}

std::string pathOf(int fd)
{
    std::wstring buffer(32768, L'\0');
    const DWORD n = ::GetFinalPathNameByHandleW(handleOf(fd), buffer.data(), DWORD(buffer.size()), FILE_NAME_NORMALIZED);
    return n > 0 && n < buffer.size() ? narrow(buffer.data(), int(n)) : std::string();
}

long processId() { return long(::GetCurrentProcessId()); }

int tryLock(int fd, Lock type, off_t start, off_t len)
{
    const std::uint64_t from = kLockBase + std::uint64_t(start);
    const std::uint64_t count = len == 0 ? kLockSpan - std::uint64_t(start) : std::uint64_t(len);
    OVERLAPPED o = at(from);
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (type == Lock::Write ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    return ::LockFileEx(handleOf(fd), flags, 0, DWORD(count), DWORD(count >> 32), &o) ? 0 : failed();
}

void unlock(int fd, off_t start, off_t len)
{
    const std::uint64_t from = kLockBase + std::uint64_t(start);
    const std::uint64_t count = len == 0 ? kLockSpan - std::uint64_t(start) : std::uint64_t(len);
    OVERLAPPED o = at(from);
    ::UnlockFileEx(handleOf(fd), 0, DWORD(count), DWORD(count >> 32), &o);
}

}  // namespace jet::io
