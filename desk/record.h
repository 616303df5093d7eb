// The desk's own record: every action of the desk and its outcome, one CSV
// line per step, in a file on the desk's own disk. It outlives the window,
// so an action that could not be stored is never lost on close, and it
// lets the desk take its own actions back and count its cash.
//
// Where: $XDG_DATA_HOME/Checkin/ (default ~/.local/share/Checkin/), one
// file per database, named "<readable name>-<8 hex digits>.csv": the name
// from the database file or server database, the digits from a hash of
// what names the database: a file's canonical path, or a server's user,
// host, port and database (neither the scheme's spelling, the password nor
// other settings count). A record named as before, after the connection
// text without its password, is still found under that name.
//
// One desk process per record: the desk holds a lock on "<record>.lock"
// while it runs (DeskRecord::claim), and a second desk on the same
// database on this machine is refused rather than share the first one's
// undo and cash box.
//
// The file: UTF-8 with a byte order mark (so spreadsheets read umlauts),
// ";" between fields, a header line, one line per step:
//
//   field          meaning
//   Zeit           local time of the step, dd.MM.yyyy HH:mm:ss
//   Platz          the desk that acted
//   Ereignis       the event's number; every line of one action shares it
//   Aktion         Check-in, Check-out, Zahlung, Löschung, Rückgängig
//   Ergebnis       begonnen, gespeichert, bereits erledigt, abgelehnt,
//                  Konflikt, wartet, ersetzt, verworfen, geklärt (a
//                  conflict the volunteer has looked at)
//   TeilnehmerNr   the participant's number
//   Name           first and last name, for people reading the file
//   Betrag         the amount due, as the participant's row held it
//   Vorher         the columns the action writes, as they were:
//                  "checkin=Nein | checkindate=leer"
//   Nachher        the same columns as the action writes them
//   Bezug          the event an undo takes back, or that replaced this one
//   Hinweis        why it failed, or what another desk had changed
//
// Values: leer for null, Ja/Nein, whole numbers, amounts as 25,00, times as
// dd.MM.yyyy HH:mm:ss,zzz (with the stored number in brackets when the
// time alone would not give it back exactly), texts in double quotes with
// \\, \" and \n style escapes. A deletion lists all nine columns, so the
// row can be put back as it was.
//
// Write order, the crash-safety argument: the "begonnen" line of an action
// is written and synced before the database is touched; the outcome line
// (same event number) after. A crash in between leaves a begun event whose
// outcome is found by reading the row at the next start. An action taken
// while the database cannot be reached is never begun there: its one line
// says "wartet", and it is written later against its before-values. A line
// torn by a crash has no line end: it is ignored, and the next line starts
// afresh.
// Appends happen under an exclusive lock of the file, so two desk
// processes on one machine never mix their lines or numbers.
#pragma once

#include "store/store.h"

#include <QDateTime>
#include <QString>

#include <array>
#include <bitset>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace desk {

// The desk works on the store's values and rows.
using store::Column;
using store::Currency;
using store::kColumnCount;
using store::ParticipantList;
using store::Reason;
using store::StoreError;
using store::Value;

enum class DeskAction { CheckIn, CheckOut, Payment, Deletion, Undo };
enum class DeskOutcome { Begun, Stored, AlreadyDone, Refused, Conflict, Pending, Superseded, Discarded, Cleared };

QString actionWord(DeskAction a);
QString outcomeWord(DeskOutcome o);

// One action as the record knows it: the fields of its first line, the
// outcome of its last.
struct DeskEvent {
    qint64 id = 0;
    QDateTime time;  // of the first line
    QString desk;
    DeskAction action = DeskAction::CheckIn;
    DeskOutcome outcome = DeskOutcome::Begun;
    std::optional<std::int32_t> number;
    QString name;
    std::optional<Currency> amount;
    std::bitset<kColumnCount> columns;  // the columns before and after hold
    std::array<Value, kColumnCount> before{};
    std::array<Value, kColumnCount> after{};
    qint64 related = 0;  // Bezug
    bool waited = false; // one of its lines said "wartet"
    QString note;        // Hinweis
};

// A value as the record writes it, and back; nullopt for text that is no
// value of the column's kind.
QString recordValue(Column c, const Value& v);
std::optional<Value> parseRecordValue(Column c, const QString& text);

// A desk process's hold on a record, for as long as it lives.
class RecordClaim {
public:
    explicit RecordClaim(int fd) : fd_(fd) {}
    ~RecordClaim();
    RecordClaim(const RecordClaim&) = delete;
    RecordClaim& operator=(const RecordClaim&) = delete;

private:
    int fd_;  // -1: nothing held (the lock file could not be made)
};

class DeskRecord {
public:
    // The record of the database `connection` in `folder` (empty: the
    // default folder). Reads what is there; a missing file is created at
    // the first write. Throws StoreError (Reason::IO) when an existing
    // record cannot be read.
    DeskRecord(const QString& connection, QString deskName, const QString& folder = {});

    static QString defaultFolder();
    // The file name (without folder) of a database's record.
    static QString fileNameFor(const QString& connection);
    // Where the record of `connection` is in `folder` (empty: the default
    // folder): under fileNameFor, or under its earlier name where only
    // that exists.
    static QString pathFor(const QString& connection, const QString& folder = {});
    // Claims the record of `connection` for this process; null while
    // another desk (another process, or another claim here) holds it.
    // Where no lock file can be made, the claim holds nothing and the
    // record says what is wrong at its first write.
    static std::unique_ptr<RecordClaim> claim(const QString& connection, const QString& folder = {});

    QString path() const { return path_; }
    QString deskName() const { return desk_; }

    // Writes an event's first line and syncs it; returns its number. The
    // event's id and time are set here. Throws StoreError (Reason::IO)
    // when the line cannot be written and synced.
    qint64 begin(DeskEvent e);
    // Writes a later line of event `id` with its new outcome (and the
    // related event and note, when given), synced. Throws like begin.
    void finish(qint64 id, DeskOutcome outcome, const QString& note = {}, qint64 related = 0);

    // Reads the lines other processes appended since the last look.
    void refresh();

    const std::vector<DeskEvent>& events() const { return events_; }
    const DeskEvent* find(qint64 id) const;
    // Whether a stored undo takes event `id` back.
    bool undone(qint64 id) const;
    // Lines that could not be read (damaged by hand or by a crash).
    int skippedLines() const { return skipped_; }
    // Grows with every line read: what is derived from the events stays
    // valid while it stays the same.
    qint64 version() const { return offset_; }

private:
    template <class F>
    void locked(F&& write);
    void readFrom(int fd);
    void parseLine(const QString& line);
    void append(int fd, const DeskEvent& e, const QDateTime& at);
    [[noreturn]] void fail(const QString& what, int error) const;

    QString folder_;
    QString path_;
    QString desk_;
    qint64 offset_ = 0;  // bytes read so far
    qint64 lastId_ = 0;
    int skipped_ = 0;
    std::vector<DeskEvent> events_;  // in the order of their first lines
};

}  // namespace desk
