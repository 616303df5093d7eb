// PostgreSQL for checkin-admin: a plain Qt SQL session per command, and the
// all-or-nothing write of participants that create-demo and import share.
// The column types of an existing table decide how a value is written (a
// flag as -1/0 or as boolean, an amount in ten-thousandths or in euros), the
// same reading the desk applies, so an import never stores a value the desk
// would read differently.
#include "tools/postgres_server.h"

#include "store/postgres_backend.h"

#include <QSqlDatabase>
#include <QRegularExpression>
#include <QSqlError>
#include <QUrl>
#include <QUrlQuery>

#include <atomic>
#include <optional>

namespace admin {

namespace {

using namespace store;

QString oneLine(QString text)
{
    text.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\t'), QLatin1Char(' '));
    return text.simplified();
}

QString optionValue(const QString& value)
{
    QString v = value;
    v.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('\''), QStringLiteral("\\'"));
    return QLatin1Char('\'') + v + QLatin1Char('\'');
}

// How a participant value is written into a column of a given type.
enum class Storage { Integer, Text, FlagNumber, FlagBool, Days, TenThousandths, Units };

bool isWhole(const QString& t) { return t == u"int2" || t == u"int4" || t == u"int8"; }
bool isFloat(const QString& t) { return t == u"float4" || t == u"float8" || t == u"numeric"; }
bool isText(const QString& t) { return t == u"varchar" || t == u"text" || t == u"bpchar"; }

std::optional<Storage> storageFor(Kind k, const QString& typname)
{
    switch (k) {
    case Kind::Integer: return isWhole(typname) ? std::optional(Storage::Integer) : std::nullopt;
    case Kind::Text: return isText(typname) ? std::optional(Storage::Text) : std::nullopt;
    case Kind::Flag:
        if (isWhole(typname))
            return Storage::FlagNumber;
        return typname == u"bool" ? std::optional(Storage::FlagBool) : std::nullopt;
    case Kind::DateTime: return isFloat(typname) ? std::optional(Storage::Days) : std::nullopt;
    case Kind::Currency:
        if (typname == u"int8")
            return Storage::TenThousandths;
        return isFloat(typname) ? std::optional(Storage::Units) : std::nullopt;
    }
    return std::nullopt;
}

QString expectedTypes(Kind k)
{
    switch (k) {
    case Kind::Integer: return QStringLiteral("smallint, integer oder bigint");
    case Kind::Text: return QStringLiteral("varchar, text oder char");
    case Kind::Flag: return QStringLiteral("smallint, integer, bigint (-1 und 0) oder boolean");
    case Kind::DateTime: return QStringLiteral("double precision, real oder numeric");
    case Kind::Currency: return QStringLiteral("bigint (Zehntausendstel) oder numeric, double precision, real (Euro)");
    }
    return {};
}

// Exact decimal text of ten-thousandths: 255000 -> "25.5000".
QString euros(std::int64_t tenThousandths)
{
    const bool negative = tenThousandths < 0;
    const auto magnitude = negative ? 0 - static_cast<std::uint64_t>(tenThousandths)
                                    : static_cast<std::uint64_t>(tenThousandths);
    const QString text =
        QStringLiteral("%1.%2").arg(magnitude / 10000).arg(magnitude % 10000, 4, 10, QLatin1Char('0'));
    return negative ? QLatin1Char('-') + text : text;
}

QVariant bindValue(const Value& v, Storage s)
{
    if (isNull(v))
        return QVariant();
    switch (s) {
    case Storage::Integer: return qlonglong(asInt(v));
    case Storage::Text: return asText(v);
    case Storage::FlagNumber: return qlonglong(asBool(v) ? -1 : 0);
    case Storage::FlagBool: return asBool(v);
    case Storage::Days:
        if (auto d = std::get_if<DateTime>(&v))
            return d->days;
        return double(asInt(v));
    case Storage::TenThousandths:
    case Storage::Units: {
        const std::int64_t units = std::holds_alternative<Currency>(v) ? std::get<Currency>(v).tenThousandths
                                                                        : std::int64_t(asInt(v)) * 10000;
        return s == Storage::Units ? QVariant(euros(units)) : QVariant(qlonglong(units));
    }
    }
    return QVariant();
}

}  // namespace

