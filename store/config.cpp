// The configuration file and the choice of the database file.
//
// The INI reader follows the rules desks have always relied on for this
// file: names without regard to case, blanks around values dropped, one pair
// of enclosing quotes removed, values cut at 2047 characters, the first
// matching entry wins. It streams the file line by line so that a huge or
// binary file costs time in proportion to its size and no more memory than
// one capped line.
#include "store/config.h"

#include "store/connection_text.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QSysInfo>

namespace store {

namespace {

constexpr qsizetype kMaxValue = 2047;
// Longer lines are read in pieces and only the first piece is looked at: no
// section or key name of ours comes near this, and a value is cut anyway.
constexpr qint64 kMaxLine = 64 * 1024;

QByteArray trimBlanks(const QByteArray& s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
        --e;
    return s.mid(b, e - b);
}

// INI files on a desk come from Windows editors (ANSI) as often as from
// Linux ones (UTF-8): take UTF-8 when the bytes are valid UTF-8.
QString decode(const QByteArray& bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString s = utf8.decode(bytes);
    if (!utf8.hasError())
        return s;
    return QString::fromLatin1(bytes);
}

bool isExistingFile(const QString& path)
{
    if (path.isEmpty())
        return false;
    QFileInfo info(path);
    return info.exists() && !info.isDir();
}

}  // namespace

QString configFileName(const QString& executablePath)
{
    const qsizetype sep = std::max({executablePath.lastIndexOf(u'/'), executablePath.lastIndexOf(u'\\'),
                                    executablePath.lastIndexOf(u':')});
    const qsizetype dot = executablePath.lastIndexOf(u'.');
    if (dot > sep)
        return executablePath.left(dot) + QStringLiteral(".ini");
    return executablePath + QStringLiteral(".ini");
}

namespace {

// Notepad's "Unicode" saves UTF-16 with a byte order mark; such a file is
// read as a whole (INI files are small; a huge one is cut) and handed on
// as UTF-8. Returns false for a file that is not UTF-16.
constexpr qint64 kMaxUtf16 = 4 * 1024 * 1024;

bool utf16AsUtf8(QFile& f, QBuffer& out)
{
    const QByteArray head = f.peek(2);
    if (head.size() < 2)
        return false;
    const bool le = head == QByteArray("\xFF\xFE", 2);
    const bool be = head == QByteArray("\xFE\xFF", 2);
    if (!le && !be)
        return false;
    const QByteArray bytes = f.read(kMaxUtf16);
    QStringDecoder decoder(le ? QStringDecoder::Utf16LE : QStringDecoder::Utf16BE);
    out.setData(QString(decoder.decode(bytes)).toUtf8());
    return true;
}

}  // namespace

QString readProfileString(const QString& file, const QString& section, const QString& key,
                          const QString& fallback)
{
    QFile disk(file);
    if (!QFileInfo(file).isFile() || !disk.open(QIODevice::ReadOnly))
        return fallback;
    QBuffer converted;
    QIODevice& f = utf16AsUtf8(disk, converted) && converted.open(QIODevice::ReadOnly)
                       ? static_cast<QIODevice&>(converted)
                       : static_cast<QIODevice&>(disk);

    bool inSection = false;
    bool firstLine = true;
    while (!f.atEnd()) {
        QByteArray line = f.readLine(kMaxLine);
        if (line.isEmpty() && disk.error() != QFileDevice::NoError)
            return fallback;
        // Skip the rest of an over-long line.
        while (!line.endsWith('\n') && line.size() >= kMaxLine - 1 && !f.atEnd()) {
            const QByteArray rest = f.readLine(kMaxLine);
            if (rest.isEmpty() || rest.endsWith('\n'))
                break;
        }
        if (firstLine && line.startsWith("\xEF\xBB\xBF"))
            line.remove(0, 3);
        firstLine = false;

        const QByteArray t = trimBlanks(line);
        if (t.startsWith('[')) {
            const qsizetype close = t.indexOf(']');
            const QByteArray name = trimBlanks(t.mid(1, close < 0 ? -1 : close - 1));
            inSection = decode(name).compare(section, Qt::CaseInsensitive) == 0;
            continue;
        }
        if (!inSection)
            continue;
        const qsizetype eq = t.indexOf('=');
        if (eq <= 0)
            continue;
        if (decode(trimBlanks(t.left(eq))).compare(key, Qt::CaseInsensitive) != 0)
            continue;

        QString value = decode(trimBlanks(t.mid(eq + 1)));
        if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
            value.back() == value.front())
            value = value.mid(1, value.size() - 2);
        return value.left(kMaxValue);
    }
    return fallback;
}

