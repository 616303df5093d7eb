// The rollback journal: writing it, checking it, undoing a commit from it,
// and the counted system calls of the write path (see journal.h).
#include "jet/journal.h"

#include "jet/file_io.h"
#include "jet/writer_internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace jet::journal {

namespace {

constexpr char kMagic[kMagicSize + 1] = "JETUNDO2";
constexpr char kMagicFirst[kMagicSize + 1] = "JETUNDO1";
constexpr std::size_t kHeaderFirst = kMagicSize + 4 + 4 + 8;  // the first layout's header
constexpr std::size_t kRecordSize = 4 + wr::kPage;
// About eight megabytes of new pages wait in memory, then go out together;
// CHECKIN_SPILL_PAGES sets fewer, so a test of a whole program can take
// the path of a long unit with a short list.
constexpr std::size_t kDefaultSpill = (8u << 20) / wr::kPage;
std::size_t initialSpill()
{
    const char* set = std::getenv("CHECKIN_SPILL_PAGES");
    char* end = nullptr;
    const unsigned long pages = set ? std::strtoul(set, &end, 10) : 0;
    return set && *set && end && *end == '\0' && pages > 0 && pages <= kDefaultSpill ? std::size_t(pages)
                                                                                   : kDefaultSpill;
}
std::size_t spill = initialSpill();

std::atomic<long> seen{0};
FaultPlan plan;

// For a power cut: what each write or truncation since the file's last
// sync replaced, oldest first, to be put back when the cut comes.
struct Unsynced {
    std::string path;
    std::uint64_t dev, ino;
    off_t at, sizeBefore;
    std::vector<std::uint8_t> before;
};
std::vector<Unsynced> unsynced;

void remember(int fd, off_t at, std::size_t size)
{
    if (plan.lost == FaultPlan::Lost::Nothing)
        return;
    io::FileInfo st;
    std::string path = io::pathOf(fd);
    if (path.empty() || io::fileInfo(fd, st) != 0)
        return;
    Unsynced u{std::move(path), st.device, st.inode, at, off_t(st.size), {}};
    if (std::uint64_t(at) < st.size) {
        u.before.resize(std::min<std::size_t>(size, std::size_t(st.size - std::uint64_t(at))));
        const ssize_t r = io::readAt(fd, u.before.data(), u.before.size(), at);
        u.before.resize(r > 0 ? std::size_t(r) : 0);
    }
    unsynced.push_back(std::move(u));
}

void synced(int fd)
{
    io::FileInfo st;
    if (io::fileInfo(fd, st) != 0)
        return;
    std::erase_if(unsynced, [&](const Unsynced& u) { return u.dev == st.device && u.ino == st.inode; });
}

void loseUnsynced()
{
    for (auto u = unsynced.rbegin(); u != unsynced.rend(); ++u) {
        const bool journal = u->path.ends_with("-journal");
        if ((plan.lost == FaultPlan::Lost::Journal && !journal) || (plan.lost == FaultPlan::Lost::Database && journal))
            continue;
        const int fd = io::openFile(u->path, io::kReadWrite);
        if (fd < 0)
            continue;
        [[maybe_unused]] auto w = io::writeAt(fd, u->before.data(), u->before.size(), u->at);
        [[maybe_unused]] auto t = io::truncate(fd, u->sizeBefore);
        io::closeFile(fd);
    }
}

// Counts one operation; true when it is to fail (errno is then set). Ends
// the process when the plan says so, after `partial` when given.
template <class Partial>
bool faulty(Partial partial)
{
    long n = ++seen;
    if (plan.dieAt && n == plan.dieAt) {
        if (plan.lost == FaultPlan::Lost::Nothing)
            partial();
        else
            loseUnsynced();
        std::_Exit(77);
    }
    if (plan.failAt && (n == plan.failAt || (plan.sticky && n > plan.failAt))) {
        errno = plan.error;
        return true;
    }
    return false;
}
bool faulty()
{
    return faulty([] {});
}

std::uint64_t checksum(const std::uint8_t* p, std::size_t n)
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

void put64(std::uint8_t* p, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = std::uint8_t(v >> (8 * i));
}
std::uint64_t get64(const std::uint8_t* p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

}  // namespace

std::string pathFor(const std::string& database) { return database + "-journal"; }

void setFaultPlan(const FaultPlan& p)
{
    plan = p;
    seen = 0;
    unsynced.clear();
}

long operationCount() { return seen; }

void setSpillPages(std::size_t pages) { spill = pages ? pages : initialSpill(); }
std::size_t spillPages() { return spill; }

int writeAt(int fd, const std::uint8_t* data, std::size_t size, off_t at)
{
    remember(fd, at, size);
    if (faulty([&] { [[maybe_unused]] auto r = io::writeAt(fd, data, size / 2, at); }))
        return -1;
    return io::writeAt(fd, data, size, at);
}

int syncData(int fd)
{
    if (faulty() || io::syncData(fd) != 0)
        return -1;
    synced(fd);
    return 0;
}

int syncAll(int fd)
{
    if (faulty() || io::syncAll(fd) != 0)
        return -1;
    synced(fd);
    return 0;
}

int truncateTo(int fd, off_t length)
{
    const off_t size = io::fileSize(fd);
    if (size > length)
        remember(fd, length, std::size_t(size - length));
    return faulty() ? -1 : io::truncate(fd, length);
}
int removeFile(const std::string& path) { return faulty() ? -1 : io::removeFile(path); }

int syncFolderOf(const std::string& path) { return faulty() ? -1 : io::syncFolderOf(path); }

}  // namespace jet::journal

