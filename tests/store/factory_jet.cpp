// The store suite on Access files made by our own engine. The table is the
// participant table the regatta office sets up, but without its primary
// key: the suite's lists hold a participant without a number, which a
// primary key refuses; the name index stays, so every write keeps an index
// up to date. Yes/No has no null in Access files: the suite's rows never
// leave a flag null, and a null flag written by the desk is stored as No.
#include "factories.h"
#include "jet_files.h"

#include "jet/create.h"
#include "jet/writer.h"

#include <QFile>

#include <algorithm>

namespace storetest {

namespace {

jet::Value toJet(const store::Value& v)
{
    using namespace store;
    if (const auto* b = std::get_if<bool>(&v))
        return *b;
    if (const auto* i = std::get_if<std::int32_t>(&v))
        return *i;
    if (const auto* d = std::get_if<DateTime>(&v))
        return jet::Date{d->days};
    if (const auto* c = std::get_if<Currency>(&v))
        return jet::Money{c->tenThousandths};
    if (const auto* t = std::get_if<QString>(&v))
        return std::u16string(reinterpret_cast<const char16_t*>(t->utf16()), std::size_t(t->size()));
    return {};
}

void fail(const jet::Status& s)
{
    throw store::StoreError(QString::fromStdString(s.message()));
}

}  // namespace

QString makeJetFile(const QString& path, const Rows& rows)
{
    using namespace store;
    const std::string native = QFile::encodeName(path).toStdString();
    if (auto s = jet::createDatabase(native); !s.ok())
        fail(s);
    auto writer = jet::Writer::open(native);
    if (!writer.ok())
        fail(writer.status());
    jet::TableSpec def = jet::participantTableSpec();
    def.indexes.erase(std::remove_if(def.indexes.begin(), def.indexes.end(),
                                      [](const jet::IndexSpec& x) { return x.primaryKey; }),
                       def.indexes.end());
    if (auto s = (*writer)->createTable(def); !s.ok())
        fail(s);
    // The table's columns, in the order the table definition gives them.
    constexpr Column order[] = {TeilnehmerNr, Vorname, NachName,  Ruderverein, Checkin,
                                Checkindate,  Bezahlt, Bezahltam, GesamtBetrag};
    std::vector<jet::Row> table;
    for (const auto& row : rows) {
        jet::Row r;
        for (Column c : order)
            r.push_back(toJet(row[c]));
        table.push_back(std::move(r));
    }
    if (!table.empty())
        if (auto ids = (*writer)->insert(def.name, table); !ids.ok())
            fail(ids.status());
    return path;
}

namespace {
Registration jetFiles{{QStringLiteral("jet"), [](const QString& dir, const Rows& rows) {
                           return makeJetFile(dir + QStringLiteral("/teilnehmer.mdb"), rows);
                       }}};
}  // namespace

}  // namespace storetest
