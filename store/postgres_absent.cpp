// The PostgreSQL backend where no client library is built in (the Windows
// build): a server address is refused with one clear message instead of
// a missing driver deep inside Qt.
#include "store/errors.h"
#include "store/postgres_backend.h"

namespace store {

StoreError postgresError(const QString&, const QString& detail)
{
    return StoreError(QStringLiteral("Datenbankfehler: %1").arg(detail), Reason::Other);
}

std::unique_ptr<Backend> openPostgresBackend(const QString&)
{
    throw StoreError(postgres::missingDriverText());
}

namespace postgres {

void createTeilnehmerTable(const QString&) { throw StoreError(missingDriverText()); }

void insertRows(const QString&, const std::vector<Row>&) { throw StoreError(missingDriverText()); }

struct RowCopy::Impl {};

RowCopy::RowCopy(const QSqlDatabase&, const QString&, const QStringList&, const std::array<Storage, kColumnCount>&)
{
    throw StoreError(missingDriverText());
}

RowCopy::~RowCopy() = default;

void RowCopy::send(const QString&, const std::vector<Row>&, const std::function<QString(std::size_t)>&) {}

bool RowCopy::finish() { return false; }

QString RowCopy::refusal() const { return {}; }

}  // namespace postgres

}  // namespace store
