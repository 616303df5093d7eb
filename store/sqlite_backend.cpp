// The SQLite backend: the participant store in an embedded SQLite file,
// reached through Qt SQL (QSQLITE). The reads the list makes per row (the
// list at open, a row by its key, every row for an export) go through the
// raw handle instead, which hands a column's bytes without making a
// QVariant of every stored value; the same handle carries the ICU text
// order.
//
// Layout of the table (store/SCHEMA.md says the same for organisers):
//
//   column        declared type          kind      stored as
//   ID            INTEGER PRIMARY KEY    -         row key, survives VACUUM
//   TeilnehmerNr  INTEGER                Integer   integer
//   Vorname       VARCHAR(50) NOCASE     Text      UTF-8 text
//   NachName      VARCHAR(50) NOCASE     Text      UTF-8 text
//   Ruderverein   VARCHAR(80) NOCASE     Text      UTF-8 text
//   checkin       YESNO                  Flag      -1 true, 0 false
//   checkindate   DATETIME               DateTime  REAL days since 1899-12-30
//   bezahlt       YESNO                  Flag      -1 true, 0 false
//   bezahltam     DATETIME               DateTime  REAL days since 1899-12-30
//   GesamtBetrag  CURRENCY               Currency  INTEGER ten-thousandths
//
// Indexes on TeilnehmerNr and (checkin, TeilnehmerNr) (the count query
// reads the latter alone); none on text columns, see text_order.cpp. The
// desk searches the list as read at open, not in SQL.
//
// Files made elsewhere are read by declared type: *INT*/LONG/COUNTER ->
// Integer; *CHAR*/*TEXT*/*CLOB* -> Text; *BOOL*/YESNO/BIT -> Flag;
// *DATE*/*TIME* -> DateTime; CURRENCY/MONEY -> Currency (ten-thousandths);
// REAL/FLOAT/DOUBLE/NUMERIC/DECIMAL -> Currency family, stored in units.
// Any other declared type is refused at open with a German message.
//
// Sharing: on a local disk a desk's first write puts the file in WAL mode, so
// readers never wait for a writer; on a network file system (NFS, SMB/CIFS
// and the like), where WAL's shared memory does not reach the other
// machines, the rollback journal is used and a WAL file is switched back.
// The busy timeout lets a second desk's write wait instead of failing; in
// WAL mode only writers ever wait. synchronous=FULL so a post is on disk
// when it returns. A missing file is never created (URI mode=rw/ro); a file
// without write permission, or opened for the organiser's check, opens
// read-only and writes nothing, not even the mode.
#include "store/sqlite_backend.h"
#include "store/timeouts.h"

#include "store/errors.h"
#include "store/platform.h"
#include "store/list_order.h"
#include "store/sql_common.h"
#include "store/text_order.h"

#include "jet/file_io.h"

#include <QDateTime>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUrl>

#include <sqlite3.h>

#include <atomic>
#include <optional>
#include <cmath>

