// The small shared pieces of the store: column names and kinds, the value
// helpers with the desk's null conventions, the error type, the connection
// and the choice of backend by the connection text. The datasets live in
// participant_list.cpp.
#include "store/store.h"

#include "store/bounded_backend.h"
#include "store/connection_text.h"
#include "store/postgres_backend.h"
#include "store/platform.h"
#include "store/sqlite_backend.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>


#include <cerrno>

#include <algorithm>
#include <cmath>

namespace store {

const char* columnName(Column c)
{
    switch (c) {
    case Bezahltam: return "bezahltam";
    case Checkin: return "checkin";
    case Checkindate: return "checkindate";
    case TeilnehmerNr: return "TeilnehmerNr";
    case Vorname: return "Vorname";
    case NachName: return "NachName";
    case Ruderverein: return "Ruderverein";
    case Bezahlt: return "bezahlt";
    case GesamtBetrag: return "GesamtBetrag";
    }
    return "";
}

Kind columnKind(Column c)
{
    switch (c) {
    case Bezahltam:
    case Checkindate: return Kind::DateTime;
    case Checkin:
    case Bezahlt: return Kind::Flag;
    case TeilnehmerNr: return Kind::Integer;
    case GesamtBetrag: return Kind::Currency;
    case Vorname:
    case NachName:
    case Ruderverein: return Kind::Text;
    }
    return Kind::Text;
}

QString kindName(Kind k)
{
    switch (k) {
    case Kind::Integer: return QStringLiteral("Ganzzahl");
    case Kind::Text: return QStringLiteral("Text");
    case Kind::Flag: return QStringLiteral("Ja/Nein");
    case Kind::DateTime: return QStringLiteral("Datum/Uhrzeit");
    case Kind::Currency: return QStringLiteral("Währung");
    }
    return {};
}

QString conflictMessage()
{
    return QStringLiteral(
        "Der Datensatz wurde von einem anderen Platz geändert, seit die Bearbeitung begonnen hat; "
        "die Änderung ist noch nicht gespeichert.");
}

QString rowDeletedMessage()
{
    return QStringLiteral(
        "Der Datensatz wurde inzwischen von einem anderen Platz gelöscht; die Änderung wurde "
        "verworfen.");
}

QString fileReplacedMessage()
{
    return QStringLiteral("Die Datenbankdatei wurde ersetzt (kopiert, verschoben oder wiederhergestellt); "
                          "der Platz öffnet sie neu");
}

QString busyMessage()
{
    return QStringLiteral(
        "Die Datenbank ist gerade von einem anderen Platz gesperrt; bitte gleich noch einmal "
        "versuchen.");
}

QString readOnlyMessage()
{
    return QStringLiteral("Die Datenbank ist schreibgeschützt; es kann nichts gespeichert werden.");
}

namespace {
QString withDetail(const QString& lead, const QString& detail)
{
    return detail.isEmpty() ? lead : lead + u' ' + detail;
}
}  // namespace

QString damagedMessage(const QString& file, const QString& detail)
{
    // The check command lists all the damage, not just what this call met.
    const QString lead = QStringLiteral("Die Datenbankdatei '%1' ist beschädigt").arg(file);
    return (detail.isEmpty() ? lead + u'.' : lead + QStringLiteral(": ") + detail + u'.')
           + QStringLiteral(" Bitte mit 'checkin-admin check %1' prüfen.").arg(file);
}

QString ioMessage(const QString& file, const QString& detail)
{
    return withDetail(QStringLiteral("Lese- oder Schreibfehler bei der Datenbankdatei '%1'.").arg(file),
                      detail);
}

RowKey Backend::insertRow(const std::array<Value, kColumnCount>&)
{
    throw StoreError(QStringLiteral("Diese Datenbank kann keinen Teilnehmer wieder anlegen."),
                     Reason::NotSupported);
}

void requireRegularFile(const QString& path)
{
    const QFileInfo file(path);
    if (!file.exists()) {
        platform::FileStat st;
        const bool found = platform::statPath(path, st);
        const int error = errno;
        if (!found && error == ELOOP)
            throw StoreError(QStringLiteral("'%1' ist ein Verweis, der im Kreis auf sich selbst zeigt, und keine "
                                            "Datenbankdatei.").arg(path),
                             Reason::NotSupported);
        if (!found && (error == EACCES || error == EPERM))
            throw StoreError(QStringLiteral("Auf die Datenbankdatei '%1' besteht keine Zugriffsberechtigung.").arg(path),
                             Reason::IO);
        // A folder that is not there either is most often a share that is
        // not connected (yet): said as such, since it may come back.
        const QFileInfo folder(file.absolutePath());
        if (!folder.exists())
            throw StoreError(QStringLiteral("Die Datenbankdatei '%1' ist nicht erreichbar: den Ordner '%2' gibt es "
                                            "nicht (Laufwerk oder Freigabe nicht verbunden?).")
                                 .arg(path, QDir::toNativeSeparators(folder.filePath())),
                             Reason::IO);
        throw StoreError(QStringLiteral("Die Datenbankdatei '%1' wurde nicht gefunden.").arg(path), Reason::IO);
    }
    if (file.isDir())
        throw StoreError(QStringLiteral("'%1' ist ein Ordner und keine Datenbankdatei.").arg(path),
                         Reason::NotSupported);
    if (!file.isFile())
        throw StoreError(QStringLiteral("'%1' ist keine gewöhnliche Datei und damit keine Datenbankdatei.").arg(path),
                         Reason::NotSupported);
}

// File systems whose files other machines share: WAL needs memory that all
// its users map, which these cannot give, so they keep the rollback
// journal.
bool onNetworkFileSystem(const QString& dir) { return platform::onNetworkFileSystem(dir); }

FileIdentity fileIdentity(const QString& path)
{
    platform::FileStat st;
    if (!platform::statPath(path, st))
        return {};
    return {st.device, st.inode, true};
}

bool leadsElsewhere(const QString& path, const FileIdentity& opened)
{
    if (!opened.known)
        return false;
    platform::FileStat st;
    if (!platform::statPath(path, st)) {
        if (errno != ENOENT && errno != ENOTDIR)
            return false;  // other errors say nothing
        // Moved away or deleted, when its folder is still on the file's
        // device; a share that is not mounted right now leaves the bare
        // folder of another device behind, and then nothing can be told.
        platform::FileStat folder;
        return platform::statPath(QFileInfo(path).absolutePath(), folder) && folder.device == opened.device;
    }
    return st.device != opened.device || st.inode != opened.inode;
}

std::int32_t asInt(const Value& v)
{
    if (auto i = std::get_if<std::int32_t>(&v))
        return *i;
    if (auto b = std::get_if<bool>(&v))
        return *b ? 1 : 0;
    if (auto c = std::get_if<Currency>(&v))
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(
            c->tenThousandths / 10000, INT32_MIN, INT32_MAX));
    if (auto d = std::get_if<DateTime>(&v))
        return std::isfinite(d->days)
                   ? static_cast<std::int32_t>(std::clamp(std::trunc(d->days), -2e9, 2e9))
                   : 0;
    if (auto s = std::get_if<QString>(&v))
        return s->trimmed().toInt();
    return 0;
}

