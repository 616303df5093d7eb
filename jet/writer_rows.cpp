// Appending rows: values fitted to their columns, rows encoded with their
// long values, placed on the table's pages, and every index of the table
// rebuilt with the new entries, all inside the caller's Session.
#include "jet/collation.h"
#include "jet/writer_internal.h"

#include <algorithm>
#include <cmath>

namespace jet::wr {

namespace {
constexpr std::size_t kInlineLongValue = 256;  // longer memos go to their own pages
constexpr std::size_t kMaxRowSize = kPage - format::kJet4.dataRowTable - 2;

[[noreturn]] void badValue(const Column& c)
{
    fail(Status::invalidArgument("Der Wert passt nicht zur Spalte '" + c.name + "'."));
}
}  // namespace

// Checks a value against its column and brings integers to the column's width.
Value fitValue(const Column& c, Value v)
{
    if (std::holds_alternative<std::monostate>(v))
        return v;
    auto asInt = [&](std::int64_t lo, std::int64_t hi) -> std::int64_t {
        std::int64_t x;
        if (auto* a = std::get_if<std::int32_t>(&v))
            x = *a;
        else if (auto* b = std::get_if<std::int16_t>(&v))
            x = *b;
        else if (auto* u = std::get_if<std::uint8_t>(&v))
            x = *u;
        else
            badValue(c);
        if (x < lo || x > hi)
            fail(Status::invalidArgument("Der Wert " + std::to_string(x) + " ist zu groß für die Spalte '" + c.name + "'."));
        return x;
    };
    switch (ColumnType(c.type)) {
    case ColumnType::Bool:
        if (!std::holds_alternative<bool>(v))
            badValue(c);
        return v;
    case ColumnType::Byte: return std::uint8_t(asInt(0, 255));
    case ColumnType::Int: return std::int16_t(asInt(-32768, 32767));
    case ColumnType::Long: return std::int32_t(asInt(INT32_MIN, INT32_MAX));
    case ColumnType::Money:
        if (!std::holds_alternative<Money>(v))
            badValue(c);
        return v;
    case ColumnType::DateTime:
        if (!std::holds_alternative<Date>(v) || !std::isfinite(std::get<Date>(v).days))
            badValue(c);
        return v;
    case ColumnType::Double:
        if (!std::holds_alternative<double>(v))
            badValue(c);
        return v;
    case ColumnType::Float:
        if (!std::holds_alternative<float>(v))
            badValue(c);
        return v;
    case ColumnType::Text:
    case ColumnType::Memo: {
        auto* s = std::get_if<std::u16string>(&v);
        if (!s)
            badValue(c);
        if (c.type == std::uint8_t(ColumnType::Text) && s->size() * 2 > c.length)
            fail(Status::invalidArgument("Der Text für die Spalte '" + c.name + "' ist länger als " +
                                         std::to_string(c.length / 2) + " Zeichen."));
        return v;
    }
    case ColumnType::Binary:
    case ColumnType::Ole: {
        auto* b = std::get_if<Bytes>(&v);
        if (!b || (c.type == std::uint8_t(ColumnType::Binary) && b->size() > c.length))
            badValue(c);
        return v;
    }
    default:
        fail(Status::notSupported("In die Spalte '" + c.name + "' kann nicht geschrieben werden."));
    }
}

void putFixed(std::uint8_t* p, const Column& c, const Value& v)
{
    switch (ColumnType(c.type)) {
    case ColumnType::Byte: p[0] = std::get<std::uint8_t>(v); break;
    case ColumnType::Int: put16(p, std::uint16_t(std::get<std::int16_t>(v))); break;
    case ColumnType::Long: put32(p, std::uint32_t(std::get<std::int32_t>(v))); break;
    case ColumnType::Money: {
        auto m = std::uint64_t(std::get<Money>(v).tenThousandths);
        put32(p, std::uint32_t(m));
        put32(p + 4, std::uint32_t(m >> 32));
        break;
    }
    case ColumnType::Float: std::memcpy(p, &std::get<float>(v), 4); break;
    case ColumnType::Double: std::memcpy(p, &std::get<double>(v), 8); break;
    case ColumnType::DateTime: std::memcpy(p, &std::get<Date>(v).days, 8); break;
    default: break;
    }
}

namespace {

// Long-value pages of one column: the last one is filled before a new one.
class LongValues {
public:
    LongValues(Pager& pager, const Column& c) : pager_(pager), col_(c)
    {
        if (c.lvUsed)
            pages_ = readUsageMap(pager, c.lvUsed);
    }
    // Stores one piece as a row on a long-value page; returns its pointer.
    std::uint32_t put(const std::vector<std::uint8_t>& piece)
    {
        if (!col_.lvUsed)
            fail(Status::notSupported("Lange Werte für die Spalte '" + col_.name + "' können nicht gespeichert werden."));
        std::uint8_t* pg = nullptr;
        std::uint32_t n = 0;
        if (!pages_.empty()) {
            n = *pages_.rbegin();
            pg = ownedDataPage(pager_, n, 0, col_.name);
            if (freeSpace(pg) < piece.size() + 2 || get16(pg + format::kJet4.dataRowCount) >= format::kMaxRowsPerPage)
                pg = nullptr;
        }
        if (!pg) {
            pg = pager_.allocate(&n);
            claimInGlobalMap(pager_, n);
            pg[0] = format::kPageData;
            pg[1] = 0x01;
            std::memcpy(pg + format::kDataOwnerOffset, "LVAL", 4);
            put16(pg + format::kDataFree, kPage - format::kJet4.dataRowTable);
            pages_.insert(n);
            grew_ = true;
        }
        pager_.touch(n);
        return n << 8 | addRow(pg, piece);
    }
    void finish()
    {
        if (grew_) {
            writeUsageMap(pager_, col_.lvUsed, pages_);
            writeUsageMap(pager_, col_.lvFree, pages_);
        }
    }

private:
    Pager& pager_;
    const Column& col_;
    std::set<std::uint32_t> pages_;
    bool grew_ = false;
};

std::vector<std::uint8_t> longValue(LongValues& lv, const std::vector<std::uint8_t>& data)
{
    std::vector<std::uint8_t> h(format::kLongValueHeader, 0);
    std::uint32_t len = std::uint32_t(data.size());
    if (data.size() <= kInlineLongValue) {
        put32(h.data(), len | format::kLongValueInline);
        h.insert(h.end(), data.begin(), data.end());
        return h;
    }
    constexpr std::size_t kPiece = kMaxRowSize - 4;
    if (data.size() <= kMaxRowSize) {
        put32(h.data(), len | format::kLongValueSingle);
        put32(h.data() + 4, lv.put(data));
        return h;
    }
    // A chain: each piece names the next, so write them back to front.
    std::uint32_t next = 0;
    std::size_t pieces = (data.size() + kPiece - 1) / kPiece;
    for (std::size_t i = pieces; i-- > 0;) {
        const std::size_t n = std::min(kPiece, data.size() - i * kPiece);
        std::vector<std::uint8_t> piece(4 + n);
        put32(piece.data(), next);
        std::copy_n(data.begin() + std::ptrdiff_t(i * kPiece), n, piece.begin() + 4);
        next = lv.put(piece);
    }
    put32(h.data(), len);
    put32(h.data() + 4, next);
    return h;
}

std::vector<std::uint8_t> encodeRow(const WTable& t, const Row& row, std::vector<LongValues>& lvs)
{
    std::size_t fixedSize = 0;
    for (auto& c : t.columns)
        if (c.fixed() && c.type != std::uint8_t(ColumnType::Bool))
            fixedSize = std::max<std::size_t>(fixedSize, c.fixedOffset + c.length);
    std::vector<std::uint8_t> r(2 + fixedSize, 0);
    put16(r.data(), t.maxColumns);
    std::vector<std::uint8_t> mask((t.maxColumns + 7) / 8, 0);
    auto setBit = [&](std::uint16_t n) { mask[n / 8] |= std::uint8_t(1u << (n % 8)); };
    std::vector<std::uint16_t> offsets(t.varColumns, 0);
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
        const Column& c = t.columns[i];
        const Value& v = row[i];
        if (c.type == std::uint8_t(ColumnType::Bool)) {
            if (std::get<bool>(v))
                setBit(c.number);
        } else if (c.fixed()) {
            if (!std::holds_alternative<std::monostate>(v)) {
                // putFixed writes the kind's width, which the decoder has
                // checked to be the column's length.
                if (dec::fixedWidth(c.type) == 0)
                    fail(Status::notSupported("In die Spalte '" + c.name + "' fester Länge kann nicht geschrieben werden."));
                putFixed(&r[2 + c.fixedOffset], c, v);
                setBit(c.number);
            }
        } else {
            if (c.varIndex >= t.varColumns)
                corrupt("variable Spalte außerhalb der Tabelle");
            order.push_back(i);
        }
    }
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return t.columns[a].varIndex < t.columns[b].varIndex; });
    std::size_t next = 0;
    for (std::uint16_t slot = 0; slot < t.varColumns; ++slot) {
        offsets[slot] = std::uint16_t(r.size());
        if (next >= order.size() || t.columns[order[next]].varIndex != slot)
            continue;
        std::size_t i = order[next++];
        const Column& c = t.columns[i];
        const Value& v = row[i];
        if (std::holds_alternative<std::monostate>(v))
            continue;
        std::vector<std::uint8_t> bytes;
        bool compress = c.extFlags & format::kColumnCompressed;
        if (const std::uint16_t width = dec::fixedWidth(c.type); width != 0) {
            // A fixed-size kind Access keeps among the variable values.
            bytes.assign(width, 0);
            putFixed(bytes.data(), c, v);
        } else if (c.type == std::uint8_t(ColumnType::Text))
            bytes = encodeText(std::get<std::u16string>(v), compress);
        else if (c.type == std::uint8_t(ColumnType::Binary))
            bytes = std::get<Bytes>(v);
        else {
            bytes = longValue(lvs[i],
                              c.type == std::uint8_t(ColumnType::Memo)
                                  ? encodeText(std::get<std::u16string>(v), compress && std::get<std::u16string>(v).size() <= 1024)
                                  : std::get<Bytes>(v));
        }
        r.insert(r.end(), bytes.begin(), bytes.end());
        setBit(c.number);
        if (r.size() > kMaxRowSize)
            fail(Status::invalidArgument("Die Zeile ist zu lang für eine Seite."));
    }
    if (t.varColumns) {
        std::uint16_t eod = std::uint16_t(r.size());
        append16(r, eod);
        for (std::size_t k = t.varColumns; k-- > 0;)
            append16(r, offsets[k]);
        append16(r, t.varColumns);
    }
    r.insert(r.end(), mask.begin(), mask.end());
    if (r.size() > kMaxRowSize)
        fail(Status::invalidArgument("Die Zeile ist zu lang für eine Seite."));
    return r;
}
}  // namespace

