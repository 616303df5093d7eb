// The list as last read, written whole and read back as a backend whose
// writes all wait (see snapshot.h).
#include "store/snapshot.h"

#include <QDataStream>
#include <QFile>
#include <QSaveFile>

#include <algorithm>

namespace store {

namespace {

constexpr quint32 kMagic = 0x434b4c31;  // "CKL1"
// A copy is read only up to this many rows: a damaged count never makes
// the desk reserve more than a big regatta's list.
constexpr qint32 kMaxRows = 5'000'000;

void put(QDataStream& out, const Value& v)
{
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                out << quint8(0);
            else if constexpr (std::is_same_v<T, bool>)
                out << quint8(1) << x;
            else if constexpr (std::is_same_v<T, std::int32_t>)
                out << quint8(2) << qint32(x);
            else if constexpr (std::is_same_v<T, DateTime>)
                out << quint8(3) << x.days;
            else if constexpr (std::is_same_v<T, Currency>)
                out << quint8(4) << qint64(x.tenThousandths);
            else
                out << quint8(5) << x;
        },
        v);
}

bool get(QDataStream& in, Value& v)
{
    quint8 tag = 0;
    in >> tag;
    switch (tag) {
    case 0: v = std::monostate{}; break;
    case 1: { bool b = false; in >> b; v = b; break; }
    case 2: { qint32 i = 0; in >> i; v = std::int32_t(i); break; }
    case 3: { double d = 0; in >> d; v = DateTime{d}; break; }
    case 4: { qint64 c = 0; in >> c; v = Currency{c}; break; }
    case 5: { QString s; in >> s; v = s; break; }
    default: return false;
    }
    return in.status() == QDataStream::Ok;
}

class SnapshotBackend final : public Backend {
public:
    explicit SnapshotBackend(std::vector<std::array<Value, kColumnCount>> rows) : rows_(std::move(rows)) {}

    ListResult openList(const QString&) override
    {
        ListResult r;
        for (int c = 0; c < kColumnCount; ++c)
            r.columns.push_back({QString::fromLatin1(columnName(Column(c))), columnKind(Column(c))});
        // Kept in the list's order: the keys are the places.
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            r.keys.push_back(RowKey(i));
            const QString last = asText(rows_[i][NachName]);
            r.names.emplace_back(reinterpret_cast<const char16_t*>(last.utf16()), std::size_t(last.size()));
            const auto* nr = std::get_if<std::int32_t>(&rows_[i][TeilnehmerNr]);
            r.numbers.push_back(nr ? std::optional<std::int32_t>(*nr) : std::nullopt);
        }
        return r;
    }
    std::optional<std::array<Value, kColumnCount>> readRow(RowKey key) override
    {
        if (key < 0 || std::size_t(key) >= rows_.size())
            return std::nullopt;
        return rows_[std::size_t(key)];
    }
    void updateRow(RowKey, const std::array<Value, kColumnCount>&, const RowImage&) override { away(); }
    void deleteRow(RowKey) override { away(); }
    RowKey insertRow(const std::array<Value, kColumnCount>&) override { away(); }
    std::vector<CountRow> count(const QString&) override
    {
        int in = 0, out = 0;
        for (const auto& r : rows_)
            if (!isNull(r[TeilnehmerNr]))
                ++(asBool(r[Checkin]) ? in : out);
        return {{true, in}, {false, out}};
    }
    // The desk takes actions; each waits for the real database.
    bool writable() const override { return true; }
    QByteArray changeMark() override { return QByteArrayLiteral("copy"); }

private:
    [[noreturn]] static void away()
    {
        throw StoreError(QStringLiteral("Die Datenbank ist nicht erreichbar; der Platz arbeitet mit der Liste, "
                                        "wie er sie zuletzt gelesen hat."),
                         Reason::IO);
    }
    std::vector<std::array<Value, kColumnCount>> rows_;
};

}  // namespace

void writeSnapshot(Connection& db, ParticipantList& list, const QString& file)
{
    if (!db.connected() || !list.isOpen())
        return;
    std::vector<RowKey> keys = list.keys();
    QSaveFile f(file);
    if (!f.open(QIODevice::WriteOnly))
        throw StoreError(QStringLiteral("Die Kopie der Liste '%1' lässt sich nicht schreiben.").arg(file), Reason::IO);
    QDataStream out(&f);
    out.setVersion(QDataStream::Qt_6_0);
    out << kMagic << QDateTime::currentDateTimeUtc() << qint32(keys.size());
    qint32 written = 0;
    db.backend()->readRows(keys, [&](const std::optional<std::array<Value, kColumnCount>>& row) {
        if (!row)
            return true;  // deleted since the list was read
        for (const Value& v : *row)
            put(out, v);
        ++written;
        return true;
    });
    if (written != qint32(keys.size())) {
        // The count at the front must match: written again with it.
        f.cancelWriting();
        return;
    }
    if (!f.commit())
        throw StoreError(QStringLiteral("Die Kopie der Liste '%1' lässt sich nicht schreiben.").arg(file), Reason::IO);
}

std::unique_ptr<Backend> openSnapshot(const QString& file, QDateTime* taken)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return nullptr;
    QDataStream in(&f);
    in.setVersion(QDataStream::Qt_6_0);
    quint32 magic = 0;
    QDateTime when;
    qint32 count = 0;
    in >> magic >> when >> count;
    if (in.status() != QDataStream::Ok || magic != kMagic || count < 0 || count > kMaxRows)
        return nullptr;
    std::vector<std::array<Value, kColumnCount>> rows;
    rows.reserve(std::size_t(std::min<qint64>(count, f.size() / (2 * kColumnCount) + 1)));
    for (qint32 i = 0; i < count; ++i) {
        std::array<Value, kColumnCount> row;
        for (Value& v : row)
            if (!get(in, v))
                return nullptr;
        rows.push_back(std::move(row));
    }
    if (taken)
        *taken = when.toLocalTime();
    return std::make_unique<SnapshotBackend>(std::move(rows));
}

}  // namespace store
