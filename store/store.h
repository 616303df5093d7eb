// The participant store as the desk window sees it.
//
// One interface, three backends (embedded SQLite, our Jet engine for Access
// files, a PostgreSQL server). The window talks only to `Connection`,
// `ParticipantList` and `CountQuery`; which backend serves them is decided by
// the connection text alone (see openBackend).
//
// Dataset states of the participant list, and the functions behind each move:
//
//            open()                 beginEdit()
//   Closed ---------> Browsing  -----------------> Editing
//      ^                 ^  <----------------------   |
//      |   close()       |   post() ok / cancel()     |  post() failed:
//      +-----------------+                            |  stays Editing, the row
//                                                     |  image keeps its values
//                                                     v  and change marks
//
// Invariants the window relies on:
//  1. In Browsing the row image of the current row is what the database held
//     when it was last read; every read clears all change marks.
//  2. In Editing the image holds the stored values read at beginEdit plus the
//     assigned ones; post writes exactly the marked columns in one update.
//  3. A post fails (and keeps Editing, image and marks unchanged) when the
//     stored row differs from the image read at beginEdit in any column, or
//     the row is gone: another desk changed it. Only a Conflict counts as
//     seen: the next post compares with the row as it is then. Any other
//     failure (Busy, IO, ...) keeps the image read at beginEdit, so a change
//     another desk made meanwhile is still reported at the next press. A
//     row found gone drops the edit (it can never be stored).
//  4. Before the cursor leaves a row in Editing, the edit is posted when a
//     column is marked, cancelled otherwise; a failed post keeps the cursor.
//  5. A successful post is durable (on disk) when it returns.
//  6. The list is read once at open: its set of rows and their order never
//     change afterwards, except that a deleted row leaves it (restoreRow
//     reads it again as a new open).
#pragma once

#include "store/search_index.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace store {

// Result columns of the list statement, in its result order (the order in
// which marked columns are written at post).
enum Column : int {
    Bezahltam = 0,
    Checkin,
    Checkindate,
    TeilnehmerNr,
    Vorname,
    NachName,
    Ruderverein,
    Bezahlt,
    GesamtBetrag,
};
constexpr int kColumnCount = 9;

// Column names as the database and the messages spell them.
const char* columnName(Column c);

// Value families of the field objects; a result column fits a field when it
// belongs to the same family.
enum class Kind { Integer, Text, Flag, DateTime, Currency };
Kind columnKind(Column c);

// Currency: a 64-bit count of ten-thousandths, as stored.
struct Currency {
    std::int64_t tenThousandths = 0;
    friend bool operator==(Currency, Currency) = default;
};

// Date/Time: days since 1899-12-30 00:00, time of day as the fraction.
struct DateTime {
    double days = 0.0;
    friend bool operator==(DateTime, DateTime) = default;
};

// A column value or null (monostate). Integer columns hold int32_t, text
// QString, flags bool, and the two special kinds above.
using Value = std::variant<std::monostate, bool, std::int32_t, DateTime, Currency, QString>;

inline bool isNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// Reads with the null conventions of the desk: null reads as 0, false, "".
std::int32_t asInt(const Value& v);
bool asBool(const Value& v);
QString asText(const Value& v);

// Local date and time now, to the millisecond, as a Date/Time value.
DateTime nowLocal();

struct RowImage {
    std::array<Value, kColumnCount> values{};
    std::bitset<kColumnCount> changed{};
};

// Why a store call failed. Every backend sets it where it raises, from its
// database's own error codes; the list decides by it, never by the text.
enum class Reason {
    Conflict,      // the stored row changed since the edit began
    RowGone,       // the row was deleted since the edit began
    ReadOnly,      // the file, its folder, the drive or the login may not write
    Damaged,       // the database file is damaged or incomplete
    IO,            // reading or writing failed: disk, network, lost connection
    Invalid,       // a request that cannot be met: missing table or field, bad value
    Busy,          // another program held a lock longer than the desk waits
    NotSupported,  // a file or feature the store cannot handle
    Other,
};

// The one error type of the store: `message()` is the German text the error
// box shows, already with the dataset name in front where that applies.
class StoreError : public std::runtime_error {
public:
    explicit StoreError(const QString& message, Reason reason = Reason::Other);
    QString message() const;
    Reason reason() const { return reason_; }

private:
    Reason reason_;
};