namespace jet::wr {

using namespace journal;

namespace {

[[noreturn]] void failIo(const std::string& what, int error)
{
    fail(Status::ioError(what + ": " + systemText(error) + "."));
}

// The original bytes of page n, zero-filled past the end of the file.
void readOriginal(int fd, std::uint32_t n, std::uint8_t* out)
{
    std::memset(out, 0, kPage);
    if (io::readAt(fd, out, kPage, off_t(n) * kPage) < 0)
        failIo("Die Datei kann nicht gelesen werden", errno);
}

// What a journal found on disk asks for, for a database now `dbLength`
// long. A commit only appends and an undo cuts back to the journal's
// length, so a database shorter than that is another file: its journal is
// not for it (Nothing).
struct Found {
    enum Kind { Nothing, CutBack, Whole } kind = Nothing;
    std::uint64_t length = 0;
    std::size_t recordsAt = 0, records = 0;
    // Whether undoing would change the database.
    bool changes(off_t dbLength) const
    {
        return kind == Whole || (kind == CutBack && std::uint64_t(dbLength) > length);
    }
};

Found inspect(const std::vector<std::uint8_t>& bytes, off_t dbLength)
{
    Found f;
    const std::uint8_t* h = bytes.data();
    const bool first = bytes.size() >= kHeaderFirst && std::memcmp(h, kMagicFirst, kMagicSize) == 0;
    const bool second = bytes.size() >= kHeaderSize && std::memcmp(h, kMagic, kMagicSize) == 0 &&
                        checksum(h, kHeaderSize - 8) == get64(h + kHeaderSize - 8);
    if ((!first && !second) || get32(h + 8) != kPage)
        return f;
    f.length = get64(h + 16);
    if (f.length > std::uint64_t(dbLength))
        return {};
    f.recordsAt = first ? kHeaderFirst : kHeaderSize;
    const std::uint64_t records = first ? get32(h + 12) : (bytes.size() - f.recordsAt) / kRecordSize;
    const bool sized = bytes.size() == f.recordsAt + records * kRecordSize + kChecksumSize;
    const std::size_t body = bytes.size() - kChecksumSize;
    bool whole = sized && checksum(h, body) == get64(h + body);
    for (std::uint64_t i = 0; whole && i < records; ++i)
        if (std::uint64_t(get32(h + f.recordsAt + i * kRecordSize)) * kPage >= f.length)
            whole = false;
    if (whole) {
        f.kind = Found::Whole;
        f.records = std::size_t(records);
    } else {
        // The first layout was written before the database was touched at
        // all; the second's header alone means only its tail may have been.
        f.kind = second ? Found::CutBack : Found::Nothing;
    }
    return f;
}

off_t lengthOf(int fd)
{
    const off_t size = io::fileSize(fd);
    if (size < 0)
        failIo("Die Datei kann nicht gelesen werden", errno);
    return size;
}

// The journal's bytes; none when it cannot be a whole journal for a
// database now `dbLength` long (at most one record per page of it).
std::vector<std::uint8_t> readJournal(int fd, off_t dbLength)
{
    io::FileInfo st;
    if (io::fileInfo(fd, st) != 0)
        failIo("Die Sicherungsdatei kann nicht gelesen werden", errno);
    const std::uint64_t most = kHeaderSize + (std::uint64_t(dbLength) / kPage + 1) * kRecordSize + kChecksumSize;
    if (!st.regular || st.size > most)
        return {};
    std::vector<std::uint8_t> bytes(std::size_t(st.size));
    const ssize_t got = io::readAt(fd, bytes.data(), bytes.size(), 0);
    if (got < 0)
        failIo("Die Sicherungsdatei kann nicht gelesen werden", errno);
    bytes.resize(std::size_t(got));
    return bytes;
}

}  // namespace

namespace {

// A whole journal: header, the original images of `pages`, checksum.
std::vector<std::uint8_t> journalBytes(int db, off_t length, const std::vector<std::uint32_t>& pages)
{
    std::vector<std::uint8_t> bytes(kHeaderSize + pages.size() * kRecordSize + kChecksumSize);
    std::uint8_t* p = bytes.data();
    std::memcpy(p, kMagic, kMagicSize);
    put32(p + 8, kPage);
    put64(p + 16, std::uint64_t(length));
    put64(p + kHeaderSize - 8, checksum(p, kHeaderSize - 8));
    for (std::size_t i = 0; i < pages.size(); ++i) {
        std::uint8_t* rec = p + kHeaderSize + i * kRecordSize;
        put32(rec, pages[i]);
        readOriginal(db, pages[i], rec + 4);
    }
    const std::size_t body = bytes.size() - kChecksumSize;
    put64(p + body, checksum(p, body));
    return bytes;
}

}  // namespace

Journal::Journal(std::string path, int db, off_t length, const std::vector<std::uint32_t>& pages)
    : path_(std::move(path)), db_(db), length_(length), records_(pages.size())
{
    bytes_ = journalBytes(db, length, pages);
    fd_ = io::openFile(path_, io::kCreateEmpty | io::kNoFollow);
    if (fd_ < 0) {
        const int e = errno;
        const std::string text = "Neben der Datenbank kann die Sicherungsdatei '" + path_ + "' nicht angelegt werden: " +
                                 systemText(e) + ".";
        fail(e == EACCES || e == EPERM || e == EROFS ? Status::readOnly(text) : Status::ioError(text));
    }
    // Nothing of the database is touched yet: on failure the journal goes.
    if (writeAt(fd_, bytes_.data(), bytes_.size(), 0) != 0 || syncAll(fd_) != 0 || syncFolderOf(path_) != 0) {
        const int e = errno;
        io::closeFile(fd_);
        fd_ = -1;
        io::removeFile(path_);
        failIo("Die Sicherungsdatei kann nicht geschrieben werden", e);
    }
    intact_ = true;
}

void Journal::save(const std::vector<std::uint32_t>& pages)
{
    if (pages.empty())
        return;  // what is on disk already says it all: cut back to the length
    // The header stays as it is on disk; until the records are synced the
    // journal only asks for the file to be cut back, which is all it needs
    // while no existing page has been overwritten.
    bytes_ = journalBytes(db_, length_, pages);
    records_ = pages.size();
    intact_ = false;
    if (writeAt(fd_, bytes_.data() + kHeaderSize, bytes_.size() - kHeaderSize, off_t(kHeaderSize)) != 0 ||
        syncAll(fd_) != 0)
        failIo("Die Sicherungsdatei kann nicht geschrieben werden", errno);
    intact_ = true;
}

Journal::Journal(std::string path, int db, int fd, std::vector<std::uint8_t> bytes, off_t length,
                 std::size_t recordsAt, std::size_t records)
    : path_(std::move(path)), db_(db), fd_(fd), bytes_(std::move(bytes)), length_(length), recordsAt_(recordsAt),
      records_(records), intact_(true)
{
}

Journal::~Journal()
{
    if (fd_ >= 0)
        io::closeFile(fd_);
}

void Journal::finish()
{
    // The commit point: once the emptied journal is synced, no opener will
    // undo the commit. Until then undo() can still put everything back.
    const std::string what = "Die Änderung kann nicht abgeschlossen werden: ";
    if (truncateTo(fd_, 0) != 0)
        undoAfter(what + systemText(errno) + ".");
    if (syncAll(fd_) != 0) {
        intact_ = false;
        undoAfter(what + systemText(errno) + ".");
    }
    io::closeFile(fd_);
    fd_ = -1;
    // An empty journal is never undone, and the next opener deletes it: a
    // failure from here on changes nothing that matters.
    if (removeFile(path_) == 0)
        syncFolderOf(path_);
}

void Journal::undoAfter(std::string text)
{
    try {
        undo();
    } catch (const Failure&) {
        text += " Die Datei wird beim nächsten Öffnen wiederhergestellt.";
    }
    fail(Status::ioError(text));
}

void Journal::undo()
{
    // A journal emptied but maybe not synced is written again first: the
    // database may only be touched while a whole journal is on disk.
    if (!intact_) {
        if (writeAt(fd_, bytes_.data(), bytes_.size(), 0) != 0 || syncAll(fd_) != 0)
            failIo("Die Sicherungsdatei kann nicht geschrieben werden", errno);
        intact_ = true;
    }
    for (std::size_t i = 0; i < records_; ++i) {
        const std::uint8_t* rec = bytes_.data() + recordsAt_ + i * kRecordSize;
        if (writeAt(db_, rec + 4, kPage, off_t(get32(rec)) * kPage) != 0)
            failIo("Die Datei kann nicht wiederhergestellt werden", errno);
    }
    if (truncateTo(db_, length_) != 0 || syncData(db_) != 0)
        failIo("Die Datei kann nicht wiederhergestellt werden", errno);
    // The database is as before; a journal that stays would be undone again
    // over later changes, so failing to void it fails the call.
    if (truncateTo(fd_, 0) != 0 || syncAll(fd_) != 0)
        failIo("Die Sicherungsdatei kann nicht geleert werden", errno);
    intact_ = false;
    io::closeFile(fd_);
    fd_ = -1;
    if (removeFile(path_) == 0)
        syncFolderOf(path_);
}

bool journalPresent(const std::string& path)
{
    return io::exists(path);
}

void recoverJournal(int db, const std::string& path)
{
    int fd = io::openFile(path, io::kReadWrite | io::kNoFollow | io::kNoBlock);
    if (fd < 0) {
        if (errno == ENOENT)
            return;
        failIo("Die Sicherungsdatei '" + path + "' kann nicht geöffnet werden", errno);
    }
    std::vector<std::uint8_t> bytes;
    off_t dbLength = 0;
    try {
        dbLength = lengthOf(db);
        bytes = readJournal(fd, dbLength);
    } catch (const Failure&) {
        io::closeFile(fd);
        throw;
    }
    const Found found = inspect(bytes, dbLength);
    if (!found.changes(dbLength)) {
        // Written only in part before the database was touched, or nothing
        // past its old end is left to cut: the journal just goes.
        io::closeFile(fd);
        if (removeFile(path) != 0 && errno != ENOENT)
            failIo("Die unvollständige Sicherungsdatei '" + path + "' kann nicht gelöscht werden", errno);
        syncFolderOf(path);
        return;
    }
    Journal(path, db, fd, std::move(bytes), off_t(found.length), found.recordsAt, found.records).undo();
}

}  // namespace jet::wr