DatabaseChoice chooseDatabaseFor(const QString& executablePath)
{
    DatabaseChoice c;
    const QString ini = configFileName(executablePath);
    const QFileInfo iniInfo(ini);
    const QString fallback = QString::fromLatin1(kFallbackDatabase);
    const bool haveFallback = isExistingFile(fallback);
    QString configured;
    QString why;  // the configuration names nothing usable
    if (iniInfo.exists() || iniInfo.isSymLink()) {
        QFile f(ini);
        if (iniInfo.isDir() || !f.open(QIODevice::ReadOnly)) {
            why = QStringLiteral("Die Einstellungsdatei '%1' kann nicht gelesen werden%2.")
                      .arg(QDir::toNativeSeparators(iniInfo.absoluteFilePath()),
                           iniInfo.isDir() ? QStringLiteral(" (sie ist ein Ordner)")
                                           : f.error() == QFileDevice::PermissionsError
                                                 ? QStringLiteral(" (keine Leseberechtigung)")
                                                 : QString());
        } else {
            configured = readProfileString(ini, QStringLiteral("db"), QStringLiteral("main"));
            if (configured.isEmpty())
                why = QStringLiteral("In der Einstellungsdatei '%1' ist keine Datenbank eingetragen: im "
                                     "Abschnitt [db] fehlt eine Zeile main=… mit dem Pfad der Datenbankdatei "
                                     "(z. B. main=%2).")
                          .arg(QDir::toNativeSeparators(iniInfo.absoluteFilePath()),
#ifdef _WIN32
                               QStringLiteral("\\\\server\\regatta\\teilnehmer.mdb")
#else
                               QStringLiteral("/srv/regatta/teilnehmer.mdb")
#endif
                          );
        }
    } else if (!haveFallback) {
        // No configuration and no file: nothing was ever set up here.
        c.silent = true;
        return c;
    }
    if (isServerAddress(configured) || isExistingFile(configured)) {
        c.path = configured;
        return c;
    }
    if (!configured.isEmpty()) {
        // The configured file may be on a share that comes back: without a
        // fallback the desk keeps trying that path, and says why it waits.
        if (!haveFallback) {
            c.path = configured;
            return c;
        }
        why = QStringLiteral("Die Datenbank '%1' aus der Einstellungsdatei ist nicht da")
                  .arg(QDir::toNativeSeparators(configured));
    }
    if (haveFallback) {
        c.path = fallback;
        if (!why.isEmpty() && iniInfo.exists())
            c.notice = why.chopped(why.endsWith(u'.') ? 1 : 0) +
                       QStringLiteral("; geöffnet ist '%1' im Arbeitsverzeichnis.")
                           .arg(QDir::toNativeSeparators(QFileInfo(fallback).absoluteFilePath()));
        return c;
    }
    c.problem = why;
    return c;
}

QString chooseDatabase(const QString& executablePath)
{
    const DatabaseChoice c = chooseDatabaseFor(executablePath);
    // The plain choice of old: a configured path that is not there is no
    // choice.
    return isServerAddress(c.path) || isExistingFile(c.path) ? c.path : QString();
}

QString deskName(const QString& executablePath)
{
    const auto clean = [](QString name) {
        for (QChar& c : name)
            if (c.category() == QChar::Other_Control)
                c = u' ';
        return name.simplified();
    };
    QString name = clean(readProfileString(configFileName(executablePath), QStringLiteral("desk"),
                                           QStringLiteral("name")));
    if (name.isEmpty())
        name = clean(QSysInfo::machineHostName());
    return name.isEmpty() ? QStringLiteral("Platz") : name;
}

}  // namespace store
