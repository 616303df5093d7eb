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
#include "store/timeouts.h"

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
#include <QSqlResult>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <libpq-fe.h>

namespace store {

namespace {

// The connection library's messages are English; the volunteer gets the
// cause in German first, the library's words only quoted after it.
QString connectFailureCause(const QString& detail)
{
    static const struct {
        const char* says;
        const char* cause;
    } causes[] = {
        {"password authentication failed", "Benutzername oder Passwort stimmen nicht"},
        {"invalid connection option", "die Adresse enthält eine unbekannte Einstellung"},
        {"no password supplied", "es ist kein Passwort angegeben"},
        {"database \"", "die Datenbank gibt es auf dem Server nicht"},
        {"role \"", "den Benutzer gibt es auf dem Server nicht"},
        {"Connection refused", "der Server nimmt keine Verbindung an (läuft er, stimmt der Port?)"},
        {"timeout expired", "der Server antwortet nicht (Zeitüberschreitung)"},
        {"timed out", "der Server antwortet nicht (Zeitüberschreitung)"},
        {"could not translate host name", "den Rechnernamen findet das Netz nicht"},
        {"No route to host", "der Server ist über das Netz nicht erreichbar"},
        {"Network is unreachable", "der Server ist über das Netz nicht erreichbar"},
        {"SSL", "die verschlüsselte Verbindung kam nicht zustande"},
        {"certificate", "das Zertifikat des Servers wurde nicht angenommen"},
        {"too many clients", "der Server nimmt keine weiteren Verbindungen an"},
        {"starting up", "der Server startet gerade"},
        {"shutting down", "der Server fährt gerade herunter"},
    };
    for (const auto& c : causes)
        if (detail.contains(QLatin1String(c.says), Qt::CaseInsensitive))
            return QString::fromUtf8(c.cause);
    return QStringLiteral("der Server ist nicht erreichbar");
}

StoreError readOnlyDb() { return StoreError(readOnlyMessage(), Reason::ReadOnly); }

// Without an error code the server never answered; classes 08 and 57P
// mean the connection is gone.
bool connectionLost(const QString& state)
{
    return state.isEmpty() || state.startsWith(QLatin1String("08")) || state.startsWith(QLatin1String("57P"));
}

// A desk waits this long for a row another desk holds, then reports.
int lockTimeoutMs() { return int(timeouts::lockWait().count()); }
// No statement of the desk runs longer; a hung server must not hang the desk.
constexpr int kStatementTimeoutMs = 30000;

// A field of COPY's text form with its backslash escapes undone, into
// `out`.
std::string_view unescapeCopyText(std::string_view field, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\' || i + 1 == field.size()) {
            out += field[i];
            continue;
        }
        const char c = field[++i];
        const auto digits = [&](int base, std::size_t most) {
            int value = 0;
            std::size_t n = 0;
            for (; n < most && i < field.size(); ++n, ++i) {
                const char d = field[i];
                const int v = d >= '0' && d <= '9' ? d - '0'
                              : base == 16 && (d | 0x20) >= 'a' && (d | 0x20) <= 'f' ? (d | 0x20) - 'a' + 10
                                                                                   : base;
                if (v >= base)
                    break;
                value = value * base + v;
            }
            --i;
            return std::pair{value, n};
        };
        switch (c) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case 'x': {
            ++i;
            const auto [value, n] = digits(16, 2);
            out += n == 0 ? 'x' : char(value);
            break;
        }
        default:
            if (c >= '0' && c <= '7')
                out += char(digits(8, 3).first);
            else
                out += c;
        }
    }
    return out;
}

// libpq's connection under a QPSQL connection; null when the driver does
// not hand it out.
PGconn* libpqConnection(const QSqlDatabase& db)
{
    const QSqlDriver* driver = db.driver();
    const QVariant handle = driver ? driver->handle() : QVariant();
    if (!handle.isValid()
        || (qstrcmp(handle.typeName(), "pg_conn*") != 0 && qstrcmp(handle.typeName(), "PGconn*") != 0))
        return nullptr;
    return *static_cast<PGconn* const*>(handle.constData());
}

// --- one server session -------------------------------------------------------

