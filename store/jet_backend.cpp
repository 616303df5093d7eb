// The store backend for Access files (.mdb, .accdb), on our Jet engine.
//
// The list statement runs through the engine's SQL front end once, at open,
// for the order of the rows alone (only the sort columns, NachName and
// TeilnehmerNr are decoded, and no row is kept); afterwards every row is
// read afresh from the file by its identity, so changes made by other desks
// show up at the next read. Posts and deletes
// go through the engine's writer, kept open for the life of the backend:
// a post is one in-place update whose veto compares the row as stored,
// read under the writer's page lock, with the values the edit began from,
// so the check and the write cannot be split by another desk. A file that
// cannot be written (permissions, or a generation the writer does not
// handle) is opened read-only and the list gives its read-only message;
// any other failure keeps its reason (damage, I/O) and refuses the file.
// Only regular files reach the engine: a FIFO or a device would block or
// mislead its open. The list and the counts are read under the engine's
// shared lock, so an import beside the desk is seen whole or not at all;
// after the window's first moment they give up with Busy instead of
// waiting for it.
#include "store/errors.h"
#include "store/platform.h"
#include "store/store.h"
#include "store/timeouts.h"

#include "jet/database.h"
#include "jet/file_io.h"
#include "jet/sql.h"
#include "jet/writer.h"

#include <QFile>
#include <QFileInfo>


#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <ctime>
#include <limits>

namespace store {
namespace {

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
                             .arg(QString::fromStdString(column.name)),
                         Reason::Invalid);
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
                              QString::fromStdString(jet::columnTypeName(column.type))),
                     Reason::NotSupported);
}

// An integer value as the list's number column holds it; nullopt for null
// and for anything that is no integer within 32 bits.
std::optional<std::int32_t> numberOf(const jet::Value& v)
{
    if (const auto* x = std::get_if<std::uint8_t>(&v))
        return *x;
    if (const auto* x = std::get_if<std::int16_t>(&v))
        return *x;
    if (const auto* x = std::get_if<std::int32_t>(&v))
        return *x;
    if (const auto* x = std::get_if<std::int64_t>(&v);
        x && *x >= std::numeric_limits<std::int32_t>::min() && *x <= std::numeric_limits<std::int32_t>::max())
        return std::int32_t(*x);
    return std::nullopt;
}

const QString kReadOnly = QStringLiteral(
    "Die Access-Datenbank ist schreibgeschützt; es kann nichts gespeichert werden.");

StoreError readOnly() { return StoreError(kReadOnly, Reason::ReadOnly); }

