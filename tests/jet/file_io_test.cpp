// The platform unit's promises that the engine's safety rests on, the same
// on every system: locks of two opens of one file exclude each other as
// whole file against page, while both can still read every byte; a move
// never replaces a file; sizes, truncation and identity agree.
#include "jet/file_io.h"
#include "support.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

namespace io = jet::io;
using jettest::TempFile;

constexpr off_t kPage = 4096;

// A file of `pages` pages, page n filled with byte n.
void writePages(const std::string& path, int pages)
{
    const int fd = io::openFile(path, io::kCreateEmpty);
    ASSERT_GE(fd, 0) << io::systemText(errno);
    std::vector<std::uint8_t> page(kPage);
    for (int n = 0; n < pages; ++n) {
        std::memset(page.data(), n, page.size());
        ASSERT_EQ(io::writeAt(fd, page.data(), page.size(), n * kPage), 0);
    }
    EXPECT_EQ(io::syncAll(fd), 0);
    io::closeFile(fd);
}

bool busy(int result) { return result != 0 && (errno == EAGAIN || errno == EACCES); }

TEST(FileIo, LocksOfTwoOpensExcludeEachOtherButNeverTheirReads)
{
    TempFile file;
    writePages(file.str(), 4);
    const int a = io::openFile(file.str(), io::kReadWrite), b = io::openFile(file.str(), io::kReadWrite);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    std::uint8_t page[kPage];

    // A writer holds the whole file: the other open gets no page and no
    // read lock, yet reads every page as it is.
    ASSERT_EQ(io::tryLock(a, io::Lock::Write, 0, 0), 0);
    EXPECT_TRUE(busy(io::tryLock(b, io::Lock::Write, 2 * kPage, kPage)));
    EXPECT_TRUE(busy(io::tryLock(b, io::Lock::Read, 0, 0)));
    for (int n = 0; n < 4; ++n) {
        ASSERT_EQ(io::readAt(b, page, kPage, n * kPage), kPage) << n << ": " << io::systemText(errno);
        EXPECT_EQ(page[kPage - 1], n);
    }
    io::unlock(a, 0, 0);

    // A page held: other pages are free, the whole file is not.
    ASSERT_EQ(io::tryLock(b, io::Lock::Write, 2 * kPage, kPage), 0);
    EXPECT_EQ(io::tryLock(a, io::Lock::Write, 3 * kPage, kPage), 0);
    EXPECT_TRUE(busy(io::tryLock(a, io::Lock::Write, 0, 0)));
    std::memset(page, 0x5A, sizeof page);
    EXPECT_EQ(io::writeAt(a, page, kPage, 2 * kPage), 0) << "a lock never stops a write";
    io::unlock(b, 2 * kPage, kPage);
    io::unlock(a, 3 * kPage, kPage);

    // Readers share; a writer waits for the last of them.
    ASSERT_EQ(io::tryLock(a, io::Lock::Read, 0, 0), 0);
    ASSERT_EQ(io::tryLock(b, io::Lock::Read, 0, 0), 0);
    io::unlock(a, 0, 0);
    EXPECT_TRUE(busy(io::tryLock(a, io::Lock::Write, 0, 0)));
    io::unlock(b, 0, 0);
    EXPECT_EQ(io::tryLock(a, io::Lock::Write, 0, 0), 0);
    io::unlock(a, 0, 0);
    io::closeFile(a);
    io::closeFile(b);
}

TEST(FileIo, AMoveNeverReplacesAndNamesAreToldApart)
{
    TempFile from, to, third;
    writePages(from.str(), 1);
    writePages(to.str(), 2);
    ASSERT_NE(io::moveNoReplace(from.str(), to.str()), 0);
    EXPECT_EQ(errno, EEXIST) << io::systemText(errno);
    EXPECT_EQ(std::filesystem::file_size(to.str()), std::uintmax_t(2 * kPage));
    EXPECT_TRUE(io::exists(from.str()));

    ASSERT_EQ(io::moveNoReplace(from.str(), third.str()), 0) << io::systemText(errno);
    EXPECT_FALSE(io::exists(from.str()));
    EXPECT_EQ(io::openFile(from.str(), io::kRead), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(io::openFile(third.str(), io::kCreateNew), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(io::systemText(ENOENT), "Datei nicht gefunden");

    // Two opens of one file are one file; another file is another.
    const int x = io::openFile(third.str(), io::kReadWrite), y = io::openFile(third.str(), io::kRead),
              z = io::openFile(to.str(), io::kRead);
    ASSERT_TRUE(x >= 0 && y >= 0 && z >= 0);
    io::FileInfo ix, iy, iz;
    ASSERT_EQ(io::fileInfo(x, ix) | io::fileInfo(y, iy) | io::fileInfo(z, iz), 0);
    EXPECT_TRUE(ix.regular && !ix.directory);
    EXPECT_TRUE(ix.device == iy.device && ix.inode == iy.inode);
    EXPECT_FALSE(ix.device == iz.device && ix.inode == iz.inode);
    // Cut back, it is that long through every open.
    ASSERT_EQ(io::truncate(x, 100), 0);
    EXPECT_EQ(io::fileSize(y), 100);
    ASSERT_EQ(io::fileInfo(y, iy), 0);
    EXPECT_EQ(iy.size, 100u);
    for (int fd : {x, y, z})
        io::closeFile(fd);
}

TEST(FileIo, AnUnnamedTemporaryFileHoldsWhatWasWritten)
{
    const int fd = io::openUnnamedTemp();
    ASSERT_GE(fd, 0) << io::systemText(errno);
    const std::vector<std::uint8_t> bytes(3 * kPage + 17, 0xC3);
    ASSERT_EQ(io::writeAt(fd, bytes.data(), bytes.size(), kPage), 0);
    std::vector<std::uint8_t> back(bytes.size() + 50);
    EXPECT_EQ(io::readAt(fd, back.data(), back.size(), kPage), ssize_t(bytes.size())) << "short only at the end";
    back.resize(bytes.size());
    EXPECT_EQ(back, bytes);
    io::closeFile(fd);
}

}  // namespace