class Session {
public:
    // `probe`: a question (SELECT of one boolean) the owner asks each new
    // session, in the setup's round trip (see probed()).
    explicit Session(const QString& connection, QString probe = {})
        : target_(postgres::parseAddress(connection)), probe_(std::move(probe)),
          connection_(QStringLiteral("QPSQL"), QStringLiteral("checkin-pg"))
    {
        if (!connection_.valid())
            throw StoreError(postgres::missingDriverText());
        QSqlDatabase db = connection_.database();
        postgres::configure(db, target_);
        connect();
    }

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    QSqlDatabase db() const { return connection_.database(); }

    QSqlQuery query() const { return QSqlQuery(db()); }

    // Whether the probe (a yes-or-no question) said yes in the latest
    // session.
    bool probed() const { return probed_; }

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
        raise(e.nativeErrorCode(), e.databaseText().isEmpty() ? e.driverText() : e.databaseText());
    }

    [[noreturn]] void raise(const QString& state, QString detail)
    {
        detail = detail.trimmed();
        detail.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\t'), QString());
        if (connectionLost(state))
            broken_ = true;  // reconnect at the next call
        throw postgresError(state, detail);
    }

    // libpq's connection under the driver, for a COPY the driver cannot
    // run; null when the driver does not hand it out.
    PGconn* rawConnection() const { return libpqConnection(db()); }

    // Runs `COPY (...) TO STDOUT` and hands `row` the fields of each line
    // as the server wrote them (nullopt for null). The rows stream in while
    // the server still produces them: one round trip, one line in memory.
    using Field = std::optional<std::string_view>;
    void copyOut(PGconn* conn, const QString& statement, std::size_t fields,
                 const std::function<void(const std::vector<Field>&)>& row)
    {
        const auto failed = [&](PGresult* result) {
            QString state, detail;
            if (result) {
                state = QString::fromUtf8(PQresultErrorField(result, PG_DIAG_SQLSTATE));
                detail = QString::fromUtf8(PQresultErrorMessage(result));
                PQclear(result);
            }
            if (detail.trimmed().isEmpty())
                detail = QString::fromUtf8(PQerrorMessage(conn));
            if (state.isEmpty() && PQstatus(conn) != CONNECTION_OK)
                state = QStringLiteral("08006");  // the connection is gone
            // Whatever is left of the answer goes, so the driver finds the
            // connection idle.
            while (PGresult* rest = PQgetResult(conn))
                PQclear(rest);
            raise(state, detail);
        };
        if (!PQsendQuery(conn, statement.toUtf8().constData()))
            failed(nullptr);
        PGresult* started = PQgetResult(conn);
        if (!started || PQresultStatus(started) != PGRES_COPY_OUT)
            failed(started);
        PQclear(started);
        std::vector<Field> values(fields);
        std::vector<std::string> unescaped(fields);
        bool malformed = false;
        for (;;) {
            char* line = nullptr;
            const int length = PQgetCopyData(conn, &line, 0);
            if (length < 0)
                break;
            struct Free {
                char* p;
                ~Free() { PQfreemem(p); }
            } free{line};
            std::string_view rest(line, std::size_t(length));
            if (!rest.empty() && rest.back() == '\n')
                rest.remove_suffix(1);
            std::size_t at = 0;
            for (; at < fields; ++at) {
                const std::size_t tab = rest.find('\t');
                const std::string_view field = rest.substr(0, tab);
                rest = tab == std::string_view::npos ? std::string_view() : rest.substr(tab + 1);
                if (field == "\\N")
                    values[at].reset();
                else if (field.find('\\') == std::string_view::npos)
                    values[at] = field;
                else
                    values[at] = unescapeCopyText(field, unescaped[at]);
                if (tab == std::string_view::npos)
                    break;
            }
            if (at + 1 != fields) {
                malformed = true;  // read on to the end, then say so
                continue;
            }
            if (!malformed)
                row(values);
        }
        PGresult* done = PQgetResult(conn);
        if (!done || PQresultStatus(done) != PGRES_COMMAND_OK)
            failed(done);
        PQclear(done);
        while (PGresult* rest = PQgetResult(conn))
            PQclear(rest);
        if (malformed)
            raise(QString(), QStringLiteral("Der Server hat eine Zeile der Liste in unerwarteter Form geschickt."));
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
                "Keine Verbindung zum PostgreSQL-Server '%1' (Datenbank '%2'): %3. Meldung des Servers: „%4“")
                                 .arg(target_.host.isEmpty() ? QStringLiteral("localhost") : target_.host,
                                      target_.database, connectFailureCause(detail), detail),
                             Reason::IO);
        }
        broken_ = false;
        // One round trip, the probe included: on a busy server each costs
        // more than the work.
        const QString setup = QStringLiteral("SET lock_timeout = %1; SET statement_timeout = %2; %3")
                                  .arg(lockTimeoutMs())
                                  .arg(kStatementTimeoutMs)
                                  .arg(QString::fromLatin1(postgres::kSessionSetup));
        probed_ = false;
        // libpq answers a string of statements with the last one's result;
        // the driver is not so clear about it.
        if (PGconn* conn = rawConnection(); conn && !probe_.isEmpty()) {
            PGresult* result = PQexec(conn, (setup + QStringLiteral("; ") + probe_).toUtf8().constData());
            const ExecStatusType status = PQresultStatus(result);
            if (status == PGRES_TUPLES_OK) {
                probed_ = PQntuples(result) > 0 && PQgetvalue(result, 0, 0)[0] == 't';
                PQclear(result);
                return;
            }
            const QString state = QString::fromUtf8(PQresultErrorField(result, PG_DIAG_SQLSTATE));
            const QString detail = QString::fromUtf8(result ? PQresultErrorMessage(result) : PQerrorMessage(conn));
            PQclear(result);
            raise(state, detail);
        }
        QSqlQuery q = query();
        run(q, setup);
        if (!probe_.isEmpty()) {
            run(q, probe_);
            probed_ = q.next() && q.value(0).toBool();
        }
    }

    postgres::Address target_;
    QString probe_;
    bool probed_ = false;
    sql::NamedConnection connection_;  // closed and removed on every way out, a failed open too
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

