// The store backend for Access files (.mdb, .accdb), on our Jet engine.
//
// The list statement runs through the engine's SQL front end once, at open;
// afterwards every row is read afresh from the file by its identity, so
// changes made by other desks show up at the next read. Writing to Access
// files comes with a later part of the engine: until then the backend
// reports itself read-only, and the list refuses begin-edit with its
// read-only message.
#include "store/store.h"

#include "jet/database.h"
#include "jet/sql.h"

#include <QFile>

#include <cmath>
#include <limits>

namespace store {
namespace {

QString german(const jet::Status& s) { return QString::fromStdString(s.message()); }

std::optional<Kind> kindOf(std::uint8_t type)
{
    using T = jet::ColumnType;
    switch (static_cast<T>(type)) {
    case T::Byte:
    case T::Int:
    case T::Long:
    case T::BigInt:
        return Kind::Integer;
    case T::Text:
    case T::Memo:
        return Kind::Text;
    case T::Bool:
        return Kind::Flag;
    case T::DateTime:
        return Kind::DateTime;
    case T::Money:
    case T::Float:
    case T::Double:
    case T::Numeric:
        return Kind::Currency;
    default:
        return std::nullopt;
    }
}

Value toStore(const jet::Value& v, const jet::Column& column)
{
    auto tooLarge = [&]() -> Value {
        throw StoreError(QStringLiteral("Der Wert der Spalte '%1' ist zu groß.")
                             .arg(QString::fromStdString(column.name)));
    };
    if (std::holds_alternative<std::monostate>(v))
        return std::monostate{};
    if (const auto* b = std::get_if<bool>(&v))
        return *b;
    if (const auto* x = std::get_if<std::uint8_t>(&v))
        return std::int32_t(*x);
    if (const auto* x = std::get_if<std::int16_t>(&v))
        return std::int32_t(*x);
    if (const auto* x = std::get_if<std::int32_t>(&v))
        return *x;
    if (const auto* x = std::get_if<std::int64_t>(&v)) {
        if (*x < std::numeric_limits<std::int32_t>::min() || *x > std::numeric_limits<std::int32_t>::max())
            return tooLarge();
        return std::int32_t(*x);
    }
    if (const auto* x = std::get_if<jet::Money>(&v))
        return Currency{x->tenThousandths};
    auto fromDouble = [&](double d) -> Value {
        const double scaled = std::round(d * 10000.0);
        if (!std::isfinite(scaled) || std::fabs(scaled) > 9.2e18)
            return tooLarge();
        return Currency{static_cast<std::int64_t>(scaled)};
    };
    if (const auto* x = std::get_if<float>(&v))
        return fromDouble(*x);
    if (const auto* x = std::get_if<double>(&v))
        return fromDouble(*x);
    if (const auto* x = std::get_if<jet::Decimal>(&v))
        return fromDouble(double(x->magnitude) / std::pow(10.0, x->scale) * (x->negative ? -1 : 1));
    if (const auto* x = std::get_if<jet::Date>(&v))
        return DateTime{x->days};
    if (const auto* x = std::get_if<std::u16string>(&v))
        return QString::fromUtf16(x->data(), qsizetype(x->size()));
    throw StoreError(QStringLiteral("Die Spalte '%1' hat die Art %2, die die Liste nicht lesen kann.")
                         .arg(QString::fromStdString(column.name),
                              QString::fromStdString(jet::columnTypeName(column.type))));
}

class JetBackend final : public Backend {
public:
    explicit JetBackend(std::unique_ptr<jet::Database> db) : db_(std::move(db)) {}

