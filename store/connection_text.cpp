// The one reading of a connection text (see connection_text.h).
#include "store/connection_text.h"

namespace store {

BackendKind backendKind(const QString& connection)
{
    const QString text = connection.trimmed();
    // Both spellings are libpq's own for a server address.
    if (text.startsWith(QLatin1String("postgresql://"), Qt::CaseInsensitive)
        || text.startsWith(QLatin1String("postgres://"), Qt::CaseInsensitive))
        return BackendKind::Server;
    if (text.endsWith(QLatin1String(".mdb"), Qt::CaseInsensitive)
        || text.endsWith(QLatin1String(".accdb"), Qt::CaseInsensitive))
        return BackendKind::AccessFile;
    return BackendKind::SqliteFile;
}

}  // namespace store