// The answer QPSQL fetched whole for `q`, when it is one: its values are
// read straight from the server's text, without a QVariant and a QString
// per value (100 000 rows of the list cost that many of each).
const PGresult* rawResult(const QSqlQuery& q)
{
    const QSqlResult* result = q.result();
    if (!result || q.isForwardOnly())
        return nullptr;
    const QVariant handle = result->handle();
    // Qt names the type by libpq's struct tag.
    if (!handle.isValid()
        || (qstrcmp(handle.typeName(), "pg_result*") != 0 && qstrcmp(handle.typeName(), "PGresult*") != 0))
        return nullptr;
    return *static_cast<PGresult* const*>(handle.constData());
}

// Type ids of the server's built-in types (pg_type.oid, fixed).
constexpr Oid kInt2 = 21, kInt4 = 23, kInt8 = 20, kText = 25, kVarchar = 1043, kBpchar = 1042;

bool wholeNumberType(Oid t) { return t == kInt2 || t == kInt4 || t == kInt8; }
bool textType(Oid t) { return t == kText || t == kVarchar || t == kBpchar; }

constexpr Oid kBool = 16, kFloat4 = 700, kFloat8 = 701;

// Whether a column of `raw` has the type the read expression of its
// storage gives (readExpression), so rawValue reads it as readValue would.
bool rawTypeFits(Oid type, Storage s)
{
    switch (s) {
    case Storage::Unreadable: return true;
    case Storage::Integer:
    case Storage::TenThousandths:
    case Storage::Units: return wholeNumberType(type);
    case Storage::Text: return textType(type);
    case Storage::FlagNumber:
    case Storage::FlagBool: return type == kBool;
    case Storage::Days: return type == kFloat8 || type == kFloat4;
    }
    return false;
}

