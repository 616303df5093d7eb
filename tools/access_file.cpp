// Access files for the admin tool: a new participant file, and participants
// appended to whatever `Teilnehmer` table a file has. Every value is fitted
// to its column and every unique index is checked here, before the engine
// writes, so an organiser learns which row is wrong rather than only that
// the batch was refused.
#include "tools/access_file.h"

#include "jet/create.h"
#include "jet/database.h"
#include "jet/export.h"
#include "jet/format.h"
#include "jet/writer.h"
#include "store/platform.h"

#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <algorithm>
#include <string>
#include <unordered_set>

namespace admin {
namespace {

using store::StoreError;

using jet::format::kIndexRequired;
using jet::format::kIndexUnique;

QString german(const jet::Status& s) { return QString::fromStdString(s.message()); }

std::string local(const QString& path) { return store::platform::fileName(path); }

// The store column a file column holds, by name in any case.
std::optional<store::Column> storeColumn(const jet::Column& c)
{
    for (int i = 0; i < store::kColumnCount; ++i) {
        const auto col = static_cast<store::Column>(i);
        if (QString::fromUtf8(c.name).compare(QString::fromLatin1(store::columnName(col)),
                                              Qt::CaseInsensitive) == 0)
            return col;
    }
    return std::nullopt;
}

// One store value in the form the file's column takes; an error text when
// it does not fit.
jet::Value fit(const store::Value& v, const jet::Column& c, QString& error)
{
    using T = jet::ColumnType;
    const auto type = static_cast<T>(c.type);
    const QString name = QString::fromUtf8(c.name);
    if (store::isNull(v))
        return type == T::Bool ? jet::Value{false} : jet::Value{};
    if (const auto* n = std::get_if<std::int32_t>(&v)) {
        auto inRange = [&](std::int64_t lo, std::int64_t hi) {
            if (*n < lo || *n > hi)
                error = QStringLiteral("%1 passt nicht in die Spalte '%2' (%3 bis %4)")
                            .arg(*n).arg(name).arg(lo).arg(hi);
            return error.isEmpty();
        };
        switch (type) {
        case T::Long: return *n;
        case T::Int: return inRange(-32768, 32767) ? jet::Value{std::int16_t(*n)} : jet::Value{};
        case T::Byte: return inRange(0, 255) ? jet::Value{std::uint8_t(*n)} : jet::Value{};
        case T::Double: return double(*n);
        case T::Float: return float(*n);
        default: break;
        }
    } else if (const auto* s = std::get_if<QString>(&v)) {
        if (type == T::Text || type == T::Memo) {
            // Jet4 text columns count their length in bytes of UCS-2.
            if (type == T::Text && s->size() * 2 > c.length)
                error = QStringLiteral("'%1' ist länger als %2 Zeichen").arg(name).arg(c.length / 2);
            return std::u16string(reinterpret_cast<const char16_t*>(s->utf16()), std::size_t(s->size()));
        }
    } else if (const auto* b = std::get_if<bool>(&v)) {
        if (type == T::Bool)
            return *b;
    } else if (const auto* d = std::get_if<store::DateTime>(&v)) {
        if (type == T::DateTime)
            return jet::Date{d->days};
    } else if (const auto* m = std::get_if<store::Currency>(&v)) {
        if (type == T::Money)
            return jet::Money{m->tenThousandths};
        if (type == T::Double)
            return double(m->tenThousandths) / 10000.0;
    }
    error = QStringLiteral("der Wert passt nicht zur Spalte '%1' (Art %2)")
                .arg(name, QString::fromStdString(jet::columnTypeName(c.type)));
    return {};
}

// The key of a row in one index, as text; empty when a key column is null
// (Access lets such rows repeat). Text compares without regard to case, as
// the database's sort order does.
QString keyOf(const jet::Row& row, const jet::TableDef& def, const jet::Index& index, bool* hasNull)
{
    QString key;
    *hasNull = false;
    for (const jet::IndexColumn& ic : index.columns) {
        const auto at = std::find_if(def.columns.begin(), def.columns.end(),
                                     [&](const jet::Column& c) { return c.number == ic.column; });
        if (at == def.columns.end())
            continue;
        const jet::Value& v = row[std::size_t(at - def.columns.begin())];
        if (std::holds_alternative<std::monostate>(v)) {
            *hasNull = true;
            return {};
        }
        key += QString::fromStdString(jet::formatValue(v)) + QChar(0x1F);
    }
    return key.toCaseFolded();
}

// Whole numbers seen so far, four bytes each: a sorted list and the few
// added since it was last merged. A key of one whole-number column (the
// participant number) is kept this way instead of as text.
class NumberSet {
public:
    // False when `n` was there already.
    bool insert(std::int32_t n)
    {
        if (std::binary_search(sorted_.begin(), sorted_.end(), n) || !recent_.insert(n).second)
            return false;
        if (recent_.size() >= kMerge) {
            const auto middle = sorted_.size();
            sorted_.insert(sorted_.end(), recent_.begin(), recent_.end());
            std::sort(sorted_.begin() + std::ptrdiff_t(middle), sorted_.end());
            std::inplace_merge(sorted_.begin(), sorted_.begin() + std::ptrdiff_t(middle), sorted_.end());
            recent_.clear();
        }
        return true;
    }

private:
    static constexpr std::size_t kMerge = 1 << 16;
    std::vector<std::int32_t> sorted_;
    std::unordered_set<std::int32_t> recent_;
};

// The value of a one-column key when that column holds whole numbers.
std::optional<std::int32_t> wholeNumberKey(const jet::Row& row, const jet::TableDef& def, const jet::Index& index)
{
    if (index.columns.size() != 1)
        return std::nullopt;
    for (std::size_t i = 0; i < def.columns.size(); ++i) {
        if (def.columns[i].number != index.columns[0].column || i >= row.size())
            continue;
        const jet::Value& v = row[i];
        if (const auto* x = std::get_if<std::int32_t>(&v))
            return *x;
        if (const auto* x = std::get_if<std::int16_t>(&v))
            return *x;
        if (const auto* x = std::get_if<std::uint8_t>(&v))
            return *x;
    }
    return std::nullopt;
}

QString columnList(const jet::TableDef& def, const jet::Index& index)
{
    QStringList names;
    for (const jet::IndexColumn& ic : index.columns)
        for (const jet::Column& c : def.columns)
            if (c.number == ic.column)
                names << QString::fromUtf8(c.name);
    return names.join(QStringLiteral(", "));
}

}  // namespace

bool isAccdbPath(const QString& path) { return QFileInfo(path).suffix().toLower() == u"accdb"; }

void createParticipantFile(const QString& path)
{
    if (isAccdbPath(path))
        throw StoreError(QStringLiteral("Neue .accdb-Dateien kann checkin-admin nicht anlegen, nur "
                                        ".mdb-Dateien (Access 2000); Access öffnet beide."));
    if (QFileInfo::exists(path))
        throw StoreError(QStringLiteral("Die Datei '%1' gibt es schon; sie wird nicht überschrieben.")
                             .arg(path));
    jet::Status s = jet::createDatabase(local(path));
    if (!s.ok())
        throw StoreError(german(s));
    auto writer = jet::Writer::open(local(path));
    if (writer.ok())
        s = (*writer)->createTable(jet::participantTableSpec());
    if (!writer.ok() || !s.ok()) {
        QFile::remove(path);  // the half-made file is ours alone
        throw StoreError(german(writer.ok() ? s : writer.status()));
    }
}

std::size_t appendParticipants(const QString& path, const ParticipantBatches& next, const RowName& rowName)
{
    // The writer first: opening it finishes a write left cut off, which
    // the reader would only report.
    auto writer = jet::Writer::open(local(path));
    if (!writer.ok())
        throw StoreError(german(writer.status()));
    auto db = jet::Database::open(local(path));
    if (!db.ok())
        throw StoreError(german(db.status()));
    auto def = (*db)->table("Teilnehmer");
    if (!def.ok())
        throw StoreError(german(def.status()));

    std::vector<std::optional<store::Column>> source;
    for (const jet::Column& c : def->columns)
        source.push_back(storeColumn(c));

    // Indexes that refuse a repeated key or a missing value, with the keys
    // of the rows already stored: one scan for all of them. Only keys are
    // kept, never rows, so a list of any length is checked in one pass.
    struct Guard {
        const jet::Index* index;
        bool unique, required;
        std::unordered_set<std::string> seen;  // keys of text or of several columns
        NumberSet numbers;                     // keys of one whole-number column
        // False when the row's key was seen before; a key with an empty
        // column (`hasNull`) is not kept.
        bool add(const jet::Row& row, const jet::TableDef& def, bool* hasNull)
        {
            *hasNull = false;
            if (const auto n = wholeNumberKey(row, def, *index))
                return numbers.insert(*n);
            const QString key = keyOf(row, def, *index, hasNull);
            return *hasNull || seen.insert(key.toStdString()).second;
        }
    };
    std::vector<Guard> guards;
    for (const jet::Index& index : def->indexes) {
        const bool required = index.primaryKey || (index.flags & kIndexRequired);
        const bool unique = index.primaryKey || (index.flags & kIndexUnique);
        if (unique || required)
            guards.push_back({&index, unique, required, {}, {}});
    }
    if (std::any_of(guards.begin(), guards.end(), [](const Guard& g) { return g.unique; })) {
        bool hasNull = false;
        const jet::Status s = (*db)->scan(*def, [&](jet::RowId, const jet::Row& stored) {
            for (Guard& g : guards) {
                if (!g.unique)
                    continue;
                g.add(stored, *def, &hasNull);
            }
            return true;
        });
        if (!s.ok())
            throw StoreError(german(s));
    }
    db.value().reset();  // the writer takes over the file

    std::vector<store::sqlite::Row> in;
    std::size_t first = 0;  // position of the batch's first row in the whole list
    const auto added = (*writer)->insertBatches("Teilnehmer", [&](std::vector<jet::Row>& batch) {
        in.clear();
        if (!next(in))
            return false;
        for (std::size_t k = 0; k < in.size(); ++k) {
            const std::size_t r = first + k;
            jet::Row row(def->columns.size());
            for (std::size_t i = 0; i < def->columns.size(); ++i) {
                QString error;
                const store::Value v = source[i] ? in[k][*source[i]] : store::Value{};
                row[i] = fit(v, def->columns[i], error);
                if (!error.isEmpty())
                    throw StoreError(rowName(r) + QStringLiteral(": ") + error);
            }
            for (Guard& g : guards) {
                bool hasNull = false;
                if (g.unique && !g.add(row, *def, &hasNull)) {
                    QString shown = keyOf(row, *def, *g.index, &hasNull);
                    shown.chop(1);
                    throw StoreError(rowName(r) + QStringLiteral(": %1 '%2' kommt schon vor; der Index '%3' "
                                                                 "lässt keine Doppelten zu")
                                                      .arg(columnList(*def, *g.index),
                                                           shown.replace(QChar(0x1F), QStringLiteral(", ")),
                                                           QString::fromUtf8(g.index->name)));
                }
                if (!g.unique)
                    keyOf(row, *def, *g.index, &hasNull);
                if (hasNull && g.required)
                    throw StoreError(rowName(r) + QStringLiteral(": '%1' fehlt; der Index '%2' verlangt einen Wert")
                                                      .arg(columnList(*def, *g.index),
                                                           QString::fromUtf8(g.index->name)));
            }
            batch.push_back(std::move(row));
        }
        first += in.size();
        return true;
    });
    if (!added.ok())
        throw StoreError(german(added.status()));
    return *added;
}

double appendParticipants(const QString& path, const std::vector<store::sqlite::Row>& rows,
                          const RowName& rowName)
{
    const auto start = std::chrono::steady_clock::now();
    bool given = false;
    appendParticipants(
        path,
        [&](std::vector<store::sqlite::Row>& batch) {
            if (given)
                return false;
            batch = rows;
            given = true;
            return true;
        },
        rowName);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace admin
