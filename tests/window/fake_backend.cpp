// The in-memory database of the window tests (see fake_backend.h).
#include "fake_backend.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

// Blocks the calling thread, polling every 2 ms, until a test clears the shared `stalled` flag.
// Every backend call except `writable()` passes through here, so one flag freezes them all.
void FakeBackend::waitWhileStalled() const
{
    while (db_->stalled)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

const QString FakeBackend::kConflict =
    QStringLiteral("Der Datensatz wurde von einem anderen Benutzer geändert");

store::RowKey FakeDatabase::add(std::optional<int> nr, const QString& vorname, const QString& nachname,
                                std::optional<bool> checkin, std::optional<bool> bezahlt,
                                std::optional<qint64> betragCents, const QString& verein)
{
    FakeRow r;
    if (nr)
        r.v[store::TeilnehmerNr] = std::int32_t(*nr);
    r.v[store::Vorname] = vorname;
    r.v[store::NachName] = nachname;
    r.v[store::Ruderverein] = verein;
    if (checkin)
        r.v[store::Checkin] = *checkin;
    if (bezahlt)
        r.v[store::Bezahlt] = *bezahlt;
    // The stored currency value is the given amount times 100; the default of 2500 becomes
    // `Currency{250000}`.
    if (betragCents)
        r.v[store::GesamtBetrag] = store::Currency{*betragCents * 100};
    // A new key is one more than the last row's key, or 1 in an empty table; with keys 1, 2, 3 the
    // next row gets 4. This keeps `rows` sorted by key, which `find` relies on.
    const store::RowKey key = rows.empty() ? 1 : rows.back().first + 1;
    rows.emplace_back(key, r);
    return key;
}

FakeRow* FakeDatabase::find(store::RowKey key)
{
    // Keys grow with every row added, so the rows stay sorted by key.
    auto it = std::lower_bound(rows.begin(), rows.end(), key,
                               [](const auto& kr, store::RowKey k) { return kr.first < k; });
    // Returns null for an absent key. The pointer lives inside the vector, so a later `add` that
    // reallocates invalidates it.
    return it != rows.end() && it->first == key ? &it->second : nullptr;
}

FakeRow* FakeDatabase::byNumber(int nr)
{
    // Linear scan that skips null numbers; with duplicate numbers the first row added wins.
    for (auto& [k, r] : rows)
        if (!store::isNull(r.v[store::TeilnehmerNr]) && store::asInt(r.v[store::TeilnehmerNr]) == nr)
            return &r;
    return nullptr;
}

store::Backend::ListResult FakeBackend::openList(const QString&)
{
    waitWhileStalled();
    ListResult result;
    for (int c = 0; c < store::kColumnCount; ++c) {
        store::ResultColumn rc;
        rc.name = QString::fromLatin1(store::columnName(store::Column(c)));
        rc.kind = store::columnKind(store::Column(c));
        result.columns.push_back(rc);
    }
    // Sorted on folded keys, so that a list of 100 000 opens quickly.
    std::vector<std::pair<QString, store::RowKey>> order;
    order.reserve(db_->rows.size());
    for (const auto& [k, r] : db_->rows)
        order.emplace_back(store::asText(r.v[store::NachName]).toCaseFolded() + QChar(1)
                               + store::asText(r.v[store::Vorname]).toCaseFolded(),
                           k);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, k] : order) {
        result.keys.push_back(k);
        // The key was just taken from `rows`, so `find` cannot return null here.
        const FakeRow& r = *db_->find(k);
        const QString last = store::asText(r.v[store::NachName]);
        result.names.emplace_back(reinterpret_cast<const char16_t*>(last.utf16()), std::size_t(last.size()));
        const auto* nr = std::get_if<std::int32_t>(&r.v[store::TeilnehmerNr]);
        result.numbers.push_back(nr ? std::optional<std::int32_t>(*nr) : std::nullopt);
    }
    return result;
}

std::optional<std::array<store::Value, store::kColumnCount>> FakeBackend::readRow(store::RowKey key)
{
    waitWhileStalled();
    ++db_->reads;
    if (FakeRow* r = db_->find(key))
        return r->v;
    return std::nullopt;
}

void FakeBackend::updateRow(store::RowKey key, const std::array<store::Value, store::kColumnCount>& expected,
                            const store::RowImage& image)
{
    // `exchange` clears the hook before running it, so it fires for one update only. Because it
    // runs before the stall wait, a hook may set `stalled` and block this same call.
    if (auto hook = std::exchange(db_->beforeUpdate, nullptr))
        hook();
    waitWhileStalled();
    if (!db_->writable)
        throw store::StoreError(QStringLiteral("Die Datenbank ist schreibgeschützt"), store::Reason::ReadOnly);
    if (db_->failUpdates)
        throw store::StoreError(db_->failMessage.isEmpty() ? QStringLiteral("driver said no ()") : db_->failMessage,
                                *db_->failUpdates);
    FakeRow* r = db_->find(key);
    // Optimistic check: the whole stored row must equal the row the caller read. Any column
    // changed meanwhile, or a deleted row, gives a conflict.
    if (!r || r->v != expected)
        throw store::StoreError(kConflict, store::Reason::Conflict);
    // Only columns marked in `changed` are written; the rest keep what is stored.
    for (int c = 0; c < store::kColumnCount; ++c)
        if (image.changed.test(c))
            r->v[c] = image.values[c];
    ++db_->writes;
    // The row is already written and counted, then the call still fails. The flag is not reset
    // here, so every update does this until the test clears it.
    if (db_->loseReplies)
        throw store::StoreError(QStringLiteral("Verbindung unterbrochen"), store::Reason::IO);
}

void FakeBackend::deleteRow(store::RowKey key)
{
    waitWhileStalled();
    // Deleting an absent key is a silent no-op, and erasing keeps the key order intact.
    std::erase_if(db_->rows, [key](const auto& kr) { return kr.first == key; });
}

std::vector<store::CountRow> FakeBackend::count(const QString&)
{
    waitWhileStalled();
    ++db_->counts;
    // Ascending by stored value: null, then true (-1), then false (0).
    std::map<int, std::pair<std::optional<bool>, int>> groups;
    for (const auto& [k, r] : db_->rows) {
        const store::Value& v = r.v[store::Checkin];
        const std::optional<bool> flag = store::isNull(v) ? std::nullopt : std::optional<bool>(store::asBool(v));
        // Map keys -2, -1 and 0 order the groups as null, true, false. A group is counted only for
        // rows that have a participant number, so a group can report zero.
        const int order = !flag ? -2 : (*flag ? -1 : 0);
        auto& g = groups[order];
        g.first = flag;
        if (!store::isNull(r.v[store::TeilnehmerNr]))
            ++g.second;
    }
    std::vector<store::CountRow> out;
    for (const auto& [order, g] : groups)
        out.push_back({g.first, g.second});
    return out;
}
