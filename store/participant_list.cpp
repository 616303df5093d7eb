// The participant list `teilnehmer`: the keyed, ordered dynaset the window
// browses and edits. It owns the dataset semantics (states, cursor, row
// image and marks, the post rules, locate) and leaves every database access
// to the backend, so all backends behave alike. The list holds the row
// keys in list order and a search index of the names and numbers read at
// open; row values are read from the backend on demand.
#include "store/store.h"

#include <QLocale>

#include <algorithm>

namespace store {

const QString ParticipantList::kStatement = QStringLiteral(
    "SELECT bezahltam, teilnehmer.checkin,checkindate,Teilnehmer.TeilnehmerNr, "
    "Teilnehmer.Vorname, Teilnehmer.NachName, Teilnehmer.Ruderverein, Teilnehmer.bezahlt, "
    "Teilnehmer.GesamtBetrag\r\n"
    "FROM Teilnehmer\r\n"
    "order by Nachname,vorname\r\n");

namespace {

const QString kClosed = QStringLiteral("Operation bei geschlossener Datenmenge nicht ausführbar");
const QString kReadOnly =
    QStringLiteral("Eine Datenmenge, die nur zum Lesen ist, kann nicht geändert werden");
const QString kNotEditing =
    QStringLiteral("Datenmenge befindet sich nicht im Bearbeitungs- oder Einfügemodus");
const QString kEmpty = QStringLiteral("Operation bei leerer Datenmenge nicht ausführbar");
const QString kNotConnected = QStringLiteral("Die Verbindung zur Datenbank ist nicht geöffnet");
// Raised in the backend's place, so without the dataset name.
const QString kRowGone = QStringLiteral(
    "Der Datensatz wurde inzwischen von einem anderen Platz gelöscht.");

std::array<Value, kColumnCount> allNull() { return {}; }

bool sameName(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Reads the number box's text the way the user's regional settings write
// numbers: thousands separators dropped, the decimal separator read as a
// point. Accepts an optional sign, digits and one decimal point; blanks
// around the number are ignored, but only blanks is not a number.
std::optional<double> readNumber(const QString& text)
{
    const QLocale locale;
    QString t = text;
    const QString group = locale.groupSeparator();
    if (!group.isEmpty())
        t.remove(group);
    const QString decimal = locale.decimalPoint();
    if (!decimal.isEmpty() && decimal != u".")
        t.replace(decimal, QStringLiteral("."));
    t = t.trimmed();
    int i = 0;
    if (i < t.size() && (t[i] == u'+' || t[i] == u'-'))
        ++i;
    int digits = 0;
    bool point = false;
    for (; i < t.size(); ++i) {
        if (t[i] >= u'0' && t[i] <= u'9')
            ++digits;
        else if (t[i] == u'.' && !point)
            point = true;
        else
            return std::nullopt;
    }
    if (digits == 0)
        return std::nullopt;
    bool ok = false;
    const double value = t.toDouble(&ok);  // QString::toDouble is locale-independent
    return ok ? std::optional<double>(value) : std::nullopt;
}

}  // namespace

ParticipantList::ParticipantList(Connection& db, QObject* parent) : QObject(parent), db_(db)
{
    db_.lists_.push_back(this);
}

ParticipantList::~ParticipantList()
{
    std::erase(db_.lists_, this);
}

void ParticipantList::fail(const QString& text, Reason reason) const
{
    throw StoreError(name() + QStringLiteral(": ") + text, reason);
}

void ParticipantList::requireOpen() const
{
    if (state_ == State::Closed)
        fail(kClosed);
}

void ParticipantList::notify()
{
    emit changed();
}

void ParticipantList::open()
{
    if (state_ != State::Closed)
        return;
    if (!db_.connected())
        fail(kNotConnected);
    Backend::ListResult result = db_.backend()->openList(kStatement);

    // Each field binds by name to a result column of a fitting kind.
    for (int c = 0; c < kColumnCount; ++c) {
        const auto column = static_cast<Column>(c);
        const QString field = QString::fromLatin1(columnName(column));
        const auto found = std::find_if(result.columns.begin(), result.columns.end(),
                                        [&](const ResultColumn& r) { return sameName(r.name, field); });
        if (found == result.columns.end())
            fail(QStringLiteral("Das Feld '%1' wurde nicht gefunden").arg(field));
        if (found->kind != columnKind(column)) {
            QString actual = kindName(found->kind);
            if (!found->declaredType.isEmpty())
                actual += QStringLiteral(" (%1)").arg(found->declaredType);
            fail(QStringLiteral("Unterschiedliche Typen für Feld '%1'; erwartet: %2, gefunden: %3")
                     .arg(field, kindName(columnKind(column)), actual));
        }
    }

    keys_ = std::move(result.keys);
    known_.clear();
    unread_ = false;
    result.names.resize(keys_.size());
    result.numbers.resize(keys_.size());
    numbers_ = result.numbers;
    search_.build(std::move(result.names), std::move(result.numbers));
    try {
        changeMark_ = db_.backend()->changeMark();
    } catch (const StoreError&) {
        changeMark_.clear();  // the first look of the live view re-reads
    }
    state_ = State::Browsing;
    pos_ = keys_.empty() ? -1 : 0;
    try {
        readCurrent();
    } catch (...) {
        close();
        throw;
    }
    notify();
}

void ParticipantList::close()
{
    if (state_ == State::Closed)
        return;
    state_ = State::Closed;
    keys_.clear();
    numbers_.clear();
    known_.clear();
    unread_ = false;
    search_.clear();
    pos_ = -1;
    image_ = RowImage{};
    stored_ = allNull();
    notify();
}

int ParticipantList::rowCount() const { return static_cast<int>(keys_.size()); }

void ParticipantList::readCurrent()
{
    image_.changed.reset();
    unread_ = false;
    if (pos_ < 0) {
        image_.values = allNull();
        return;
    }
    // A row another desk deleted shows as empty; it leaves the list only
    // when deleted here.
    const RowKey key = keys_[pos_];
    try {
        image_.values = db_.backend()->readRow(key).value_or(allNull());
    } catch (const StoreError& e) {
        if (e.reason() != Reason::IO && e.reason() != Reason::Busy)
            throw;
        // Out of reach: the row as last read, so the desk goes on finding
        // participants in the list it has. An action reads afresh anyway.
        const auto known = known_.find(key);
        if (known != known_.end()) {
            image_.values = known->second;
            return;
        }
        // Never read: the participant is found all the same (the list
        // knows the number), as one not yet arrived and not yet paid, the
        // state of most who come to the desk. An action taken on it waits,
        // and is written only if the row holds just that (never over what
        // another desk wrote).
        image_.values = allNull();
        if (std::size_t(pos_) < numbers_.size() && numbers_[std::size_t(pos_)])
            image_.values[TeilnehmerNr] = *numbers_[std::size_t(pos_)];
        image_.values[Checkin] = false;
        image_.values[Bezahlt] = false;
        unread_ = true;
        return;
    }
    known_[key] = image_.values;
}

void ParticipantList::leaveRow()
{
    if (state_ != State::Editing)
        return;
    if (image_.changed.any()) {
        post();  // throws on failure: the cursor stays
        return;
    }
    state_ = State::Browsing;
}

void ParticipantList::setPosition(int pos)
{
    requireOpen();
    if (keys_.empty())
        return;
    pos = std::clamp(pos, 0, rowCount() - 1);
    if (pos == pos_)
        return;
    leaveRow();
    pos_ = pos;
    try {
        readCurrent();
    } catch (const StoreError&) {
        image_.values = allNull();  // never the values of the row it left
        throw;
    }
    notify();
}

void ParticipantList::first() { setPosition(0); }
void ParticipantList::last() { setPosition(rowCount() - 1); }
void ParticipantList::next() { setPosition(pos_ + 1); }
void ParticipantList::prior() { setPosition(pos_ - 1); }
void ParticipantList::moveTo(int position) { setPosition(position); }

void ParticipantList::moveBy(int delta)
{
    // Wide arithmetic: a huge delta from the grid must clamp, not wrap.
    const auto target = std::clamp<long long>(static_cast<long long>(pos_) + delta, 0,
                                              std::max(0, rowCount() - 1));
    setPosition(static_cast<int>(target));
}

std::array<Value, kColumnCount> ParticipantList::displayRow(int position) const
{
    if (state_ == State::Closed || position < 0 || position >= rowCount() || !db_.connected())
        return allNull();
    if (position == pos_ && state_ == State::Editing)
        return image_.values;
    try {
        auto row = db_.backend()->readRow(keys_[position]).value_or(allNull());
        known_[keys_[position]] = row;
        return row;
    } catch (const StoreError&) {
        // Painting must go on; the next action reports the fault.
        const auto known = known_.find(keys_[position]);
        return known != known_.end() ? known->second : allNull();
    }
}

std::vector<std::array<Value, kColumnCount>> ParticipantList::displayRows(int first, int count) const
{
    std::vector<std::array<Value, kColumnCount>> rows;
    if (state_ == State::Closed || !db_.connected())
        return rows;
    first = std::max(first, 0);
    count = std::clamp(count, 0, std::max(0, rowCount() - first));
    const std::vector<RowKey> keys(keys_.begin() + first, keys_.begin() + first + count);
    rows.reserve(keys.size());
    try {
        db_.backend()->readRows(keys, [&](const std::optional<std::array<Value, kColumnCount>>& stored) {
            rows.push_back(stored.value_or(allNull()));
            known_[keys[rows.size() - 1]] = rows.back();
            return true;
        });
    } catch (const StoreError&) {
        // Painting must go on (the next action reports the fault): the rows
        // as last read, so the desk goes on finding participants.
        rows.clear();
        for (const RowKey key : keys) {
            const auto known = known_.find(key);
            rows.push_back(known != known_.end() ? known->second : allNull());
        }
    }
    rows.resize(keys.size(), allNull());
    if (state_ == State::Editing && pos_ >= first && pos_ < first + count)
        rows[std::size_t(pos_ - first)] = image_.values;
    return rows;
}

void ParticipantList::readAll(const std::function<bool(const std::array<Value, kColumnCount>& row)>& row) const
{
    requireOpen();
    db_.backend()->readRows(keys_, [&](const std::optional<std::array<Value, kColumnCount>>& stored) {
        return !stored || row(*stored);
    });
}

void ParticipantList::beginEdit()
{
    if (state_ == State::Editing)
        return;
    requireOpen();
    if (!db_.connected() || !db_.backend()->writable())
        fail(kReadOnly, Reason::ReadOnly);
    if (pos_ < 0)
        return;  // no participant to edit, and none may be created
    auto row = db_.backend()->readRow(keys_[pos_]);
    if (!row) {
        readCurrent();
        notify();
        throw StoreError(kRowGone, Reason::RowGone);
    }
    image_.values = *row;
    image_.changed.reset();
    stored_ = *row;
    state_ = State::Editing;
    notify();
}

namespace {

// Converts an assigned value to the column's kind, as a field object does.
// An empty text is stored as null.
std::optional<Value> convert(Column c, const Value& v)
{
    if (isNull(v))
        return Value{};
    switch (columnKind(c)) {
    case Kind::Text:
        if (auto s = std::get_if<QString>(&v))
            return s->isEmpty() ? Value{} : v;
        return Value{asText(v)};
    case Kind::Integer:
        if (std::holds_alternative<std::int32_t>(v))
            return v;
        if (auto b = std::get_if<bool>(&v))
            return Value{std::int32_t(*b ? -1 : 0)};
        if (auto s = std::get_if<QString>(&v)) {
            bool ok = false;
            const int i = s->trimmed().toInt(&ok);
            if (s->trimmed().isEmpty())
                return Value{};
            return ok ? std::optional<Value>(Value{std::int32_t(i)}) : std::nullopt;
        }
        return std::nullopt;
    case Kind::Flag:
        if (std::holds_alternative<bool>(v))
            return v;
        if (auto i = std::get_if<std::int32_t>(&v))
            return Value{*i != 0};
        return std::nullopt;
    case Kind::DateTime:
        if (std::holds_alternative<DateTime>(v))
            return v;
        if (auto i = std::get_if<std::int32_t>(&v))
            return Value{DateTime{double(*i)}};
        return std::nullopt;
    case Kind::Currency:
        if (std::holds_alternative<Currency>(v))
            return v;
        if (auto i = std::get_if<std::int32_t>(&v))
            return Value{Currency{std::int64_t(*i) * 10000}};
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

void ParticipantList::assign(Column c, const Value& v)
{
    requireOpen();
    if (state_ != State::Editing)
        fail(kNotEditing);
    const auto converted = convert(c, v);
    if (!converted)
        fail(QStringLiteral("'%1' ist kein gültiger Wert für das Feld '%2'")
                 .arg(asText(v), QString::fromLatin1(columnName(c))));
    image_.values[c] = *converted;
    image_.changed.set(c);
    notify();
}

void ParticipantList::post()
{
    requireOpen();
    if (state_ != State::Editing)
        return;
    if (image_.changed.any()) {
        // Never into a file nobody else sees any more: the edit waits until
        // the desk has opened the path again.
        if (db_.backend()->replacedOnDisk())
            throw StoreError(fileReplacedMessage(), Reason::IO);
        try {
            db_.backend()->updateRow(keys_[pos_], stored_, image_);
        } catch (const StoreError& e) {
            // Rule 3, by the reason alone. A row another desk deleted can
            // never take the edit: keeping it pending would pin the desk to
            // that row (every move posts first and fails), so the edit is
            // dropped and the list browses again.
            if (e.reason() == Reason::RowGone) {
                dropEdit();
                throw;
            }
            // A write whose reply was lost (connection cut after the
            // commit) or that an earlier press already stored: the row
            // holds exactly this edit. Pressing again must neither fail as
            // a conflict with the desk's own write nor apply it twice.
            if (e.reason() == Reason::IO || e.reason() == Reason::Conflict) {
                std::optional<std::array<Value, kColumnCount>> row;
                try {
                    row = db_.backend()->readRow(keys_[pos_]);
                } catch (const StoreError&) {
                    throw e;  // still unreachable: the edit stays pending
                }
                if (row && holdsEdit(*row)) {
                    state_ = State::Browsing;
                    image_.values = *row;
                    image_.changed.reset();
                    notify();
                    return;
                }
                // Busy, IO and the rest: nothing was compared, or the user
                // saw no conflict; the next press compares with the row as
                // it was at beginEdit again.
                if (e.reason() == Reason::IO)
                    throw;
                // The user now sees the conflict; the next post stores the
                // marked values over what is stored then.
                if (!row) {
                    dropEdit();
                    throw StoreError(rowDeletedMessage(), Reason::RowGone);
                }
                stored_ = *row;
            }
            throw;
        }
    }
    state_ = State::Browsing;
    known_[keys_[pos_]] = image_.values;  // what the row holds now, should the re-read fail
    // The commit stands. A failing re-read is a read fault, left to the next
    // action that reads: reported as a failed post, a volunteer would press
    // again and apply the click twice. The list shows what was posted.
    try {
        readCurrent();
    } catch (const StoreError&) {
        image_.changed.reset();
    }
    notify();
}

bool ParticipantList::holdsEdit(const std::array<Value, kColumnCount>& row) const
{
    for (int c = 0; c < kColumnCount; ++c)
        if (row[c] != (image_.changed.test(c) ? image_.values[c] : stored_[c]))
            return false;
    return true;
}

void ParticipantList::dropEdit()
{
    state_ = State::Browsing;
    readCurrent();
    notify();
}

void ParticipantList::cancel()
{
    if (state_ == State::Editing)
        dropEdit();
}

void ParticipantList::deleteCurrent()
{
    requireOpen();
    if (keys_.empty())
        fail(kEmpty);
    if (!db_.connected() || !db_.backend()->writable())
        fail(kReadOnly, Reason::ReadOnly);
    db_.backend()->deleteRow(keys_[pos_]);  // a row already gone counts as deleted
    // The pending edit of a deleted row has nothing left to store.
    state_ = State::Browsing;
    keys_.erase(keys_.begin() + pos_);
    if (std::size_t(pos_) < numbers_.size())
        numbers_.erase(numbers_.begin() + pos_);
    search_.remove(pos_);
    pos_ = std::min(pos_, rowCount() - 1);
    // The delete is done: a failure to read the row that takes its place is
    // a failed read, which the next move or refresh reports, never a failed
    // delete that a volunteer would repeat.
    try {
        readCurrent();
    } catch (const StoreError&) {
        image_ = RowImage{};
    }
    notify();
}

std::optional<std::array<Value, kColumnCount>> ParticipantList::storedRow() const
{
    requireOpen();
    if (pos_ < 0 || !db_.connected())
        return std::nullopt;
    return db_.backend()->readRow(keys_[pos_]);
}

bool ParticipantList::lastWriteUnanswered() const
{
    return db_.connected() && db_.backend()->lastWriteUnanswered();
}

void ParticipantList::restoreRow(const std::array<Value, kColumnCount>& row)
{
    requireOpen();
    if (!db_.connected() || !db_.backend()->writable())
        fail(kReadOnly, Reason::ReadOnly);
    if (state_ == State::Editing)
        leaveRow();  // a failed post throws before anything is inserted
    const RowKey key = db_.backend()->insertRow(row);
    close();
    open();
    const auto at = std::find(keys_.begin(), keys_.end(), key);
    if (at != keys_.end())
        setPosition(int(at - keys_.begin()));
}

bool ParticipantList::locate(const QString& field, const QString& text)
{
    if (state_ == State::Closed || keys_.empty() || !db_.connected() || text.isEmpty())
        return false;
    std::optional<Column> column;
    for (int c = 0; c < kColumnCount; ++c)
        if (sameName(field, QString::fromLatin1(columnName(static_cast<Column>(c)))))
            column = static_cast<Column>(c);
    if (!column)
        fail(QStringLiteral("Das Feld '%1' wurde nicht gefunden").arg(field));

    // Only the indexed fields can be searched.
    int best = -1;
    if (*column == NachName) {
        const auto found = search_.findName(
            std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()), std::size_t(text.size())));
        if (!found)
            throw StoreError(QStringLiteral("Der Suchtext kann nicht verglichen werden (ICU)."), Reason::Other);
        best = *found;
    } else if (*column == TeilnehmerNr) {
        const auto number = readNumber(text);
        if (!number)
            fail(QStringLiteral("'%1' ist kein gültiger Wert für das Feld '%2'")
                     .arg(text, QString::fromLatin1(columnName(*column))));
        best = search_.findNumber(*number);
    } else {
        fail(QStringLiteral("Im Feld '%1' kann nicht gesucht werden")
                 .arg(QString::fromLatin1(columnName(*column))));
    }
    if (best < 0)
        return false;
    setPosition(best);  // no change at all when it is the current row
    return true;
}

void ParticipantList::checkForChanges()
{
    if (state_ == State::Closed || !db_.connected())
        return;
    try {
        if (db_.backend()->replacedOnDisk()) {
            emit replacedOnDisk();
            return;
        }
        const QByteArray mark = db_.backend()->changeMark();
        if (!mark.isEmpty() && mark == changeMark_)
            return;
        changeMark_ = mark;
        if (state_ == State::Browsing)
            readCurrent();
    } catch (const StoreError&) {
        return;  // unreachable now; the desk's next action reports it
    }
    emit storeChanged();
}

// --- CountQuery -----------------------------------------------------------

const QString CountQuery::kStatement = QStringLiteral(
    "SELECT Count(Teilnehmer.TeilnehmerNr) AS Anzahl, Teilnehmer.checkin\r\n"
    "FROM Teilnehmer\r\n"
    "GROUP BY Teilnehmer.checkin\r\n"
    "ORDER BY Teilnehmer.checkin;\r\n");

CountQuery::CountQuery(Connection& db) : db_(db) { db_.queries_.push_back(this); }

CountQuery::~CountQuery() { std::erase(db_.queries_, this); }

void CountQuery::open()
{
    // The counts must never be stale, but a recount at every keystroke
    // costs a scan of the table: the last count is reused while the mark
    // taken before it still stands, so a change made during that count is
    // seen at the next open.
    close();
    if (!db_.connected())
        throw StoreError(name() + QStringLiteral(": ") + kNotConnected);
    QByteArray mark;
    try {
        mark = db_.backend()->changeMark();
    } catch (const StoreError&) {
        mark.clear();  // the count reports what is wrong
    }
    if (!mark.isEmpty() && mark == db_.countMark_) {
        rows_ = db_.countRows_;
    } else {
        db_.countMark_.clear();
        rows_ = db_.backend()->count(kStatement);
        db_.countMark_ = mark;
        db_.countRows_ = rows_;
    }
    at_ = 0;
    pastEnd_ = false;
    open_ = true;
}

void CountQuery::close()
{
    open_ = false;
    rows_.clear();
    at_ = 0;
    pastEnd_ = false;
}

bool CountQuery::eof() const { return !open_ || rows_.empty() || pastEnd_; }

void CountQuery::next()
{
    if (!open_)
        throw StoreError(name() + QStringLiteral(": ") + kClosed);
    if (at_ + 1 < rows_.size())
        ++at_;
    else
        pastEnd_ = true;
}

std::int32_t CountQuery::anzahl() const
{
    return open_ && at_ < rows_.size() ? rows_[at_].anzahl : 0;
}

bool CountQuery::checkin() const
{
    return open_ && at_ < rows_.size() && rows_[at_].checkin.value_or(false);
}

}  // namespace store