// Identity of a stored row inside one backend (SQLite rowid, Jet row
// pointer, ...). Stable for the life of an open list.
using RowKey = std::int64_t;

struct ResultColumn {
    QString name;  // as the statement returns it
    Kind kind;
    QString declaredType = {};  // as the database declares it; only for messages
};

// German name of a kind, as the type-mismatch message shows it.
QString kindName(Kind k);

// What every backend says when an optimistic post finds the stored row
// changed, or gone, since the edit began (the desks must read the same).
QString conflictMessage();
QString rowDeletedMessage();

// The messages of the other reasons, alike on every backend. `file` names
// the database in the message; `detail` is the database's own German (or
// the server's) explanation, appended when there is one; for damage it is
// the finding alone ("Seite 40 fehlt"), as the lead already says "beschädigt".
QString busyMessage();
QString fileReplacedMessage();
QString readOnlyMessage();
QString damagedMessage(const QString& file, const QString& detail = {});
QString ioMessage(const QString& file, const QString& detail = {});

// Throws the reason and message of every backend unless `path` names an
// existing regular file: a FIFO would block a database's open until some
// writer came, a device would be read as if it were a file.
void requireRegularFile(const QString& path);

// Whether files in `dir` lie on a file system other machines share (NFS,
// SMB, FUSE mounts such as sshfs, ...); true when it cannot be told.
bool onNetworkFileSystem(const QString& dir);

// Which file a path leads to now (device and inode), so that a backend can
// tell later whether the path still leads to the file it has open.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool known = false;
};
FileIdentity fileIdentity(const QString& path);
// True when `path` now leads to another file than `opened`, or to none
// (a path that cannot be looked at right now counts as unchanged).
bool leadsElsewhere(const QString& path, const FileIdentity& opened);

struct CountRow {
    std::optional<bool> checkin;  // null when the group's stored flag is null
    std::int32_t anzahl = 0;
};

// What each backend owes. All calls come from the GUI thread. Every failure
// is thrown as StoreError with the backend's own German text (no dataset
// name in front: the list adds it where the message is its own) and the
// reason its database gave.
class Backend {
public:
    virtual ~Backend() = default;

    // Runs the list statement (text passed unchanged) and returns its result
    // columns and, per row in the statement's order, its key and the last
    // name (NachName; empty for null) and participant number (TeilnehmerNr)
    // it has now. The list searches those, so a keystroke never asks the
    // database.
    struct ListResult {
        std::vector<ResultColumn> columns;
        std::vector<RowKey> keys;
        std::vector<std::u16string> names;
        std::vector<std::optional<std::int32_t>> numbers;
    };
    virtual ListResult openList(const QString& statement) = 0;

    // Reads one row afresh from the database, values in Column order;
    // nullopt when the row no longer exists.
    virtual std::optional<std::array<Value, kColumnCount>> readRow(RowKey key) = 0;

    // Reads the rows of `keys` afresh, in that order, handing each to `row`
    // (nullopt for one that no longer exists) until it returns false. For a
    // pass over the whole list (export) and for a screenful of the grid: a
    // backend overrides it where rows come cheaper together than one by one.
    using RowSink = std::function<bool(const std::optional<std::array<Value, kColumnCount>>& row)>;
    virtual void readRows(const std::vector<RowKey>& keys, const RowSink& row)
    {
        for (const RowKey key : keys)
            if (!row(readRow(key)))
                return;
    }

    // Writes the marked columns of `image` in one durable update, provided
    // the stored row still equals `expected` (the values read at
    // beginEdit); otherwise writes nothing and throws Conflict, or RowGone
    // when the row no longer exists.
    virtual void updateRow(RowKey key, const std::array<Value, kColumnCount>& expected,
                           const RowImage& image) = 0;

    // Deletes the row; a row already gone counts as deleted.
    virtual void deleteRow(RowKey key) = 0;

    // Adds one row holding `row` (Column order; columns of the table that
    // the list does not read stay empty or take their defaults), durable
    // when it returns; its key. Only the desk's undo of a deletion puts a
    // row back: the store creates none otherwise.
    virtual RowKey insertRow(const std::array<Value, kColumnCount>& row);

    // Runs the count statement (text passed unchanged), fresh every call.
    virtual std::vector<CountRow> count(const QString& statement) = 0;

    // False when the file or the connection is read-only.
    virtual bool writable() const = 0;

