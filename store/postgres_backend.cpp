// The PostgreSQL backend: the participant store on a server, so desks on
// several machines share one list. Reached through Qt SQL (QPSQL); the
// connection text is postgresql://user:password@host:port/dbname, further
// libpq settings (sslmode=...) may follow as query items.
//
// Layout of the table (store/SCHEMA.md says the same for organisers). The
// desk's statements name table and columns without quotes, which the server
// folds to lower case, so everything is created in lower case:
//
//   column        type                     kind      stored as
//   id            bigint identity, key     -         row key
//   teilnehmernr  integer                  Integer   integer
//   vorname       varchar(50) checkin_de   Text      text
//   nachname      varchar(50) checkin_de   Text      text
//   ruderverein   varchar(80) checkin_de   Text      text
//   checkin       smallint                 Flag      -1 true, 0 false
//   checkindate   double precision         DateTime  days since 1899-12-30
//   bezahlt       smallint                 Flag      -1 true, 0 false
//   bezahltam     double precision         DateTime  days since 1899-12-30
//   gesamtbetrag  bigint                   Currency  ten-thousandths
//
// checkin_de is ICU's German order at secondary strength (case ignored, ä
// after a, ß as ss), the order the SQLite backend uses, so the list
// statement's plain ORDER BY sorts as on every other backend.
//
// Every value is read through a canonical SQL expression per column (flags
// as "<> 0", text compared byte for byte), and the optimistic post compares
// the very same expressions with the values read at beginEdit inside the
// UPDATE's WHERE clause. One statement compares and writes, so no other
// desk can slip in between, and a value that reads back unchanged never
// causes a false conflict.
//
// Two changes to the desk's statements, both in openList and count: the
// row key joins the list as its first column, and every sort key gets the
// nulls placement of the other backends (the server's own puts nulls last),
// so all desks list the same participants in the same order. A list sorted
// by text columns in checkin_de alone comes unsorted instead and is sorted
// on the desk's side by the same order (list_order.h), nulls first: the
// server's comparisons through a non-deterministic collation cost several
// times the reading.
//
// The session reconnects by itself after the connection broke (server
// restart, network gone for a while); row keys survive that.
#include "store/postgres_backend.h"

#include "store/errors.h"
#include "store/list_order.h"
#include "store/postgres_schema.h"
#include "store/sql_common.h"

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QRegularExpression>
#include <QSqlRecord>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>

namespace store {

namespace {

StoreError readOnlyDb() { return StoreError(readOnlyMessage(), Reason::ReadOnly); }

// Without an error code the server never answered; classes 08 and 57P
// mean the connection is gone.
bool connectionLost(const QString& state)
{
    return state.isEmpty() || state.startsWith(QLatin1String("08")) || state.startsWith(QLatin1String("57P"));
}

// A desk waits this long for a row another desk holds, then reports.
constexpr int kLockTimeoutMs = 3000;
// No statement of the desk runs longer; a hung server must not hang the desk.
constexpr int kStatementTimeoutMs = 30000;

// --- one server session -------------------------------------------------------

class Session {
public:
    explicit Session(const QString& connection) : target_(postgres::parseAddress(connection))
    {
        static std::atomic<int> serial{0};
        name_ = QStringLiteral("checkin-pg-%1").arg(++serial);
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name_);
        if (!db.isValid()) {
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(name_);
            name_.clear();
            throw StoreError(postgres::missingDriverText());
        }
        postgres::configure(db, target_);
        connect();
    }

    ~Session()
    {
        if (name_.isEmpty())
            return;
        {
            QSqlDatabase db = QSqlDatabase::database(name_, false);
            if (db.isValid())
                db.close();
        }
        QSqlDatabase::removeDatabase(name_);
    }

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    QSqlDatabase db() const { return QSqlDatabase::database(name_, false); }

    QSqlQuery query() const { return QSqlQuery(db()); }

    // True after the connection broke; the owner drops its prepared
    // statements and reconnects before the next call.
    bool broken() const { return broken_; }

    void reconnect()
    {
        QSqlDatabase d = db();
        d.close();
        connect();
    }

    void prepare(QSqlQuery& q, const QString& sql)
    {
        if (!q.prepare(sql))
            raise(q.lastError());
    }

    void exec(QSqlQuery& q)
    {
        if (!q.exec())
            raise(q.lastError());
    }

    void run(QSqlQuery& q, const QString& sql)
    {
        if (!q.exec(sql))
            raise(q.lastError());
    }

