// The participant list on a PostgreSQL server (see postgres_schema.h).
#include "store/postgres_schema.h"

#include "store/sql_common.h"

#include <QUrl>
#include <QUrlQuery>

#include <cmath>

namespace store::postgres {

namespace {

QString quoteOption(const QString& value)
{
    QString v = value;
    v.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('\''), QStringLiteral("\\'"));
    return QLatin1Char('\'') + v + QLatin1Char('\'');
}

enum class TypeFamily { Integer, Text, Bool, Float, DateTime, Other };

TypeFamily familyOf(const QString& typname)
{
    if (typname == u"int2" || typname == u"int4" || typname == u"int8")
        return TypeFamily::Integer;
    if (typname == u"varchar" || typname == u"text" || typname == u"bpchar")
        return TypeFamily::Text;
    if (typname == u"bool")
        return TypeFamily::Bool;
    if (typname == u"float4" || typname == u"float8" || typname == u"numeric")
        return TypeFamily::Float;
    if (typname == u"date" || typname == u"timestamp" || typname == u"timestamptz")
        return TypeFamily::DateTime;
    return TypeFamily::Other;
}

}  // namespace

// --- the address -------------------------------------------------------------

Address parseAddress(const QString& connection)
{
    const QUrl url(connection.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != u"postgresql" && scheme != u"postgres"))
        throw StoreError(QStringLiteral("Die Verbindungsangabe '%1' ist ungültig; erwartet: "
                                        "postgresql://benutzer:passwort@rechner:port/datenbank")
                             .arg(shownAddress(connection)));
    Address a;
    a.host = url.host(QUrl::FullyDecoded);
    a.user = url.userName(QUrl::FullyDecoded);
    a.password = url.password(QUrl::FullyDecoded);
    a.port = url.port(5432);
    a.database = url.path(QUrl::FullyDecoded).mid(1);
    if (a.database.isEmpty() || a.database.contains(QLatin1Char('/')))
        throw StoreError(QStringLiteral("In der Verbindungsangabe '%1' fehlt der Name der Datenbank "
                                        "(postgresql://benutzer:passwort@rechner:port/datenbank).")
                             .arg(shownAddress(connection)));
    // Qt separates connect options with ';' and cannot quote it.
    for (const auto& [key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
        if (key.contains(QLatin1Char(';')) || value.contains(QLatin1Char(';')) || key.contains(QLatin1Char('='))
            || key.contains(QLatin1Char(' ')))
            throw StoreError(QStringLiteral("Die Verbindungseinstellung '%1' ist ungültig.").arg(key));
        a.options << key + QLatin1Char('=') + quoteOption(value);
        // A setting wins over the address (configure puts them last), so
        // the fields say where the session really goes.
        if (key == u"host")
            a.host = value;
        else if (key == u"user")
            a.user = value;
        else if (key == u"dbname" && !value.isEmpty())
            a.database = value;
        else if (key == u"port" && value.toInt() > 0)
            a.port = value.toInt();
    }
    return a;
}

QString shownAddress(const QString& connection)
{
    const QString text = connection.trimmed();
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) {
        // Cannot be taken apart safely: keep only what cannot be a secret.
        const qsizetype scheme = text.indexOf(QLatin1String("://"));
        const qsizetype at = text.lastIndexOf(QLatin1Char('@'));
        return at > scheme ? text.left(scheme + 3) + QStringLiteral("…") + text.mid(at) : text;
    }
    QUrlQuery items(url);
    for (const QString& key : {QStringLiteral("password"), QStringLiteral("passfile"), QStringLiteral("sslpassword")})
        if (items.hasQueryItem(key)) {
            items.removeAllQueryItems(key);
            items.addQueryItem(key, QStringLiteral("…"));
        }
    url.setQuery(items);
    return url.toDisplayString(QUrl::RemovePassword);
}

QString missingDriverText()
{
#ifdef _WIN32
    // The Windows build carries no PostgreSQL client library.
    return QStringLiteral("Die Windows-Ausgabe von Checkin arbeitet nicht mit PostgreSQL-Servern; "
                          "bitte eine Access- oder SQLite-Datei eintragen (z. B. auf einer Netzwerkfreigabe).");
#else
    return QStringLiteral("Der PostgreSQL-Treiber von Qt fehlt (Paket libqt6sql6-psql installieren).");
#endif
}

void configure(QSqlDatabase& db, const Address& address)
{
    db.setHostName(address.host);
    db.setPort(address.port);
    db.setUserName(address.user);
    db.setPassword(address.password);
    db.setDatabaseName(address.database);
    // tcp_user_timeout: data the server does not acknowledge within 20 s
    // (a cable pulled mid-call) ends the connection, so a desk's call
    // waiting on it is freed rather than held for the kernel's many minutes.
    QStringList options = {QStringLiteral("connect_timeout=10"), QStringLiteral("keepalives_idle=30"),
                           QStringLiteral("keepalives_interval=10"), QStringLiteral("keepalives_count=3"),
                           QStringLiteral("tcp_user_timeout=20000")};
    options << address.options;
    db.setConnectOptions(options.join(QLatin1Char(';')));
}

// --- the table ---------------------------------------------------------------