namespace jet::journal {

Result<std::optional<Pending>> pendingFor(const std::string& path, int readerFd)
{
    const std::string jpath = pathFor(path);
    if (!wr::journalPresent(jpath))
        return std::optional<Pending>{};
    return wr::guarded([&]() -> Result<std::optional<Pending>> {
        // A journal of a writer still at work is no concern of ours: wait
        // until no writer holds the file, then look at what is left.
        wr::lockRange(readerFd, io::Lock::Read, 0, 0);
        struct Unlock {
            int fd;
            ~Unlock() { wr::unlockRange(fd, 0, 0); }
        } unlock{readerFd};
        const int jfd = io::openFile(jpath, io::kRead | io::kNoFollow | io::kNoBlock);
        if (jfd < 0)
            return std::optional<Pending>{};
        struct Close {
            int fd;
            ~Close() { io::closeFile(fd); }
        } close{jfd};
        const off_t dbLength = wr::lengthOf(readerFd);
        const std::vector<std::uint8_t> bytes = wr::readJournal(jfd, dbLength);
        const wr::Found found = wr::inspect(bytes, dbLength);
        if (!found.changes(dbLength))
            return std::optional<Pending>{};
        Pending p;
        p.journal = jpath;
        p.lengthBefore = found.length;
        p.lengthNow = std::uint64_t(dbLength);
        for (std::size_t i = 0; i < found.records; ++i) {
            const std::uint8_t* rec = bytes.data() + found.recordsAt + i * kRecordSize;
            p.images.push_back({wr::get32(rec), std::vector<std::uint8_t>(rec + 4, rec + 4 + wr::kPage)});
        }
        return std::optional<Pending>{std::move(p)};
    });
}

std::string describe(const std::string& path, const Pending& p, int readerFd)
{
    std::string undo;
    const std::uint64_t pagesBefore = p.lengthBefore / wr::kPage, pagesNow = p.lengthNow / wr::kPage;
    if (pagesNow > pagesBefore)
        undo = std::to_string(pagesNow - pagesBefore) + " angehängte Seite" + (pagesNow - pagesBefore == 1 ? "" : "n") +
               " (ab Seite " + std::to_string(pagesBefore) + ") fallen weg";
    if (!p.images.empty())
        undo += (undo.empty() ? "" : ", ") + std::to_string(p.images.size()) + " Seite" +
                (p.images.size() == 1 ? " bekommt ihren" : "n bekommen ihren") + " vorigen Inhalt zurück";
    // The rows a table would lose or get back: the count its definition
    // keeps, now and in the saved image (tables our writer made carry the
    // magic number there; others are left out rather than guessed at).
    const auto& L = format::kJet4;
    for (const auto& [page, before] : p.images) {
        std::uint8_t now[wr::kPage];
        if (io::readAt(readerFd, now, wr::kPage, off_t(page) * wr::kPage) != ssize_t(wr::kPage))
            continue;
        const auto isTableStart = [](const std::uint8_t* d) {
            return d[0] == format::kPageTableDef && wr::get32(d + format::kTdefMagicJet4) == format::kTableMagic;
        };
        if (!isTableStart(before.data()) || !isTableStart(now))
            continue;
        const std::uint32_t was = wr::get32(before.data() + L.tdefRowCount), is = wr::get32(now + L.tdefRowCount);
        if (was != is)
            undo += "; die Tabelle auf Seite " + std::to_string(page) + " hat danach wieder " + std::to_string(was) +
                    " statt " + std::to_string(is) + " Zeilen";
    }
    if (undo.empty())
        undo = "die Datei wird auf ihre vorige Länge gekürzt";
    return "In der Datenbankdatei '" + path + "' wurde ein Schreibvorgang unterbrochen; seine "
           "Sicherungsdatei '" + p.journal + "' liegt noch daneben. Wer die Datei als Nächstes mit Schreibrechten "
           "öffnet (ein Platz des Check-ins oder checkin-admin import), nimmt ihn zurück: " + undo +
           ". Bis dahin wird sie hier nicht gelesen; sie und die Sicherungsdatei bleiben unverändert.";
}

}  // namespace jet::journal