    // True when the last write ran out of time without an answer: it may
    // still be carried out (it is on its way to a share or a server), so
    // its change must not be taken for one that never happened.
    virtual bool lastWriteUnanswered() const { return false; }

    // True when the path the database was opened by now leads to another
    // file, or to none: a copy moved over it, a restore, a sync tool. The
    // open file is then no longer the database anybody else sees, and the
    // desk opens the path again rather than write into the old one. Also
    // true when the open file cannot be read any more but the path can (a
    // share mounted again leaves the old descriptors dead).
    virtual bool replacedOnDisk() { return false; }
    // True when the file this backend opened no longer answers at all (its
    // share dropped), as against one that still reads but is no longer at
    // the path.
    virtual bool openFileLost() { return false; }

    // A token that changes whenever the stored participants may have
    // changed, by this desk or any other; cheap enough to ask at every
    // keystroke. Empty when the backend cannot tell right now: the caller
    // re-reads.
    virtual QByteArray changeMark() { return {}; }
};

// Chooses the backend by the connection text (store/connection_text.h): a
// path ending in .mdb or .accdb opens our Jet engine, a server address
// PostgreSQL, every other path SQLite. Throws StoreError with the engine's message when the
// database cannot be opened.
// Reading: nothing is written, not even to finish a write another program
// left cut off (an SQLite journal, an Access file's journal): such a file
// is refused with a message saying so. For the organiser's check and export.
enum class OpenFor { Writing, Reading };
std::unique_ptr<Backend> openBackend(const QString& connection, OpenFor purpose = OpenFor::Writing);

// The backends openBackend chooses from.
std::unique_ptr<Backend> openSqliteBackend(const QString& path);
std::unique_ptr<Backend> openJetBackend(const QString& path, OpenFor purpose = OpenFor::Writing);

// The window's connection `db`.
class Connection {
public:
    QString database;  // may only change while closed
    void open(OpenFor purpose = OpenFor::Writing);  // throws StoreError
    // Opens on a backend made elsewhere (tests inject fakes this way).
    void openWith(std::unique_ptr<Backend> backend);
    // Closes this connection and goes on with the database `opened` has
    // open (on the same path); `opened` is closed then.
    void takeOver(Connection& opened) { openWith(std::move(opened.backend_)); }
    void close();      // closes every dataset open on it first
    bool connected() const { return backend_ != nullptr; }
    Backend* backend() const { return backend_.get(); }

private:
    friend class ParticipantList;
    friend class CountQuery;
    std::unique_ptr<Backend> backend_;
    std::vector<class ParticipantList*> lists_;
    std::vector<class CountQuery*> queries_;
    // The last count, and the backend's mark taken just before it ran
    // (empty: not to be reused).
    QByteArray countMark_;
    std::vector<CountRow> countRows_;
};

// The participant list `teilnehmer`.
class ParticipantList : public QObject {
    Q_OBJECT
public:
    enum class State { Closed, Browsing, Editing };

    static const QString kStatement;  // three lines, each ending in CR LF

    explicit ParticipantList(Connection& db, QObject* parent = nullptr);
    ~ParticipantList() override;

    QString name() const { return QStringLiteral("teilnehmer"); }

    void open();   // requires an open connection; checks the nine fields
    void close();  // drops a pending edit without storing it
    State state() const { return state_; }
    bool isOpen() const { return state_ != State::Closed; }
    bool isEmpty() const { return keys_.empty(); }

    // Rows and cursor. Positions are 0-based here; -1 means no current row.
    int rowCount() const;
    int position() const { return pos_; }
    void first();
    void last();
    void next();
    void prior();
    void moveBy(int delta);
    void moveTo(int position);  // clamped to the list

    // The current row image (all null with no current row), and the image of
    // any row for display (read afresh from the database at every call;
    // views keep their own copies). displayRow never throws, because views
    // call it while painting: a row deleted by another desk shows as all
    // null; while the database is out of reach a row shows as last read. The current row in Editing
    // shows its pending values.
    const RowImage& current() const { return image_; }
    // True when the current row could not be read (the database out of
    // reach) and was never read before: its image holds the number only,
    // as one not yet arrived and not yet paid.
    bool currentUnread() const { return unread_; }
    Value value(Column c) const { return image_.values[c]; }
    std::array<Value, kColumnCount> displayRow(int position) const;
    // The same for `count` rows from `first` (clamped to the list), read in
    // one pass: what a grid paints at once costs one call to the database,
    // not one per row.
    std::vector<std::array<Value, kColumnCount>> displayRows(int first, int count) const;

