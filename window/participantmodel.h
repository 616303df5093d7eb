// The data source `teilnehmer1`: binds the participant list to the grid and
// tells the window when the current participant changed, so that the
// hidden field `check` follows and the status refresh runs.
//
// The list stays the one owner of the cursor and the stored rows; this
// model asks the list for rows only when the grid paints them, a screenful
// in one read, so a list of any length opens at once, and keeps the rows it
// read until the list or the store changes (one repaint reads each row
// once; the live view of the other desks drops them). The current row is always taken from the list's
// row image, so values assigned by a pending edit show in the grid before
// they are stored.
#pragma once

#include "store/store.h"

#include <QAbstractTableModel>

#include <array>
#include <functional>
#include <map>
#include <unordered_map>

class ParticipantModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // Grid columns, in the order the desk shows them.
    enum GridColumn { Nr, Vorname, NachName, Ruderverein, Checkin, Bezahlt, GesamtBetrag, ColumnCount };
    static store::Column storeColumn(int gridColumn);

    // What the indicator cell of a row shows (header data, Qt::UserRole).
    enum Indicator { NoMark = 0, CurrentMark = 1, EditMark = 2 };

    ParticipantModel(store::ParticipantList& list, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    store::ParticipantList& list() const { return list_; }

    // Deletes the current participant; the grid loses just that row.
    // `remove` does the deletion when given (the desk, which records it).
    void deleteCurrent(const std::function<void()>& remove = {});

    // The text `check` shows: the number of the current participant in plain
    // digits, empty with no current participant or a null number.
    QString numberText() const;

    // Participants with an action waiting for the database, by number:
    // their rows are tinted and say so in a tool tip.
    void setWaiting(std::map<std::int32_t, QString> notes);

    // Whether the current row is shown as the chosen participant; after a
    // search that found nobody it is not, and its row carries no mark.
    void setTargetShown(bool shown);
    bool targetShown() const { return targetShown_; }

    // Shows a value the way the grid cell does.
    static QString displayText(store::Column column, const store::Value& value);
    // The grid column's title, in the volunteer's words.
    static QString title(int gridColumn);

signals:
    // The list's cursor may have moved: the grid follows.
    void cursorChanged();
    // The status refresh is due: the current participant's number text
    // changed, or another participant without a number became current (or
    // the only one left), which the number alone cannot show.
    void currentParticipantChanged(const QString& numberText);

private:
    void listChanged();
    std::array<store::Value, store::kColumnCount> rowAt(int row) const;

    store::ParticipantList& list_;
    mutable std::unordered_map<int, std::array<store::Value, store::kColumnCount>> rows_;  // by position
    QString shownNumber_;  // the number text last announced
    int shownPosition_ = -1;
    int marked_ = -1;  // the row whose header shows the current mark
    bool open_ = false;
    int count_ = 0;
    int deleting_ = -1;  // position of a row being deleted, else -1
    std::map<std::int32_t, QString> waiting_;
    bool targetShown_ = true;
};
