// The code the SQLite and PostgreSQL backends share (see sql_common.h).
#include "store/sql_common.h"

#include <atomic>
#include <variant>

namespace store::sql {

// Helpers the Qt SQL backends share for turning a list statement and its result into keys, names,
// numbers and counts. withKeyColumn puts the row key first in a SELECT, so resultColumns,
// uniqueColumn and searchColumns look for columns by name from index 1 on. readList and keysOf
// walk the query forward and leave its error for the caller to check, while countRows finds its
// two columns by name. daysParameter and tenThousandthsParameter turn values into bind parameters.
// NamedConnection gives each connection a unique name for its whole lifetime.
QString quoted(const QString& name)
{
    return QLatin1Char('"') + QString(name).replace(QLatin1Char('"'), QStringLiteral("\"\""))
           + QLatin1Char('"');
}

QString withKeyColumn(const QString& statement, const QString& key)
{
    const QString head = QStringLiteral("SELECT ");
    if (!statement.startsWith(head, Qt::CaseInsensitive))
        throw StoreError(QStringLiteral("Die Abfrage muss mit SELECT beginnen."), Reason::Invalid);
    // Only the leading "SELECT " is split, keeping its own case: "select a from t" with key
    // "rowid" becomes "select rowid, a from t".
    return statement.left(head.size()) + key + QStringLiteral(", ") + statement.mid(head.size());
}

std::vector<ResultColumn> resultColumns(const QSqlRecord& record, const std::array<Kind, kColumnCount>& kinds,
                                        const std::array<QString, kColumnCount>& declared)
{
    std::vector<ResultColumn> columns;
    // Starts at 1 because column 0 is the key that withKeyColumn put first.
    for (int i = 1; i < record.count(); ++i) {
        const QString name = record.fieldName(i);
        // A name that matches no participant column stays a text column with the declared type
        // "Ausdruck".
        ResultColumn column{name, Kind::Text, QStringLiteral("Ausdruck")};
        for (int c = 0; c < kColumnCount; ++c) {
            if (name.compare(QString::fromLatin1(columnName(static_cast<Column>(c))),
                             Qt::CaseInsensitive) == 0)
                column = ResultColumn{name, kinds[c], declared[c]};
        }
        columns.push_back(column);
    }
    return columns;
}

std::vector<RowKey> keysOf(QSqlQuery& q)
{
    std::vector<RowKey> keys;
    while (q.next())
        keys.push_back(q.value(0).toLongLong());
    return keys;
}

int uniqueColumn(const QSqlRecord& record, const QString& name)
{
    int found = -1;
    for (int i = 1; i < record.count(); ++i)
        if (record.fieldName(i).compare(name, Qt::CaseInsensitive) == 0) {
            // A second match makes the name ambiguous, so -1 is returned at once rather than the
            // first match.
            if (found >= 0)
                return -1;
            found = i;
        }
    return found;
}

SearchColumns searchColumns(const QSqlRecord& record)
{
    SearchColumns at;
    for (int i = 1; i < record.count(); ++i) {
        const QString field = record.fieldName(i);
        // A name found twice keeps its last position here, unlike uniqueColumn, which gives -1.
        if (field.compare(QLatin1String(columnName(NachName)), Qt::CaseInsensitive) == 0)
            at.name = i;
        else if (field.compare(QLatin1String(columnName(TeilnehmerNr)), Qt::CaseInsensitive) == 0)
            at.number = i;
    }
    return at;
}

void readList(QSqlQuery& q, Backend::ListResult& out,
              const std::function<Value(const QVariant& stored, Column column)>& read)
{
    const auto [name, number] = searchColumns(q.record());
    while (q.next()) {
        out.keys.push_back(q.value(0).toLongLong());
        if (name >= 0) {
            const Value v = read(q.value(name), NachName);
            const QString* text = std::get_if<QString>(&v);
            // The text's UTF-16 code units are copied as they stand; a value that is not text,
            // null included, becomes an empty string, so names keeps one entry per key whenever
            // the column is present.
            out.names.emplace_back(text ? std::u16string(reinterpret_cast<const char16_t*>(text->utf16()),
                                                         std::size_t(text->size()))
                                        : std::u16string());
        }
        if (number >= 0) {
            const Value v = read(q.value(number), TeilnehmerNr);
            const auto* n = std::get_if<std::int32_t>(&v);
            // Likewise numbers keeps one entry per key, with nullopt where read gives no 32-bit
            // integer.
            out.numbers.push_back(n ? std::optional<std::int32_t>(*n) : std::nullopt);
        }
    }
}

std::vector<CountRow> countRows(QSqlQuery& counts, std::optional<bool> (*flag)(const QVariant&))
{
    const QSqlRecord record = counts.record();
    const int anzahl = record.indexOf(QStringLiteral("Anzahl"));
    const int checkin = record.indexOf(QStringLiteral("checkin"));
    if (anzahl < 0 || checkin < 0)
        throw StoreError(QStringLiteral(
            "Die Zählabfrage liefert nicht die Spalten 'Anzahl' und 'checkin'."), Reason::Invalid);
    std::vector<CountRow> rows;
    while (counts.next()) {
        CountRow row;
        row.checkin = flag(counts.value(checkin));
        row.anzahl = static_cast<std::int32_t>(counts.value(anzahl).toLongLong());
        rows.push_back(row);
    }
    return rows;
}

QVariant daysParameter(const Value& v)
{
    if (auto d = std::get_if<DateTime>(&v))
        return d->days;
    // A plain number counts whole days, so 3 binds as 3.0, which is 1900-01-02 at midnight.
    return double(asInt(v));
}

QVariant tenThousandthsParameter(const Value& v)
{
    if (auto c = std::get_if<Currency>(&v))
        return qlonglong(c->tenThousandths);
    // A plain number counts whole units, so 12 binds as 120000 ten-thousandths.
    return qlonglong(asInt(v)) * 10000;
}

NamedConnection::NamedConnection(const QString& driver, const QString& prefix)
{
    // The atomic counter is shared by every NamedConnection in the process, so two backends with
    // the prefix "checkin-sqlite" get "checkin-sqlite-1" and "checkin-sqlite-2", even when they
    // are opened on different threads.
    static std::atomic<int> serial{0};
    name_ = QStringLiteral("%1-%2").arg(prefix).arg(++serial);
    QSqlDatabase::addDatabase(driver, name_);
}

NamedConnection::~NamedConnection()
{
    {
        // This copy lives only in the inner block, so it is gone before removeDatabase, which Qt
        // warns about while a handle to the connection is still alive.
        QSqlDatabase db = QSqlDatabase::database(name_, false);
        if (db.isValid())
            db.close();
    }
    QSqlDatabase::removeDatabase(name_);
}

// Passing false looks the connection up without opening it.
bool NamedConnection::valid() const { return QSqlDatabase::database(name_, false).isValid(); }

QSqlDatabase NamedConnection::database() const { return QSqlDatabase::database(name_, false); }

}  // namespace store::sql
