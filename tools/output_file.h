// Every file checkin-admin makes is written under a name of its own in the
// same folder (`NAME.teil`), synced, and only then given the name asked
// for: a full disk, a crash or Ctrl+C leaves no half file under that name
// (the next try would take it for the finished one, or refuse to overwrite
// it), and a file that appeared meanwhile is never replaced.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <functional>

namespace admin {

// Why a file call failed, in German, from the system's error number; what
// the system says is quoted only for numbers without a German text.
QString systemReason(int error);

// "'NAME' kann nicht geschrieben werden: REASON." for the last system error.
QString cannotWrite(const QString& shownName, int error);

// Where the file `target` is made before it gets its name: `target.teil`,
// or for a database `NAME.teil.mdb` (the kind goes by the ending).
QString partPath(const QString& target, bool keepSuffix = false);

// Empty when `target` can be made as a new file; else the German message
// (it exists, is a folder, its folder is missing, a leftover `.teil` file
// is in the way).
QString newFileProblem(const QString& target, const QString& part);

// Gives the finished `part` the name `target`: synced first, then linked
// (never replacing a file), then `part` removed and the folder synced.
// Empty when done, else the German message; `part` is removed either way.
QString publishPart(const QString& part, const QString& target, const QString& shownName);

// A new database file: `make` builds it under the part's name (which keeps
// the ending, so it is of the same kind), then it is published. Throws
// StoreError with a German message; on any failure, Ctrl+C included, the
// part and a journal beside it are removed.
void makeNewDatabase(const QString& target, const std::function<void(const QString& part)>& make);

// A new file written in pieces; destroyed before publish(), it leaves
// nothing behind.
class OutputFile {
public:
    OutputFile(const QString& target, const QString& shownName);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool open();  // false: error() says why
    bool write(const char* data, qint64 size);
    bool write(const QByteArray& bytes) { return write(bytes.constData(), bytes.size()); }
    bool publish();  // the written file under its name
    void abandon();  // removes what was written
    const QString& error() const { return error_; }

private:
    QString target_, shown_, part_, error_;
    QFile file_;
    bool ours_ = false;  // the part file was made by this object
};

}  // namespace admin
