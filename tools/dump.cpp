// `checkin-admin dump DB [TABLE]`: the tables of a database, or one table
// as CSV with a header row (RFC 4180: text in quotes, numbers bare, null
// empty, CR LF). Access files are read with our engine, postgresql://
// addresses on the server (the schema public), other paths as SQLite
// files; all read-only.
#include "store/connection_text.h"
#include "tools/access_file.h"
#include "tools/command.h"
#include "tools/postgres_server.h"
#include "tools/sqlite_file.h"

#include "store/platform.h"
#include "store/store.h"

#include "jet/database.h"
#include "jet/export.h"

#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <cstdio>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif
#include <string>
#include <string_view>
#include <vector>

namespace {

// Texts a spreadsheet would run as a formula get an apostrophe, as in the
// export; --raw prints them as stored.
bool guardFormulas = true;

// Holds a dump back until it is complete, so a read failing half-way never
// leaves a list that looks complete. Into a regular file the dump goes
// straight away and is cut off again on failure; anywhere else (a pipe) it
// waits in memory up to a few megabytes, the rest in an unnamed temporary
// file, so a table of a million rows costs no more memory than one of a
// thousand.
class Spool {
public:
    explicit Spool(std::FILE* out) : out_(out)
    {
        const int fd = ::fileno(out);
#ifdef _WIN32
        // Windows' ">>" places the position at the end itself.
        struct _stat64 st {};
        if (::_fstat64(fd, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG) {
            const std::int64_t at = ::_lseeki64(fd, 0, SEEK_CUR);
#else
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            const off_t at = (::fcntl(fd, F_GETFL) & O_APPEND) ? st.st_size : ::lseek(fd, 0, SEEK_CUR);
#endif
            if (at >= 0) {
                direct_ = true;
                start_ = at;
                return;
            }
        }
        memory_.reserve(kInMemory);
    }
    ~Spool()
    {
        if (file_)
            std::fclose(file_);
    }
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    bool add(std::string_view piece)
    {
        if (direct_)
            return put(piece, out_);
        if (!file_ && memory_.size() + piece.size() <= kInMemory) {
            memory_.append(piece);
            return true;
        }
        if (!file_) {
            file_ = std::tmpfile();
            if (!file_ || !put(memory_, file_))
                return false;
            memory_.clear();
            memory_.shrink_to_fit();
        }
        return put(piece, file_);
    }
    // The whole dump to the output, flushed.
    bool finish()
    {
        if (direct_)
            return std::fflush(out_) == 0;
        if (!file_)
            return put(memory_, out_) && std::fflush(out_) == 0;
        if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0)
            return false;
        std::vector<char> buf(1 << 20);
        while (const std::size_t n = std::fread(buf.data(), 1, buf.size(), file_))
            if (!put({buf.data(), n}, out_))
                return false;
        return !std::ferror(file_) && std::fflush(out_) == 0;
    }
    // Takes back what went out already; false when that is not possible.
    bool withdraw()
    {
        if (!direct_)
            return true;
        std::fflush(out_);
        return store::platform::truncateFile(::fileno(out_), start_);
    }

private:
    static constexpr std::size_t kInMemory = 16 << 20;
    static bool put(std::string_view bytes, std::FILE* to)
    {
        return std::fwrite(bytes.data(), 1, bytes.size(), to) == bytes.size();
    }
    std::FILE* out_;
    bool direct_ = false;
    std::int64_t start_ = 0;
    std::string memory_;
    std::FILE* file_ = nullptr;
};

// Says so on standard error when a partial dump could not be taken back.
void withdraw(Spool& spool)
{
    if (!spool.withdraw())
        std::fprintf(stderr, "Achtung: die Ausgabedatei enthält nur einen Teil der Tabelle.\n");
}

int dumpAccess(const std::string& path, const std::string* table)
{
    auto db = jet::Database::open(path);
    if (!db.ok()) {
        std::fprintf(stderr, "%s\n", db.status().message().c_str());
        return admin::Failure;
    }
    if (!table) {
        for (const auto& name : (*db)->tableNames())
            std::printf("%s\n", name.c_str());
        return admin::Ok;
    }
    auto def = (*db)->table(*table);
    if (!def.ok()) {
        std::fprintf(stderr, "%s\n", def.status().message().c_str());
        return admin::Failure;
    }
    // The whole table first: a read that fails half-way must not leave a
    // list on standard output that looks complete to a script.
    Spool spool(stdout);
    const jet::Status s =
        jet::writeCsv(**db, *def, [&](std::string_view piece) { return spool.add(piece); }, guardFormulas);
    if (!s.ok()) {
        withdraw(spool);
        std::fprintf(stderr, "%s\n", s.message().c_str());
        return admin::Failure;
    }
    if (!spool.finish()) {
        withdraw(spool);
        std::fprintf(stderr, "Die CSV-Ausgabe kann nicht geschrieben werden.\n");
        return admin::Failure;
    }
    return admin::Ok;
}

QString quotedField(const QString& text)
{
    return QLatin1Char('"') + QString(text).replace(QLatin1String("\""), QLatin1String("\"\""))
           + QLatin1Char('"');
}

// A stored text as a value of the dump: quoted, and guarded like the
// export's names unless --raw asks for the stored form.
QString textField(const QString& text)
{
    if (guardFormulas) {
        qsizetype i = 0;
        while (i < text.size() && text[i] == u'\'')
            ++i;
        if (i < text.size()) {
            const QChar c = text[i];
            if (c == u'=' || c == u'+' || c == u'-' || c == u'@' || c == u'\t' || c == u'\r')
                return quotedField(QLatin1Char('\'') + text);
        }
    }
    return quotedField(text);
}

// SQLite values carry their own kind: text and dates (stored as text) in
// quotes, numbers bare, blobs as upper-case hex like the Access dump.
QByteArray sqliteField(sqlite3_stmt* st, int i)
{
    switch (sqlite3_column_type(st, i)) {
    case SQLITE_NULL: return {};
    case SQLITE_INTEGER: return QByteArray::number(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT: return QByteArray::number(sqlite3_column_double(st, i), 'g', 15);
    case SQLITE_BLOB: {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
        return QByteArray(p, sqlite3_column_bytes(st, i)).toHex().toUpper();
    }
    default:
        return textField(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                                           sqlite3_column_bytes(st, i)))
            .toUtf8();
    }
}

QByteArray headerLine(const QStringList& names)
{
    QStringList fields;
    for (const QString& name : names)
        fields << (name.contains(QRegularExpression(QStringLiteral("[\",\r\n]"))) ? quotedField(name) : name);
    return fields.join(QLatin1Char(',')).toUtf8() + "\r\n";
}

int dumpSqlite(const QString& path, const std::string* table)
{
    admin::SqliteFile db(path);
    const QStringList tables = db.tables();
    if (!table) {
        for (const QString& name : tables)
            std::printf("%s\n", name.toUtf8().constData());
        return admin::Ok;
    }
    // The name as the file spells it; any case, like Access table names.
    const QString wanted = QString::fromStdString(*table);
    QString found;
    for (const QString& name : tables)
        if (name.compare(wanted, Qt::CaseInsensitive) == 0)
            found = name;
    if (found.isEmpty()) {
        std::fprintf(stderr, "Die Tabelle '%s' gibt es in der Datenbank nicht.\n", table->c_str());
        return admin::Failure;
    }
    bool header = false;
    QByteArray out;
    db.query(QStringLiteral("SELECT * FROM ") + admin::quotedIdentifier(found), [&](sqlite3_stmt* st) {
        const int n = sqlite3_column_count(st);
        if (!header) {
            QStringList names;
            for (int i = 0; i < n; ++i)
                names << QString::fromUtf8(sqlite3_column_name(st, i));
            out += headerLine(names);
            header = true;
        }
        for (int i = 0; i < n; ++i)
            out += (i ? "," : "") + sqliteField(st, i);
        out += "\r\n";
        if (out.size() > (1 << 20)) {
            std::fwrite(out.constData(), 1, std::size_t(out.size()), stdout);
            out.clear();
        }
        return true;
    });
    if (!header) {  // an empty table still shows its columns
        QStringList names;
        db.query(QStringLiteral("SELECT name FROM pragma_table_info(%1)")
                     .arg(QLatin1Char('\'') + QString(found).replace(QLatin1String("'"), QLatin1String("''"))
                          + QLatin1Char('\'')),
                 [&](sqlite3_stmt* st) {
                     names << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
                     return true;
                 });
        out = headerLine(names);
    }
    std::fwrite(out.constData(), 1, std::size_t(out.size()), stdout);
    return std::fflush(stdout) == 0 ? admin::Ok : admin::Failure;
}

// A server value in the SQLite dump's forms: numbers bare (floating ones
// to 15 digits), yes/no as 1 and 0, binary data as upper-case hex,
// everything else (text, dates, ...) as quoted text.
QByteArray serverField(const QString& typname, const QVariant& v)
{
    if (v.isNull())
        return {};
    const QString text = v.toString();
    if (typname == u"int2" || typname == u"int4" || typname == u"int8" || typname == u"oid"
        || typname == u"numeric" || typname == u"bytea")
        return text.toUtf8();
    if (typname == u"float4" || typname == u"float8") {
        bool ok = false;
        const double d = text.toDouble(&ok);
        return ok ? QByteArray::number(d, 'g', 15) : text.toUtf8();
    }
    if (typname == u"bool")
        return text == u"true" ? "1" : "0";  // bool::text spells it out
    return textField(text).toUtf8();
}

int dumpPostgres(const QString& uri, const std::string* table)
{
    admin::PgServer server(uri);
    const QStringList tables = server.tables();
    if (!table) {
        for (const QString& name : tables)
            std::printf("%s\n", name.toUtf8().constData());
        return admin::Ok;
    }
    // The exact name first; otherwise in any case, when that is unambiguous.
    const QString wanted = QString::fromStdString(*table);
    QString found = tables.contains(wanted) ? wanted : QString();
    if (found.isEmpty()) {
        QStringList similar;
        for (const QString& name : tables)
            if (name.compare(wanted, Qt::CaseInsensitive) == 0)
                similar << name;
        if (similar.size() == 1)
            found = similar.front();
    }
    if (found.isEmpty()) {
        std::fprintf(stderr, "Die Tabelle '%s' gibt es in der Datenbank nicht.\n", table->c_str());
        return admin::Failure;
    }
    const QString qualified = QStringLiteral("public.") + admin::quotedIdentifier(found);

    QSqlQuery q = server.query();
    if (!q.prepare(QStringLiteral("SELECT a.attname, t.typname FROM pg_attribute a JOIN pg_type t ON t.oid = "
                                  "a.atttypid WHERE a.attrelid = ?::regclass AND a.attnum > 0 AND NOT "
                                  "a.attisdropped ORDER BY a.attnum")))
        server.fail(q.lastError());
    q.bindValue(0, qualified);
    server.exec(q);
    QStringList names, types, expressions;
    while (q.next()) {
        names << q.value(0).toString();
        types << q.value(1).toString();
        const QString column = admin::quotedIdentifier(names.back());
        expressions << (types.back() == u"bytea" ? QStringLiteral("upper(encode(%1, 'hex'))").arg(column)
                                                 : column + QStringLiteral("::text"));
    }
    // Rows in key order where there is a key, so two dumps compare.
    if (!q.prepare(QStringLiteral("SELECT a.attname FROM pg_index i JOIN pg_attribute a ON a.attrelid = "
                                  "i.indrelid AND a.attnum = ANY (i.indkey) WHERE i.indrelid = ?::regclass "
                                  "AND i.indisprimary ORDER BY array_position(i.indkey::int2[], a.attnum)")))
        server.fail(q.lastError());
    q.bindValue(0, qualified);
    server.exec(q);
    QStringList key;
    while (q.next())
        key << QStringLiteral("t.") + admin::quotedIdentifier(q.value(0).toString());  // the stored value, not its text

    QByteArray out = headerLine(names);
    if (!names.isEmpty()) {
        QSqlQuery rows = server.query();
        rows.setForwardOnly(true);
        server.run(rows, QStringLiteral("SELECT %1 FROM %2 AS t%3")
                             .arg(expressions.join(QStringLiteral(", ")), qualified,
                                  key.isEmpty() ? QString() : QStringLiteral(" ORDER BY ") + key.join(u", ")));
        while (rows.next()) {
            for (int i = 0; i < names.size(); ++i)
                out += (i ? "," : "") + serverField(types[i], rows.value(i));
            out += "\r\n";
            if (out.size() > (1 << 20)) {
                std::fwrite(out.constData(), 1, std::size_t(out.size()), stdout);
                out.clear();
            }
        }
        if (rows.lastError().isValid())
            server.fail(rows.lastError());
    }
    std::fwrite(out.constData(), 1, std::size_t(out.size()), stdout);
    return std::fflush(stdout) == 0 ? admin::Ok : admin::Failure;
}

int run(const std::vector<std::string>& given)
{
    std::vector<std::string> args;
    for (const std::string& a : given) {
        if (a == "--raw")
            guardFormulas = false;
        else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "dump: unbekannte Option '%s'.\n", a.c_str());
            return admin::Usage;
        } else
            args.push_back(a);
    }
    if (args.empty() || args.size() > 2) {
        std::fprintf(stderr, "Aufruf: checkin-admin dump DB [TABELLE] [--raw]\n");
        return admin::Usage;
    }
    const std::string* table = args.size() == 2 ? &args[1] : nullptr;
    if (store::isAccessFile(QString::fromStdString(args[0])))
        return dumpAccess(args[0], table);
    try {
        if (store::isServerAddress(QString::fromStdString(args[0])))
            return dumpPostgres(QString::fromStdString(args[0]), table);
        return dumpSqlite(QString::fromStdString(args[0]), table);
    } catch (const store::StoreError& e) {
        std::fprintf(stderr, "%s\n", e.message().toUtf8().constData());
        return admin::Failure;
    }
}

const admin::Register kDump({"dump", "dump DB [TABELLE] [--raw]",
                             "Listet die Tabellen einer Datenbank (Access, SQLite oder PostgreSQL) oder gibt eine Tabelle "
                             "als CSV mit Kopfzeile aus; Text, den eine Tabellenkalkulation als Formel ausführen würde, "
                             "bekommt ein Apostroph davor (--raw: so, wie er gespeichert ist).",
                             run});

}  // namespace
