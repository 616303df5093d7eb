// The data source `teilnehmer1` (see participantmodel.h).
#include "window/participantmodel.h"

#include "desk/texts.h"

#include <QColor>
#include <QLocale>

#include <algorithm>

namespace {

// Serves the participant list to the grid as a seven-column table, with kGridColumns mapping each
// grid column, in GridColumn order, to its store column. Rows are read only when painted: rowAt
// takes the current row from the list's image and other rows from a cache filled one block at a
// time, and data() formats them through displayText and the waiting notes. listChanged, connected
// to both of the list's change signals, empties that cache and tells the grid the least it must
// know. It then emits cursorChanged and, when due, currentParticipantChanged.
const std::array<store::Column, ParticipantModel::ColumnCount> kGridColumns = {
    store::TeilnehmerNr, store::Vorname, store::NachName, store::Ruderverein,
    store::Checkin,      store::Bezahlt, store::GesamtBetrag,
};

}  // namespace

store::Column ParticipantModel::storeColumn(int gridColumn)
{
    // at() throws std::out_of_range for a grid column outside 0..6 instead of reading past the
    // array.
    return kGridColumns.at(static_cast<std::size_t>(gridColumn));
}

ParticipantModel::ParticipantModel(store::ParticipantList& list, QObject* parent)
    : QAbstractTableModel(parent), list_(list)
{
    setObjectName(QStringLiteral("teilnehmer1"));
    // These first values are what the first listChanged compares against to choose between a
    // removal, a reset or a repaint.
    open_ = list_.isOpen();
    count_ = open_ ? list_.rowCount() : 0;
    marked_ = open_ ? list_.position() : -1;
    connect(&list_, &store::ParticipantList::changed, this, &ParticipantModel::listChanged);
    connect(&list_, &store::ParticipantList::storeChanged, this, &ParticipantModel::listChanged);
}

int ParticipantModel::rowCount(const QModelIndex& parent) const
{
    // A flat table: no index has children.
    return parent.isValid() ? 0 : count_;
}

int ParticipantModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

Qt::ItemFlags ParticipantModel::flags(const QModelIndex& index) const
{
    // Selectable but never editable: the grid only shows and moves.
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

QString ParticipantModel::displayText(store::Column column, const store::Value& value)
{
    // A null shows as an empty cell whatever the column's kind.
    if (store::isNull(value))
        return QString();
    switch (store::columnKind(column)) {
    case store::Kind::Integer:
        return QString::number(store::asInt(value));  // plain digits, no grouping
    case store::Kind::Flag:
        return desk::text::flag(store::asBool(value));
    case store::Kind::Currency:
        // Currency is held in ten-thousandths, so 125000 becomes 12.5 and is formatted in the
        // locale's currency; a currency column holding another alternative shows empty.
        if (const auto* c = std::get_if<store::Currency>(&value))
            return QLocale().toCurrencyString(static_cast<double>(c->tenThousandths) / 10000.0);
        return QString();
    case store::Kind::Text:
    case store::Kind::DateTime:
        return store::asText(value);
    }
    return QString();
}

std::array<store::Value, store::kColumnCount> ParticipantModel::rowAt(int row) const
{
    // The current row comes from the list's image, so a pending edit shows.
    if (row == list_.position())
        return list_.current().values;
    if (const auto hit = rows_.find(row); hit != rows_.end())
        return hit->second;
    // Caps the cache at a few screens; clearing it only costs fresh reads.
    if (rows_.size() > 512)  // a few screens; scrolling far starts afresh
        rows_.clear();
    // A screenful around the row in one read: the grid paints top down, and
    // a row asked for is mostly the first of a new stretch (a server answers
    // a block in one round trip, where it would take one per row).
    constexpr int kBehind = 8, kBlock = 64;
    // Starting a little above the asked row, so row 100 reads rows 92 to 155 and row 3 reads rows
    // 0 to 63.
    const int first = std::max(0, row - kBehind);
    auto block = list_.displayRows(first, kBlock);
    for (int i = 0; i < int(block.size()); ++i)
        rows_.insert_or_assign(first + i, std::move(block[std::size_t(i)]));
    if (const auto hit = rows_.find(row); hit != rows_.end())
        return hit->second;
    return {};  // the list closed meanwhile
}

QVariant ParticipantModel::data(const QModelIndex& index, int role) const
{
    // Rows past count_ are not asked of the list, since count_ is what the grid was last told.
    if (!index.isValid() || index.row() >= count_)
        return {};
    const store::Column column = storeColumn(index.column());
    switch (role) {
    case Qt::DisplayRole: {
        const auto row = rowAt(index.row());
        // An arrival shows its time: "✔ 10:42" today, "✔ 14.06.26" before.
        if (column == store::Checkin && store::asBool(row[store::Checkin])) {
            const QString at = desk::text::shortTime(row[store::Checkindate]);
            // Without a time the cell shows just the flag text.
            return at.isEmpty() ? displayText(column, row[column]) : displayText(column, row[column]) + u' ' + at;
        }
        return displayText(column, row[column]);
    }
    case Qt::BackgroundRole:
    case Qt::ToolTipRole: {
        // With nothing waiting, no row is read for these roles.
        if (waiting_.empty())
            return {};
        const store::Value nr = rowAt(index.row())[store::TeilnehmerNr];
        // A row with a null number can never match a waiting note.
        const auto hit = store::isNull(nr) ? waiting_.end() : waiting_.find(store::asInt(nr));
        if (hit == waiting_.end())
            return {};
        return role == Qt::ToolTipRole ? QVariant(hit->second) : QVariant(QColor(255, 228, 160));
    }
    case Qt::TextAlignmentRole: {
        const bool right = column == store::TeilnehmerNr || column == store::GesamtBetrag;
        return QVariant::fromValue(Qt::AlignVCenter | (right ? Qt::AlignRight : Qt::AlignLeft));
    }
    default:
        return {};
    }
}

QVariant ParticipantModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal) {
        if (role == Qt::DisplayRole && section >= 0 && section < ColumnCount)
            return title(section);
        if (role == Qt::TextAlignmentRole)
            return QVariant::fromValue(Qt::AlignVCenter | Qt::AlignLeft);
        return {};
    }
    if (role == Qt::UserRole) {
        // The vertical header's UserRole carries an Indicator, and only the current row gets a
        // mark, and only while the chosen participant is shown.
        if (section != list_.position() || !targetShown_)
            return NoMark;
        return list_.state() == store::ParticipantList::State::Editing ? EditMark : CurrentMark;
    }
    return {};
}

