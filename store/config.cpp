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

QString readProfileString(const QString& file, const QString& section, const QString& key,
                          const QString& fallback)
{
    QFile f(file);
    if (!QFileInfo(file).isFile() || !f.open(QIODevice::ReadOnly))
        return fallback;

    bool inSection = false;
    bool firstLine = true;
    while (!f.atEnd()) {
        QByteArray line = f.readLine(kMaxLine);
        if (line.isEmpty() && f.error() != QFileDevice::NoError)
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

QString chooseDatabase(const QString& executablePath)
{
    const QString configured =
        readProfileString(configFileName(executablePath), QStringLiteral("db"), QStringLiteral("main"));
    if (isServerAddress(configured))
        return configured;
    if (isExistingFile(configured))
        return configured;
    const QString fallback = QString::fromLatin1(kFallbackDatabase);
    if (isExistingFile(fallback))
        return fallback;
    return QString();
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
