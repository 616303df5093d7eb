// The writer's pager: page images of one file, read on first use and
// written back in order with syncs between the groups; the fcntl locks that
// keep two writers apart; and the Session that makes one public call one
// unit of work under the whole-file lock.
#include "jet/writer_internal.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace jet::wr {

void lockRange(int fd, short type, off_t start, off_t len)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    while (::fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
        if (errno == EINTR)
            continue;
        fail(Status::ioError(std::string("Die Datei kann nicht gesperrt werden: ") + systemText(errno)));
    }
}

// Never throws: it runs in destructors, and a failed unlock ends with the fd.
void unlockRange(int fd, off_t start, off_t len)
{
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    ::fcntl(fd, F_OFD_SETLK, &fl);
}

Pager::Pager(int fd) : fd_(fd) { drop(); }

void Pager::drop()
{
    images_.clear();
    dirty_.clear();
    off_t size = ::lseek(fd_, 0, SEEK_END);
    if (size < 0)
        fail(Status::ioError(std::string("Die Datei kann nicht gelesen werden: ") + systemText(errno)));
    count_ = std::uint32_t(size / kPage);
}

void Pager::readFresh(std::uint32_t n, std::uint8_t* out) const
{
    std::size_t done = 0;
    while (done < kPage) {
        ssize_t r = ::pread(fd_, out + done, kPage - done, off_t(n) * kPage + off_t(done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            fail(Status::ioError(std::string("Lesefehler: ") + systemText(errno)));
        if (r == 0)
            corrupt("Seite " + std::to_string(n) + " fehlt");
        done += std::size_t(r);
    }
}

void Pager::writeNow(std::uint32_t n, const std::uint8_t* data) const
{
    std::size_t done = 0;
    while (done < kPage) {
        ssize_t r = ::pwrite(fd_, data + done, kPage - done, off_t(n) * kPage + off_t(done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            fail(Status::ioError(std::string("Schreibfehler: ") + systemText(errno)));
        done += std::size_t(r);
    }
}

std::uint8_t* Pager::page(std::uint32_t n)
{
    auto it = images_.find(n);
    if (it != images_.end())
        return it->second.data();
    if (n >= count_)
        corrupt("Verweis auf Seite " + std::to_string(n) + " hinter dem Dateiende");
    std::vector<std::uint8_t> img(kPage);
    readFresh(n, img.data());
    return images_.emplace(n, std::move(img)).first->second.data();
}

std::uint8_t* Pager::allocate(std::uint32_t* n)
{
    if (count_ >= 0x00FFFFFFu)
        fail(Status::notSupported("Die Datenbank hat die größte mögliche Seitenzahl erreicht."));
    *n = count_++;
    dirty_.insert(*n);
    auto& img = images_[*n];
    img.assign(kPage, 0);
    return img.data();
}

void Pager::writeGroup(const std::vector<std::uint32_t>& pages)
{
    for (auto n : pages)
        writeNow(n, images_.at(n).data());
    if (!pages.empty() && ::fdatasync(fd_) != 0)
        fail(Status::ioError(std::string("Die Datei kann nicht gesichert werden: ") + systemText(errno)));
}

void Pager::flush(const std::set<std::uint32_t>& last)
{
    std::vector<std::uint32_t> first, second;
    for (auto n : dirty_)
        (last.count(n) ? second : first).push_back(n);
    writeGroup(first);
    writeGroup(second);
    dirty_.clear();
}

Session::Session(int f) : fd(f), pager(f)
{
    lockRange(fd, F_WRLCK, 0, 0);
    pager.drop();  // another writer may have changed the file since we last looked
}

Session::~Session() { unlockRange(fd, 0, 0); }

void Session::commit()
{
    std::set<std::uint32_t> last = metaPages;
    last.insert(1);
    pager.flush(last);
}

}  // namespace jet::wr