// One value of `raw` as readValue reads the driver's.
Value rawValue(const PGresult* raw, int row, int column, Storage s)
{
    if (s == Storage::Unreadable || PQgetisnull(raw, row, column))
        return {};
    const char* text = PQgetvalue(raw, row, column);
    const int length = PQgetlength(raw, row, column);
    switch (s) {
    case Storage::Unreadable: return {};
    case Storage::Integer: {
        std::int64_t n = 0;
        std::from_chars(text, text + length, n);
        return static_cast<std::int32_t>(n);
    }
    case Storage::Text: return QString::fromUtf8(text, length);
    case Storage::FlagNumber:
    case Storage::FlagBool: return text[0] == 't';
    case Storage::Days: {
        double d = 0;
        const auto [end, error] = std::from_chars(text, text + length, d);
        return error == std::errc() && std::isfinite(d) ? Value{DateTime{d}} : Value{};
    }
    case Storage::TenThousandths:
    case Storage::Units: {
        std::int64_t n = 0;
        std::from_chars(text, text + length, n);
        return Currency{n};
    }
    }
    return {};
}

std::optional<std::int64_t> wholeNumber(const char* text, int length)
{
    std::int64_t n = 0;
    const auto [end, error] = std::from_chars(text, text + length, n);
    if (error != std::errc() || end != text + length)
        return std::nullopt;
    return n;
}

// --- the backend ----------------------------------------------------------------

class PostgresBackend final : public Backend {
public:
    explicit PostgresBackend(const QString& connection)
        : session_(connection, QStringLiteral("SELECT (to_regclass('teilnehmer') IS NULL "
                                              "        OR has_table_privilege(to_regclass('teilnehmer'), 'UPDATE')) "
                                              "   AND NOT pg_is_in_recovery() "
                                              "   AND current_setting('transaction_read_only') = 'off'"))
    {
        writable_ = session_.probed();
    }

    ~PostgresBackend() override
    {
        readQuery_.reset();
        readRowsQuery_.reset();
    }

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
    // Whether the answer of readRowsQuery_ can be read raw: a flag, then
    // each column in the type its read expression gives.
    bool rawRowsFit(const PGresult* raw) const
    {
        if (PQnfields(raw) != kColumnCount + 1 || PQftype(raw, 0) != kBool)
            return false;
        for (int c = 0; c < kColumnCount; ++c)
            if (!rawTypeFits(PQftype(raw, c + 1), storage_[c]))
                return false;
        return true;
    }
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
    std::optional<QSqlQuery> readRowsQuery_;  // prepared at the first use
    QString snapshotFunction_;  // the server's name for it, found at the first look
};

void PostgresBackend::ready()
{
    if (session_.broken()) {
        readQuery_.reset();
        readRowsQuery_.reset();
        session_.reconnect();
        schemaLoaded_ = false;  // the table may have changed meanwhile
    }
    loadSchema();
}

