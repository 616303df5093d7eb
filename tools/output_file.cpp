/*
 * Creates new files under a part name beside the target and gives them the target name only once
 * their data are synced. A failed or interrupted write therefore leaves nothing under that name,
 * and an existing file is never replaced. newFileProblem checks the target, its folder and any
 * leftover part before anything is made. publishPart syncs the part, hands it to
 * store::platform::publishNew, removes it, and syncs the folder only on success. makeNewDatabase
 * runs a caller's builder on the part; OutputFile is for data written in pieces (open, write,
 * publish) and keeps its first error in error_, so every later call returns false.
 */
#include "tools/output_file.h"

#include "jet/file_io.h"
#include "store/platform.h"
#include "store/store.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

namespace admin {

// EDQUOT shares the no-space text where the platform defines it. 0 stands for a failing call that
// left errno at the zero its caller set beforehand. Any other number falls back to the system's
// own text.
QString systemReason(int error)
{
    switch (error) {
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
        return QStringLiteral("auf dem Datenträger ist kein Platz mehr");
    case EFBIG: return QStringLiteral("die Datei wird zu groß für den Datenträger");
    case EACCES:
    case EPERM: return QStringLiteral("keine Berechtigung, dort zu schreiben");
    case EROFS: return QStringLiteral("der Datenträger ist schreibgeschützt");
    case ENOENT: return QStringLiteral("den Ordner gibt es nicht");
    case ENOTDIR: return QStringLiteral("ein Teil des Pfads ist kein Ordner");
    case EISDIR: return QStringLiteral("das ist ein Ordner, keine Datei");
    case EEXIST: return QStringLiteral("die Datei gibt es schon");
    case EIO: return QStringLiteral("der Datenträger meldet einen Lese- oder Schreibfehler");
    case 0: return QStringLiteral("der Grund ist nicht bekannt");
    default: return QString::fromStdString(jet::io::systemText(error));
    }
}

QString cannotWrite(const QString& shownName, int error)
{
    return QStringLiteral("'%1' kann nicht geschrieben werden: %2.").arg(shownName, systemReason(error));
}

QString partPath(const QString& target, bool keepSuffix)
{
    if (!keepSuffix)
        return target + QStringLiteral(".teil");
    const QFileInfo info(target);
    const QString suffix = info.suffix();
    if (suffix.isEmpty())
        return target + QStringLiteral(".teil");
    // With the ending kept, "liste.mdb" has suffix "mdb", and left(9 - 3) gives "liste.", so the
    // result is "liste.teil.mdb". Without an ending, "liste" becomes "liste.teil", and keepSuffix
    // false turns "bericht.pdf" into "bericht.pdf.teil".
    return target.left(target.size() - suffix.size()) + QStringLiteral("teil.") + suffix;
}

QString newFileProblem(const QString& target, const QString& part)
{
    const QFileInfo info(target);
    if (info.isDir())
        return QStringLiteral("'%1' ist ein Ordner; bitte einen Dateinamen angeben.").arg(target);
    // isSymLink is asked too because exists() follows a link, so a dangling link reports false
    // while its name is taken.
    if (info.exists() || info.isSymLink())
        return QStringLiteral("Die Datei '%1' gibt es schon; sie wird nicht überschrieben.").arg(target);
    const QFileInfo folder(info.absolutePath());
    if (!folder.exists())
        return QStringLiteral("'%1' kann nicht geschrieben werden: den Ordner '%2' gibt es nicht.")
            .arg(target, QDir::toNativeSeparators(info.path()));
    if (!folder.isDir())
        return QStringLiteral("'%1' kann nicht geschrieben werden: '%2' ist kein Ordner.")
            .arg(target, QDir::toNativeSeparators(info.path()));
    // A leftover part is reported, never removed here; the user decides whether it may go.
    if (QFileInfo::exists(part) || QFileInfo(part).isSymLink())
        return QStringLiteral("'%1' gibt es schon (von einem abgebrochenen Lauf?); bitte erst entfernen.").arg(part);
    return {};
}

QString publishPart(const QString& part, const QString& target, const QString& shownName)
{
    QString error;
    if (!store::platform::syncPath(part)) {
        error = cannotWrite(shownName, errno);
    } else if (!store::platform::publishNew(part, target)) {
        // Saved before any message is built; EEXIST means the target appeared between the check
        // and this call.
        const int why = errno;
        error = why == EEXIST ? QStringLiteral("Die Datei '%1' ist inzwischen entstanden; sie wird nicht "
                                               "überschrieben.").arg(shownName)
                              : cannotWrite(shownName, why);
    }
    // Removed on every path; the folder is synced only after success, so the new name entry lasts.
    QFile::remove(part);
    if (error.isEmpty())
        store::platform::syncFolder(QFileInfo(target).absolutePath());
    return error;
}

void makeNewDatabase(const QString& target, const std::function<void(const QString& part)>& make)
{
    const QString part = partPath(target, true);
    if (const QString problem = newFileProblem(target, part); !problem.isEmpty())
        throw store::StoreError(problem);
    // Covers the part and a journal the builder may leave beside it; used after an exception and
    // after a failed publish.
    const auto removeOurs = [&] {
        QFile::remove(part);
        QFile::remove(part + QStringLiteral("-journal"));
    };
    try {
        make(part);
    } catch (const store::StoreError& e) {
        removeOurs();
        // Named as the organiser named it; a line of the input speaks for itself.
        QString message = e.message().replace(part, target);
        // The prefix is added only when the message neither names the target nor begins with a
        // line reference ("Zeile ").
        if (!message.contains(target) && !message.startsWith(QLatin1String("Zeile ")))
            message = QStringLiteral("'%1' kann nicht angelegt werden: %2").arg(target, message);
        throw store::StoreError(message, e.reason());
    } catch (...) {
        removeOurs();
        throw;
    }
    if (const QString error = publishPart(part, target, target); !error.isEmpty()) {
        removeOurs();
        throw store::StoreError(error);
    }
}

// file_ is declared after part_, so it is built with the part name computed just before it.
OutputFile::OutputFile(const QString& target, const QString& shownName)
    : target_(target), shown_(shownName), part_(partPath(target)), file_(part_)
{
}

OutputFile::~OutputFile() { abandon(); }

bool OutputFile::open()
{
    if (error_ = newFileProblem(target_, part_); !error_.isEmpty())
        return false;
    errno = 0;
    // NewOnly refuses a file that appeared after the check. ours_ is set only after success, so
    // abandon removes only a part this object made.
    if (!file_.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        error_ = cannotWrite(shown_, errno);
        return false;
    }
    ours_ = true;
    return true;
}

bool OutputFile::write(const char* data, qint64 size)
{
    if (!error_.isEmpty() || !file_.isOpen())
        return false;
    errno = 0;
    // A short write counts as a failure and, kept in error_, stops every later write.
    if (file_.write(data, size) != size) {
        error_ = cannotWrite(shown_, errno);
        return false;
    }
    return true;
}

bool OutputFile::publish()
{
    if (!error_.isEmpty() || !file_.isOpen())
        return false;
    errno = 0;
    // flush hands Qt's buffer to the system, and syncFile puts it on disk before the close and
    // publish.
    if (!file_.flush() || !store::platform::syncFile(file_.handle())) {
        error_ = cannotWrite(shown_, errno);
        return false;
    }
    file_.close();
    // Cleared before publishPart, which removes the part whichever way it ends, so the destructor
    // has nothing left to do.
    ours_ = false;
    error_ = publishPart(part_, target_, shown_);
    return error_.isEmpty();
}

void OutputFile::abandon()
{
    if (!ours_)
        return;
    file_.close();
    QFile::remove(part_);
    ours_ = false;
}

}  // namespace admin