QString ParticipantModel::title(int gridColumn)
{
    switch (gridColumn) {
    case Nr: return QStringLiteral("Nr");
    case Vorname: return QStringLiteral("Vorname");
    case NachName: return QStringLiteral("Name");
    case Ruderverein: return QStringLiteral("Verein");
    case Checkin: return QStringLiteral("Angekommen");
    case Bezahlt: return QStringLiteral("Bezahlt");
    case GesamtBetrag: return QStringLiteral("Betrag");
    default: return {};
    }
}

void ParticipantModel::setTargetShown(bool shown)
{
    if (shown == targetShown_)
        return;
    targetShown_ = shown;
    const int row = list_.position();
    // No position (-1) or a stale one past count_ sends no signal.
    if (row >= 0 && row < count_)
        emit headerDataChanged(Qt::Vertical, row, row);
}

QString ParticipantModel::numberText() const
{
    if (list_.position() < 0)
        return QString();
    const store::Value v = list_.value(store::TeilnehmerNr);
    return store::isNull(v) ? QString() : QString::number(store::asInt(v));
}

void ParticipantModel::deleteCurrent(const std::function<void()>& remove)
{
    // Lets listChanged recognise the next change as this one row's removal; it is reset on failure
    // so a later change is not mistaken for it, and the exception still reaches the caller.
    deleting_ = list_.position();
    try {
        if (remove)
            remove();
        else
            list_.deleteCurrent();
    } catch (...) {
        deleting_ = -1;
        throw;
    }
    deleting_ = -1;
}

void ParticipantModel::setWaiting(std::map<std::int32_t, QString> notes)
{
    // An equal map repaints nothing; otherwise every row is repainted for the tint and tool tip,
    // since any row may have gained or lost a note.
    if (notes == waiting_)
        return;
    waiting_ = std::move(notes);
    if (count_ > 0)
        emit dataChanged(index(0, 0), index(count_ - 1, ColumnCount - 1), {Qt::BackgroundRole, Qt::ToolTipRole});
}

void ParticipantModel::listChanged()
{
    rows_.clear();
    const bool open = list_.isOpen();
    const int count = open ? list_.rowCount() : 0;
    // A deletion in progress that left exactly one row fewer: with count_ 10 and deleting_ 4, a
    // list of 9 removes only row 4 and the grid keeps its place.
    if (open == open_ && deleting_ >= 0 && count == count_ - 1) {
        beginRemoveRows({}, deleting_, deleting_);
        count_ = count;
        deleting_ = -1;
        endRemoveRows();
    } else if (open != open_ || count != count_) {
        // Any other change in openness or count rebuilds the grid's view of the model.
        beginResetModel();
        open_ = open;
        count_ = count;
        endResetModel();
    } else if (count_ > 0) {
        // Same count: values may have changed anywhere, so all cells repaint their text.
        emit dataChanged(index(0, 0), index(count_ - 1, ColumnCount - 1), {Qt::DisplayRole});
        // Only the marks of the row left and of the current row change; a
        // header told of all rows walks them all, on every move.
        for (const int row : {marked_, list_.position()})
            if (row >= 0 && row < count_)
                emit headerDataChanged(Qt::Vertical, row, row);
    }
    // Updated only after the old marked row's header was refreshed above.
    marked_ = open ? list_.position() : -1;
    emit cursorChanged();
    // Last, so the refresh it may start sees the grid already following.
    const QString text = numberText();
    const int position = open ? list_.position() : -1;
    // The number alone misses moves between rows without a number: from position 2 to 5 with both
    // empty, the text stays empty but the position differs, so the refresh is due.
    const bool due = text != shownNumber_ || (text.isEmpty() && position != shownPosition_);
    shownNumber_ = text;
    shownPosition_ = position;
    if (due)
        emit currentParticipantChanged(text);
}