    // Every row of the list in list order, read afresh in one pass (a row
    // deleted meanwhile is left out), until `row` returns false. The cursor
    // and the current row stay as they are.
    void readAll(const std::function<bool(const std::array<Value, kColumnCount>& row)>& row) const;

    // Editing.
    void beginEdit();
    void assign(Column c, const Value& v);
    void post();
    void cancel();
    void deleteCurrent();

    // The current row as the database holds it now (nullopt when it is
    // gone or there is no current row); the image is left as it is.
    std::optional<std::array<Value, kColumnCount>> storedRow() const;
    // The rows' keys in list order.
    const std::vector<RowKey>& keys() const { return keys_; }
    // The backend's lastWriteUnanswered: the write that just failed may
    // still land.
    bool lastWriteUnanswered() const;
    // In Editing: the stored row the pending edit is compared with at post
    // (read at beginEdit, or at the last conflict). All null otherwise.
    const std::array<Value, kColumnCount>& editBase() const { return stored_; }

    // Puts a row back (the undo of a deletion): inserts it, then reads the
    // list again with the cursor on it. A rare action, so the list is read
    // afresh rather than patched. The insert stands even when the re-read
    // throws; then the list is closed.
    void restoreRow(const std::array<Value, kColumnCount>& row);

    // Moves to the first row in list order matching `text` in the field
    // named `field` (case-insensitive name: "nachName", "Teilnehmernr").
    // Returns false without moving when nothing matches or the list is
    // closed or empty; throws StoreError for a number that is not one.
    // Names and numbers are those read at open (invariant 6), so a search
    // never waits for the database.
    bool locate(const QString& field, const QString& text);

    // The live view of the other desks: asks the backend whether the store
    // changed since the last look. If so, the current row is read again
    // (unless an edit is pending, which stays as it is) and storeChanged()
    // tells the views. The cursor never moves. A store that cannot be
    // reached is not reported here; the next action of the desk does that.
    void checkForChanges();

signals:
    // Every change of the list's state, cursor or current values; views
    // re-read what they show.
    void changed();
    // The stored rows may have changed elsewhere; views re-read what they
    // show, and the desk its counts.
    void storeChanged();
    // The database file at the path is another one now (see
    // Backend::replacedOnDisk); the desk opens it again.
    void replacedOnDisk();

private:
    void leaveRow();  // rule 4
    void dropEdit();  // back to Browsing with the row as stored
    // Whether a stored row is exactly the pending edit applied to the
    // values it was begun on (the edit is already stored).
    bool holdsEdit(const std::array<Value, kColumnCount>& row) const;
    void readCurrent();
    void setPosition(int pos);
    void notify();  // emits changed()
    void requireOpen() const;
    [[noreturn]] void fail(const QString& text, Reason reason = Reason::Invalid) const;

    Connection& db_;
    State state_ = State::Closed;
    std::vector<RowKey> keys_;
    int pos_ = -1;
    RowImage image_;
    std::array<Value, kColumnCount> stored_{};  // as read at beginEdit

    SearchIndex search_;  // names and numbers as read at open
    // Every row as last read, shown while the database is out of reach.
    mutable std::unordered_map<RowKey, std::array<Value, kColumnCount>> known_;
    std::vector<std::optional<std::int32_t>> numbers_;  // per row, as read at open
    bool unread_ = false;  // the current row could not be read and was never read before
    QByteArray changeMark_;  // the backend's mark at the last look
};

// The count query `query`: open, read, next, close, as the status refresh
// uses it.
class CountQuery {
public:
    static const QString kStatement;  // four lines, each ending in CR LF

    explicit CountQuery(Connection& db);
    ~CountQuery();

    QString name() const { return QStringLiteral("query"); }

    // Counts afresh, unless the backend's change mark (taken before the
    // last count on this connection) says the store has not changed since:
    // then the last count is shown again. Never stale, rarely recounted.
    void open();
    void close();
    bool isOpen() const { return open_; }
    bool eof() const;  // no rows, or next() tried to pass the last one
    void next();
    std::int32_t anzahl() const;
    bool checkin() const;

private:
    Connection& db_;
    bool open_ = false;
    std::vector<CountRow> rows_;
    std::size_t at_ = 0;
    bool pastEnd_ = false;
};

}  // namespace store