namespace store {

namespace {

int busyTimeoutMs() { return int(timeouts::lockWait().count()); }

StoreError readOnlyFile() { return StoreError(readOnlyMessage(), Reason::ReadOnly); }

// How a column's values sit in the file.
enum class Storage { Integer, Text, Flag, DateTime, CurrencyUnits, Float };

std::optional<Storage> storageOf(const QString& declared)
{
    const QString t = declared.trimmed().toUpper();
    const auto has = [&](const char* s) { return t.contains(QLatin1String(s)); };
    if (has("BOOL") || has("YESNO") || t == u"BIT")
        return Storage::Flag;
    if (has("CURRENCY") || has("MONEY"))
        return Storage::CurrencyUnits;
    if (has("DATE") || has("TIME"))
        return Storage::DateTime;
    if (has("INT") || t == u"LONG" || t == u"COUNTER")
        return Storage::Integer;
    if (has("CHAR") || has("TEXT") || has("CLOB"))
        return Storage::Text;
    if (has("REAL") || has("FLOA") || has("DOUB") || has("NUMERIC") || has("DECIMAL"))
        return Storage::Float;
    return std::nullopt;
}

Kind kindOf(Storage s)
{
    switch (s) {
    case Storage::Integer: return Kind::Integer;
    case Storage::Text: return Kind::Text;
    case Storage::Flag: return Kind::Flag;
    case Storage::DateTime: return Kind::DateTime;
    case Storage::CurrencyUnits:
    case Storage::Float: return Kind::Currency;
    }
    return Kind::Text;
}

using sql::quoted;

const QDate kDayZero(1899, 12, 30);

std::optional<std::int32_t> fitInt32(double x)
{
    if (!std::isfinite(x) || x != std::trunc(x) || x < INT32_MIN || x > INT32_MAX)
        return std::nullopt;
    return static_cast<std::int32_t>(x);
}

std::optional<std::int64_t> roundInt64(double x)
{
    if (!std::isfinite(x) || std::abs(x) >= 9.2e18)
        return std::nullopt;
    return std::llround(x);
}

// Reads a stored value by the column's storage. A value the column cannot
// hold (text in a number column, a number out of range) reads as null;
// the optimistic check reads it the same way, so it never causes a false
// conflict.
Value readValue(const QVariant& v, Storage s)
{
    if (v.isNull() || !v.isValid())
        return {};
    const int type = v.metaType().id();
    const bool integral = type == QMetaType::LongLong || type == QMetaType::Int
                          || type == QMetaType::ULongLong || type == QMetaType::UInt;
    const bool real = type == QMetaType::Double;
    const bool numeric = integral || real;
    const QString text = type == QMetaType::QByteArray ? QString::fromUtf8(v.toByteArray())
                                                       : v.toString();
    bool ok = false;
    switch (s) {
    case Storage::Text:
        return text;
    case Storage::Integer: {
        if (integral) {
            const qlonglong i = v.toLongLong();
            if (i >= INT32_MIN && i <= INT32_MAX)
                return static_cast<std::int32_t>(i);
            return {};
        }
        const double d = real ? v.toDouble() : text.trimmed().toDouble(&ok);
        if (!real && !ok)
            return {};
        if (auto i = fitInt32(d))
            return *i;
        return {};
    }
    case Storage::Flag: {
        if (numeric)
            return v.toDouble() != 0.0;
        const QString t = text.trimmed().toLower();
        if (t == u"true")
            return true;
        if (t == u"false")
            return false;
        const double d = t.toDouble(&ok);
        return ok ? Value{d != 0.0} : Value{};
    }
    case Storage::DateTime: {
        if (numeric)
            return DateTime{v.toDouble()};
        const double d = text.trimmed().toDouble(&ok);
        if (ok)
            return DateTime{d};
        // ISO text, as other SQLite tools like to write dates.
        const QDateTime at = QDateTime::fromString(text.trimmed(), Qt::ISODateWithMs);
        if (!at.isValid())
            return {};
        return DateTime{static_cast<double>(kDayZero.daysTo(at.date()))
                        + at.time().msecsSinceStartOfDay() / 86400000.0};
    }
    case Storage::CurrencyUnits: {
        if (integral)
            return Currency{v.toLongLong()};
        const double d = real ? v.toDouble() : text.trimmed().toDouble(&ok);
        if (!real && !ok)
            return {};
        if (auto i = roundInt64(d))
            return Currency{*i};
        return {};
    }
    case Storage::Float: {
        const double d = numeric ? v.toDouble() : text.trimmed().toDouble(&ok);
        if (!numeric && !ok)
            return {};
        if (auto i = roundInt64(d * 10000.0))
            return Currency{*i};
        return {};
    }
    }
    return {};
}

// The value to bind for a write, by the column's storage.
QVariant writeValue(const Value& v, Storage s)
{
    if (isNull(v))
        return QVariant();
    switch (s) {
    case Storage::Text: return asText(v);
    case Storage::Integer: return qlonglong(asInt(v));
    case Storage::Flag: return qlonglong(asBool(v) ? -1 : 0);
    case Storage::DateTime: return sql::daysParameter(v);
    case Storage::CurrencyUnits: return sql::tenThousandthsParameter(v);
    case Storage::Float:
        if (auto c = std::get_if<Currency>(&v))
            return double(c->tenThousandths) / 10000.0;
        return double(asInt(v));
    }
    return QVariant();
}

// A statement on the raw handle, finalized when it goes.
struct RawStatement {
    sqlite3_stmt* st = nullptr;
    RawStatement() = default;
    RawStatement(const RawStatement&) = delete;
    RawStatement& operator=(const RawStatement&) = delete;
    ~RawStatement() { sqlite3_finalize(st); }
};

// A result column as Qt's SQLite driver would hand it, for readValue.
QVariant columnValue(sqlite3_stmt* st, int i)
{
    switch (sqlite3_column_type(st, i)) {
    case SQLITE_NULL: return QVariant();
    case SQLITE_INTEGER: return qlonglong(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT: return sqlite3_column_double(st, i);
    case SQLITE_BLOB:
        return QByteArray(static_cast<const char*>(sqlite3_column_blob(st, i)), sqlite3_column_bytes(st, i));
    default:
        return QString(static_cast<const QChar*>(sqlite3_column_text16(st, i)), sqlite3_column_bytes16(st, i) / 2);
    }
}

class SqliteBackend final : public Backend {
public:
    SqliteBackend(const QString& path, bool readOnly);
    ~SqliteBackend() override;

    ListResult openList(const QString& statement) override;
    std::optional<std::array<Value, kColumnCount>> readRow(RowKey key) override;
    void updateRow(RowKey key, const std::array<Value, kColumnCount>& expected,
                   const RowImage& image) override;
    void deleteRow(RowKey key) override;
    RowKey insertRow(const std::array<Value, kColumnCount>& row) override;
    std::vector<CountRow> count(const QString& statement) override;
    bool writable() const override { return writable_; }
    QByteArray changeMark() override;
    bool replacedOnDisk() override { return leadsElsewhere(path_, opened_); }
    void readRows(const std::vector<RowKey>& keys, const RowSink& row) override;

private:
    // Runs a list statement; with `sortKeys`, sorts its rows by those result
    // columns here, or returns nullopt when they are not ours to sort by.
    std::optional<ListResult> readList(const QString& statement, const std::vector<QString>* sortKeys);
    [[noreturn]] void raise(const QSqlError& e) const;
    QSqlQuery query() const;
    void exec(QSqlQuery& q) const;
    void run(QSqlQuery& q, const QString& sql) const;  // prepare and exec
    void loadSchema();
    void chooseJournal();
    std::optional<std::array<Value, kColumnCount>> fetchRow(RowKey key);
    [[noreturn]] void raiseRaw() const;  // the raw handle's last error
    void prepareRaw(sqlite3_stmt*& st, const QString& sql) const;

    QString path_;
    FileIdentity opened_;  // the file the path led to at open
    // Removed last, after every statement on it (and on a throwing open).
    std::optional<sql::NamedConnection> connection_;
    bool writable_ = false;
    bool schemaLoaded_ = false;
    bool journalChosen_ = false;
    std::uint64_t ownWrites_ = 0;  // writes tried on this connection, for the change mark
    QString table_;  // quoted, as the file spells it
    QString keyColumn_;
    std::array<QString, kColumnCount> columns_;  // quoted, in Column order
    std::array<Storage, kColumnCount> storage_{};
    std::array<QString, kColumnCount> declared_;
    sqlite3* raw_ = nullptr;  // the connection's own handle, owned by Qt
    sqlite3_stmt* readRow_ = nullptr;  // one row by key, in Column order
};

bool fileIsWritable(const QFileInfo& file)
{
    // The permission bits count even for an administrator: a file marked
    // read-only is opened read-only.
    if (!platform::mayWrite(file.absoluteFilePath()))
        return false;
    // The rollback journal is written beside the file.
    return platform::mayWriteIn(file.absolutePath());
}


SqliteBackend::SqliteBackend(const QString& path, bool readOnly) : path_(path)
{
    requireRegularFile(path);
    opened_ = fileIdentity(path);
    const QFileInfo file(path);
    if (!file.isReadable())
        throw StoreError(
            QStringLiteral("Die Datenbankdatei '%1' kann nicht gelesen werden (keine Berechtigung).")
                .arg(path),
            Reason::ReadOnly);
    writable_ = !readOnly && fileIsWritable(file);

    connection_.emplace(QStringLiteral("QSQLITE"), QStringLiteral("checkin-sqlite"));
    if (!connection_->valid())
        throw StoreError(QStringLiteral(
            "Der SQLite-Treiber von Qt fehlt (Paket libqt6sql6-sqlite installieren)."), Reason::NotSupported);
    QSqlDatabase db = connection_->database();
    // A URI with mode=rw never creates a missing file, even if it vanished
    // since the check above.
    const QString uri = QUrl::fromLocalFile(file.absoluteFilePath()).toString(QUrl::FullyEncoded)
                        + (writable_ ? QStringLiteral("?mode=rw") : QStringLiteral("?mode=ro"));
    db.setDatabaseName(uri);
    db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=%1%2")
                             .arg(busyTimeoutMs())
                             .arg(writable_ ? QString() : QStringLiteral(";QSQLITE_OPEN_READONLY")));
    if (!db.open())
        raise(db.lastError());

    const QVariant handle = db.driver()->handle();
    raw_ = handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0
               ? *static_cast<sqlite3* const*>(handle.data())
               : nullptr;
    if (!raw_ || !installTextOrder(raw_))
        throw StoreError(QStringLiteral(
            "Die Sortierfolge für Texte (ICU) lässt sich nicht einrichten."), Reason::Other);

    // SQLite reads the header lazily: this is where a file that is no
    // database shows.
    QSqlQuery probe = query();
    run(probe, QStringLiteral("SELECT count(*) FROM sqlite_master"));
    probe.finish();
    if (writable_) {
        QSqlQuery pragma = query();
        run(pragma, QStringLiteral("PRAGMA synchronous=FULL"));
    }
}

// Run before a desk's first write, outside any transaction: opening and
// reading leave the file's bytes alone, and a file that is no participant
// list never gets this far.
void SqliteBackend::chooseJournal()
{
    if (journalChosen_)
        return;
    QSqlQuery mode = query();
    run(mode, QStringLiteral("PRAGMA journal_mode"));
    const QString current = mode.next() ? mode.value(0).toString().toLower() : QString();
    mode.finish();
    const bool network = onNetworkFileSystem(QFileInfo(path_).absolutePath());
    if (!network && current != u"wal") {
        // Best effort: a desk that cannot switch (another program holds the
        // file) works in the journal mode the file has and tries again at
        // its next write.
        QSqlQuery wal = query();
        if (wal.prepare(QStringLiteral("PRAGMA journal_mode=WAL")) && wal.exec() && wal.next())
            journalChosen_ = wal.value(0).toString().toLower() == u"wal";
        return;
    }
    if (network && current == u"wal") {
        // A WAL file on a share would let the machines miss each other's
        // writes: it is switched back or not used.
        QSqlQuery back = query();
        run(back, QStringLiteral("PRAGMA journal_mode=DELETE"));
        if (!back.next() || back.value(0).toString().toLower() == u"wal")
            throw StoreError(QStringLiteral(
                "Die Datenbankdatei '%1' liegt auf einem Netzlaufwerk und ist im WAL-Modus, der dort "
                "nicht sicher ist; sie lässt sich gerade nicht umstellen. Bitte alle anderen Plätze "
                "schließen und neu starten.").arg(path_), Reason::Busy);
    }
    journalChosen_ = true;
}

SqliteBackend::~SqliteBackend()
{
    sqlite3_finalize(readRow_);
}

QSqlQuery SqliteBackend::query() const
{
    QSqlQuery q(connection_->database());
    q.setForwardOnly(true);
    return q;
}

void SqliteBackend::exec(QSqlQuery& q) const
{
    if (!q.exec())
        raise(q.lastError());
}

void SqliteBackend::run(QSqlQuery& q, const QString& sql) const
{
    if (!q.prepare(sql))
        raise(q.lastError());
    exec(q);
}

void SqliteBackend::raise(const QSqlError& e) const
{
    throw sqliteError(e.nativeErrorCode().toInt(), e.databaseText().isEmpty() ? e.text() : e.databaseText(),
                      path_);
}

void SqliteBackend::loadSchema()
{
    if (schemaLoaded_)
        return;
    QSqlQuery find = query();
    run(find, QStringLiteral("SELECT name, type FROM sqlite_master WHERE lower(name) = 'teilnehmer' "
                             "AND type IN ('table', 'view')"));
    if (!find.next())
        throw StoreError(QStringLiteral("Die Tabelle 'Teilnehmer' gibt es in der Datenbank nicht."),
                         Reason::Invalid);
    const QString name = find.value(0).toString();
    if (find.value(1).toString() != u"table")
        throw StoreError(QStringLiteral(
            "'%1' ist eine Sicht; die Teilnehmer müssen in einer Tabelle stehen.").arg(name), Reason::Invalid);
    find.finish();
    table_ = quoted(name);

    QSqlQuery info = query();
    run(info, QStringLiteral("PRAGMA table_info(%1)").arg(table_));
    std::vector<std::pair<QString, QString>> tableColumns;  // name, declared type
    while (info.next())
        tableColumns.emplace_back(info.value(1).toString(), info.value(2).toString());
    info.finish();

    for (int c = 0; c < kColumnCount; ++c) {
        const QString wanted = QString::fromLatin1(columnName(static_cast<Column>(c)));
        const auto found = std::find_if(tableColumns.begin(), tableColumns.end(), [&](auto& col) {
            return col.first.compare(wanted, Qt::CaseInsensitive) == 0;
        });
        if (found == tableColumns.end())
            throw StoreError(QStringLiteral("Die Spalte '%1' fehlt in der Tabelle '%2'.")
                                 .arg(wanted, name),
                             Reason::Invalid);
        const auto storage = storageOf(found->second);
        if (!storage)
            throw StoreError(QStringLiteral(
                "Die Spalte '%1' der Tabelle '%2' hat den Datentyp '%3', den die Anwendung "
                "nicht lesen kann.").arg(found->first, name, found->second),
                Reason::NotSupported);
        columns_[c] = quoted(found->first);
        storage_[c] = *storage;
        declared_[c] = found->second;
    }

    // The row id under a name no column of the table hides.
    keyColumn_.clear();
    for (const char* alias : {"rowid", "_rowid_", "oid"}) {
        const bool taken = std::any_of(tableColumns.begin(), tableColumns.end(), [&](auto& col) {
            return col.first.compare(QLatin1String(alias), Qt::CaseInsensitive) == 0;
        });
        if (!taken) {
            keyColumn_ = QString::fromLatin1(alias);
            break;
        }
    }
    if (keyColumn_.isEmpty())
        throw StoreError(QStringLiteral(
            "Die Tabelle '%1' verdeckt die Zeilennummer (Spalten rowid, _rowid_ und oid).")
                             .arg(name),
                         Reason::NotSupported);

    QStringList names(columns_.begin(), columns_.end());
    sqlite3_finalize(readRow_);
    readRow_ = nullptr;
    prepareRaw(readRow_, QStringLiteral("SELECT %1 FROM %2 WHERE %3 = ?")
                             .arg(names.join(QStringLiteral(", ")), table_, keyColumn_));
    schemaLoaded_ = true;
}

void SqliteBackend::raiseRaw() const
{
    throw sqliteError(sqlite3_extended_errcode(raw_), QString::fromUtf8(sqlite3_errmsg(raw_)), path_);
}

void SqliteBackend::prepareRaw(sqlite3_stmt*& st, const QString& sql) const
{
    if (sqlite3_prepare16_v2(raw_, sql.utf16(), int(sql.size() * 2), &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        st = nullptr;
        raiseRaw();
    }
}

Backend::ListResult SqliteBackend::openList(const QString& statement)
{
    loadSchema();
    // Sorting in SQLite would run every comparison through the collation
    // and carry every column through its sorter; with a plain order the
    // rows are read unsorted and only their keys sorted (list_order.h).
    if (const auto plan = list_order::plainOrder(statement))
        if (auto result = readList(plan->unordered, &plan->keys))
            return std::move(*result);
    return *readList(statement, nullptr);
}

std::optional<Backend::ListResult> SqliteBackend::readList(const QString& statement,
                                                           const std::vector<QString>* sortKeys)
{
    // The dynaset's bookmark: the row id is added as a first result column
    // right after the leading SELECT. That is the only change to the text.
    const QString keyed = sql::withKeyColumn(statement, keyColumn_);

    RawStatement list;
    prepareRaw(list.st, keyed);
    QSqlRecord record;
    for (int i = 0; i < sqlite3_column_count(list.st); ++i)
        record.append(QSqlField(QString::fromUtf8(sqlite3_column_name(list.st, i))));
    std::array<Kind, kColumnCount> kinds{};
    for (int c = 0; c < kColumnCount; ++c)
        kinds[c] = kindOf(storage_[c]);
    ListResult result;
    result.columns = sql::resultColumns(record, kinds, declared_);

    // Sorted here only by result columns that are table columns with the
    // list's text order (our NOCASE); any other key is SQLite's to sort by.
    std::vector<int> keyColumns;
    if (sortKeys) {
        for (const QString& key : *sortKeys) {
            const int found = sql::uniqueColumn(record, key);
            const char* table = found > 0 ? sqlite3_column_table_name(list.st, found) : nullptr;
            const char* origin = found > 0 ? sqlite3_column_origin_name(list.st, found) : nullptr;
            const char* collation = nullptr;
            if (!table || !origin
                || sqlite3_table_column_metadata(raw_, sqlite3_column_database_name(list.st, found), table, origin,
                                                 nullptr, &collation, nullptr, nullptr, nullptr)
                       != SQLITE_OK
                || !collation || sqlite3_stricmp(collation, "NOCASE") != 0)
                return std::nullopt;
            keyColumns.push_back(found);
        }
    }
    list_order::Keys sortBy(keyColumns.size());

    // Only the key, the name and the number are taken from each row; text
    // stored as text and whole numbers stored as integers go straight into
    // the result, anything else the way readRow reads it.
    auto [name, number] = sql::searchColumns(record);

    // When this side sorts, only those columns and the sort keys are read,
    // each once (the name is mostly the first sort key): SQLite then
    // decodes four columns of a row instead of all. Picked by name, so
    // each name must be unique; otherwise the whole rows are read.
    RawStatement narrowed;
    sqlite3_stmt* rows = list.st;
    if (!keyColumns.empty()) {
        std::vector<int> columns = {0};
        bool unique = sql::uniqueColumn(record, record.fieldName(0)) < 0;
        for (const int at : {name, number})
            unique &= at < 0 || sql::uniqueColumn(record, record.fieldName(at)) == at;
        const auto renumber = [&](int& at) {
            if (at < 0)
                return;
            auto found = std::find(columns.begin(), columns.end(), at);
            if (found == columns.end())
                found = columns.insert(columns.end(), at);
            at = int(found - columns.begin());
        };
        std::vector<int> keys = keyColumns;
        int n = name, nr = number;
        renumber(n);
        renumber(nr);
        for (int& k : keys)
            renumber(k);
        // The row id has no name outside its table: it gets one here.
        QStringList wanted = {QStringLiteral("checkin_row_key")};
        for (std::size_t i = 1; i < columns.size(); ++i)
            wanted << sql::quoted(record.fieldName(columns[i]));
        const QString narrow = QStringLiteral("SELECT %1 FROM (%2) AS list")
                                   .arg(wanted.join(QStringLiteral(", ")),
                                        sql::withKeyColumn(statement, keyColumn_ + QStringLiteral(" AS checkin_row_key")));
        // SQLite reads a double-quoted name it cannot find as a text
        // constant: every column must come from the table.
        const auto fromTable = [&] {
            for (int i = 0; i < sqlite3_column_count(narrowed.st); ++i)
                if (!sqlite3_column_table_name(narrowed.st, i))
                    return false;
            return sqlite3_column_count(narrowed.st) == int(columns.size());
        };
        if (unique && sqlite3_prepare16_v2(raw_, narrow.utf16(), -1, &narrowed.st, nullptr) == SQLITE_OK
            && fromTable()) {
            rows = narrowed.st;
            name = n;
            number = nr;
            keyColumns = keys;
        }
    }
    std::u16string text;
    int rc;
    while ((rc = sqlite3_step(rows)) == SQLITE_ROW) {
        result.keys.push_back(sqlite3_column_int64(rows, 0));
        if (name >= 0) {
            if (storage_[NachName] == Storage::Text && sqlite3_column_type(rows, name) == SQLITE_TEXT) {
                // UTF-8 as stored, widened here: SQLite's own UTF-16 copy
                // costs an allocation per value.
                const auto* utf8 = reinterpret_cast<const char*>(sqlite3_column_text(rows, name));
                list_order::utf8ToUtf16(utf8, std::size_t(sqlite3_column_bytes(rows, name)), text);
                result.names.push_back(text);
            } else {
                const Value v = readValue(columnValue(rows, name), storage_[NachName]);
                const QString* text = std::get_if<QString>(&v);
                result.names.emplace_back(text ? text->toStdU16String() : std::u16string());
            }
        }
        if (number >= 0) {
            if (storage_[TeilnehmerNr] == Storage::Integer
                && sqlite3_column_type(rows, number) == SQLITE_INTEGER) {
                const sqlite3_int64 n = sqlite3_column_int64(rows, number);
                result.numbers.push_back(n >= INT32_MIN && n <= INT32_MAX
                                             ? std::optional<std::int32_t>(std::int32_t(n))
                                             : std::nullopt);
            } else {
                const Value v = readValue(columnValue(rows, number), storage_[TeilnehmerNr]);
                const auto* n = std::get_if<std::int32_t>(&v);
                result.numbers.push_back(n ? std::optional<std::int32_t>(*n) : std::nullopt);
            }
        }
        for (const int k : keyColumns) {
            switch (sqlite3_column_type(rows, k)) {
            case SQLITE_NULL: sortBy.addNull(); break;
            case SQLITE_TEXT:
                sortBy.addUtf8(reinterpret_cast<const char*>(sqlite3_column_text(rows, k)),
                               std::size_t(sqlite3_column_bytes(rows, k)));
                break;
            default: return std::nullopt;  // a number or blob among names: SQLite orders the kinds
            }
        }
    }
    if (rc != SQLITE_DONE)
        raiseRaw();
    if (!keyColumns.empty())
        list_order::sortList(result, sortBy);
    return result;
}

std::optional<std::array<Value, kColumnCount>> SqliteBackend::fetchRow(RowKey key)
{
    sqlite3_reset(readRow_);
    sqlite3_bind_int64(readRow_, 1, key);
    const int rc = sqlite3_step(readRow_);
    std::optional<std::array<Value, kColumnCount>> row;
    if (rc == SQLITE_ROW) {
        row.emplace();
        for (int c = 0; c < kColumnCount; ++c)
            (*row)[c] = readValue(columnValue(readRow_, c), storage_[c]);
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        const StoreError e = sqliteError(sqlite3_extended_errcode(raw_), QString::fromUtf8(sqlite3_errmsg(raw_)), path_);
        sqlite3_reset(readRow_);
        throw e;
    }
    sqlite3_reset(readRow_);  // releases the read lock at once
    return row;
}

void SqliteBackend::readRows(const std::vector<RowKey>& keys, const RowSink& row)
{
    loadSchema();
    // One read transaction: every row from the same state of the file, and
    // the lock taken once instead of once per row.
    const bool own = sqlite3_get_autocommit(raw_) != 0;
    if (own && sqlite3_exec(raw_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
        raiseRaw();
    struct End {
        sqlite3* db;
        bool own;
        ~End()
        {
            if (own)
                sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
    } end{raw_, own};
    for (const RowKey key : keys)
        if (!row(fetchRow(key)))
            break;
}

std::optional<std::array<Value, kColumnCount>> SqliteBackend::readRow(RowKey key)
{
    loadSchema();
    return fetchRow(key);
}

void SqliteBackend::updateRow(RowKey key, const std::array<Value, kColumnCount>& expected,
                              const RowImage& image)
{
    loadSchema();
    if (!writable_)
        throw readOnlyFile();
    chooseJournal();
    ++ownWrites_;  // counted when tried: a write that fails costs one needless recount

    // Compare and write under one write lock, so no other desk can slip in
    // between; every path out without COMMIT rolls back.
    QSqlQuery begin = query();
    run(begin, QStringLiteral("BEGIN IMMEDIATE"));
    begin.finish();
    struct Rollback {
        const SqliteBackend* self;
        bool armed = true;
        ~Rollback()
        {
            if (!armed)
                return;
            QSqlQuery q = self->query();
            q.prepare(QStringLiteral("ROLLBACK"));
            q.exec();
        }
    } rollback{this};

    const auto stored = fetchRow(key);
    if (!stored)
        throw StoreError(rowDeletedMessage(), Reason::RowGone);
    if (*stored != expected)
        throw StoreError(conflictMessage(), Reason::Conflict);

    QStringList sets;
    std::vector<QVariant> values;
    for (int c = 0; c < kColumnCount; ++c) {
        if (!image.changed.test(c))
            continue;
        sets << columns_[c] + QStringLiteral(" = ?");
        values.push_back(writeValue(image.values[c], storage_[c]));
    }
    if (!sets.isEmpty()) {
        QSqlQuery update = query();
        if (!update.prepare(QStringLiteral("UPDATE %1 SET %2 WHERE %3 = ?")
                                .arg(table_, sets.join(QStringLiteral(", ")), keyColumn_)))
            raise(update.lastError());
        for (std::size_t i = 0; i < values.size(); ++i)
            update.bindValue(static_cast<int>(i), values[i]);
        update.bindValue(static_cast<int>(values.size()), qlonglong(key));
        exec(update);
        update.finish();
    }
    QSqlQuery commit = query();
    run(commit, QStringLiteral("COMMIT"));
    rollback.armed = false;
}

void SqliteBackend::deleteRow(RowKey key)
{
    loadSchema();
    if (!writable_)
        throw readOnlyFile();
    chooseJournal();
    ++ownWrites_;
    QSqlQuery remove = query();
    if (!remove.prepare(QStringLiteral("DELETE FROM %1 WHERE %2 = ?").arg(table_, keyColumn_)))
        raise(remove.lastError());
    remove.bindValue(0, qlonglong(key));
    exec(remove);  // no row affected: already deleted elsewhere, which counts as done
}

RowKey SqliteBackend::insertRow(const std::array<Value, kColumnCount>& row)
{
    loadSchema();
    if (!writable_)
        throw readOnlyFile();
    chooseJournal();
    ++ownWrites_;
    QStringList marks;
    for (int c = 0; c < kColumnCount; ++c)
        marks << QStringLiteral("?");
    QSqlQuery insert = query();
    if (!insert.prepare(QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                            .arg(table_, QStringList(columns_.begin(), columns_.end()).join(QStringLiteral(", ")),
                                 marks.join(QStringLiteral(", ")))))
        raise(insert.lastError());
    for (int c = 0; c < kColumnCount; ++c)
        insert.bindValue(c, writeValue(row[c], storage_[c]));
    exec(insert);  // one statement: atomic, and synced with synchronous=FULL
    const RowKey key = insert.lastInsertId().toLongLong();
    insert.finish();
    return key;
}

// SQLite counts the commits of other connections to the file for us, but
// not those of this connection: the desk's own writes are counted here.
QByteArray SqliteBackend::changeMark()
{
    QSqlQuery version = query();
    run(version, QStringLiteral("PRAGMA data_version"));
    return version.next() ? version.value(0).toByteArray() + ':' + QByteArray::number(ownWrites_) : QByteArray();
}

std::vector<CountRow> SqliteBackend::count(const QString& statement)
{
    QSqlQuery counts = query();
    if (!counts.prepare(statement))
        raise(counts.lastError());
    exec(counts);
    std::vector<CountRow> rows = sql::countRows(counts, [](const QVariant& stored) -> std::optional<bool> {
        const Value flag = readValue(stored, Storage::Flag);
        if (isNull(flag))
            return std::nullopt;
        return asBool(flag);
    });
    if (counts.lastError().isValid())
        raise(counts.lastError());
    return rows;
}

}  // namespace

StoreError sqliteError(int code, const QString& detail, const QString& file)
{
    // Only a read-only connection says this: a writer would finish the write.
    if (code == SQLITE_READONLY_ROLLBACK)
        return StoreError(QStringLiteral("In der Datenbankdatei '%1' wurde ein Schreibvorgang unterbrochen; sein "
                                         "Journal '%1-journal' liegt noch daneben. Der nächste Start eines Platzes "
                                         "schließt ihn ab (die halbe Änderung wird zurückgenommen); bis dahin wird "
                                         "die Datei hier nicht gelesen und nicht verändert.").arg(file),
                          Reason::ReadOnly);
    switch (code & 0xff) {  // the primary code of an extended one
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return StoreError(busyMessage(), Reason::Busy);
    case SQLITE_READONLY: return StoreError(readOnlyMessage(), Reason::ReadOnly);
    case SQLITE_NOTADB:
        return StoreError(QStringLiteral("Die Datei '%1' ist keine SQLite-Datenbank.").arg(file),
                          Reason::NotSupported);
    case SQLITE_CORRUPT: return StoreError(damagedMessage(file), Reason::Damaged);
    case SQLITE_CANTOPEN:
        return StoreError(QStringLiteral("Die Datenbankdatei '%1' kann nicht geöffnet werden.").arg(file),
                          Reason::IO);
    case SQLITE_FULL: return StoreError(QStringLiteral("Der Datenträger ist voll."), Reason::IO);
    case SQLITE_IOERR: return StoreError(ioMessage(file), Reason::IO);
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return StoreError(QStringLiteral("Keine Berechtigung für die Datenbankdatei '%1'.").arg(file),
                          Reason::ReadOnly);
    default: break;
    }
    if (detail.startsWith(QLatin1String("no such table: ")))
        return StoreError(QStringLiteral("Die Tabelle '%1' gibt es in der Datenbank nicht.").arg(detail.mid(15)),
                          Reason::Invalid);
    if (detail.startsWith(QLatin1String("no such column: ")))
        return StoreError(QStringLiteral("Die Spalte '%1' gibt es in der Tabelle nicht.").arg(detail.mid(16)),
                          Reason::Invalid);
    return StoreError(QStringLiteral("Datenbankfehler: %1").arg(detail), Reason::Other);
}

std::unique_ptr<Backend> openSqliteBackend(const QString& path)
{
    return std::make_unique<SqliteBackend>(path, false);
}

// --- helpers for the admin tool and the tests --------------------------------

namespace sqlite {

std::unique_ptr<Backend> openReadOnly(const QString& path)
{
    return std::make_unique<SqliteBackend>(path, true);
}

const char* const kCreateTeilnehmer =
    "CREATE TABLE Teilnehmer (\n"
    "  ID INTEGER PRIMARY KEY,\n"
    "  TeilnehmerNr INTEGER,\n"
    "  Vorname VARCHAR(50) COLLATE NOCASE,\n"
    "  NachName VARCHAR(50) COLLATE NOCASE,\n"
    "  Ruderverein VARCHAR(80) COLLATE NOCASE,\n"
    "  checkin YESNO DEFAULT 0,\n"
    "  checkindate DATETIME,\n"
    "  bezahlt YESNO DEFAULT 0,\n"
    "  bezahltam DATETIME,\n"
    "  GesamtBetrag CURRENCY DEFAULT 0\n"
    ");\n"
    "CREATE INDEX TeilnehmerNr ON Teilnehmer (TeilnehmerNr);\n"
    "CREATE INDEX TeilnehmerCheckin ON Teilnehmer (checkin, TeilnehmerNr);\n";

namespace {

// A raw connection that closes itself.
struct Handle {
    sqlite3* db = nullptr;
    ~Handle() { sqlite3_close_v2(db); }
    [[noreturn]] void fail(const QString& path) const
    {
        if (!db)
            throw StoreError(QStringLiteral("Für die Datenbankdatei '%1' reicht der Arbeitsspeicher nicht.").arg(path),
                             Reason::Other);
        // The German sentence first; SQLite's own words only quoted after it.
        const QString detail = QString::fromUtf8(sqlite3_errmsg(db));
        const StoreError e = sqliteError(sqlite3_extended_errcode(db), detail, path);
        QString message = e.message();
        if (!message.contains(path))
            message = QStringLiteral("Datenbankdatei '%1': %2").arg(path, message);
        // What the system said of a failed write: a full disk says so.
        const int code = sqlite3_extended_errcode(db) & 0xff;
        if (const int error = sqlite3_system_errno(db); error != 0 && (code == SQLITE_IOERR || code == SQLITE_FULL))
            message += QStringLiteral(" Grund: %1.").arg(QString::fromStdString(jet::io::systemText(error)));
        else if (sqlite3_extended_errcode(db) == SQLITE_IOERR_WRITE)
            message += QStringLiteral(" Die Datei ließ sich nicht weiter schreiben; ist der Datenträger voll?");
        if (!message.contains(detail))
            message += QStringLiteral(" (SQLite: „%1“)").arg(detail);
        throw StoreError(message, e.reason());
    }
    void exec(const char* sql, const QString& path) const
    {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(path);
    }
};

void openExisting(Handle& h, const QString& path, int flags)
{
    requireRegularFile(path);  // a folder or device is named as such, not as missing
    if (sqlite3_open_v2(platform::fileName(path).c_str(), &h.db, flags, nullptr) != SQLITE_OK)
        h.fail(path);
    sqlite3_busy_timeout(h.db, busyTimeoutMs());
}

}  // namespace

void createTeilnehmerTable(const QString& path)
{
    if (QFileInfo::exists(path))
        throw StoreError(
            QStringLiteral("Die Datei '%1' gibt es schon; sie wird nicht überschrieben.").arg(path), Reason::Invalid);
    Handle h;
    if (sqlite3_open_v2(platform::fileName(path).c_str(), &h.db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE, nullptr)
        != SQLITE_OK)
        h.fail(path);
    h.exec("PRAGMA synchronous=FULL; BEGIN;", path);
    h.exec(kCreateTeilnehmer, path);
    h.exec("COMMIT;", path);
}

void insertRows(const QString& path, const std::vector<Row>& rows,
                const std::function<void(std::size_t done)>& progress)
{
    bool given = false;
    insertRows(
        path,
        [&](std::vector<Row>& batch) {
            if (given)
                return false;
            given = true;
            batch = rows;
            return true;
        },
        progress);
}

void insertRows(const QString& path, const Batches& next, const std::function<void(std::size_t done)>& progress)
{
    Handle h;
    openExisting(h, path, SQLITE_OPEN_READWRITE);
    // A page cache of 32 MB for the one long transaction: with SQLite's
    // 2 MB a large list spills pages to the file and reads them back, which
    // costs as much as the inserts.
    h.exec("PRAGMA synchronous=FULL; PRAGMA cache_size=-32768; BEGIN IMMEDIATE;", path);
    sqlite3_stmt* insert = nullptr;
    // Column order of the statement is Column order.
    const char* sql =
        "INSERT INTO Teilnehmer (bezahltam, checkin, checkindate, TeilnehmerNr, Vorname, "
        "NachName, Ruderverein, bezahlt, GesamtBetrag) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
    if (sqlite3_prepare_v2(h.db, sql, -1, &insert, nullptr) != SQLITE_OK)
        h.fail(path);
    struct Finalize {
        sqlite3_stmt* s;
        ~Finalize() { sqlite3_finalize(s); }
    } finalize{insert};
    std::vector<Row> batch;
    QString text;  // a value that is not text already, as text
    std::size_t done = 0;
    for (batch.clear(); next(batch); batch.clear()) {
        for (const Row& row : batch) {
            if (progress)
                progress(done++);
            for (int c = 0; c < kColumnCount; ++c) {
                const Value& v = row[c];
                const int at = c + 1;
                if (isNull(v)) {
                    sqlite3_bind_null(insert, at);
                    continue;
                }
                switch (columnKind(static_cast<Column>(c))) {
                case Kind::Text: {
                    // The row outlives the step, so its text is bound where it lies.
                    const QString* t = std::get_if<QString>(&v);
                    if (!t) {
                        text = asText(v);
                        t = &text;
                    }
                    sqlite3_bind_text16(insert, at, t->utf16(), int(t->size() * 2),
                                        t == &text ? SQLITE_TRANSIENT : SQLITE_STATIC);
                    break;
                }
                case Kind::Integer: sqlite3_bind_int64(insert, at, asInt(v)); break;
                case Kind::Flag: sqlite3_bind_int64(insert, at, asBool(v) ? -1 : 0); break;
                case Kind::DateTime:
                    sqlite3_bind_double(insert, at,
                                        std::holds_alternative<DateTime>(v) ? std::get<DateTime>(v).days
                                                                            : double(asInt(v)));
                    break;
                case Kind::Currency:
                    sqlite3_bind_int64(insert, at,
                                       std::holds_alternative<Currency>(v)
                                           ? std::get<Currency>(v).tenThousandths
                                           : std::int64_t(asInt(v)) * 10000);
                    break;
                }
            }
            if (sqlite3_step(insert) != SQLITE_DONE)
                h.fail(path);  // the handle's close rolls the open transaction back
            sqlite3_reset(insert);
        }
    }
    if (progress)
        progress(done);  // the last word before the commit
    h.exec("COMMIT;", path);
}

}  // namespace sqlite

}  // namespace store