void PostgresBackend::loadSchema()
{
    if (schemaLoaded_)
        return;
    // The table the desk's statements name (unquoted, so in lower case on
    // the search path), its columns and its row key in one round trip: in
    // a new session each costs more than the work.
    QSqlQuery find = session_.query();
    session_.run(find, QStringLiteral(
                           "SELECT c.oid::bigint, quote_ident(n.nspname) || '.' || quote_ident(c.relname), "
                           "       c.relname, c.relkind, "
                           "       a.attname, format_type(a.atttypid, a.atttypmod), t.typname, "
                           "       coalesce(co.collname, ''), "
                           "       (SELECT k.attname FROM pg_index i "
                           "        JOIN pg_attribute k ON k.attrelid = i.indrelid AND k.attnum = i.indkey[0] "
                           "        WHERE i.indrelid = c.oid AND i.indisprimary AND i.indnatts = 1 "
                           "        AND k.atttypid IN ('int2'::regtype, 'int4'::regtype, 'int8'::regtype) LIMIT 1) "
                           "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                           "LEFT JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped "
                           "LEFT JOIN pg_type t ON t.oid = a.atttypid "
                           "LEFT JOIN pg_collation co ON co.oid = a.attcollation "
                           "WHERE c.oid = to_regclass('teilnehmer') "
                           "ORDER BY a.attnum"));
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
    const QString table = find.value(1).toString();
    const QString name = find.value(2).toString();
    const QString relkind = find.value(3).toString();
    const bool keyless = find.isNull(8);
    const QString keyName = find.value(8).toString();
    if (relkind != u"r" && relkind != u"p")
        throw StoreError(QStringLiteral(
            "'%1' ist keine Tabelle; die Teilnehmer müssen in einer Tabelle stehen.").arg(name));

    struct TableColumn {
        QString name, declared, typname, collation;
    };
    std::vector<TableColumn> tableColumns;
    do {
        if (!find.isNull(4))  // a table without columns has one row, its own
            tableColumns.push_back({find.value(4).toString(), find.value(5).toString(),
                                    find.value(6).toString(), find.value(7).toString()});
    } while (find.next());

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
    if (keyless)
        throw StoreError(QStringLiteral(
            "Die Tabelle '%1' hat keinen Primärschlüssel aus einer Ganzzahlspalte (etwa 'id'); "
            "ohne ihn lassen sich die Zeilen nicht sicher wiederfinden.").arg(name));
    keyColumn_ = quoted(keyName);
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
    if (sortKeys) {  // only the result's columns and their types now, its rows below
        list.setForwardOnly(false);
        session_.run(list, QStringLiteral("SELECT * FROM (%1) AS list LIMIT 0").arg(keyed));
    }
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
    std::vector<int> origin = {0};  // the result column of each one wanted
    const auto want = [&](int& at) {
        if (at < 0)
            return;
        // A column wanted twice (the name is also the first sort key) is
        // sent once.
        const QString column = sql::quoted(record.fieldName(at));
        const int from = at;
        at = int(wanted.indexOf(column));
        if (at < 0) {
            wanted << column;
            origin.push_back(from);
            at = int(wanted.size()) - 1;
        }
    };
    want(name);
    want(number);
    for (int& k : keyColumns)
        want(k);

    // Rows as the server's text, read without a QVariant or a QString per
    // value; only for the plain types the list is made of (`at`: where
    // each wanted column is in `raw`).
    const auto typesFit = [&](const PGresult* raw, const auto& at) {
        const auto type = [&](int c) { return PQftype(raw, at(c)); };
        if (!wholeNumberType(type(0)))
            return false;
        if (name >= 0 && (storage_[NachName] != Storage::Text || !textType(type(name))))
            return false;
        if (number >= 0 && (storage_[TeilnehmerNr] != Storage::Integer || !wholeNumberType(type(number))))
            return false;
        return std::all_of(keyColumns.begin(), keyColumns.end(), [&](int k) { return textType(type(k)); });
    };
    using Field = Session::Field;
    std::u16string text;
    const auto takeText = [&](const auto& field) {
        const Field key = field(0);
        const auto k = key ? wholeNumber(key->data(), int(key->size())) : std::nullopt;
        if (!k)
            return false;
        result.keys.push_back(*k);
        if (name >= 0) {
            text.clear();
            if (const Field f = field(name))
                list_order::utf8ToUtf16(f->data(), f->size(), text);
            result.names.push_back(text);
        }
        if (number >= 0) {
            const Field f = field(number);
            const auto n = f ? wholeNumber(f->data(), int(f->size())) : std::nullopt;
            result.numbers.push_back(n && *n >= INT32_MIN && *n <= INT32_MAX
                                         ? std::optional<std::int32_t>(std::int32_t(*n))
                                         : std::nullopt);
        }
        for (const int c : keyColumns) {
            const Field f = field(c);
            if (!f) {
                sortBy.addNull();
                continue;
            }
            sortBy.addUtf8(f->data(), f->size());
        }
        return true;
    };

    // Streamed in one COPY: the server writes rows while the desk reads
    // them, in one round trip and one snapshot (a single statement).
    const PGresult* shape = rawResult(list);
    PGconn* conn = session_.rawConnection();
    if (conn && shape && PQnfields(shape) == record.count()
        && typesFit(shape, [&](int c) { return origin[std::size_t(c)]; })) {
        list.finish();
        bool keysRead = true;
        session_.copyOut(conn, QStringLiteral("COPY (SELECT %1 FROM (%2) AS list) TO STDOUT")
                                   .arg(wanted.join(QStringLiteral(", ")), keyed),
                         std::size_t(wanted.size()), [&](const std::vector<Field>& fields) {
                             keysRead &= takeText([&](int c) { return fields[std::size_t(c)]; });
                         });
        if (!keysRead)
            session_.raise(QString(), QStringLiteral("Der Server hat einen Zeilenschlüssel in unerwarteter Form geschickt."));
        if (!keyColumns.empty())
            list_order::sortList(result, sortBy);
        return result;
    }

    list.finish();
    list.setForwardOnly(false);  // a fetched answer whole, not a row at a time
    {
        // Through a cursor, many thousand rows a round trip: whole answers
        // cost the driver far less than a row at a time, and the rows never
        // sit in its memory all at once. One read-only snapshot, begun and
        // its cursor declared in one round trip.
        struct End {
            const Session& session;
            ~End()
            {
                QSqlQuery end = session.query();
                end.exec(QStringLiteral("ROLLBACK"));  // read only: nothing to keep
            }
        } end{session_};
        session_.run(list, QStringLiteral("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY; "
                                          "DECLARE checkin_list NO SCROLL CURSOR FOR SELECT %1 FROM (%2) AS list")
                               .arg(wanted.join(QStringLiteral(", ")), keyed));
        // Each round trip may wait for the scheduler on a busy machine: a
        // list of 100 000 comes in two (a few MB each in the driver).
        constexpr int kRowsPerFetch = 65536;
        const QString fetch = QStringLiteral("FETCH %1 FROM checkin_list").arg(kRowsPerFetch);
        const auto takeRaw = [&](const PGresult* raw) {
            if (PQnfields(raw) != int(wanted.size()) || !typesFit(raw, [](int c) { return c; }))
                return -1;  // the general way
            const int rows = PQntuples(raw);
            for (int r = 0; r < rows; ++r)
                if (PQgetisnull(raw, r, 0) || !wholeNumber(PQgetvalue(raw, r, 0), PQgetlength(raw, r, 0)))
                    return -1;
            for (int r = 0; r < rows; ++r)
                takeText([&](int c) {
                    return PQgetisnull(raw, r, c) ? Field()
                                                  : Field(std::string_view(PQgetvalue(raw, r, c),
                                                                           std::size_t(PQgetlength(raw, r, c))));
                });
            return rows;
        };
        for (int fetched = kRowsPerFetch; fetched == kRowsPerFetch;) {
            session_.run(list, fetch);
            // Each batch is taken whole one way or the other.
            const PGresult* raw = rawResult(list);
            fetched = raw ? takeRaw(raw) : -1;
            if (fetched >= 0)
                continue;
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
    if (!readRowsQuery_) {
        // Kept prepared: the grid reads a screenful this way at every
        // repaint.
        QStringList reads;
        for (int c = 0; c < kColumnCount; ++c)
            reads << readExpression(QStringLiteral("t.") + columns_[c], storage_[c]);
        QSqlQuery prepared = session_.query();
        prepared.setForwardOnly(false);  // each answer whole, read raw below
        session_.prepare(prepared, QStringLiteral("SELECT t.%1 IS NOT NULL, %2 FROM unnest(?::bigint[]) WITH ORDINALITY "
                                                  "AS k(id, n) LEFT JOIN %3 t ON t.%1 = k.id ORDER BY k.n")
                                       .arg(keyColumn_, reads.join(QStringLiteral(", ")), table_));
        readRowsQuery_.emplace(std::move(prepared));
    }
    QSqlQuery& q = *readRowsQuery_;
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
        if (const PGresult* raw = rawResult(q); raw && rawRowsFit(raw)) {
            const int rows = PQntuples(raw);
            for (int r = 0; r < rows; ++r) {
                values.reset();
                if (PQgetvalue(raw, r, 0)[0] == 't') {
                    values.emplace();
                    for (int c = 0; c < kColumnCount; ++c)
                        (*values)[c] = rawValue(raw, r, c + 1, storage_[c]);
                }
                if (!row(values)) {
                    q.finish();
                    return;
                }
            }
            q.finish();
            continue;
        }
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
    // txid_current_snapshot before version 13, which renamed it. The
    // session knows the server's version without asking.
    if (snapshotFunction_.isEmpty())
        if (PGconn* conn = session_.rawConnection(); conn && PQserverVersion(conn) > 0)
            snapshotFunction_ = PQserverVersion(conn) >= 130000 ? QStringLiteral("pg_current_snapshot")
                                                                : QStringLiteral("txid_current_snapshot");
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
        // Our own layout, columns in Column order.
        const std::array<Storage, kColumnCount> storage = {
            Storage::Days,    Storage::FlagNumber, Storage::Days,
            Storage::Integer, Storage::Text,       Storage::Text,
            Storage::Text,    Storage::FlagNumber, Storage::TenThousandths};
        QStringList columns;
        for (int c = 0; c < kColumnCount; ++c)
            columns << QString::fromLatin1(columnName(Column(c))).toLower();
        RowCopy copy(session.db(), QStringLiteral("teilnehmer"), columns, storage);
        copy.send(QString(), rows, [](std::size_t i) { return QStringLiteral("Zeile %1").arg(i + 1); });
        if (!copy.finish())
            throw StoreError(QStringLiteral("Datenbankfehler: %1").arg(copy.refusal()), Reason::Invalid);
    });
}

