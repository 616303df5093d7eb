// The desk's record file: naming, reading, and appending synced lines under
// a file lock. The layout of a line is described in record.h.
#include "desk/record.h"

#include "jet/file_io.h"
#include "store/connection_text.h"
#include "store/platform.h"
#include "store/postgres_schema.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QUrlQuery>


#include <cerrno>
#include <cmath>
#include <cstring>

namespace desk {

using namespace store;

namespace {

// Day zero of DateTime::days, the count that daysOf and timeText convert to and from. For example,
// 1.5 days gives 31.12.1899 12:00:00,000: one whole day on from kDayZero, plus 0.5 × 86400000 =
// 43200000 ms.
const QDate kDayZero(1899, 12, 30);
// The format of the Zeit field, written by append and read back by parseLine. It holds whole
// seconds only, so an event's time loses its milliseconds in the record.
const QString kTimeFormat = QStringLiteral("dd.MM.yyyy HH:mm:ss");
// The word for a null value. A text value is always written in quotes, so it can never read back
// as this word.
const QString kNull = QStringLiteral("leer");
const QString kPairSeparator = QStringLiteral(" | ");
constexpr int kFields = 12;
// The size of the read buffer, which readFrom keeps on the stack.
constexpr qint64 kReadChunk = 1 << 16;

// The header is written only when the file is empty (offset_ 0). readFrom skips a first line that
// starts with "Zeit;". Its 12 names match kFields.
const char* const kHeader =
    "Zeit;Platz;Ereignis;Aktion;Ergebnis;TeilnehmerNr;Name;Betrag;Vorher;Nachher;Bezug;Hinweis\n";

// Free text in one field of one line: no line breaks or other controls.
QString oneLine(QString s)
{
    // Every control character, including line breaks and tabs, becomes a space, so free text can
    // never split one record line into two.
    for (QChar& c : s)
        if (c.category() == QChar::Other_Control)
            c = u' ';
    return s;
}

// Quotes a field only when it needs it: it contains ';' or '"', or has leading or trailing space.
// Inner quotes are doubled, so a"b becomes "a""b". Line breaks are not handled here; callers pass
// text that oneLine or quotedText has already cleared of them.
QString csvField(const QString& s)
{
    if (!s.contains(u';') && !s.contains(u'"') && s.trimmed() == s)
        return s;
    QString out = s;
    out.replace(u'"', QStringLiteral("\"\""));
    return u'"' + out + u'"';
}

// The fields of one line (without its line end); nullopt when a quote is
// left open.
std::optional<QStringList> csvFields(const QString& line)
{
    QStringList fields;
    QString field;
    // A quote toggles this state anywhere in a field, so a quote inside an unquoted field also
    // starts quoting.
    bool quoted = false;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line[i];
        if (quoted) {
            if (c == u'"') {
                // Inside quotes, a doubled quote stands for one literal quote and does not end the
                // quoting.
                if (i + 1 < line.size() && line[i + 1] == u'"') {
                    field += u'"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
        } else if (c == u'"') {
            quoted = true;
        } else if (c == u';') {
            fields << field;
            field.clear();
        } else {
            field += c;
        }
    }
    if (quoted)
        return std::nullopt;
    // The last field is always added, so "a;" gives two fields and an empty line gives one empty
    // field.
    fields << field;
    return fields;
}

// Writes ten-thousandths with a comma. It uses two decimals when the last two digits are zero and
// four otherwise. For example, 125000 gives "12,50" and 123450 gives "12,3450".
QString amountText(Currency c)
{
    const bool negative = c.tenThousandths < 0;
    // Negating in unsigned arithmetic gives INT64_MIN its magnitude without signed overflow.
    const auto magnitude = negative ? 0 - static_cast<std::uint64_t>(c.tenThousandths)
                                    : static_cast<std::uint64_t>(c.tenThousandths);
    const std::uint64_t fraction = magnitude % 10000;
    QString text = QString::number(magnitude / 10000) + u',';
    if (fraction % 100 == 0)
        text += QStringLiteral("%1").arg(fraction / 100, 2, 10, QLatin1Char('0'));
    else
        text += QStringLiteral("%1").arg(fraction, 4, 10, QLatin1Char('0'));
    return negative ? u'-' + text : text;
}

// The inverse of amountText. It accepts an optional '-', digits, and optionally a comma followed
// by one to four digits. A '+', a thousands separator, ",5" and "12," are all rejected.
std::optional<Currency> parseAmount(const QString& text)
{
    QString t = text;
    const bool negative = t.startsWith(u'-');
    if (negative)
        t.remove(0, 1);
    const qsizetype comma = t.indexOf(u',');
    const QString whole = comma < 0 ? t : t.left(comma);
    const QString fraction = comma < 0 ? QString() : t.mid(comma + 1);
    const auto digitsOnly = [](const QString& s) {
        return std::all_of(s.begin(), s.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    };
    // At most 16 whole digits always fit toULongLong. The multiply by 10000 can still overflow, so
    // it is checked below.
    if (whole.isEmpty() || whole.size() > 16 || fraction.size() > 4 || !digitsOnly(whole) || !digitsOnly(fraction)
        || (comma >= 0 && fraction.isEmpty()))
        return std::nullopt;
    std::uint64_t magnitude = 0;
    // The fraction is padded on the right to four digits, so "5" means 5000 ten-thousandths. For
    // example, "-0,5" gives -5000.
    const std::uint64_t part = fraction.isEmpty() ? 0 : (fraction + QString(4 - fraction.size(), u'0')).toULongLong();
    // GCC/Clang builtins that report unsigned overflow instead of wrapping.
    if (__builtin_mul_overflow(whole.toULongLong(), std::uint64_t(10000), &magnitude)
        || __builtin_add_overflow(magnitude, part, &magnitude))
        return std::nullopt;
    // Down to INT64_MIN, which has no positive counterpart.
    const std::uint64_t limit = std::uint64_t(INT64_MAX) + (negative ? 1 : 0);
    if (magnitude > limit)
        return std::nullopt;
    return Currency{negative ? std::int64_t(0 - magnitude) : std::int64_t(magnitude)};
}

// Days since 1899-12-30 as the desk writes them: whole days plus the
// milliseconds of the day (see nowLocal).
double daysOf(const QDate& date, int msecs)
{
    return static_cast<double>(kDayZero.daysTo(date)) + msecs / 86400000.0;
}

QString timeText(DateTime t)
{
    // 17 significant digits are enough to read the same double back exactly.
    const QString exact = QStringLiteral("(=%1)").arg(QString::number(t.days, 'g', 17));
    // Values that are not finite, or are beyond ±3e6 days, get only the exact form; QDate is not
    // asked to represent them.
    if (!std::isfinite(t.days) || std::fabs(t.days) > 3e6)
        return exact;
    const double whole = std::floor(t.days);
    long long ms = std::llround((t.days - whole) * 86400000.0);
    QDate date = kDayZero.addDays(static_cast<qint64>(whole));
    // Rounding can reach a full day. For example, a fraction of 0.9999999999 rounds to 86400000
    // ms, which becomes 00:00:00,000 of the next day.
    if (ms >= 86400000) {
        ms -= 86400000;
        date = date.addDays(1);
    }
    const QString text = date.toString(QStringLiteral("dd.MM.yyyy")) + u' '
                         + QTime::fromMSecsSinceStartOfDay(int(ms)).toString(QStringLiteral("HH:mm:ss,zzz"));
    // The time alone when it gives the stored number back bit for bit.
    if (daysOf(date, int(ms)) == t.days)
        return text;
    return text + u' ' + exact;
}

std::optional<DateTime> parseTime(const QString& text)
{
    // When "(=" is present, only the number inside it counts; any readable time before it is
    // ignored.
    const qsizetype exact = text.indexOf(QStringLiteral("(="));
    if (exact >= 0) {
        if (!text.endsWith(u')'))
            return std::nullopt;
        bool ok = false;
        const double d = text.mid(exact + 2, text.size() - exact - 3).toDouble(&ok);
        return ok ? std::optional<DateTime>(DateTime{d}) : std::nullopt;
    }
    // The readable form must be exactly a date and a time separated by one space, with
    // milliseconds, as timeText writes it.
    const QStringList parts = text.split(u' ');
    if (parts.size() != 2)
        return std::nullopt;
    const QDate date = QDate::fromString(parts[0], QStringLiteral("dd.MM.yyyy"));
    const QTime time = QTime::fromString(parts[1], QStringLiteral("HH:mm:ss,zzz"));
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return DateTime{daysOf(date, time.msecsSinceStartOfDay())};
}

QString quotedText(const QString& s)
{
    QString out = QStringLiteral("\"");
    for (QChar c : s) {
        if (c == u'\\')
            out += QStringLiteral("\\\\");
        else if (c == u'"')
            out += QStringLiteral("\\\"");
        else if (c == u'\n')
            out += QStringLiteral("\\n");
        else if (c == u'\r')
            out += QStringLiteral("\\r");
        else if (c == u'\t')
            out += QStringLiteral("\\t");
        else if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out + u'"';
}

// The inverse of quotedText. It rejects an unescaped inner quote, a backslash with nothing after
// it but the closing quote, and any escape that quotedText does not write.
std::optional<QString> parseQuoted(const QString& text)
{
    if (text.size() < 2 || !text.startsWith(u'"') || !text.endsWith(u'"'))
        return std::nullopt;
    QString out;
    for (qsizetype i = 1; i + 1 < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'"')
            return std::nullopt;
        if (c != u'\\') {
            out += c;
            continue;
        }
        if (++i + 1 >= text.size())
            return std::nullopt;
        switch (text[i].unicode()) {
        case '\\': out += u'\\'; break;
        case '"': out += u'"'; break;
        case 'n': out += u'\n'; break;
        case 'r': out += u'\r'; break;
        case 't': out += u'\t'; break;
        case 'u': {
            bool ok = false;
            const ushort code = text.mid(i + 1, 4).toUShort(&ok, 16);
            if (!ok || i + 5 >= text.size())
                return std::nullopt;
            out += QChar(code);
            i += 4;
            break;
        }
        default: return std::nullopt;
        }
    }
    return out;
}

// Writes one col=value pair for each marked column, in column order, joined by kPairSeparator. No
// marked columns gives an empty text.
QString pairsText(const std::bitset<kColumnCount>& columns, const std::array<Value, kColumnCount>& values)
{
    QStringList pairs;
    for (int c = 0; c < kColumnCount; ++c)
        if (columns.test(c))
            pairs << QLatin1String(columnName(Column(c))) + u'=' + recordValue(Column(c), values[c]);
    return pairs.join(kPairSeparator);
}

// Reads "col=value | col=value" into `values`, marking `columns`.
bool parsePairs(const QString& text, std::bitset<kColumnCount>& columns, std::array<Value, kColumnCount>& values)
{
    // An empty text gives no pairs and succeeds, so an event can have no before-values or no
    // after-values.
    qsizetype at = 0;
    while (at < text.size()) {
        const qsizetype eq = text.indexOf(u'=', at);
        if (eq < 0)
            return false;
        const QString name = text.mid(at, eq - at);
        // The value runs to the next separator outside a quoted text.
        qsizetype end = eq + 1;
        bool quoted = false;
        for (; end < text.size(); ++end) {
            // Inside a quoted text, a backslash skips the next character, so an escaped quote does
            // not end the quoting. Only text values contain quotes, because the other kinds are
            // written without them.
            if (quoted && text[end] == u'\\') {
                ++end;
                continue;
            }
            if (text[end] == u'"')
                quoted = !quoted;
            else if (!quoted && text.mid(end, kPairSeparator.size()) == kPairSeparator)
                break;
        }
        std::optional<Column> column;
        for (int c = 0; c < kColumnCount; ++c)
            if (name == QLatin1String(columnName(Column(c))))
                column = Column(c);
        if (!column)
            return false;
        const auto value = parseRecordValue(*column, text.mid(eq + 1, end - eq - 1));
        if (!value)
            return false;
        columns.set(*column);
        values[*column] = *value;
        // Steps past the separator. At the end of the text this goes beyond its size, which ends
        // the loop.
        at = end + kPairSeparator.size();
    }
    return true;
}

// A reverse lookup that tries each enum value from 0 to count − 1 through the word function.
// parseLine's counts of 5 and 9 match the cases of actionWord and outcomeWord.
template <class E>
std::optional<E> wordOf(const QString& word, int count, QString (*name)(E))
{
    for (int i = 0; i < count; ++i)
        if (name(E(i)) == word)
            return E(i);
    return std::nullopt;
}

// What names a record's database: `canonical` is hashed into the file
// name, `base` makes it readable.
struct Identity {
    QString canonical;
    QString base;
};

// A file by its canonical absolute path (its absolute path while missing).
Identity fileIdentityOf(const QString& text)
{
    // canonicalFilePath is empty for a missing file, so the absolute path is used instead. An
    // existing file reached through a relative path or a link gets the same record as its real
    // path.
    const QFileInfo file(text);
    const QString canonical = file.canonicalFilePath();
    return {canonical.isEmpty() ? file.absoluteFilePath() : canonical, file.completeBaseName()};
}

// How records were named before the name followed the parsed connection:
// the connection text itself, without its password, for postgresql://
// only. Still looked for, so a desk finds what it recorded then.
Identity earlierIdentityOf(const QString& connection)
{
    // The password is removed both from the user part and from a "password" query item. Scheme and
    // host are lowercased, so these do not change the name.
    const QString text = connection.trimmed();
    if (text.startsWith(QLatin1String("postgresql://"), Qt::CaseInsensitive)) {
        QUrl url(text);
        url.setPassword(QString());
        QUrlQuery query(url);
        query.removeAllQueryItems(QStringLiteral("password"));
        url.setQuery(query);
        url.setScheme(url.scheme().toLower());
        url.setHost(url.host().toLower());
        QString base = url.path().mid(1);
        // The base is the database path without its leading slash; when the path is empty, the
        // base is the scheme word.
        return {url.toString(QUrl::FullyEncoded), base.isEmpty() ? QStringLiteral("postgresql") : base};
    }
    return fileIdentityOf(text);
}

// The database as the store reads the connection: a server database by
// user, host, port and name, whatever the scheme's spelling, the password
// or the other settings; a file by where it is.
Identity identityOf(const QString& connection)
{
    const QString text = connection.trimmed();
    // Text that isBerverAddress does not accept is treated as a file path.
    if (!isServerAddress(text))
        return fileIdentityOf(text);
    postgres::Address a;
    try {
        a = postgres::parseAddress(text);
    } catch (const StoreError&) {
        return earlierIdentityOf(text);  // no database the desk can open anyway
    }
    // The URL is rebuilt only from user, host, port and database. The password, the scheme's
    // spelling and other settings therefore change neither the hash nor the file name.
    QUrl url;
    url.setScheme(QStringLiteral("postgresql"));
    url.setUserName(a.user);
    url.setHost(a.host.toLower());
    url.setPort(a.port);
    url.setPath(u'/' + a.database);
    return {url.toString(QUrl::FullyEncoded), a.database};
}

QString nameOf(const Identity& id)
{
    QString base;
    // The readable part takes at most 40 characters; anything but letters, digits, '-' and '_'
    // becomes '_'. For example, "kasse 2" becomes "kasse_2".
    for (QChar c : id.base.left(40))
        base += c.isLetterOrNumber() || c == u'-' || c == u'_' ? c : u'_';
    if (base.isEmpty())
        base = QStringLiteral("datenbank");
    const QByteArray hash = QCryptographicHash::hash(id.canonical.toUtf8(), QCryptographicHash::Sha256);
    // Adds eight hex digits from the first four bytes of the SHA-256 of the canonical text. Two
    // databases with the same readable base therefore still get different files.
    return base + u'-' + QString::fromLatin1(hash.left(4).toHex()) + QStringLiteral(".csv");
}

}  // namespace

// These words are written into the record and read back by wordOf. A changed word makes older
// lines that use it count as skipped.
QString actionWord(DeskAction a)
{
    switch (a) {
    case DeskAction::CheckIn: return QStringLiteral("Check-in");
    case DeskAction::CheckOut: return QStringLiteral("Check-out");
    case DeskAction::Payment: return QStringLiteral("Zahlung");
    case DeskAction::Deletion: return QStringLiteral("Löschung");
    case DeskAction::Undo: return QStringLiteral("Rückgängig");
    }
    return {};
}

QString outcomeWord(DeskOutcome o)
{
    switch (o) {
    case DeskOutcome::Begun: return QStringLiteral("begonnen");
    case DeskOutcome::Stored: return QStringLiteral("gespeichert");
    case DeskOutcome::AlreadyDone: return QStringLiteral("bereits erledigt");
    case DeskOutcome::Refused: return QStringLiteral("abgelehnt");
    case DeskOutcome::Conflict: return QStringLiteral("Konflikt");
    case DeskOutcome::Pending: return QStringLiteral("wartet");
    case DeskOutcome::Superseded: return QStringLiteral("ersetzt");
    case DeskOutcome::Discarded: return QStringLiteral("verworfen");
    case DeskOutcome::Cleared: return QStringLiteral("geklärt");
    }
    return {};
}

// The column is not used for writing; the value's own type chooses the form. A flag is written as
// Ja or Nein, and text is always quoted.
QString recordValue(Column, const Value& v)
{
    if (isNull(v))
        return kNull;
    if (const auto* b = std::get_if<bool>(&v))
        return *b ? QStringLiteral("Ja") : QStringLiteral("Nein");
    if (const auto* i = std::get_if<std::int32_t>(&v))
        return QString::number(*i);
    if (const auto* d = std::get_if<DateTime>(&v))
        return timeText(*d);
    if (const auto* c = std::get_if<Currency>(&v))
        return amountText(*c);
    return quotedText(std::get<QString>(v));
}

std::optional<Value> parseRecordValue(Column c, const QString& text)
{
    // kNull is checked before the column kind, so any column can hold null.
    if (text == kNull)
        return Value{};
    switch (columnKind(c)) {
    case Kind::Flag:
        if (text == u"Ja")
            return Value{true};
        if (text == u"Nein")
            return Value{false};
        return std::nullopt;
    case Kind::Integer: {
        bool ok = false;
        // An integer must fit int, or the value, and so the line, is rejected.
        const int i = text.toInt(&ok);
        return ok ? std::optional<Value>(Value{std::int32_t(i)}) : std::nullopt;
    }
    case Kind::DateTime:
        if (const auto t = parseTime(text))
            return Value{*t};
        return std::nullopt;
    case Kind::Currency:
        if (const auto a = parseAmount(text))
            return Value{*a};
        return std::nullopt;
    case Kind::Text:
        if (const auto s = parseQuoted(text))
            return Value{*s};
        return std::nullopt;
    }
    return std::nullopt;
}

// On Windows the function returns before the XDG part below is reached.
QString DeskRecord::defaultFolder()
{
#ifdef _WIN32
    // This machine's own application data, not the roaming profile: the
    // record belongs to this desk.
    const QString local = qEnvironmentVariable("LOCALAPPDATA");
    // An empty or relative LOCALAPPDATA is ignored, and the folder is built from the home path
    // instead.
    if (!local.isEmpty() && !QDir::isRelativePath(local))
        return QDir::fromNativeSeparators(local) + QStringLiteral("/Checkin");
    return QDir::homePath() + QStringLiteral("/AppData/Local/Checkin");
#endif
    // Relative values are to be ignored, as the XDG rules say.
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/Checkin");
}

QString DeskRecord::fileNameFor(const QString& connection) { return nameOf(identityOf(connection)); }

QString DeskRecord::pathFor(const QString& connection, const QString& folder)
{
    const QString dir = folder.isEmpty() ? defaultFolder() : folder;
    const QString path = dir + u'/' + fileNameFor(connection);
    // The current name is preferred. The earlier name is used only when no file exists under the
    // current one but one exists under the earlier one.
    if (!QFileInfo::exists(path)) {
        const QString earlier = dir + u'/' + nameOf(earlierIdentityOf(connection));
        if (earlier != path && QFileInfo::exists(earlier))
            return earlier;
    }
    return path;
}

DeskRecord::DeskRecord(const QString& connection, QString deskName, const QString& folder)
    : folder_(folder.isEmpty() ? defaultFolder() : folder), desk_(oneLine(std::move(deskName)).trimmed())
{
    path_ = pathFor(connection, folder_);
    // Reads the lines already in the file, so construction can throw StoreError (IO).
    refresh();
}

RecordClaim::~RecordClaim()
{
    // Closing the descriptor also gives up the lock taken in claim.
    if (fd_ >= 0)
        platform::closeFile(fd_);
}

// Returns a claim holding the locked fd, a claim with -1 when the lock file cannot be opened or
// locked for another reason, or nullptr when another process already holds the lock.
std::unique_ptr<RecordClaim> DeskRecord::claim(const QString& connection, const QString& folder)
{
    const QString dir = folder.isEmpty() ? defaultFolder() : folder;
    // A file beside the record: its lock ends with the process however it
    // ends, and the record's own appends keep their short locks.
    const int fd = QDir().mkpath(dir) ? platform::openFile(pathFor(connection, dir) + QStringLiteral(".lock"),
                                                          platform::OpenMode::Append)
                                      : -1;
    if (fd < 0)
        return std::make_unique<RecordClaim>(-1);  // the record's first write says what is wrong
    if (platform::tryLockFile(fd))
        return std::make_unique<RecordClaim>(fd);
    // errno is read right after tryLockFile, before closeFile can change it.
    const bool held = errno == EWOULDBLOCK || errno == EAGAIN;
    platform::closeFile(fd);
    return held ? nullptr : std::make_unique<RecordClaim>(-1);
}

void DeskRecord::fail(const QString& what, int error) const
{
    // Always throws, so callers go on only when the step succeeded.
    throw StoreError(QStringLiteral("Das Protokoll des Platzes '%1' %2 (%3).")
                         .arg(QDir::toNativeSeparators(path_), what, QString::fromStdString(jet::io::systemText(error))),
                     Reason::IO);
}

void DeskRecord::refresh()
{
    const int fd = platform::openFile(path_, platform::OpenMode::Read);
    if (fd < 0) {
        // A missing file or folder is not an error here; events_ stays as it was.
        if (errno == ENOENT || errno == ENOTDIR)
            return;  // made at the first write, which says what is wrong
        fail(QStringLiteral("lässt sich nicht lesen"), errno);
    }
    // Closes the descriptor on every way out, including the throw from fail inside readFrom.
    struct Close {
        int fd;
        ~Close() { platform::closeFile(fd); }
    } close{fd};
    readFrom(fd);
}

// Reads complete lines from offset_ on; a torn last line waits.
void DeskRecord::readFrom(int fd)
{
    QByteArray pending;
    // at follows the bytes read, while offset_ only moves past whole lines. The bytes of a torn
    // last line are read but not counted, so the next read starts at that line again.
    qint64 at = offset_;
    char buffer[kReadChunk];
    for (;;) {
        const std::ptrdiff_t n = platform::readAt(fd, buffer, sizeof buffer, at);
        if (n < 0)
            fail(QStringLiteral("lässt sich nicht lesen"), errno);
        if (n == 0)
            break;
        at += n;
        pending.append(buffer, n);
        qsizetype start = 0;
        for (qsizetype end; (end = pending.indexOf('\n', start)) >= 0; start = end + 1) {
            QByteArray line = pending.mid(start, end - start);
            // These leading bytes are written only before the header, so they are stripped only on
            // the first line.
            if (offset_ == 0 && line.startsWith("\xEF\xBB\xBF"))
                line.remove(0, 3);
            if (line.endsWith('\r'))
                line.chop(1);
            const bool header = offset_ == 0 && line.startsWith("Zeit;");
            // offset_ counts raw bytes including '\n' and any '\r'. Empty lines and the header
            // move it on without producing an event.
            offset_ += end - start + 1;
            if (!header && !line.isEmpty())
                parseLine(QString::fromUtf8(line));
        }
        // Keeps the unfinished tail so that the next chunk completes it.
        pending.remove(0, start);
    }
}

void DeskRecord::parseLine(const QString& line)
{
    const auto fields = csvFields(line);
    bool ok = false;
    // Lines without exactly kFields fields, with an unknown action or outcome word, or with an id
    // that is not positive are counted in skipped_ instead of stopping the read.
    const qint64 id = fields && fields->size() == kFields ? (*fields)[2].toLongLong(&ok) : 0;
    const auto action = ok ? wordOf<DeskAction>((*fields)[3], 5, actionWord) : std::nullopt;
    const auto outcome = ok ? wordOf<DeskOutcome>((*fields)[4], 9, outcomeWord) : std::nullopt;
    if (!ok || id <= 0 || !action || !outcome) {
        ++skipped_;
        return;
    }
    const QStringList& f = *fields;
    // A Bezug that does not parse counts as 0, meaning no related event.
    const qint64 related = f[10].isEmpty() ? 0 : f[10].toLongLong();
    // A later line with a known id is an outcome for that event. It updates the outcome, the note,
    // and the related event when given. Its other fields are ignored.
    for (DeskEvent& e : events_) {
        if (e.id != id)
            continue;
        e.outcome = *outcome;
        // waited stays true once any line said Pending, even after the event settles.
        e.waited = e.waited || *outcome == DeskOutcome::Pending;
        if (related)
            e.related = related;
        e.note = f[11];
        return;
    }
    DeskEvent e;
    e.id = id;
    e.time = QDateTime::fromString(f[0], kTimeFormat);
    e.desk = f[1];
    e.action = *action;
    e.outcome = *outcome;
    // The first line with a new id makes the event. Its time, desk, number, name, amount and
    // values stand from then on.
    e.waited = *outcome == DeskOutcome::Pending;
    if (!f[5].isEmpty()) {
        const int number = f[5].toInt(&ok);
        if (!ok) {
            ++skipped_;
            return;
        }
        e.number = number;
    }
    e.name = f[6];
    if (!f[7].isEmpty()) {
        e.amount = parseAmount(f[7]);
        if (!e.amount) {
            ++skipped_;
            return;
        }
    }
    std::bitset<kColumnCount> afterColumns;
    if (!parsePairs(f[8], e.columns, e.before) || !parsePairs(f[9], afterColumns, e.after)) {
        ++skipped_;
        return;
    }
    // The event's columns are those named before or after, so pairsText writes both lists over the
    // same set when the event is finished.
    e.columns |= afterColumns;
    e.related = related;
    e.note = f[11];
    // lastId_ is the largest id read so far, so begin's next id is above every id in the file.
    lastId_ = std::max(lastId_, id);
    events_.push_back(std::move(e));
}

const DeskEvent* DeskRecord::find(qint64 id) const
{
    // The pointer points into events_. It becomes invalid when locked() clears events_, or when a
    // new event is added and the vector grows.
    for (const DeskEvent& e : events_)
        if (e.id == id)
            return &e;
    return nullptr;
}

bool DeskRecord::undone(qint64 id) const
{
    // An event counts as undone only when an Undo event related to it has the outcome Stored;
    // waiting or refused undos do not count.
    return std::any_of(events_.begin(), events_.end(), [&](const DeskEvent& e) {
        return e.action == DeskAction::Undo && e.related == id && e.outcome == DeskOutcome::Stored;
    });
}

// Opens the file for appending under an exclusive lock, reads what others
// appended, drops a torn last line, runs `write` and syncs.
template <class F>
void DeskRecord::locked(F&& write)
{
    // If the folder cannot be made even though something exists there, the error is reported as
    // ENOTDIR, and otherwise as EACCES.
    if (!QDir().mkpath(folder_))
        fail(QStringLiteral("lässt sich nicht anlegen"), QFileInfo(folder_).exists() ? ENOTDIR : EACCES);
    // Checked before opening, because the open in append mode creates the file and the folder must
    // then be synced below.
    const bool existed = QFileInfo::exists(path_);
    // Names and payments: for the desk's own account only.
    const int fd = platform::openFile(path_, platform::OpenMode::Append);
    if (fd < 0)
        fail(QStringLiteral("lässt sich nicht schreiben"), errno);
    struct Close {
        int fd;
        ~Close() { platform::closeFile(fd); }
    } close{fd};
    // An exclusive lock: this waits while another process appends, so lines from two writers never
    // interleave.
    if (!platform::lockFile(fd))
        fail(QStringLiteral("lässt sich nicht sperren"), errno);

    const std::int64_t size = platform::fileSize(fd);
    if (size < 0)
        fail(QStringLiteral("lässt sich nicht lesen"), errno);
    // A file smaller than what was read means it was replaced or cut, so all parsed state is
    // dropped.
    if (size < offset_) {
        // Replaced or cut by someone else: read it from the start.
        offset_ = 0;
        lastId_ = 0;
        events_.clear();
    }
    // Catches up with lines other processes appended, so that lastId_ is current before begin
    // picks an id.
    readFrom(fd);
    // Bytes past offset_ at this point can only be a torn last line; cutting it lets the new line
    // start clean.
    if (offset_ < size && !platform::truncateFile(fd, offset_))  // a line torn by a crash
        fail(QStringLiteral("lässt sich nicht schreiben"), errno);
    const qint64 start = offset_;
    try {
        write(fd);
        if (!platform::syncFile(fd))
            fail(QStringLiteral("lässt sich nicht auf den Datenträger schreiben"), errno);
    } catch (...) {
        // Nothing half written stays behind: the next reader would take it
        // for a torn line anyway, but a later line must start clean.
        if (platform::truncateFile(fd, start))
            platform::syncFile(fd);
        offset_ = start;
        throw;
    }
    if (!existed)
        platform::syncFolder(folder_);  // the new file's name must survive a crash too
    // Parsing the line just written updates events_ and lastId_ the same way that other desks'
    // lines are parsed.
    readFrom(fd);  // our own line, parsed like any other
}

void DeskRecord::append(int fd, const DeskEvent& e, const QDateTime& at)
{
    QByteArray bytes;
    // offset_ is 0 only for an empty file, after any truncation, so the header comes only once.
    if (offset_ == 0)
        bytes = QByteArray("\xEF\xBB\xBF") + kHeader;
    const QStringList fields = {
        at.toString(kTimeFormat),
        oneLine(e.desk),
        QString::number(e.id),
        actionWord(e.action),
        outcomeWord(e.outcome),
        e.number ? QString::number(*e.number) : QString(),
        oneLine(e.name),
        e.amount ? amountText(*e.amount) : QString(),
        pairsText(e.columns, e.before),
        pairsText(e.columns, e.after),
        e.related ? QString::number(e.related) : QString(),
        oneLine(e.note),
    };
    QStringList cells;
    for (const QString& f : fields)
        cells << csvField(f);
    bytes += cells.join(u';').toUtf8() + '\n';
    qsizetype done = 0;
    while (done < bytes.size()) {
        const std::ptrdiff_t n = platform::writeSome(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
        // A write that returns 0 makes no progress, so it is reported as a full disk instead of
        // looping forever.
        if (n <= 0)
            fail(QStringLiteral("lässt sich nicht schreiben"), n < 0 ? errno : ENOSPC);
        done += n;
    }
}

qint64 DeskRecord::begin(DeskEvent e)
{
    qint64 id = 0;
    locked([&](int fd) {
        // The id is taken under the lock after catching up, so two processes appending to the same
        // file never get the same id.
        e.id = id = lastId_ + 1;
        e.time = QDateTime::currentDateTime();
        // An event without a desk name takes this record's own.
        e.desk = e.desk.isEmpty() ? desk_ : e.desk;
        append(fd, e, e.time);
    });
    return id;
}

void DeskRecord::finish(qint64 id, DeskOutcome outcome, const QString& note, qint64 related)
{
    locked([&](int fd) {
        // The search happens after locked() has re-read the file, so an event begun by another
        // process can be finished here too.
        const DeskEvent* found = find(id);
        if (!found)
            throw StoreError(QStringLiteral("Das Ereignis %1 steht nicht im Protokoll des Platzes.").arg(id),
                             Reason::Invalid);
        DeskEvent e = *found;
        e.outcome = outcome;
        // The note is replaced, even with an empty one, while the related event is kept unless a
        // new one is given.
        e.note = note;
        e.related = related ? related : e.related;
        // The outcome line repeats the begun event's fields with the current time; parseLine then
        // reads it as an update of the same id.
        append(fd, e, QDateTime::currentDateTime());
    });
}

}  // namespace desk
