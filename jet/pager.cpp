// The writer's pager: page images of one file, read on first use and
// written back under a rollback journal in order with syncs between the
// groups; the byte-range locks that keep two writers apart, with a bounded
// wait; and the Session that makes one public call one unit of work under
// the whole-file lock.
#include "jet/journal.h"
#include "jet/writer_internal.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace jet {

namespace {
// Another desk's commit takes well under a second; a lock held longer
// belongs to a program that may never let go, and the desk must not freeze.
std::atomic<long long> lockWaitMs{3000};
constexpr auto kLockPoll = std::chrono::milliseconds(10);
}  // namespace

void setLockWait(std::chrono::milliseconds wait) { lockWaitMs = wait.count(); }

}  // namespace jet

namespace jet::wr {

void lockRange(int fd, io::Lock type, off_t start, off_t len)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lockWaitMs.load());
    while (io::tryLock(fd, type, start, len) != 0) {
        if (errno != EAGAIN && errno != EACCES)
            fail(Status::ioError(std::string("Die Datei kann nicht gesperrt werden: ") + systemText(errno)));
        if (std::chrono::steady_clock::now() >= deadline)
            fail(Status::busy("Die Datenbankdatei ist gerade von einem anderen Programm gesperrt; "
                              "bitte gleich noch einmal versuchen."));
        std::this_thread::sleep_for(kLockPoll);
    }
}

// Never throws: it runs in destructors, and a failed unlock ends with the fd.
void unlockRange(int fd, off_t start, off_t len) { io::unlock(fd, start, len); }

Pager::Pager(int fd) : fd_(fd) { drop(); }

Pager::~Pager() = default;

void Pager::drop()
{
    images_.clear();
    spilled_ = false;
    journal_.reset();
    dirty_.clear();
    const off_t size = io::fileSize(fd_);
    if (size < 0)
        fail(Status::ioError(std::string("Die Datei kann nicht gelesen werden: ") + systemText(errno)));
    length_ = size;
    count_ = std::uint32_t(size / kPage);
}

void Pager::readFresh(std::uint32_t n, std::uint8_t* out) const
{
    const ssize_t r = io::readAt(fd_, out, kPage, off_t(n) * kPage);
    if (r < 0)
        fail(Status::ioError(std::string("Lesefehler: ") + systemText(errno)));
    if (r < ssize_t(kPage))
        corrupt("Seite " + std::to_string(n) + " fehlt");
}

void Pager::writeNow(std::uint32_t n, const std::uint8_t* data) const
{
    if (journal::writeAt(fd_, data, kPage, off_t(n) * kPage) != 0)
        fail(Status::ioError(std::string("Schreibfehler: ") + systemText(errno)));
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
    if (count_ >= format::kMaxPages)
        fail(Status::notSupported("Die Datenbank hat die größte mögliche Seitenzahl erreicht."));
    *n = count_++;
    dirty_.insert(*n);
    auto& img = images_[*n];
    img.assign(kPage, 0);
    return img.data();
}

// Neighbouring pages (the new ones at the end, mostly) go down in one call,
// up to a megabyte: a long run is not copied whole a second time.
void Pager::writeRun(const std::vector<std::uint32_t>& pages)
{
    constexpr std::size_t kRunPages = (1 << 20) / kPage;
    std::vector<std::uint8_t> run;
    for (std::size_t i = 0; i < pages.size();) {
        std::size_t n = 1;
        while (i + n < pages.size() && pages[i + n] == pages[i] + n && n < kRunPages)
            ++n;
        run.resize(n * kPage);
        for (std::size_t k = 0; k < n; ++k)
            std::memcpy(run.data() + k * kPage, images_.at(pages[i + k]).data(), kPage);
        if (journal::writeAt(fd_, run.data(), run.size(), off_t(pages[i]) * kPage) != 0)
            fail(Status::ioError(std::string("Schreibfehler: ") + systemText(errno)));
        i += n;
    }
}

void Pager::writeGroup(const std::vector<std::uint32_t>& pages)
{
    writeRun(pages);
    if (!pages.empty() && journal::syncData(fd_) != 0)
        fail(Status::ioError(std::string("Die Datei kann nicht gesichert werden: ") + systemText(errno)));
}

