// Every sentence the desk says, in one place: the status line, the
// questions, the counts, the cash box, the conflict list. A volunteer reads
// them at a busy desk, so they name the person and what happened in plain
// words: never a column name, never a raw stored value, times as 10:42.
#pragma once

#include "desk/desk.h"

#include <QDateTime>
#include <QString>

namespace desk::text {

using Row = std::array<store::Value, store::kColumnCount>;

enum class Act { CheckIn, CheckOut, Payment };

// "Anna Müller (RC Germania)", or "Nr 12" when the names are empty.
QString person(const Row& row);
// "Nr 12 Anna Müller (RC Germania)".
QString numberedPerson(const Row& row);
// A stored time: "10:42" today, "12.06.2026 10:42" on another day; empty
// for none (a checked-out arrival is no time).
QString time(const store::Value& v);
// The same for a narrow column: "10:42" today, "14.06.26" on another day.
QString shortTime(const store::Value& v);
QString amount(const store::Value& v);
// A yes/no flag as the grid shows it.
QString flag(bool on);
// A typed text as quoted in a sentence, cut short when long.
QString quoted(const QString& typed);

QString actWord(Act a);  // "Check-in", "Check-out", "Zahlung"

// The list and the database.
QString emptyList();
QString readOnly();
QString readOnlyTip();  // on the disabled buttons
QString noDatabase();
QString recordUnwritable(const QString& why);
// The box of a second desk started on this machine for the same database.
QString alreadyOpenHere(const QString& database);

// What the line says when the desk is ready and nothing has happened yet.
QString ready();

// Searching.
QString notFound(bool numberBox, const QString& typed);            // while typing
QString nobodyFound(bool numberBox, const QString& typed);         // when asked to act
QString nobodyChosen();
QString cannotSearch(bool numberBox, const QString& typed);  // no list open
QString notANumber(const QString& typed);
QString loneSign(const QString& typed);
QString scanNotANumber(const QString& code);
QString scanFailed(const QString& code, const QString& why);
// Digits typed and scanned into one number: which one is meant is unclear.
QString scanUnclear(const QString& shown, const QString& scanned);
// A participant found in the list whose row the database does not answer for.
QString unread(std::int32_t number);
QString describe(const Row& row, const std::vector<DeskEvent>& waiting);

// Actions.
QString stored(Act a, const Row& row, const QString& otherDeskChanged);
QString already(Act a, const Row& row);
QString alreadyElsewhere(Act a, const Row& row);
QString pending(Act a, const Row& row, bool alreadyWaiting);
QString paymentWaitsAlready(const Row& row);
QString failure(Act a, const Row& row, const store::StoreError& e);
// Which kinds of value another desk changed: "Check-in, Zahlung".
QString changedWords(const std::vector<DeskResult::Difference>& changes);
// What another desk changed, in words: "eingecheckt um 10:42".
QString changes(const std::vector<DeskResult::Difference>& changes);

// Questions.
QString paymentQuestion(const Row& row);
QString deleteQuestion(const Row& row);
QString questionClosed(bool payment, const Row& row, bool byScan);  // unanswered
QString answerForOther();
QString deleted(const Row& row);
QString notDeleted(const Row& row, const QString& why);

// Undo.
QString notUndone(const QString& why);

// The panel.
QString countIn(qint64 count, int waitingNet);
QString countOut(qint64 count);
QString cash(const Desk::Cash& c);
QString waitingNote(store::Reason why, int waiting, bool diskFull = false);
// Whether a store's error says the disk is full.
bool saysDiskFull(const QString& error);
QString conflictsButton(int count);
QString conflictsTip();
QString conflictListTitle();
QString conflictsDone();
QString payTip();
QString undoTip();

// Waiting actions and a file opened again.
QString retried(const std::vector<DeskResult>& results);
QString replayed(const std::vector<DeskResult>& results, const QString& opened);
QString replayFailed(const QString& opened, const QString& why);
QString reopenFailed(const QString& why, bool listKept);
QString reopened(bool replaced);
// The desk started without its database: why, whether it keeps trying,
// and how many actions of its record wait.
QString notOpened(const QString& why, bool retrying, int waiting);
// The database that could not be opened at start is open now.
QString openedLate();
// The desk started without its database and works on the list as it last
// read it (taken then).
QString fromCopy(const QString& why, const QDateTime& taken, int waiting);
QString waitingOnRow(const std::vector<DeskEvent>& waiting);
QString conflict(const DeskResult& r, const DeskEvent* event);
QString closing(int waiting);

}  // namespace desk::text