    ListResult openList(const QString& statement) override
    {
        auto result = jet::runQuery(*db_, statement.toStdString());
        if (!result.ok())
            throw StoreError(german(result.status()));
        if (result->ids.size() != result->rows.size())
            throw StoreError(QStringLiteral("Die Abfrage liefert gruppierte Zeilen und kann nicht als Liste geöffnet werden."));
        table_ = result->table;
        ListResult out;
        for (const jet::QueryColumn& c : result->columns) {
            const jet::Column& col = table_.columns[std::size_t(c.source)];
            const std::optional<Kind> kind = kindOf(c.type);
            if (!kind)
                throw StoreError(QStringLiteral("Die Spalte '%1' hat die Art %2, die die Liste nicht lesen kann.")
                                     .arg(QString::fromStdString(c.name),
                                          QString::fromStdString(jet::columnTypeName(c.type))));
            out.columns.push_back({QString::fromStdString(c.name), *kind,
                                   QString::fromStdString(jet::columnTypeName(col.type))});
        }
        // Result columns feed the row image by name, in Column order.
        for (int i = 0; i < kColumnCount; ++i) {
            sources_[std::size_t(i)] = -1;
            for (const jet::QueryColumn& c : result->columns)
                if (QString::fromStdString(c.name).compare(QLatin1String(columnName(Column(i))),
                                                           Qt::CaseInsensitive) == 0)
                    sources_[std::size_t(i)] = c.source;
        }
        out.keys.assign(result->ids.begin(), result->ids.end());
        return out;
    }

    std::optional<std::array<Value, kColumnCount>> readRow(RowKey key) override
    {
        auto row = db_->readRow(table_, key);
        if (!row.ok())
            throw StoreError(german(row.status()));
        if (!*row)
            return std::nullopt;
        std::array<Value, kColumnCount> out{};
        for (std::size_t i = 0; i < out.size(); ++i)
            if (sources_[i] >= 0)
                out[i] = toStore((**row)[std::size_t(sources_[i])], table_.columns[std::size_t(sources_[i])]);
        return out;
    }

    void updateRow(RowKey, const std::array<Value, kColumnCount>&, const RowImage&) override
    {
        throw StoreError(readOnly());
    }

    void deleteRow(RowKey) override { throw StoreError(readOnly()); }

    std::vector<RowKey> match(const Criterion& c) override
    {
        const int column = table_.find(columnName(c.column));
        if (column < 0)
            return {};
        std::vector<RowKey> keys;
        const jet::Column& col = table_.columns[std::size_t(column)];
        const jet::Status s = db_->scan(table_, [&](jet::RowId id, const jet::Row& row) {
            const Value v = toStore(row[std::size_t(column)], col);
            if (c.column == NachName) {
                if (const auto* text = std::get_if<QString>(&v);
                    text && text->startsWith(c.prefix, Qt::CaseInsensitive))
                    keys.push_back(id);
            } else if (const auto* n = std::get_if<std::int32_t>(&v); n && double(*n) == c.number) {
                keys.push_back(id);
            }
            return true;
        });
        if (!s.ok())
            throw StoreError(german(s));
        return keys;
    }

    std::vector<CountRow> count(const QString& statement) override
    {
        auto result = jet::runQuery(*db_, statement.toStdString());
        if (!result.ok())
            throw StoreError(german(result.status()));
        int anzahl = -1, checkin = -1;
        for (std::size_t i = 0; i < result->columns.size(); ++i) {
            const QString name = QString::fromStdString(result->columns[i].name);
            if (name.compare(QLatin1String("Anzahl"), Qt::CaseInsensitive) == 0)
                anzahl = int(i);
            else if (name.compare(QLatin1String("checkin"), Qt::CaseInsensitive) == 0)
                checkin = int(i);
        }
        if (anzahl < 0 || checkin < 0)
            throw StoreError(QStringLiteral("Die Zählabfrage liefert nicht die Spalten 'Anzahl' und 'checkin'."));
        std::vector<CountRow> out;
        for (const jet::Row& row : result->rows) {
            CountRow r;
            if (const auto* n = std::get_if<std::int32_t>(&row[std::size_t(anzahl)]))
                r.anzahl = *n;
            if (const auto* b = std::get_if<bool>(&row[std::size_t(checkin)]))
                r.checkin = *b;
            out.push_back(r);
        }
        return out;
    }

    bool writable() const override { return false; }

private:
    static QString readOnly()
    {
        return QStringLiteral("Die Access-Datenbank ist nur zum Lesen geöffnet; Änderungen an Access-Dateien "
                              "sind noch nicht möglich.");
    }

    std::unique_ptr<jet::Database> db_;
    jet::TableDef table_;
    std::array<int, kColumnCount> sources_{};
};

}  // namespace

std::unique_ptr<Backend> openJetBackend(const QString& path)
{
    auto db = jet::Database::open(QFile::encodeName(path).toStdString());
    if (!db.ok())
        throw StoreError(german(db.status()));
    return std::make_unique<JetBackend>(std::move(*db));
}

}  // namespace store