// The value the writer stores for a store value in a column of this kind;
// nullopt when the column's kind cannot take it.
std::optional<jet::Value> toJet(const Value& v, const jet::Column& column)
{
    using T = jet::ColumnType;
    const auto type = static_cast<T>(column.type);
    if (type == T::Bool)
        return jet::Value{asBool(v)};  // Yes/No has no null: a null flag is stored as No
    if (isNull(v))
        return jet::Value{};
    switch (type) {
    case T::Byte:
    case T::Int:
    case T::Long:
        // The writer checks the range of the narrower kinds.
        if (const auto* i = std::get_if<std::int32_t>(&v))
            return jet::Value{*i};
        return std::nullopt;
    case T::DateTime:
        if (const auto* d = std::get_if<DateTime>(&v))
            return jet::Value{jet::Date{d->days}};
        return std::nullopt;
    case T::Money:
        if (const auto* c = std::get_if<Currency>(&v))
            return jet::Value{jet::Money{c->tenThousandths}};
        return std::nullopt;
    case T::Double:
        if (const auto* c = std::get_if<Currency>(&v))
            return jet::Value{double(c->tenThousandths) / 10000.0};
        return std::nullopt;
    case T::Text:
    case T::Memo:
        if (const auto* t = std::get_if<QString>(&v))
            return jet::Value{std::u16string(reinterpret_cast<const char16_t*>(t->utf16()), std::size_t(t->size()))};
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

// The permission bits count even for an administrator: a file marked
// read-only is opened read-only, as is a file in a folder the desk may not
// write to (Access keeps its lock file beside the database).
bool fileIsWritable(const QString& path)
{
    const QFileInfo file(path);
    return platform::mayWrite(file.absoluteFilePath()) && platform::mayWrite(file.absolutePath());
}

// How long a file's modification time may still be shared with a later
// write. Local file systems stamp writes finely enough that a desk that
// just checked someone in reuses its counts again a moment later; FAT
// keeps two seconds, and a network share the server's clock and caches:
// two seconds there.
std::int64_t settleNanos(const QString& path)
{
    return platform::fineModificationTimes(path) ? 50'000'000 : 2'000'000'000;
}

// How long a read waits while another program writes tables or rows into
// the file (an import beside the desks): at open as long as for any lock;
// later, on the window's thread, only a moment. A count that cannot wait
// fails with Busy, and the desk keeps the counts it showed.
constexpr std::chrono::milliseconds kOpenWait = timeouts::kOpenRead;
constexpr std::chrono::milliseconds kRefreshWait = timeouts::kRefreshRead;

// Whether a new descriptor on `path` reads its first byte now.
bool pathReadable(const QString& path)
{
    const int fd = platform::openFile(path, platform::OpenMode::Read);
    if (fd < 0)
        return false;
    char byte = 0;
    const bool ok = platform::readAt(fd, &byte, 1, 0) == 1;
    platform::closeFile(fd);
    return ok;
}

class JetBackend final : public Backend {
public:
    JetBackend(QString path, std::unique_ptr<jet::Database> db, std::unique_ptr<jet::Writer> writer)
        : path_(std::move(path)), db_(std::move(db)), writer_(std::move(writer)),
          settleNanos_(settleNanos(path_)), opened_(fileIdentity(path_))
    {
        db_->setReadWait(kRefreshWait);
    }

    // Also true when the file's share dropped and is back: the descriptors
    // of the old mount stay dead even when the path leads to the same
    // device and inode again, so the desk must open the path afresh.
    bool replacedOnDisk() override
    {
        if (writtenElsewhere_ || leadsElsewhere(path_, opened_))
            return true;
        if (!ioFailed_)
            return false;  // a probe costs a round trip; only after a failure
        if (!openFileLost()) {
            ioFailed_ = false;
            return false;
        }
        return pathReadable(path_);
    }

    // A read of our descriptors may still be answered from the system's
    // cache of a share that is gone, so a read or write that failed on this
    // file counts too: a file that was only replaced never fails.
    bool openFileLost() override
    {
        if (everFailed_)
            return true;
        const auto probe = db_->table(table_.name.empty() ? std::string("MSysObjects") : table_.name);
        return !probe.ok() && probe.status().code() == jet::Status::Code::IOError;
    }

    ListResult openList(const QString& statement) override
    {
        // Only the sort columns and the two the list searches are decoded;
        // rows are read again by identity when shown.
        std::vector<std::u16string> names;
        std::vector<std::optional<std::int32_t>> numbers;
        const auto keep = [&](const jet::Row& carried) {
            const auto* name = std::get_if<std::u16string>(&carried[0]);
            names.push_back(name ? *name : std::u16string());
            numbers.push_back(numberOf(carried[1]));
        };
        // Opening may wait for another program's write as long as the
        // engine waits for any lock.
        db_->setReadWait(kOpenWait);
        auto result = jet::orderRows(*db_, statement.toStdString(),
                                     {columnName(NachName), columnName(TeilnehmerNr)}, keep);
        db_->setReadWait(kRefreshWait);
        if (!result.ok())
            raise(result.status());
        table_ = result->table;
        ListResult out;
        for (const jet::QueryColumn& c : result->columns) {
            const jet::Column& col = table_.columns[std::size_t(c.source)];
            const std::optional<Kind> kind = kindOf(c.type);
            if (!kind)
                throw StoreError(QStringLiteral("Die Spalte '%1' hat die Art %2, die die Liste nicht lesen kann.")
                                     .arg(QString::fromStdString(c.name),
                                          QString::fromStdString(jet::columnTypeName(c.type))),
                                 Reason::NotSupported);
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
        out.names.resize(names.size());
        out.numbers.resize(numbers.size());
        for (std::size_t i = 0; i < result->order.size(); ++i) {
            out.names[i] = std::move(names[result->order[i]]);
            out.numbers[i] = numbers[result->order[i]];
        }
        return out;
    }

    std::optional<std::array<Value, kColumnCount>> readRow(RowKey key) override
    {
        auto row = db_->readRow(table_, key);
        if (!row.ok())
            raise(row.status());
        if (!*row)
            return std::nullopt;
        return storeRow(**row);
    }

    void updateRow(RowKey key, const std::array<Value, kColumnCount>& expected, const RowImage& image) override
    {
        if (!writer_)
            throw readOnly();
        std::vector<jet::Writer::Change> changes;
        for (int c = 0; c < kColumnCount; ++c) {
            if (!image.changed.test(std::size_t(c)))
                continue;
            const jet::Column& column = columnOf(Column(c));
            const auto value = toJet(image.values[std::size_t(c)], column);
            if (!value)
                throw StoreError(QStringLiteral("Der Wert passt nicht zur Spalte '%1'.")
                                     .arg(QString::fromStdString(column.name)),
                                 Reason::Invalid);
            changes.emplace_back(column.name, *value);
        }
        // Runs while the writer holds the row's page lock, so no other desk
        // can change the row between this check and the write. The row is
        // read by the reader, exactly as readRow read `expected` (it knows
        // every kind the list reads, Decimal included). A read that fails
        // vetoes too, but is reported as what it was, never as a conflict.
        std::optional<jet::Status> unreadable;
        bool gone = false;
        const auto unchanged = [&](const jet::Row&) {
            auto now = db_->readRow(table_, key);
            if (!now.ok()) {
                unreadable = now.status();
                return false;
            }
            if (!*now) {
                gone = true;
                return false;
            }
            try {
                return storeRow(**now) == expected;
            } catch (const StoreError&) {
                return false;  // no longer readable as it was read: changed
            }
        };
        const auto result = writer_->update(table_.name, key, changes, unchanged);
        if (!result.ok())
            raise(result.status());
        if (*result == jet::Writer::Update::Vetoed) {
            if (unreadable)
                raise(*unreadable);
            if (gone)
                throw StoreError(rowDeletedMessage(), Reason::RowGone);
            throw StoreError(conflictMessage(), Reason::Conflict);
        }
        if (*result == jet::Writer::Update::Gone)
            throw StoreError(rowDeletedMessage(), Reason::RowGone);
        if (*result == jet::Writer::Update::Elsewhere) {
            // Written into the file that was at the path when it was opened,
            // which nobody else sees any more: not stored, and the desk opens
            // the path again and writes it there.
            writtenElsewhere_ = true;
            throw StoreError(fileReplacedMessage(), Reason::IO);
        }
    }

    void deleteRow(RowKey key) override
    {
        if (!writer_)
            throw readOnly();
        const auto result = writer_->remove(table_.name, key);  // Gone counts as deleted
        if (!result.ok())
            raise(result.status());
    }

    RowKey insertRow(const std::array<Value, kColumnCount>& row) override
    {
        if (!writer_)
            throw readOnly();
        // One value per column of the table; columns the list does not read
        // stay null (an autonumber is numbered by the engine).
        jet::Row values(table_.columns.size());
        for (int c = 0; c < kColumnCount; ++c) {
            const jet::Column& column = columnOf(Column(c));
            const auto value = toJet(row[std::size_t(c)], column);
            if (!value)
                throw StoreError(QStringLiteral("Der Wert passt nicht zur Spalte '%1'.")
                                     .arg(QString::fromStdString(column.name)),
                                 Reason::Invalid);
            values[std::size_t(sources_[std::size_t(c)])] = *value;
        }
        const auto ids = writer_->insert(table_.name, {values});
        if (!ids.ok())
            raise(ids.status());
        if (ids->size() != 1)
            throw StoreError(ioMessage(path_), Reason::IO);
        return (*ids)[0];
    }

    std::vector<CountRow> count(const QString& statement) override
    {
        auto result = jet::runQuery(*db_, statement.toStdString());
        if (!result.ok())
            raise(result.status());
        int anzahl = -1, checkin = -1;
        for (std::size_t i = 0; i < result->columns.size(); ++i) {
            const QString name = QString::fromStdString(result->columns[i].name);
            if (name.compare(QLatin1String("Anzahl"), Qt::CaseInsensitive) == 0)
                anzahl = int(i);
            else if (name.compare(QLatin1String("checkin"), Qt::CaseInsensitive) == 0)
                checkin = int(i);
        }
        if (anzahl < 0 || checkin < 0)
            throw StoreError(QStringLiteral("Die Zählabfrage liefert nicht die Spalten 'Anzahl' und 'checkin'."),
                             Reason::Invalid);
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

    bool writable() const override { return writer_ != nullptr; }

    // Every write changes the file's modification time, and most its size.
    // A time younger than the file system's settle time may still be shared
    // with a write that comes after the look: it says nothing.
    QByteArray changeMark() override
    {
        platform::FileStat st;
        if (!platform::statPath(path_, st))
            return {};
        const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        const std::int64_t age = now - (st.modifiedSeconds * 1'000'000'000 + st.modifiedNanos);
        if (age < settleNanos_)
            return {};
        return QByteArray::number(qint64(st.size)) + ':' + QByteArray::number(qint64(st.modifiedSeconds)) + '.' +
               QByteArray::number(qint64(st.modifiedNanos)) + ':' + QByteArray::number(qint64(st.inode));
    }

private:
    // A table row in Column order, with the list's value conversions.
    std::array<Value, kColumnCount> storeRow(const jet::Row& row) const
    {
        std::array<Value, kColumnCount> out{};
        for (std::size_t i = 0; i < out.size(); ++i)
            if (sources_[i] >= 0 && std::size_t(sources_[i]) < row.size())
                out[i] = toStore(row[std::size_t(sources_[i])], table_.columns[std::size_t(sources_[i])]);
        return out;
    }

    const jet::Column& columnOf(Column c) const
    {
        const int source = sources_[std::size_t(c)];
        if (source < 0)
            throw StoreError(QStringLiteral("Die Spalte '%1' gibt es in der Liste nicht.")
                                 .arg(QLatin1String(columnName(c))),
                             Reason::Invalid);
        return table_.columns[std::size_t(source)];
    }

    [[noreturn]] void raise(const jet::Status& status)
    {
        // A full disk is no sign of a lost file: the desk must not open the
        // path again for it (and say the file was out of reach).
        const bool full = status.message().find(jet::io::systemText(ENOSPC)) != std::string::npos;
        if (status.code() == jet::Status::Code::IOError && !full)
            ioFailed_ = everFailed_ = true;
        throw jetError(status, path_);
    }

    QString path_;  // as the desk named it, for messages
    std::unique_ptr<jet::Database> db_;
    std::unique_ptr<jet::Writer> writer_;  // null when the file is opened read-only
    jet::TableDef table_;
    std::array<int, kColumnCount> sources_{};
    std::int64_t settleNanos_;
    FileIdentity opened_;  // the file the path led to at open
    bool writtenElsewhere_ = false;  // a write did not show at the path
    bool ioFailed_ = false;  // a read or write failed; replacedOnDisk probes our descriptors
    bool everFailed_ = false;  // the same, never cleared
};

}  // namespace

StoreError jetError(const jet::Status& status, const QString& file)
{
    using C = jet::Status::Code;
    const QString detail = QString::fromStdString(status.message());
    const auto withDetail = [&](const QString& lead) { return detail.isEmpty() ? lead : lead + u' ' + detail; };
    switch (status.code()) {
    // The engine's busy text says only what busyMessage() says.
    case C::Busy: return StoreError(busyMessage(), Reason::Busy);
    case C::ReadOnly: return StoreError(withDetail(kReadOnly), Reason::ReadOnly);
    case C::Corruption:
        return StoreError(damagedMessage(file, QString::fromStdString(status.detail())), Reason::Damaged);
    case C::OutOfMemory:
        return StoreError(QStringLiteral("Zu wenig Arbeitsspeicher für die Datenbankdatei '%1'; die Datei selbst "
                                         "ist dadurch nicht beschädigt.").arg(file),
                          Reason::Other);
    // A journal waits for a writer: this opener could not be one (the file
    // is read-only here, or it was opened for reading only).
    case C::Interrupted: return StoreError(detail, Reason::ReadOnly);
    case C::IOError: return StoreError(ioMessage(file, detail), Reason::IO);
    // The engine's own words name the file and what it cannot handle or
    // find ("keine Access-Datenbank", "Die Tabelle ... gibt es nicht").
    case C::NotSupported: return StoreError(detail, Reason::NotSupported);
    case C::InvalidArgument: return StoreError(detail, Reason::Invalid);
    case C::Ok: break;
    }
    return StoreError(detail, Reason::Other);
}

std::unique_ptr<Backend> openJetBackend(const QString& path, OpenFor purpose)
{
    requireRegularFile(path);  // the engine opens what it is given

    const std::string native = platform::fileName(path);
    // The writer first: opening it finishes a write another desk left cut
    // off, which the reader only reports.
    std::unique_ptr<jet::Writer> writer;
    if (purpose == OpenFor::Writing && fileIsWritable(path)) {
        auto w = jet::Writer::open(native);
        if (w.ok()) {
            writer = std::move(*w);
            // There a replaced file keeps its made-up identity: each write
            // looks whether the path shows it.
            writer->checkPathAfterWrites(platform::onNetworkFileSystem(QFileInfo(path).absolutePath()));
        } else if (w.status().code() != jet::Status::Code::NotSupported
                   && w.status().code() != jet::Status::Code::ReadOnly) {
            // Files the writer refuses (other generations) are still read;
            // a damaged file or a failing disk is refused, never half used.
            throw jetError(w.status(), path);
        }
    }
    auto db = jet::Database::open(native);
    if (!db.ok())
        throw jetError(db.status(), path);
    return std::make_unique<JetBackend>(path, std::move(*db), std::move(writer));
}

}  // namespace store