bool asBool(const Value& v)
{
    if (auto b = std::get_if<bool>(&v))
        return *b;
    if (auto i = std::get_if<std::int32_t>(&v))
        return *i != 0;
    if (auto c = std::get_if<Currency>(&v))
        return c->tenThousandths != 0;
    if (auto d = std::get_if<DateTime>(&v))
        return d->days != 0.0;
    if (auto s = std::get_if<QString>(&v)) {
        const QString t = s->trimmed().toLower();
        return !t.isEmpty() && t != u"0" && t != u"false" && t != u"nein";
    }
    return false;
}

namespace {
const QDate kDayZero(1899, 12, 30);

QString currencyText(Currency c)
{
    // Exact decimal text, no float on the way: "15.5", "-0.0001", "60".
    const bool negative = c.tenThousandths < 0;
    const auto magnitude = negative ? 0 - static_cast<std::uint64_t>(c.tenThousandths)
                                    : static_cast<std::uint64_t>(c.tenThousandths);
    QString text = QString::number(magnitude / 10000);
    if (const auto frac = magnitude % 10000) {
        QString digits = QStringLiteral("%1").arg(frac, 4, 10, QLatin1Char('0'));
        while (digits.endsWith(QLatin1Char('0')))
            digits.chop(1);
        text += QLatin1Char('.') + digits;
    }
    return negative ? QLatin1Char('-') + text : text;
}
}  // namespace