bool isPostgresUri(const QString& text)
{
    const QString t = text.trimmed();
    return t.startsWith(QLatin1String("postgresql://"), Qt::CaseInsensitive)
           || t.startsWith(QLatin1String("postgres://"), Qt::CaseInsensitive);
}

QString shownUri(const QString& text)
{
    QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid()) {
        // Cannot be taken apart safely: keep only what cannot be a secret.
        const qsizetype scheme = text.indexOf(QLatin1String("://"));
        const qsizetype at = text.lastIndexOf(QLatin1Char('@'));
        return at > scheme ? text.left(scheme + 3) + QStringLiteral("…") + text.mid(at) : text;
    }
    QUrlQuery items(url);
    for (const QString& key : {QStringLiteral("password"), QStringLiteral("passfile")})
        if (items.hasQueryItem(key)) {
            items.removeAllQueryItems(key);
            items.addQueryItem(key, QStringLiteral("…"));
        }
    url.setQuery(items);
    return url.toDisplayString(QUrl::RemovePassword);
}

PgServer::PgServer(const QString& uri)
{
    const QUrl url(uri.trimmed(), QUrl::StrictMode);
    const QString database = url.path(QUrl::FullyDecoded).mid(1);
    if (!url.isValid() || !isPostgresUri(uri) || database.isEmpty() || database.contains(QLatin1Char('/')))
        throw StoreError(QStringLiteral("Die Verbindungsangabe '%1' ist ungültig; erwartet: "
                                        "postgresql://benutzer:passwort@rechner:port/datenbank")
                             .arg(shownUri(uri)));
    QStringList options = {QStringLiteral("connect_timeout=10")};
    for (const auto& [key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
        // Qt joins connect options with ';' and cannot quote it.
        if (key.contains(QLatin1Char(';')) || value.contains(QLatin1Char(';')) || key.contains(QLatin1Char('='))
            || key.contains(QLatin1Char(' ')))
            throw StoreError(QStringLiteral("Die Verbindungseinstellung '%1' ist ungültig.").arg(key));
        options << key + QLatin1Char('=') + optionValue(value);
    }
    static std::atomic<int> serial{0};
    name_ = QStringLiteral("checkin-admin-pg-%1").arg(++serial);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name_);
    if (!db.isValid()) {
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name_);
        throw StoreError(QStringLiteral("Der PostgreSQL-Treiber von Qt fehlt (Paket libqt6sql6-psql installieren)."));
    }
    db.setHostName(url.host(QUrl::FullyDecoded));
    db.setPort(url.port(5432));
    db.setUserName(url.userName(QUrl::FullyDecoded));
    db.setPassword(url.password(QUrl::FullyDecoded));
    db.setDatabaseName(database);
    db.setConnectOptions(options.join(QLatin1Char(';')));
    if (!db.open()) {
        QString detail = oneLine(db.lastError().databaseText());
        if (detail.isEmpty())
            detail = oneLine(db.lastError().text());
        const QString message = QStringLiteral("Die Verbindung zu '%1' ist fehlgeschlagen: %2").arg(shownUri(uri), detail);
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name_);
        throw StoreError(message);
    }
    QSqlQuery setup(db);
    run(setup, QStringLiteral("SET client_encoding = 'UTF8'"));
}

PgServer::~PgServer()
{
    {
        QSqlDatabase db = QSqlDatabase::database(name_, false);
        if (db.isValid())
            db.close();
    }
    QSqlDatabase::removeDatabase(name_);
}

QSqlQuery PgServer::query() const { return QSqlQuery(QSqlDatabase::database(name_, false)); }

void PgServer::fail(const QSqlError& e) const
{
    QString detail = oneLine(e.databaseText());
    if (detail.isEmpty())
        detail = oneLine(e.driverText());
    detail.remove(QRegularExpression(QStringLiteral("^(ERROR|FEHLER):\\s*")));
    throw StoreError(QStringLiteral("Der PostgreSQL-Server meldet: %1").arg(detail));
}

void PgServer::run(QSqlQuery& q, const QString& sql)
{
    if (!q.exec(sql))
        fail(q.lastError());
}

void PgServer::exec(QSqlQuery& q)
{
    if (!q.exec())
        fail(q.lastError());
}