void Pager::spill(const std::set<std::uint32_t>& keep)
{
    // Called for every page an index build finishes: most calls find
    // nothing to do, and should find it out at once.
    if (dirty_.size() < journal::spillPages() && images_.size() <= dirty_.size())
        return;
    const auto forget = [&] {
        std::erase_if(images_, [&](const auto& image) { return !dirty_.count(image.first) && !keep.count(image.first); });
    };
    const std::uint32_t firstNew = std::uint32_t(length_ / kPage);
    std::vector<std::uint32_t> out;
    for (auto it = dirty_.lower_bound(firstNew); it != dirty_.end(); ++it)
        if (!keep.count(*it))
            out.push_back(*it);
    if (out.size() < journal::spillPages())
        return forget();
    // The journal names the length to cut back to before the file grows:
    // whatever a crash leaves past it, the next opener cuts off.
    if (!journalPath_.empty() && !journal_)
        journal_ = std::make_unique<Journal>(journalPath_, fd_, length_, std::vector<std::uint32_t>{});
    spilled_ = true;
    writeRun(out);  // unsynced for now: flush syncs it before anything points here
    for (auto n : out)
        dirty_.erase(n);
    forget();
}

void Pager::abandon() noexcept
{
    if (!journal_)
        return;
    try {
        journal_->undo();
    } catch (...) {
        // left hot for the next opener; the error that ended the unit is the one to tell
    }
    journal_.reset();
}

void Pager::flush(const std::set<std::uint32_t>& last, const std::string& journalPath)
{
    if (dirty_.empty() && !spilled_)
        return;
    std::vector<std::uint32_t> first, second, overwritten;
    for (auto n : dirty_) {
        (last.count(n) ? second : first).push_back(n);
        if (off_t(n) * kPage < length_)
            overwritten.push_back(n);
    }
    // Pages written early are synced with the first group, which always
    // comes before the pages pointing to them.
    auto write = [&] {
        writeGroup(first);
        if (first.empty() && spilled_ && journal::syncData(fd_) != 0)
            fail(Status::ioError(std::string("Die Datei kann nicht gesichert werden: ") + systemText(errno)));
        writeGroup(second);
    };
    if (journalPath.empty()) {
        write();
    } else {
        std::unique_ptr<Journal> journal = std::move(journal_);
        try {
            if (journal)
                journal->save(overwritten);
            else
                journal = std::make_unique<Journal>(journalPath, fd_, length_, overwritten);
        } catch (const Failure& f) {
            if (!journal)
                throw;  // nothing of the database was touched
            journal->undoAfter(f.status.message());
        }
        try {
            write();
        } catch (const Failure& f) {
            journal->undoAfter(f.status.message());
        } catch (...) {
            try {
                journal->undo();
            } catch (const Failure&) {
                // left hot for the next opener; the first error is the one to tell
            }
            throw;
        }
        journal->finish();
    }
    dirty_.clear();
    spilled_ = false;
}

Session::Session(int f, std::string j) : fd(f), journal(std::move(j)), pager(f)
{
    pager.useJournal(journal);
    lockRange(fd, io::Lock::Write, 0, 0);
    try {
        // Holding the whole file, any journal is hot: its writer died.
        if (!journal.empty())
            recoverJournal(fd, journal);
        pager.drop();  // another writer may have changed the file since we last looked
    } catch (...) {
        unlockRange(fd, 0, 0);
        throw;
    }
}

Session::~Session()
{
    if (!committed)
        pager.abandon();
    unlockRange(fd, 0, 0);
}

void Session::commit()
{
    std::set<std::uint32_t> last = metaPages;
    last.insert(1);
    pager.flush(last, journal);
    committed = true;
}

void lockPage(int fd, const std::string& journal, std::uint32_t page)
{
    for (;;) {
        lockRange(fd, io::Lock::Write, off_t(page) * kPage, kPage);
        if (!journalPresent(journal))
            return;
        unlockRange(fd, off_t(page) * kPage, kPage);
        Session recover(fd, journal);
    }
}

}  // namespace jet::wr