// --- many rows through COPY -----------------------------------------------------

namespace {

// Appends `text` as a field of COPY's text form: UTF-8, with backslash,
// tab, newline and carriage return escaped (the others stand as they are).
// False at a NUL character, which no PostgreSQL text can hold.
bool appendCopyText(std::string& out, const QString& text)
{
    const char16_t* p = reinterpret_cast<const char16_t*>(text.utf16());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        char32_t c = p[i];
        if (c < 0x80) {
            switch (c) {
            case 0: return false;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += char(c);
            }
            continue;
        }
        if (c >= 0xD800 && c < 0xE000) {
            if (c < 0xDC00 && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] < 0xE000)
                c = 0x10000 + ((c - 0xD800) << 10) + (p[++i] - 0xDC00);
            else
                c = 0xFFFD;  // half a pair: what converting to UTF-8 makes of it
        }
        if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
        }
        out += char(0x80 | (c & 0x3F));
    }
    return true;
}

template <typename Number>
void appendNumber(std::string& out, Number n)
{
    char digits[32];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, end);
}

// A value as writeValue stores it, in COPY's text form; false at a NUL.
bool appendCopyValue(std::string& out, const Value& v, Storage s)
{
    if (isNull(v) || s == Storage::Unreadable) {
        out += "\\N";
        return true;
    }
    const auto tenThousandths = [&] {
        const auto* c = std::get_if<Currency>(&v);
        return c ? c->tenThousandths : std::int64_t(asInt(v)) * 10000;
    };
    switch (s) {
    case Storage::Unreadable: break;
    case Storage::Integer: appendNumber(out, asInt(v)); break;
    case Storage::Text: {
        if (const auto* text = std::get_if<QString>(&v)) {
            if (text->isNull()) {  // as the driver binds it
                out += "\\N";
                return true;
            }
            return appendCopyText(out, *text);
        }
        return appendCopyText(out, asText(v));
    }
    case Storage::FlagNumber: out += asBool(v) ? "-1" : "0"; break;
    case Storage::FlagBool: out += asBool(v) ? 't' : 'f'; break;
    case Storage::Days: {
        const auto* d = std::get_if<DateTime>(&v);
        appendNumber(out, d ? d->days : double(asInt(v)));  // the shortest text that reads back exactly
        break;
    }
    case Storage::TenThousandths: appendNumber(out, tenThousandths()); break;
    case Storage::Units: {
        const std::int64_t t = tenThousandths();
        const std::uint64_t magnitude = t < 0 ? 0 - std::uint64_t(t) : std::uint64_t(t);
        if (t < 0)
            out += '-';
        appendNumber(out, magnitude / 10000);
        out += '.';
        const auto fraction = unsigned(magnitude % 10000);
        for (unsigned unit = 1000; unit > 0; unit /= 10)
            out += char('0' + fraction / unit % 10);
        break;
    }
    }
    return true;
}