// An index that ignores nulls leaves out rows whose key columns are all null.
bool indexed(const WTable& t, const RealIndex& x, const Row& row)
{
    if (!(x.flags & format::kIndexIgnoreNulls))
        return true;
    for (auto [number, asc] : x.columns)
        for (std::size_t i = 0; i < t.columns.size(); ++i)
            if (t.columns[i].number == number && !std::holds_alternative<std::monostate>(row[i]))
                return true;
    return false;
}

namespace {
// Calls visit(k, entry) for the entry every index k of the table holds
// for each row stored now; only key columns are decoded. With `release`
// as forEachRow.
template <class F>
void forEachIndexEntry(Pager& pager, const WTable& t, F visit, bool release = false)
{
    if (t.realIndexes.empty())
        return;
    std::vector<bool> keyColumns(t.columns.size(), false);
    for (const auto& x : t.realIndexes)
        for (auto [number, asc] : x.columns)
            for (std::size_t i = 0; i < t.columns.size(); ++i)
                keyColumns[i] = keyColumns[i] || t.columns[i].number == number;
    forEachRow(pager, t, [&](std::uint32_t p, unsigned r, const std::uint8_t* data, std::size_t n) {
        const Row row = decodeRow(pager, t, data, n, &keyColumns);
        for (std::size_t k = 0; k < t.realIndexes.size(); ++k)
            if (indexed(t, t.realIndexes[k], row))
                visit(k, IndexEntry{indexKey(t, t.realIndexes[k], row), p, std::uint8_t(r)});
    }, release);
}
}  // namespace