const char* const kCreateTeilnehmer =
    "CREATE COLLATION IF NOT EXISTS checkin_de "
    "(provider = icu, locale = 'de-u-ks-level2', deterministic = false);\n"
    "CREATE TABLE teilnehmer (\n"
    "  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,\n"
    "  teilnehmernr integer,\n"
    "  vorname varchar(50) COLLATE checkin_de,\n"
    "  nachname varchar(50) COLLATE checkin_de,\n"
    "  ruderverein varchar(80) COLLATE checkin_de,\n"
    "  checkin smallint DEFAULT 0 CHECK (checkin IN (-1, 0)),\n"
    "  checkindate double precision,\n"
    "  bezahlt smallint DEFAULT 0 CHECK (bezahlt IN (-1, 0)),\n"
    "  bezahltam double precision,\n"
    "  gesamtbetrag bigint DEFAULT 0\n"
    ");\n"
    "CREATE INDEX teilnehmer_nr ON teilnehmer (teilnehmernr);\n"
    "CREATE INDEX teilnehmer_checkin ON teilnehmer (checkin, teilnehmernr);\n";

QStringList createStatements()
{
    QStringList statements;
    for (const QString& s : QString::fromUtf8(kCreateTeilnehmer).split(QLatin1Char(';'), Qt::SkipEmptyParts))
        if (!s.trimmed().isEmpty())
            statements << s;
    return statements;
}

Storage storageFor(Kind k, const QString& typname)
{
    const TypeFamily f = familyOf(typname);
    switch (k) {
    case Kind::Integer: return f == TypeFamily::Integer ? Storage::Integer : Storage::Unreadable;
    case Kind::Text: return f == TypeFamily::Text ? Storage::Text : Storage::Unreadable;
    case Kind::Flag:
        return f == TypeFamily::Integer ? Storage::FlagNumber
               : f == TypeFamily::Bool  ? Storage::FlagBool
                                        : Storage::Unreadable;
    case Kind::DateTime: return f == TypeFamily::Float ? Storage::Days : Storage::Unreadable;
    case Kind::Currency:
        return typname == u"int8"       ? Storage::TenThousandths
               : f == TypeFamily::Float ? Storage::Units
                                        : Storage::Unreadable;
    }
    return Storage::Unreadable;
}

std::optional<Kind> naturalKind(const QString& typname)
{
    switch (familyOf(typname)) {
    case TypeFamily::Integer: return Kind::Integer;
    case TypeFamily::Text: return Kind::Text;
    case TypeFamily::Bool: return Kind::Flag;
    case TypeFamily::Float: return Kind::Currency;
    case TypeFamily::DateTime: return Kind::DateTime;
    case TypeFamily::Other: return std::nullopt;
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
    case Kind::Currency:
        return QStringLiteral("bigint (Zehntausendstel) oder numeric, double precision, real (Euro)");
    }
    return {};
}

QString readExpression(const QString& q, Storage s)
{
    switch (s) {
    case Storage::Unreadable: return QStringLiteral("NULL::integer");
    case Storage::Integer:
        return QStringLiteral("(CASE WHEN %1 BETWEEN -2147483648 AND 2147483647 THEN %1 END)::integer").arg(q);
    case Storage::Text: return QStringLiteral("(%1::text COLLATE \"C\")").arg(q);
    case Storage::FlagNumber: return QStringLiteral("(%1 <> 0)").arg(q);
    case Storage::FlagBool: return q;
    case Storage::Days: return QStringLiteral("%1::double precision").arg(q);
    case Storage::TenThousandths: return q;
    case Storage::Units:
        return QStringLiteral(
                   "(CASE WHEN abs(%1::numeric) < 900000000000000 THEN round(%1::numeric * 10000) END)::bigint")
            .arg(q);
    }
    return QStringLiteral("NULL");
}

QString unitsText(std::int64_t tenThousandths)
{
    const bool negative = tenThousandths < 0;
    const auto magnitude = negative ? 0 - static_cast<std::uint64_t>(tenThousandths)
                                    : static_cast<std::uint64_t>(tenThousandths);
    const QString text =
        QStringLiteral("%1.%2").arg(magnitude / 10000).arg(magnitude % 10000, 4, 10, QLatin1Char('0'));
    return negative ? QLatin1Char('-') + text : text;
}

Value readValue(const QVariant& v, Storage s)
{
    if (v.isNull() || !v.isValid())
        return {};
    switch (s) {
    case Storage::Unreadable: return {};
    case Storage::Integer: return static_cast<std::int32_t>(v.toLongLong());
    case Storage::Text: return v.toString();
    case Storage::FlagNumber:
    case Storage::FlagBool: return v.toBool();
    case Storage::Days: {
        const double d = v.toDouble();
        return std::isfinite(d) ? Value{DateTime{d}} : Value{};
    }
    case Storage::TenThousandths:
    case Storage::Units: return Currency{v.toLongLong()};
    }
    return {};
}

QVariant compareValue(const Value& v, Storage s)
{
    if (isNull(v))
        return QVariant();
    switch (s) {
    case Storage::Unreadable: return QVariant();
    case Storage::Integer: return qlonglong(asInt(v));
    case Storage::Text: return asText(v);
    case Storage::FlagNumber:
    case Storage::FlagBool: return asBool(v);
    case Storage::Days: return sql::daysParameter(v);
    case Storage::TenThousandths:
    case Storage::Units: return sql::tenThousandthsParameter(v);
    }
    return QVariant();
}

QVariant writeValue(const Value& v, Storage s)
{
    if (isNull(v))
        return QVariant();
    switch (s) {
    case Storage::FlagNumber: return qlonglong(asBool(v) ? -1 : 0);
    case Storage::Units: return unitsText(compareValue(v, s).toLongLong());
    default: return compareValue(v, s);
    }
}

}  // namespace store::postgres