QString resultText(PGconn* conn, const PGresult* result)
{
    QString text = QString::fromUtf8(result ? PQresultErrorMessage(result) : PQerrorMessage(conn)).trimmed();
    if (text.isEmpty())
        text = QString::fromUtf8(PQerrorMessage(conn)).trimmed();
    return text;
}

}  // namespace

struct RowCopy::Impl {
    PGconn* conn = nullptr;
    QByteArray statement;
    QStringList columns;
    std::array<Storage, kColumnCount> storage{};
    std::string data;  // one batch in COPY's text form
    bool pending = false;  // sent, not yet finished
    bool refused = false;
    QString refusal;

    void refuse(const PGresult* result)
    {
        refused = true;
        refusal = resultText(conn, result);
    }

    // Reads every result left; false when one is not a success.
    bool drain()
    {
        bool fine = true;
        while (PGresult* result = PQgetResult(conn)) {
            const ExecStatusType status = PQresultStatus(result);
            if (status != PGRES_COMMAND_OK) {
                refuse(result);
                fine = false;
            }
            PQclear(result);
            // A copy still open here would hand out the same result for ever.
            if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
                if (PQputCopyEnd(conn, "abgebrochen") != 1 || PQstatus(conn) != CONNECTION_OK)
                    break;
            }
        }
        if (PQstatus(conn) != CONNECTION_OK) {
            refuse(nullptr);
            fine = false;
        }
        return fine;
    }
};