std::vector<std::vector<IndexEntry>> storedIndexEntries(Pager& pager, const WTable& t)
{
    std::vector<std::vector<IndexEntry>> entries(t.realIndexes.size());
    forEachIndexEntry(pager, t, [&](std::size_t k, IndexEntry e) { entries[k].push_back(std::move(e)); });
    return entries;
}

void sortIndexEntries(std::vector<IndexEntry>& entries)
{
    std::sort(entries.begin(), entries.end(), [](const IndexEntry& a, const IndexEntry& b) {
        if (a.key != b.key)
            return a.key < b.key;
        return a.page != b.page ? a.page < b.page : a.row < b.row;
    });
}

namespace {

// Appends rows to one table within one unit of work, batch by batch, so a
// long list never has to be held whole: the rows of a batch are encoded
// onto pages, which the pager may write out early after each batch, and
// their index keys go into sorted runs until finish() rebuilds the
// indexes from them and writes the maps and the definition.
class RowAppender {
public:
    RowAppender(Session& s, WTable& t);
    ~RowAppender();
    RowAppender(const RowAppender&) = delete;
    RowAppender& operator=(const RowAppender&) = delete;
    // Checks and fits every value of the batch (in place), then places it.
    void add(std::vector<Row>& rows, std::vector<RowId>* ids);
    void finish();

private:
    // Whether data page p has room for more rows, as the free-page map says.
    void noteRoom(std::uint32_t p, const std::uint8_t* pg);
    Session& s_;
    WTable& t_;
    std::vector<std::unique_ptr<SortedEntries>> entries_;
    std::set<std::uint32_t> used_, withRoom_;
    std::uint32_t current_ = 0;
    std::uint8_t* pg_ = nullptr;
    std::vector<LongValues> lvs_;
    std::size_t added_ = 0;
};

RowAppender::RowAppender(Session& s, WTable& t) : s_(s), t_(t)
{
    if (t.foreignKeys())
        fail(Status::notSupported("Die Tabelle '" + t.name +
                                  "' hat Beziehungen zu anderen Tabellen; Zeilen werden dort nicht angefügt."));
    Pager& pager = s.pager;
    // Index entries of the rows already stored.
    for (std::size_t k = 0; k < t.realIndexes.size(); ++k)
        entries_.push_back(std::make_unique<SortedEntries>());
    forEachIndexEntry(pager, t, [&](std::size_t k, IndexEntry e) { entries_[k]->add(std::move(e)); }, true);

    // Place the rows: after the table's last data page, which fills up first.
    used_ = readUsageMap(pager, t.usedPages);
    // Every page the map names must be one of the table's data pages, as
    // the reader requires: rows are never added to, nor room counted on, a
    // page of something else.
    for (auto p : used_) {
        noteRoom(p, ownedDataPage(pager, p, t.page, t.name));
        pager.spill();  // read once: let it go
    }
    current_ = used_.empty() ? 0 : *used_.rbegin();
    pager.spill({current_});  // the pages read so far are not needed again
    pg_ = used_.empty() ? nullptr : pager.page(current_);
    lvs_.reserve(t.columns.size());
    for (auto& c : t.columns)
        lvs_.emplace_back(pager, c);
}

void RowAppender::noteRoom(std::uint32_t p, const std::uint8_t* pg)
{
    if (freeSpace(pg) > 64)
        withRoom_.insert(p);
    else
        withRoom_.erase(p);
}

RowAppender::~RowAppender() = default;

void RowAppender::add(std::vector<Row>& rows, std::vector<RowId>* ids)
{
    WTable& t = t_;
    Pager& pager = s_.pager;
    // Values first: nothing of a batch is placed before all its rows have
    // passed (and nothing at all is written before the unit commits).
    for (auto& row : rows) {
        if (row.size() != t.columns.size())
            fail(Status::invalidArgument("Tabelle '" + t.name + "' hat " + std::to_string(t.columns.size()) +
                                         " Spalten, die Zeile aber " + std::to_string(row.size()) + " Werte."));
        for (std::size_t i = 0; i < row.size(); ++i) {
            const Column& c = t.columns[i];
            if (c.type == std::uint8_t(ColumnType::Bool) && std::holds_alternative<std::monostate>(row[i]))
                row[i] = false;  // Yes/No has no null
            if ((c.flags & format::kColumnAutoLong) && std::holds_alternative<std::monostate>(row[i])) {
                if (t.autoNumber >= 0x7FFFFFFF)
                    fail(Status::notSupported("Der Autowert von '" + t.name + "' ist erschöpft."));
                row[i] = std::int32_t(++t.autoNumber);
            }
            row[i] = fitValue(c, std::move(row[i]));
            if ((c.flags & format::kColumnAutoLong) && std::get<std::int32_t>(row[i]) > std::int32_t(t.autoNumber))
                t.autoNumber = std::uint32_t(std::get<std::int32_t>(row[i]));
        }
        for (const auto& x : t.realIndexes)
            if (x.flags & format::kIndexRequired)
                for (auto [number, asc] : x.columns)
                    for (std::size_t i = 0; i < t.columns.size(); ++i)
                        if (t.columns[i].number == number && std::holds_alternative<std::monostate>(row[i]))
                            fail(Status::invalidArgument("Die Spalte '" + t.columns[i].name +
                                                         "' gehört zum Primärschlüssel und darf nicht leer sein."));
    }
    added_ += rows.size();
    if (t.rowCount + added_ > 0x7FFFFFFF)
        fail(Status::notSupported("Zu viele Zeilen."));

    if (ids)
        ids->reserve(ids->size() + rows.size());
    for (const auto& row : rows) {
        std::vector<std::uint8_t> bytes = encodeRow(t, row, lvs_);
        if (!pg_ || freeSpace(pg_) < bytes.size() + 2 || get16(pg_ + format::kJet4.dataRowCount) >= format::kMaxRowsPerPage) {
            if (pg_)
                noteRoom(current_, pg_);
            pg_ = pager.allocate(&current_);
            claimInGlobalMap(pager, current_);
            pg_[0] = format::kPageData;
            pg_[1] = 0x01;
            put32(pg_ + format::kDataOwnerOffset, t.page);
            put16(pg_ + format::kDataFree, kPage - format::kJet4.dataRowTable);
            used_.insert(current_);
        }
        pager.touch(current_);
        unsigned slot = addRow(pg_, bytes);
        if (ids)
            ids->push_back(makeRowId(current_, slot));
        for (std::size_t k = 0; k < t.realIndexes.size(); ++k)
            if (indexed(t, t.realIndexes[k], row))
                entries_[k]->add({indexKey(t, t.realIndexes[k], row), current_, std::uint8_t(slot)});
    }
    // Between batches nothing but the page being filled is held.
    pager.spill({current_});
    pg_ = current_ ? pager.page(current_) : nullptr;
}

void RowAppender::finish()
{
    WTable& t = t_;
    Pager& pager = s_.pager;
    for (auto& lv : lvs_)
        lv.finish();

    if (pg_)
        noteRoom(current_, pg_);
    pg_ = nullptr;

    t.distinctKeys.clear();
    for (std::size_t k = 0; k < t.realIndexes.size(); ++k) {
        SortedEntries& sorted = *entries_[k];
        t.distinctKeys.push_back(buildIndex(
            pager, t, t.realIndexes[k], [&](IndexEntry& e) { return sorted.next(e); }, true, true));
        entries_[k].reset();  // built: its keys are no longer needed
    }

    const std::set<std::uint32_t>& withRoom = withRoom_;
    writeUsageMap(pager, t.usedPages, used_);
    writeUsageMap(pager, t.freePages, withRoom);
    t.rowCount += std::uint32_t(added_);
    storeTable(pager, t);
    for (auto p : t.raw.pages)
        s_.metaPages.insert(p);
}

}  // namespace

std::vector<RowId> insertRows(Session& s, WTable& t, std::vector<Row> rows)
{
    RowAppender appender(s, t);
    std::vector<RowId> ids;
    appender.add(rows, &ids);
    appender.finish();
    return ids;
}

std::size_t insertBatchesOf(Session& s, WTable& t, const Writer::Batches& next)
{
    RowAppender appender(s, t);
    std::size_t count = 0;
    std::vector<Row> batch;
    for (;;) {
        batch.clear();
        if (!next(batch))
            break;
        count += batch.size();
        appender.add(batch, nullptr);
    }
    appender.finish();
    return count;
}

}  // namespace jet::wr