QStringList PgServer::tables()
{
    QSqlQuery q = query();
    run(q, QStringLiteral("SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                          "WHERE n.nspname = 'public' AND c.relkind IN ('r', 'p') "
                          "ORDER BY c.relname COLLATE \"C\""));
    QStringList names;
    while (q.next())
        names << q.value(0).toString();
    return names;
}

void PgServer::begin()
{
    QSqlDatabase db = QSqlDatabase::database(name_, false);
    if (!db.transaction())
        fail(db.lastError());
}

void PgServer::commit()
{
    QSqlDatabase db = QSqlDatabase::database(name_, false);
    if (!db.commit())
        fail(db.lastError());
}

void PgServer::rollback()
{
    QSqlDatabase db = QSqlDatabase::database(name_, false);
    db.rollback();
}

bool storeParticipants(const QString& uri, const std::vector<store::sqlite::Row>& rows, const RowName& rowName,
                       TableMode mode, const std::function<void(std::size_t done)>& progress)
{
    PgServer server(uri);
    server.begin();
    bool created = false;
    // Outside the try: a statement is freed only after the rollback, which
    // an aborted transaction would refuse.
    QSqlQuery q = server.query();
    QSqlQuery insert = server.query();
    try {
        // Found the way the desk's unquoted statements find it.
        server.run(q, QStringLiteral("SELECT oid, relkind FROM pg_class WHERE oid = to_regclass('teilnehmer')"));
        QString oid;
        if (q.next()) {
            if (mode == TableMode::MustCreate)
                throw StoreError(QStringLiteral("Die Tabelle 'teilnehmer' gibt es in der Datenbank schon; sie "
                                                "wird nicht überschrieben."));
            const QString kind = q.value(1).toString();
            if (kind != u"r" && kind != u"p")
                throw StoreError(QStringLiteral("'teilnehmer' ist in der Datenbank keine Tabelle (sondern z. B. "
                                                "eine Sicht); dort kann nichts angefügt werden."));
            oid = q.value(0).toString();
        } else {
            for (const QString& statement :
                 QString::fromUtf8(postgres::kCreateTeilnehmer).split(QLatin1Char(';'), Qt::SkipEmptyParts))
                if (!statement.trimmed().isEmpty())
                    server.run(q, statement);
            created = true;
            server.run(q, QStringLiteral("SELECT to_regclass('teilnehmer')::oid"));
            q.next();
            oid = q.value(0).toString();
        }

        server.run(q, QStringLiteral("SELECT a.attname, t.typname FROM pg_attribute a JOIN pg_type t ON t.oid = "
                                     "a.atttypid WHERE a.attrelid = %1 AND a.attnum > 0 AND NOT a.attisdropped")
                          .arg(oid.toLongLong()));
        QHash<QString, QString> types;
        while (q.next())
            types.insert(q.value(0).toString(), q.value(1).toString());
        std::array<Storage, kColumnCount> storage{};
        QStringList names, marks;
        for (int c = 0; c < kColumnCount; ++c) {
            const QString name = QString::fromLatin1(columnName(Column(c))).toLower();
            if (!types.contains(name))
                throw StoreError(QStringLiteral("Der Tabelle 'teilnehmer' fehlt die Spalte '%1'.").arg(name));
            const auto s = storageFor(columnKind(Column(c)), types.value(name));
            if (!s)
                throw StoreError(QStringLiteral("Die Spalte '%1' hat den Typ %2; erwartet: %3.")
                                     .arg(name, types.value(name), expectedTypes(columnKind(Column(c)))));
            storage[std::size_t(c)] = *s;
            names << name;
            marks << QStringLiteral("?");
        }

        if (!insert.prepare(QStringLiteral("INSERT INTO teilnehmer (%1) VALUES (%2)")
                                .arg(names.join(QStringLiteral(", ")), marks.join(QStringLiteral(", ")))))
            server.fail(insert.lastError());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (progress)
                progress(i);
            for (int c = 0; c < kColumnCount; ++c)
                insert.bindValue(c, bindValue(rows[i][std::size_t(c)], storage[std::size_t(c)]));
            try {
                server.exec(insert);
            } catch (const StoreError& e) {
                throw StoreError(rowName(i) + QStringLiteral(": ") + e.message());
            }
        }
        if (progress)
            progress(rows.size());  // the last word before the commit
        server.commit();
    } catch (...) {
        server.rollback();
        throw;
    }
    return created;
}

}  // namespace admin