QString asText(const Value& v)
{
    if (auto s = std::get_if<QString>(&v))
        return *s;
    if (auto i = std::get_if<std::int32_t>(&v))
        return QString::number(*i);
    if (auto b = std::get_if<bool>(&v))
        return *b ? QStringLiteral("Ja") : QStringLiteral("Nein");
    if (auto c = std::get_if<Currency>(&v))
        return currencyText(*c);
    if (auto d = std::get_if<DateTime>(&v)) {
        if (!std::isfinite(d->days) || std::abs(d->days) > 3e6)
            return QString::number(d->days);
        // A stored time is the wall clock's, in no time zone: on a day the
        // clocks change, 10:00 stays 10:00.
        const double whole = std::floor(d->days);
        auto ms = static_cast<qint64>(std::llround((d->days - whole) * 86400000.0));
        QDate day = kDayZero.addDays(static_cast<qint64>(whole));
        if (ms >= 86400000) {  // rounded up to the next midnight
            day = day.addDays(1);
            ms -= 86400000;
        }
        return day.toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char(' ')
               + QTime::fromMSecsSinceStartOfDay(static_cast<int>(ms)).toString(QStringLiteral("hh:mm:ss.zzz"));
    }
    return {};
}

DateTime nowLocal()
{
    const QDateTime now = QDateTime::currentDateTime();
    return DateTime{static_cast<double>(kDayZero.daysTo(now.date()))
                    + now.time().msecsSinceStartOfDay() / 86400000.0};
}

StoreError::StoreError(const QString& message, Reason reason)
    : std::runtime_error(message.toStdString()), reason_(reason)
{
}

QString StoreError::message() const { return QString::fromStdString(what()); }

std::unique_ptr<Backend> openBackend(const QString& connection, OpenFor purpose)
{
    const QString text = connection.trimmed();
    if (text.isEmpty())
        throw StoreError(QStringLiteral("Es ist keine Datenbank angegeben."), Reason::Invalid);
    switch (backendKind(text)) {
    case BackendKind::Server: return openPostgresBackend(connection);
    case BackendKind::AccessFile: return openJetBackend(connection, purpose);
    case BackendKind::SqliteFile: break;
    }
    return purpose == OpenFor::Reading ? sqlite::openReadOnly(connection) : openSqliteBackend(connection);
}

// --- Connection -----------------------------------------------------------

void Connection::open(OpenFor purpose)
{
    if (backend_)
        return;
    const QString connection = database;
    // The organiser's tools read whole lists and count a million rows: each
    // call may take as long as opening does. Only the desk must never wait.
    CallLimits limits;
    if (purpose == OpenFor::Reading)
        limits.read = limits.write = limits.open;
    if (mayStall(connection))
        backend_ = openBounded([connection, purpose] { return openBackend(connection, purpose); }, limits);
    else
        backend_ = openBackend(connection, purpose);
}

void Connection::openWith(std::unique_ptr<Backend> backend)
{
    close();
    backend_ = std::move(backend);
}

void Connection::close()
{
    // Copies: closing a dataset may not change these lists, but a view
    // reacting to the change signal must not pull the ground from under us.
    const auto lists = lists_;
    for (auto* list : lists)
        list->close();
    const auto queries = queries_;
    for (auto* query : queries)
        query->close();
    backend_.reset();
    countMark_.clear();  // a mark of one backend says nothing about the next
    countRows_.clear();
}

}  // namespace store