    [[noreturn]] void raise(const QSqlError& e)
    {
        const QString state = e.nativeErrorCode();
        QString detail = (e.databaseText().isEmpty() ? e.driverText() : e.databaseText()).trimmed();
        detail.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\t'), QString());
        if (connectionLost(state))
            broken_ = true;  // reconnect at the next call
        throw postgresError(state, detail);
    }

private:
    void connect()
    {
        QSqlDatabase d = db();
        if (!d.open()) {
            QString detail = d.lastError().databaseText().trimmed();
            if (detail.isEmpty())
                detail = d.lastError().text().trimmed();
            detail.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\t'), QString());
            broken_ = true;
            throw StoreError(QStringLiteral(
                "Die Verbindung zum PostgreSQL-Server '%1' (Datenbank '%2') ist fehlgeschlagen: %3")
                                 .arg(target_.host.isEmpty() ? QStringLiteral("localhost") : target_.host,
                                      target_.database, detail),
                             Reason::IO);
        }
        broken_ = false;
        // One round trip: on a busy server each costs more than the work.
        QSqlQuery setup = query();
        run(setup, QStringLiteral("SET lock_timeout = %1; SET statement_timeout = %2; %3")
                       .arg(kLockTimeoutMs)
                       .arg(kStatementTimeoutMs)
                       .arg(QString::fromLatin1(postgres::kSessionSetup)));
    }