RowCopy::RowCopy(const QSqlDatabase& db, const QString& table, const QStringList& columns,
                 const std::array<Storage, kColumnCount>& storage)
    : impl_(std::make_unique<Impl>())
{
    impl_->conn = libpqConnection(db);
    if (!impl_->conn)
        throw StoreError(QStringLiteral("Der PostgreSQL-Treiber gibt seine Verbindung nicht heraus; so können "
                                        "keine Zeilen geschrieben werden."));
    impl_->statement =
        QStringLiteral("COPY %1 (%2) FROM STDIN").arg(table, columns.join(QStringLiteral(", "))).toUtf8();
    impl_->columns = columns;
    impl_->storage = storage;
}

RowCopy::~RowCopy()
{
    if (impl_->pending)
        finish();
}

void RowCopy::send(const QString& before, const std::vector<Row>& rows,
                   const std::function<QString(std::size_t)>& rowName)
{
    Impl& d = *impl_;
    if (d.pending)
        finish();
    // The whole batch first: a value refused here leaves the server
    // untouched.
    d.data.clear();
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (int c = 0; c < kColumnCount; ++c) {
            if (c > 0)
                d.data += '\t';
            if (!appendCopyValue(d.data, rows[r][std::size_t(c)], d.storage[std::size_t(c)]))
                throw StoreError(QStringLiteral("%1: in der Spalte '%2' steht ein NUL-Zeichen (Byte 0), das "
                                                "PostgreSQL nicht speichern kann.")
                                     .arg(rowName(r), d.columns.value(c)));
        }
        d.data += '\n';
    }

    d.refused = false;
    d.pending = true;
    if (!PQsendQuery(d.conn, (before.toUtf8() + d.statement).constData())) {
        d.refuse(nullptr);
        d.pending = false;
        return;
    }
    // The answers to `before`, then the server waits for rows.
    for (;;) {
        PGresult* result = PQgetResult(d.conn);
        if (!result) {  // ended without a copy: something before it failed
            d.refused = true;
            d.pending = false;
            return;
        }
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_COPY_IN) {
            PQclear(result);
            break;
        }
        if (status != PGRES_COMMAND_OK) {
            d.refuse(result);
            PQclear(result);
            d.drain();
            d.pending = false;
            return;
        }
        PQclear(result);
    }
    // In pieces, so libpq's buffer stays small. A server that refuses a row
    // says so only once the copy ends.
    constexpr std::size_t kPiece = 64 * 1024;
    for (std::size_t at = 0; at < d.data.size(); at += kPiece) {
        const int length = int(std::min(kPiece, d.data.size() - at));
        if (PQputCopyData(d.conn, d.data.data() + at, length) != 1) {
            d.refuse(nullptr);
            PQputCopyEnd(d.conn, "abgebrochen");
            return;  // finish reads whatever the server still says
        }
    }
    if (PQputCopyEnd(d.conn, nullptr) != 1)
        d.refuse(nullptr);
}

bool RowCopy::finish()
{
    Impl& d = *impl_;
    if (!d.pending)
        return !d.refused;
    d.pending = false;
    const bool fine = d.drain();
    return fine && !d.refused;
}

QString RowCopy::refusal() const { return impl_->refusal; }

}  // namespace postgres

}  // namespace store
