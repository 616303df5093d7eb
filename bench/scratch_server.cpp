// Scratch databases for the benchmarks (see scratch_server.h).
#include "bench/scratch_server.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <cstdio>
#include <unistd.h>

namespace bench {

ScratchServerDatabase::ScratchServerDatabase(const QString& address, const QString& tag) : url_(address)
{
    // The name joins the process id and the tag, e.g. pid 4242 with tag "demo" gives
    // checkin_bench_4242_demo, so concurrent runs and the two databases of one run never collide.
    name_ = QStringLiteral("checkin_bench_%1%2").arg(::getpid()).arg(tag.isEmpty() ? QString() : u'_' + tag);
    if (run(QStringLiteral("CREATE DATABASE %1").arg(name_))) {
        // Host, port, user and password of the given address are kept; only the path becomes the
        // new name.
        QUrl scratch = url_;
        scratch.setPath(QLatin1Char('/') + name_);
        address_ = scratch.toString();
    }
}

ScratchServerDatabase::~ScratchServerDatabase()
{
    // Nothing is dropped when creation failed, since address_ then stays empty.
    if (!address_.isEmpty())
        run(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(name_));
}

bool ScratchServerDatabase::run(const QString& sql)
{
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("bench-admin"));
        db.setHostName(url_.host());
        db.setPort(url_.port(5432));
        db.setUserName(url_.userName(QUrl::FullyDecoded));
        db.setPassword(url_.password(QUrl::FullyDecoded));
        db.setDatabaseName(url_.path(QUrl::FullyDecoded).mid(1));
        if (db.open()) {
            QSqlQuery q(db);
            ok = q.exec(sql);
            if (!ok)
                std::printf("%s: %s\n", qPrintable(sql), qPrintable(q.lastError().text()));
            db.close();
        } else {
            std::printf("PostgreSQL: %s\n", qPrintable(db.lastError().text()));
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench-admin"));
    return ok;
}

}  // namespace bench
