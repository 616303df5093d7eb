// A scratch database on a PostgreSQL server for the benchmarks that run
// against one: made through the address given, dropped (sessions still on
// it included) at the end; nothing else on the server is touched.
#pragma once

#include <QString>
#include <QUrl>

namespace bench {

class ScratchServerDatabase {
public:
    // `tag` keeps two scratch databases of one run apart.
    explicit ScratchServerDatabase(const QString& address, const QString& tag = {});
    ~ScratchServerDatabase();
    ScratchServerDatabase(const ScratchServerDatabase&) = delete;
    ScratchServerDatabase& operator=(const ScratchServerDatabase&) = delete;

    // The scratch database's address; empty when it could not be made.
    QString address() const { return address_; }

private:
    bool run(const QString& sql);

    QUrl url_;
    QString name_;
    QString address_;
};

}  // namespace bench
