// Opens Access database files on our Jet engine.
#include "store/store.h"

namespace store {

std::unique_ptr<Backend> openJetBackend(const QString& path)
{
    Q_UNUSED(path);
    throw StoreError(QStringLiteral("Access-Datenbanken werden noch nicht unterstützt."));
}

}  // namespace store