    postgres::Address target_;
    QString name_;
    bool broken_ = false;
};

using sql::quoted;
using namespace postgres;

// The server sorts nulls after every value, the desk's other databases
// before: each key of the statement's top-level ORDER BY gets the nulls
// placement the other backends have (first ascending, last descending),
// unless it names one. Nothing else in the text changes.
QString nullsAsElsewhere(const QString& statement)
{
    // Top-level positions outside quotes: where ORDER BY starts, and the
    // commas and the end of its clause.
    int depth = 0;
    QChar quote;
    qsizetype orderBy = -1;
    std::vector<qsizetype> commas;
    qsizetype end = statement.size();
    static const QRegularExpression keyword(
        QStringLiteral("\\G(order\\s+by|limit|offset|fetch|for)\\b"),
        QRegularExpression::CaseInsensitiveOption);
    for (qsizetype i = 0; i < statement.size(); ++i) {
        const QChar ch = statement[i];
        if (!quote.isNull()) {
            if (ch == quote)
                quote = QChar();
            continue;
        }
        if (ch == u'\'' || ch == u'"') {
            quote = ch;
        } else if (ch == u'(') {
            ++depth;
        } else if (ch == u')') {
            --depth;
        } else if (depth == 0 && ch == u';') {
            if (orderBy >= 0) {
                end = i;
                break;
            }
        } else if (depth == 0 && ch == u',' && orderBy >= 0) {
            commas.push_back(i);
        } else if (depth == 0 && ch.isLetter() && (i == 0 || !statement[i - 1].isLetterOrNumber())) {
            const auto m = keyword.match(statement, i);
            if (!m.hasMatch())
                continue;
            if (m.captured(1).startsWith(QLatin1String("order"), Qt::CaseInsensitive)) {
                orderBy = m.capturedEnd(1);
                commas.clear();
            } else if (orderBy >= 0) {
                end = i;
                break;
            }
            i = m.capturedEnd(1) - 1;
        }
    }
    if (orderBy < 0)
        return statement;

    static const QRegularExpression hasNulls(QStringLiteral("\\bnulls\\s+(first|last)\\s*$"),
                                             QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression descending(QStringLiteral("\\bdesc\\s*$"),
                                               QRegularExpression::CaseInsensitiveOption);
    commas.push_back(end);
    QString out = statement.left(orderBy);
    qsizetype from = orderBy;
    for (const qsizetype to : commas) {
        QString item = statement.mid(from, to - from);
        qsizetype last = item.size();
        while (last > 0 && item[last - 1].isSpace())
            --last;
        const QString key = item.left(last);
        if (!key.trimmed().isEmpty() && !hasNulls.match(key).hasMatch())
            item.insert(last, descending.match(key).hasMatch() ? QStringLiteral(" NULLS LAST")
                                                               : QStringLiteral(" NULLS FIRST"));
        out += item;
        if (to < end)
            out += QLatin1Char(',');
        from = to + 1;
    }
    return out + statement.mid(end);
}

// --- the backend ----------------------------------------------------------------

class PostgresBackend final : public Backend {
public:
    explicit PostgresBackend(const QString& connection) : session_(connection)
    {
        QSqlQuery q = session_.query();
        session_.run(q, QStringLiteral(
                            "SELECT (to_regclass('teilnehmer') IS NULL "
                            "        OR has_table_privilege(to_regclass('teilnehmer'), 'UPDATE')) "
                            "   AND NOT pg_is_in_recovery() "
                            "   AND current_setting('transaction_read_only') = 'off'"));
        writable_ = q.next() && q.value(0).toBool();
    }

    ~PostgresBackend() override { readQuery_.reset(); }

    ListResult openList(const QString& statement) override;
    std::optional<std::array<Value, kColumnCount>> readRow(RowKey key) override;
    void updateRow(RowKey key, const std::array<Value, kColumnCount>& expected,
                   const RowImage& image) override;
    void deleteRow(RowKey key) override;
    RowKey insertRow(const std::array<Value, kColumnCount>& row) override;
    std::vector<CountRow> count(const QString& statement) override;
    bool writable() const override { return writable_; }
    QByteArray changeMark() override;
    void readRows(const std::vector<RowKey>& keys, const RowSink& row) override;

private:
    // Runs a list statement; with `sortKeys`, sorts its rows by those result
    // columns here, or returns nullopt when they are not ours to sort by.
    std::optional<ListResult> readList(const QString& statement, const std::vector<QString>* sortKeys);
    void ready();  // reconnects when needed, loads the table's layout once
    void loadSchema();
    QString comparison(int& parameters) const;
    bool exists(RowKey key);

    Session session_;
    bool writable_ = false;
    bool schemaLoaded_ = false;
    QString table_;  // quoted and schema-qualified
    QString keyColumn_;
    std::array<QString, kColumnCount> columns_;  // quoted
    std::array<Storage, kColumnCount> storage_{};
    std::array<Kind, kColumnCount> kinds_{};
    std::array<QString, kColumnCount> declared_;
    std::array<bool, kColumnCount> listOrdered_{};  // text in the list's own order (checkin_de)
    std::optional<QSqlQuery> readQuery_;
    QString snapshotFunction_;  // the server's name for it, found at the first look
};

void PostgresBackend::ready()
{
    if (session_.broken()) {
        readQuery_.reset();
        session_.reconnect();
        schemaLoaded_ = false;  // the table may have changed meanwhile
    }
    loadSchema();
}

void PostgresBackend::loadSchema()
{
    if (schemaLoaded_)
        return;
    // The table the desk's statements name: unquoted, so in lower case on
    // the search path.
    QSqlQuery find = session_.query();
    session_.run(find, QStringLiteral(
                           "SELECT c.oid::bigint, quote_ident(n.nspname) || '.' || quote_ident(c.relname), "
                           "       c.relname, c.relkind "
                           "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                           "WHERE c.oid = to_regclass('teilnehmer')"));
    if (!find.next()) {
        QSqlQuery other = session_.query();
        session_.run(other, QStringLiteral(
                                "SELECT relname FROM pg_class WHERE lower(relname) = 'teilnehmer' "
                                "AND relname <> 'teilnehmer' AND pg_table_is_visible(oid)"));
        if (other.next())
            throw StoreError(QStringLiteral(
                "Die Tabelle heißt '%1'; die Anwendung braucht sie in Kleinbuchstaben "
                "('teilnehmer').").arg(other.value(0).toString()));
        throw StoreError(QStringLiteral("Die Tabelle 'Teilnehmer' gibt es in der Datenbank nicht."),
                         Reason::Invalid);
    }
    const qlonglong oid = find.value(0).toLongLong();
    const QString table = find.value(1).toString();
    const QString name = find.value(2).toString();
    const QString relkind = find.value(3).toString();
    if (relkind != u"r" && relkind != u"p")
        throw StoreError(QStringLiteral(
            "'%1' ist keine Tabelle; die Teilnehmer müssen in einer Tabelle stehen.").arg(name));

    QSqlQuery info = session_.query();
    session_.prepare(info, QStringLiteral(
                               "SELECT a.attname, format_type(a.atttypid, a.atttypmod), t.typname, "
                               "       coalesce(co.collname, '') "
                               "FROM pg_attribute a JOIN pg_type t ON t.oid = a.atttypid "
                               "LEFT JOIN pg_collation co ON co.oid = a.attcollation "
                               "WHERE a.attrelid = ?::oid AND a.attnum > 0 AND NOT a.attisdropped "
                               "ORDER BY a.attnum"));
    info.bindValue(0, oid);
    session_.exec(info);
    struct TableColumn {
        QString name, declared, typname, collation;
    };
    std::vector<TableColumn> tableColumns;
    while (info.next())
        tableColumns.push_back({info.value(0).toString(), info.value(1).toString(),
                                info.value(2).toString(), info.value(3).toString()});

    for (int c = 0; c < kColumnCount; ++c) {
        const auto column = static_cast<Column>(c);
        const QString wanted = QString::fromLatin1(columnName(column));
        // The statements reach only the lower-case spelling.
        const auto found = std::find_if(tableColumns.begin(), tableColumns.end(),
                                        [&](auto& col) { return col.name == wanted.toLower(); });
        if (found == tableColumns.end())
            throw StoreError(QStringLiteral("Die Spalte '%1' fehlt in der Tabelle '%2'.")
                                 .arg(wanted.toLower(), name),
                             Reason::Invalid);
        const Storage storage = storageFor(columnKind(column), found->typname);
        std::optional<Kind> kind = columnKind(column);
        if (storage == Storage::Unreadable)
            kind = naturalKind(found->typname);
        if (!kind)
            throw StoreError(QStringLiteral(
                "Die Spalte '%1' der Tabelle '%2' hat den Datentyp '%3', den die Anwendung "
                "nicht lesen kann.").arg(found->name, name, found->declared));
        columns_[c] = quoted(found->name);
        storage_[c] = storage;
        kinds_[c] = *kind;
        declared_[c] = found->declared;
        listOrdered_[c] = storage == Storage::Text && found->collation == u"checkin_de";
    }

    // The row key: a primary key of one whole-number column.
    QSqlQuery key = session_.query();
    session_.prepare(key, QStringLiteral(
                              "SELECT a.attname FROM pg_index i "
                              "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = i.indkey[0] "
                              "WHERE i.indrelid = ?::oid AND i.indisprimary AND i.indnatts = 1 "
                              "AND a.atttypid IN ('int2'::regtype, 'int4'::regtype, 'int8'::regtype)"));
    key.bindValue(0, oid);
    session_.exec(key);
    if (!key.next())
        throw StoreError(QStringLiteral(
            "Die Tabelle '%1' hat keinen Primärschlüssel aus einer Ganzzahlspalte (etwa 'id'); "
            "ohne ihn lassen sich die Zeilen nicht sicher wiederfinden.").arg(name));
    keyColumn_ = quoted(key.value(0).toString());
    table_ = table;

    QStringList reads;
    for (int c = 0; c < kColumnCount; ++c)
        reads << readExpression(columns_[c], storage_[c]);
    readQuery_.emplace(session_.query());
    session_.prepare(*readQuery_, QStringLiteral("SELECT %1 FROM %2 WHERE %3 = ?")
                                      .arg(reads.join(QStringLiteral(", ")), table_, keyColumn_));
    schemaLoaded_ = true;
}

Backend::ListResult PostgresBackend::openList(const QString& statement)
{
    ready();
    // The server compares through its non-deterministic ICU collation one
    // pair at a time, which costs several times the reading; with a plain
    // order by columns in that collation the rows come unsorted and only
    // their keys are sorted here, by the same order (list_order.h).
    if (const auto plan = list_order::plainOrder(statement))
        if (auto result = readList(plan->unordered, &plan->keys))
            return std::move(*result);
    return *readList(nullsAsElsewhere(statement), nullptr);
}

std::optional<Backend::ListResult> PostgresBackend::readList(const QString& statement,
                                                             const std::vector<QString>* sortKeys)
{
    // The row key is added as a first result column right after the leading
    // SELECT. That is the only change to the text.
    const QString keyed = sql::withKeyColumn(statement, table_ + QLatin1Char('.') + keyColumn_);

    QSqlQuery list = session_.query();
    list.setForwardOnly(true);
    if (sortKeys)  // only the result's columns now, its rows below
        session_.run(list, QStringLiteral("SELECT * FROM (%1) AS list LIMIT 0").arg(keyed));
    else
        session_.run(list, keyed);
    const QSqlRecord record = list.record();

    // Result columns named like a participant column in the list's order;
    // any other key is the server's to sort by.
    std::vector<int> keyColumns;
    if (sortKeys) {
        for (const QString& key : *sortKeys) {
            const int found = sql::uniqueColumn(record, key);
            bool ordered = false;
            for (int c = 0; c < kColumnCount && found > 0; ++c)
                ordered |= listOrdered_[c]
                           && record.fieldName(found).compare(QLatin1String(columnName(Column(c))), Qt::CaseInsensitive) == 0;
            if (!ordered)
                return std::nullopt;
            keyColumns.push_back(found);
        }
    }
    list_order::Keys sortBy(keyColumns.size());

    ListResult result;
    result.columns = sql::resultColumns(record, kinds_, declared_);
    // Plain ints, not a structured binding: the lambdas below capture them.
    const sql::SearchColumns search = sql::searchColumns(record);
    int name = search.name, number = search.number;
    const auto take = [&](const QSqlQuery& row) {
        result.keys.push_back(row.value(0).toLongLong());
        // The statement's raw columns, not the canonical expressions: a
        // number the desk reads as null (out of range) is no number here
        // either.
        if (name >= 0) {
            const Value v = readValue(row.value(name), storage_[NachName]);
            const QString* text = std::get_if<QString>(&v);
            result.names.emplace_back(text ? std::u16string(reinterpret_cast<const char16_t*>(text->utf16()),
                                                            std::size_t(text->size()))
                                           : std::u16string());
        }
        if (number >= 0) {
            const QVariant stored = row.value(number);
            const qlonglong n = stored.toLongLong();
            const bool whole = storage_[TeilnehmerNr] == Storage::Integer;
            if (whole && !stored.isNull() && n >= INT32_MIN && n <= INT32_MAX)
                result.numbers.push_back(std::int32_t(n));
            else if (whole)
                result.numbers.push_back(std::nullopt);
            else {
                const Value v = readValue(stored, storage_[TeilnehmerNr]);
                const auto* i = std::get_if<std::int32_t>(&v);
                result.numbers.push_back(i ? std::optional<std::int32_t>(*i) : std::nullopt);
            }
        }
        for (const int k : keyColumns) {
            const QVariant v = row.value(k);
            if (v.isNull()) {
                sortBy.addNull();
                continue;
            }
            const QString text = v.toString();
            sortBy.addText(reinterpret_cast<const char16_t*>(text.utf16()), std::size_t(text.size()));
        }
    };
    if (!sortKeys) {
        while (list.next())
            take(list);
        if (list.lastError().isValid())
            session_.raise(list.lastError());
        return result;
    }

    // The rows with just the columns used here, renumbered: key, name,
    // number, sort keys; picked by name, so each name must be unique.
    if (sql::uniqueColumn(record, record.fieldName(0)) >= 0)
        return std::nullopt;
    for (const int at : {name, number})
        if (at >= 0 && sql::uniqueColumn(record, record.fieldName(at)) != at)
            return std::nullopt;
    QStringList wanted = {sql::quoted(record.fieldName(0))};
    const auto want = [&](int& at) {
        if (at < 0)
            return;
        wanted << sql::quoted(record.fieldName(at));
        at = int(wanted.size()) - 1;
    };
    want(name);
    want(number);
    for (int& k : keyColumns)
        want(k);
    list.finish();
    list.setForwardOnly(false);  // a fetched answer whole, not a row at a time
    {
        // Through a cursor, many thousand rows a round trip: whole answers
        // cost the driver far less than a row at a time, and the rows never
        // sit in its memory all at once. One read-only snapshot.
        session_.run(list, QStringLiteral("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"));
        struct End {
            const Session& session;
            ~End()
            {
                QSqlQuery end = session.query();
                end.exec(QStringLiteral("ROLLBACK"));  // read only: nothing to keep
            }
        } end{session_};
        session_.run(list, QStringLiteral("DECLARE checkin_list NO SCROLL CURSOR FOR SELECT %1 FROM (%2) AS list")
                               .arg(wanted.join(QStringLiteral(", ")), keyed));
        constexpr int kRowsPerFetch = 20000;
        const QString fetch = QStringLiteral("FETCH %1 FROM checkin_list").arg(kRowsPerFetch);
        for (int fetched = kRowsPerFetch; fetched == kRowsPerFetch;) {
            session_.run(list, fetch);
            for (fetched = 0; list.next(); ++fetched)
                take(list);
            if (list.lastError().isValid())
                session_.raise(list.lastError());
        }
        list.finish();
    }
    if (!keyColumns.empty())
        list_order::sortList(result, sortBy);
    return result;
}

std::optional<std::array<Value, kColumnCount>> PostgresBackend::readRow(RowKey key)
{
    ready();
    readQuery_->bindValue(0, qlonglong(key));
    session_.exec(*readQuery_);
    std::optional<std::array<Value, kColumnCount>> row;
    if (readQuery_->next()) {
        row.emplace();
        for (int c = 0; c < kColumnCount; ++c)
            (*row)[c] = readValue(readQuery_->value(c), storage_[c]);
    }
    readQuery_->finish();
    return row;
}

void PostgresBackend::readRows(const std::vector<RowKey>& keys, const RowSink& row)
{
    ready();
    // Some thousand keys a round trip, joined with the table on the server
    // and answered in their order; a key without its row comes back with
    // the row's key null.
    QStringList reads;
    for (int c = 0; c < kColumnCount; ++c)
        reads << readExpression(QStringLiteral("t.") + columns_[c], storage_[c]);
    QSqlQuery q = session_.query();
    q.setForwardOnly(true);
    session_.prepare(q, QStringLiteral("SELECT t.%1 IS NOT NULL, %2 FROM unnest(?::bigint[]) WITH ORDINALITY "
                                       "AS k(id, n) LEFT JOIN %3 t ON t.%1 = k.id ORDER BY k.n")
                            .arg(keyColumn_, reads.join(QStringLiteral(", ")), table_));
    constexpr std::size_t kChunk = 5000;
    QString list;
    for (std::size_t from = 0; from < keys.size(); from += kChunk) {
        list = QStringLiteral("{");
        const std::size_t to = std::min(keys.size(), from + kChunk);
        for (std::size_t i = from; i < to; ++i) {
            if (i > from)
                list += QLatin1Char(',');
            list += QString::number(keys[i]);
        }
        list += QLatin1Char('}');
        q.bindValue(0, list);
        session_.exec(q);
        std::optional<std::array<Value, kColumnCount>> values;
        while (q.next()) {
            values.reset();
            if (q.value(0).toBool()) {
                values.emplace();
                for (int c = 0; c < kColumnCount; ++c)
                    (*values)[c] = readValue(q.value(c + 1), storage_[c]);
            }
            if (!row(values)) {
                q.finish();
                return;
            }
        }
        if (q.lastError().isValid())
            session_.raise(q.lastError());
        q.finish();
    }
}

// "<expr> IS NOT DISTINCT FROM ?" for every readable column, in Column order.
QString PostgresBackend::comparison(int& parameters) const
{
    QStringList parts;
    for (int c = 0; c < kColumnCount; ++c) {
        if (storage_[c] == Storage::Unreadable)
            continue;
        parts << readExpression(columns_[c], storage_[c]) + QStringLiteral(" IS NOT DISTINCT FROM ?");
        ++parameters;
    }
    return parts.join(QStringLiteral(" AND "));
}

bool PostgresBackend::exists(RowKey key)
{
    QSqlQuery q = session_.query();
    session_.prepare(q, QStringLiteral("SELECT 1 FROM %1 WHERE %2 = ?").arg(table_, keyColumn_));
    q.bindValue(0, qlonglong(key));
    session_.exec(q);
    return q.next();
}

void PostgresBackend::updateRow(RowKey key, const std::array<Value, kColumnCount>& expected,
                                const RowImage& image)
{
    ready();
    if (!writable_)
        throw readOnlyDb();

    QStringList sets;
    std::vector<QVariant> values;
    for (int c = 0; c < kColumnCount; ++c) {
        if (!image.changed.test(c))
            continue;
        if (storage_[c] == Storage::Unreadable)
            throw StoreError(QStringLiteral("Die Spalte '%1' hat den Datentyp '%2' und kann nicht "
                                            "geschrieben werden.")
                                 .arg(columns_[c], declared_[c]));
        sets << columns_[c] + QStringLiteral(" = ?");
        values.push_back(writeValue(image.values[c], storage_[c]));
    }
    int compared = 0;
    const QString unchanged = comparison(compared);
    for (int c = 0; c < kColumnCount; ++c)
        if (storage_[c] != Storage::Unreadable)
            values.push_back(compareValue(expected[c], storage_[c]));

    // Compare and write in one statement: the server re-checks the WHERE
    // clause against a row another desk updated concurrently.
    QSqlQuery q = session_.query();
    const QString where = QStringLiteral("%1 = ?%2%3")
                              .arg(keyColumn_, unchanged.isEmpty() ? QString() : QStringLiteral(" AND "),
                                   unchanged);
    if (sets.isEmpty())
        session_.prepare(q, QStringLiteral("SELECT 1 FROM %1 WHERE %2").arg(table_, where));
    else
        session_.prepare(q, QStringLiteral("UPDATE %1 SET %2 WHERE %3")
                                .arg(table_, sets.join(QStringLiteral(", ")), where));
    int at = 0;
    for (int i = 0; i < int(sets.size()); ++i)
        q.bindValue(at++, values[std::size_t(i)]);
    q.bindValue(at++, qlonglong(key));
    for (std::size_t i = sets.size(); i < values.size(); ++i)
        q.bindValue(at++, values[i]);
    session_.exec(q);
    const bool done = sets.isEmpty() ? q.next() : q.numRowsAffected() == 1;
    q.finish();
    if (done)
        return;
    if (!exists(key))
        throw StoreError(rowDeletedMessage(), Reason::RowGone);
    throw StoreError(conflictMessage(), Reason::Conflict);
}

void PostgresBackend::deleteRow(RowKey key)
{
    ready();
    if (!writable_)
        throw readOnlyDb();
    QSqlQuery remove = session_.query();
    session_.prepare(remove, QStringLiteral("DELETE FROM %1 WHERE %2 = ?").arg(table_, keyColumn_));
    remove.bindValue(0, qlonglong(key));
    session_.exec(remove);  // no row affected: already deleted elsewhere, which counts as done
}

RowKey PostgresBackend::insertRow(const std::array<Value, kColumnCount>& row)
{
    ready();
    if (!writable_)
        throw readOnlyDb();
    QStringList names, marks;
    std::vector<QVariant> values;
    for (int c = 0; c < kColumnCount; ++c) {
        if (storage_[c] == Storage::Unreadable)
            continue;  // left to the column's default, as it cannot be written
        names << columns_[c];
        marks << QStringLiteral("?");
        values.push_back(writeValue(row[c], storage_[c]));
    }
    // The key comes from the column's default (a serial or identity column).
    QSqlQuery insert = session_.query();
    session_.prepare(insert, QStringLiteral("INSERT INTO %1 (%2) VALUES (%3) RETURNING %4")
                                 .arg(table_, names.join(QStringLiteral(", ")), marks.join(QStringLiteral(", ")),
                                      keyColumn_));
    for (std::size_t i = 0; i < values.size(); ++i)
        insert.bindValue(int(i), values[i]);
    session_.exec(insert);
    if (!insert.next())
        throw StoreError(QStringLiteral("Der Server hat den neuen Teilnehmer nicht bestätigt."), Reason::IO);
    const RowKey key = insert.value(0).toLongLong();
    insert.finish();
    return key;
}

// The server's current snapshot: the transactions running and the first
// one not yet started. Every write to the table is a transaction that ends,
// and its end changes the snapshot (it leaves the running ones or moves
// the bound), so an equal snapshot means no write ended in between. Writes
// to other tables of the server change it too, which costs only a needless
// re-read. Unlike a look at the rows, this reads no table at all.
QByteArray PostgresBackend::changeMark()
{
    ready();
    QSqlQuery mark = session_.query();
    // txid_current_snapshot before version 13, which renamed it.
    session_.run(mark, snapshotFunction_.isEmpty() ? QStringLiteral("SELECT current_setting('server_version_num')::int")
                                                   : QStringLiteral("SELECT %1()::text").arg(snapshotFunction_));
    if (snapshotFunction_.isEmpty()) {
        snapshotFunction_ = mark.next() && mark.value(0).toInt() >= 130000 ? QStringLiteral("pg_current_snapshot")
                                                                           : QStringLiteral("txid_current_snapshot");
        mark.finish();
        session_.run(mark, QStringLiteral("SELECT %1()::text").arg(snapshotFunction_));
    }
    if (mark.lastError().isValid())
        session_.raise(mark.lastError());
    return mark.next() ? mark.value(0).toByteArray() : QByteArray();
}

std::vector<CountRow> PostgresBackend::count(const QString& statement)
{
    ready();
    QSqlQuery counts = session_.query();
    session_.run(counts, nullsAsElsewhere(statement));
    std::vector<CountRow> rows = sql::countRows(counts, [](const QVariant& flag) -> std::optional<bool> {
        if (flag.isNull())
            return std::nullopt;
        return flag.metaType().id() == QMetaType::Bool ? flag.toBool() : flag.toLongLong() != 0;
    });
    if (counts.lastError().isValid())
        session_.raise(counts.lastError());
    return rows;
}

}  // namespace

StoreError postgresError(const QString& state, const QString& detail)
{
    if (connectionLost(state))
        return StoreError(QStringLiteral("Die Verbindung zum PostgreSQL-Server ist unterbrochen: %1").arg(detail),
                          Reason::IO);
    // lock_not_available (lock_timeout ran out), serialization failure, deadlock.
    if (state == u"55P03" || state == u"40001" || state == u"40P01")
        return StoreError(QStringLiteral("Der Datensatz ist gerade von einem anderen Platz gesperrt; bitte gleich "
                                         "noch einmal versuchen."),
                          Reason::Busy);
    if (state == u"25006")
        return StoreError(readOnlyMessage(), Reason::ReadOnly);
    if (state == u"42501")
        return StoreError(QStringLiteral("Dem Datenbankbenutzer fehlt die Berechtigung dafür: %1").arg(detail),
                          Reason::ReadOnly);
    if (state == u"57014")
        return StoreError(QStringLiteral("Der PostgreSQL-Server hat nicht rechtzeitig geantwortet: %1").arg(detail),
                          Reason::IO);
    // Class 53: disk full, out of memory, too many connections; class 58: the
    // server's own I/O; XX001/XX002: damaged data or index on the server.
    if (state.startsWith(QLatin1String("53")) || state.startsWith(QLatin1String("58")))
        return StoreError(QStringLiteral("Der PostgreSQL-Server kann die Daten nicht lesen oder schreiben: %1")
                              .arg(detail),
                          Reason::IO);
    if (state == u"XX001" || state == u"XX002")
        return StoreError(QStringLiteral("Die Daten auf dem PostgreSQL-Server sind beschädigt: %1").arg(detail),
                          Reason::Damaged);
    // Class 42: a table or column the statement names is missing; 22 and 23:
    // a value the table does not take.
    if (state.startsWith(QLatin1String("42")) || state.startsWith(QLatin1String("22"))
        || state.startsWith(QLatin1String("23")))
        return StoreError(QStringLiteral("Datenbankfehler: %1").arg(detail), Reason::Invalid);
    return StoreError(QStringLiteral("Datenbankfehler: %1").arg(detail), Reason::Other);
}

std::unique_ptr<Backend> openPostgresBackend(const QString& connection)
{
    return std::make_unique<PostgresBackend>(connection);
}

// --- helpers for the admin tool and the tests --------------------------------

namespace postgres {

namespace {

// Runs `work` in one transaction on a fresh session: all or nothing.
template <typename Work>
void inTransaction(const QString& connection, Work&& work)
{
    Session session(connection);
    QSqlDatabase db = session.db();
    if (!db.transaction())
        session.raise(db.lastError());
    try {
        work(session);
    } catch (...) {
        db.rollback();
        throw;
    }
    if (!db.commit())
        session.raise(db.lastError());
}

}  // namespace

void createTeilnehmerTable(const QString& connection)
{
    inTransaction(connection, [](Session& session) {
        QSqlQuery q = session.query();
        session.run(q, QStringLiteral("SELECT to_regclass('teilnehmer') IS NOT NULL"));
        if (q.next() && q.value(0).toBool())
            throw StoreError(QStringLiteral(
                "Die Tabelle 'teilnehmer' gibt es in der Datenbank schon; sie wird nicht "
                "überschrieben."));
        for (const QString& statement : createStatements())
            session.run(q, statement);
    });
}

void insertRows(const QString& connection, const std::vector<Row>& rows)
{
    inTransaction(connection, [&](Session& session) {
        QSqlQuery insert = session.query();
        // Column order of the statement is Column order; our own layout.
        session.prepare(insert, QStringLiteral(
                                    "INSERT INTO teilnehmer (bezahltam, checkin, checkindate, "
                                    "teilnehmernr, vorname, nachname, ruderverein, bezahlt, "
                                    "gesamtbetrag) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
        const std::array<Storage, kColumnCount> storage = {
            Storage::Days,    Storage::FlagNumber, Storage::Days,
            Storage::Integer, Storage::Text,       Storage::Text,
            Storage::Text,    Storage::FlagNumber, Storage::TenThousandths};
        for (const Row& row : rows) {
            for (int c = 0; c < kColumnCount; ++c)
                insert.bindValue(c, writeValue(row[c], storage[c]));
            session.exec(insert);
        }
    });
}

}  // namespace postgres

}  // namespace store
