// PostgreSQL for checkin-admin: a plain Qt SQL session per command, and the
// all-or-nothing write of participants that create-demo and import share.
// The column types of an existing table decide how a value is written (a
// flag as -1/0 or as boolean, an amount in ten-thousandths or in euros), the
// same reading the desk applies, so an import never stores a value the desk
// would read differently.
#include "tools/postgres_server.h"

#include "store/postgres_backend.h"
#include "store/postgres_schema.h"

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

}  // namespace

PgServer::PgServer(const QString& uri)
{
    const postgres::Address address = postgres::parseAddress(uri);
    static std::atomic<int> serial{0};
    name_ = QStringLiteral("checkin-admin-pg-%1").arg(++serial);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name_);
    if (!db.isValid()) {
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name_);
        throw StoreError(postgres::missingDriverText());
    }
    postgres::configure(db, address);
    if (!db.open()) {
        QString detail = oneLine(db.lastError().databaseText());
        if (detail.isEmpty())
            detail = oneLine(db.lastError().text());
        const QString message = QStringLiteral("Die Verbindung zu '%1' ist fehlgeschlagen: %2").arg(postgres::shownAddress(uri), detail);
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name_);
        throw StoreError(message);
    }
    try {
        QSqlQuery setup(db);
        run(setup, QString::fromLatin1(postgres::kSessionSetup));
    } catch (...) {
        // The destructor does not run for a constructor that throws.
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name_);
        throw;
    }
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

QSqlQuery PgServer::query() const { return QSqlQuery(database()); }

QSqlDatabase PgServer::database() const { return QSqlDatabase::database(name_, false); }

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

bool storeParticipants(const QString& uri, const store::sqlite::Batches& next, const RowName& rowName,
                       TableMode mode, const std::function<void(std::size_t done)>& progress)
{
    PgServer server(uri);
    server.begin();
    bool created = false;
    // Outside the try: a statement is freed only after the rollback, which
    // an aborted transaction would refuse.
    QSqlQuery q = server.query();
    QSqlQuery single = server.query();  // row by row, to name a refused row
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
            for (const QString& statement : postgres::createStatements())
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
        std::array<postgres::Storage, kColumnCount> storage{};
        QStringList names, marks;
        for (int c = 0; c < kColumnCount; ++c) {
            const QString name = QString::fromLatin1(columnName(Column(c))).toLower();
            if (!types.contains(name))
                throw StoreError(QStringLiteral("Der Tabelle 'teilnehmer' fehlt die Spalte '%1'.").arg(name));
            const auto s = postgres::storageFor(columnKind(Column(c)), types.value(name));
            if (s == postgres::Storage::Unreadable)
                throw StoreError(QStringLiteral("Die Spalte '%1' hat den Typ %2; erwartet: %3.")
                                     .arg(name, types.value(name), postgres::expectedTypes(columnKind(Column(c)))));
            storage[std::size_t(c)] = s;
            names << name;
            marks << QStringLiteral("?");
        }

        // The rows stream in through COPY, a batch at a time behind a
        // savepoint: the server takes in one batch while the next is read.
        // A batch the server refuses is tried again row by row, to name the
        // row it refuses.
        if (!single.prepare(QStringLiteral("INSERT INTO teilnehmer (%1) VALUES (%2)")
                                .arg(names.join(QStringLiteral(", ")), marks.join(QStringLiteral(", ")))))
            server.fail(single.lastError());
        postgres::RowCopy copy(server.database(), QStringLiteral("teilnehmer"), names, storage);
        std::vector<store::sqlite::Row> batch, sent;
        std::size_t done = 0;    // rows stored
        bool held = false;       // the savepoint is there
        const auto settle = [&] {  // the batch sent last, stored or named
            if (copy.finish()) {
                done += sent.size();
                return;
            }
            server.run(q, QStringLiteral("ROLLBACK TO SAVEPOINT batch"));
            for (std::size_t i = 0; i < sent.size(); ++i) {
                for (int c = 0; c < kColumnCount; ++c)
                    single.bindValue(c, postgres::writeValue(sent[i][std::size_t(c)], storage[std::size_t(c)]));
                try {
                    server.exec(single);
                } catch (const StoreError& e) {
                    throw StoreError(rowName(done + i) + QStringLiteral(": ") + e.message());
                }
            }
            done += sent.size();
        };
        for (bool inFlight = false;;) {
            batch.clear();
            const bool more = next(batch);
            if (inFlight)
                settle();
            inFlight = false;
            if (!more)
                break;
            if (progress)
                progress(done);
            copy.send(held ? QStringLiteral("RELEASE SAVEPOINT batch; SAVEPOINT batch; ")
                           : QStringLiteral("SAVEPOINT batch; "),
                      batch, [&](std::size_t i) { return rowName(done + i); });
            held = inFlight = true;
            std::swap(sent, batch);
        }
        if (progress)
            progress(done);  // the last word before the commit
        server.commit();
    } catch (...) {
        server.rollback();
        throw;
    }
    return created;
}

bool storeParticipants(const QString& uri, const std::vector<store::sqlite::Row>& rows, const RowName& rowName,
                       TableMode mode, const std::function<void(std::size_t done)>& progress)
{
    bool given = false;
    return storeParticipants(
        uri,
        [&](std::vector<store::sqlite::Row>& batch) {
            if (given)
                return false;
            given = true;
            batch = rows;
            return true;
        },
        rowName, mode, progress);
}

}  // namespace admin
