// The store suite on a PostgreSQL server, and the test server helpers of
// pg_server.h. Skipped with its reason when no test server was started.
#include "factories.h"
#include "pg_server.h"

#include "store/postgres_backend.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>

#include <atomic>

namespace storetest::pg {

namespace {
const char* const kVariable = "CHECKIN_PG_URI";
const QString kReader = QStringLiteral("checkin_lesen");
const QString kReaderPassword = QStringLiteral("nur-lesen");
}  // namespace

QString unavailable()
{
    // With a server named, everything else missing (the Qt driver, the
    // server itself) is a failure, not a reason to skip.
    if (qEnvironmentVariableIsEmpty(kVariable))
        return QStringLiteral("kein PostgreSQL-Testserver (CHECKIN_PG_URI nicht gesetzt)");
    return {};
}

QSqlDatabase addConnection(const QString& connection, const QString& name)
{
    const QUrl url(connection);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    db.setHostName(url.host());
    db.setPort(url.port(5432));
    db.setUserName(url.userName(QUrl::FullyDecoded));
    db.setPassword(url.password(QUrl::FullyDecoded));
    db.setDatabaseName(url.path(QUrl::FullyDecoded).mid(1));
    return db;
}

void run(const QString& connection, const QStringList& statements)
{
    static std::atomic<int> serial{0};
    const QString name = QStringLiteral("pg-test-admin-%1").arg(++serial);
    QString failure;
    {
        QSqlDatabase db = addConnection(connection, name);
        if (!db.open()) {
            failure = db.lastError().text();
        } else {
            QSqlQuery q(db);
            for (const QString& s : statements) {
                if (!q.exec(s)) {
                    failure = s + QStringLiteral(": ") + q.lastError().text();
                    break;
                }
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    if (!failure.isEmpty())
        throw store::StoreError(QStringLiteral("Testserver: ") + failure);
}

QString asUser(const QString& connection, const QString& user, const QString& password)
{
    QUrl url(connection);
    url.setUserName(user);
    url.setPassword(password);
    return url.toString();
}

QString freshDatabase()
{
    // Unique across runs against one long-lived server, too.
    static std::atomic<int> serial{0};
    const QString name = QStringLiteral("checkin_%1_%2_%3")
                             .arg(QCoreApplication::applicationPid())
                             .arg(QDateTime::currentMSecsSinceEpoch() % 100000000)
                             .arg(++serial);
    const QString server = qEnvironmentVariable(kVariable);
    const QString create = QStringLiteral("CREATE DATABASE %1 TEMPLATE template0 ENCODING 'UTF8'").arg(name);
    try {
        // A file copy is three times quicker for small databases (15 and newer).
        run(server, {create + QStringLiteral(" STRATEGY FILE_COPY")});
    } catch (const store::StoreError&) {
        run(server, {create});
    }
    QUrl url(server);
    url.setPath(QLatin1Char('/') + name);
    return url.toString();
}

namespace {

// A login that may only read the participants of this database.
QString readOnly(const QString& connection)
{
    try {
        run(connection,
            {QStringLiteral("DO $$ BEGIN CREATE ROLE %1 LOGIN PASSWORD '%2'; "
                            "EXCEPTION WHEN duplicate_object THEN NULL; END $$")
                 .arg(kReader, kReaderPassword),
             QStringLiteral("GRANT SELECT ON teilnehmer TO %1").arg(kReader)});
    } catch (const store::StoreError&) {
        return {};
    }
    return asUser(connection, kReader, kReaderPassword);
}

Registration postgresql{{QStringLiteral("postgresql"),
                         [](const QString&, const Rows& rows) {
                             const QString db = freshDatabase();
                             store::postgres::createTeilnehmerTable(db);
                             store::postgres::insertRows(db, rows);
                             return db;
                         },
                         unavailable, readOnly}};

}  // namespace

}  // namespace storetest::pg
