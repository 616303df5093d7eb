// POSIX file I/O for the engine (file_io.h).
#include "jet/file_io.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace jet::io {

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
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return -1;
    const int r = ::fsync(dfd);
    const int error = errno;
    ::close(dfd);
    errno = error;
    return r != 0 && errno == EINVAL ? 0 : r;
}

int tryLock(int fd, short type, off_t start, off_t len)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    int r;
    while ((r = ::fcntl(fd, F_OFD_SETLK, &fl)) != 0 && errno == EINTR) {
    }
    return r;
}

void unlock(int fd, off_t start, off_t len)
{
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    ::fcntl(fd, F_OFD_SETLK, &fl);
}

std::string systemText(int error)
{
    switch (error) {
    case ENOENT: return "Datei nicht gefunden";
    case EACCES:
    case EPERM: return "keine Berechtigung";
    case EROFS: return "das Laufwerk ist schreibgeschützt";
    case ENOSPC: return "das Laufwerk ist voll";
    case EEXIST: return "die Datei gibt es schon";
    case EISDIR: return "ist ein Verzeichnis";
    case ENOTDIR: return "ein Teil des Pfads ist kein Verzeichnis";
    case EIO: return "Ein-/Ausgabefehler";
    case EMFILE:
    case ENFILE: return "zu viele offene Dateien";
    default: return "Systemfehler " + std::to_string(error);
    }
}

}  // namespace jet::io
