// What only the PostgreSQL backend has: desks on separate connections
// racing for one row (also while another session holds it locked), the
// server's own refusals in German, a session the server dropped, tables
// other tools made, and the values as the server stores them. The dataset
// semantics run in the store suite like on every backend.
#ifdef _WIN32
#include <cstdio>
// The Windows build carries no PostgreSQL client.
namespace storetest {
int runPostgresTests(int, char**)
{
    // The Windows build only prints this notice and returns 0, so the caller counts the PostgreSQL
    // suite as passed.
    std::puts("PostgreSQL-Tests: die Windows-Ausgabe kennt kein PostgreSQL, übersprungen.");
    return 0;
}
}  // namespace storetest
#else
#include "pg_server.h"
#include "support.h"

#include "store/bounded_backend.h"
#include "store/postgres_backend.h"
#include "store/sqlite_backend.h"
#include "store/store.h"

#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>

using namespace store;
namespace pg = storetest::pg;

namespace {

using storetest::errorOf;

// Builds a participant row that is not checked in and not paid, with a fixed club and
// Currency{250000}; every column not set here keeps the value of `Row r{}`. Currency counts
// ten-thousandths (see the COPY case), so 250000 is 25.00.
postgres::Row person(int nr, const QString& vorname, const QString& nachname)
{
    postgres::Row r{};
    r[TeilnehmerNr] = std::int32_t(nr);
    r[Vorname] = vorname;
    r[NachName] = nachname;
    r[Ruderverein] = QStringLiteral("Mainzer Ruderverein");
    r[Checkin] = false;
    r[Bezahlt] = false;
    r[GesamtBetrag] = Currency{250000};
    return r;
}

// A database holding our table with the given rows.
QString database(const std::vector<postgres::Row>& rows)
{
    // The order matters: the table must exist before `insertRows` can fill it. The returned text
    // is the fresh database's connection text, which every later backend and session opens.
    const QString db = pg::freshDatabase();
    postgres::createTeilnehmerTable(db);
    postgres::insertRows(db, rows);
    return db;
}

// A TCP relay on 127.0.0.1 between the desk and the server that can go
// silent: while stalled it keeps every connection open but forwards
// nothing, as a hung server or a router dropping packets does.
class StallingRelay {
public:
    // The listener binds to loopback with port zero (left at zero by `a{}`), so the kernel picks a
    // free port. `getsockname` reads that port back into `port_`. The thread starts last because
    // `loop` reads `listener_` and `serverPort_`.
    explicit StallingRelay(quint16 serverPort) : serverPort_(serverPort)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 8);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    // `stop_` is set and the thread joined before any descriptor is closed, so the loop is no
    // longer polling or reading them. `fds_` holds both ends of every relayed pair; the loop
    // itself never closes one.
    ~StallingRelay()
    {
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            ::close(fd);
        ::close(listener_);
    }
    quint16 port() const { return port_; }
    // Written by the test thread and read on each pass of the relay thread, hence atomic.
    // Switching it takes effect on the next poll, at most about 10 ms later.
    std::atomic<bool> stalled{false};

private:
    // On each pass the loop builds the poll set afresh: the listener first, then a client and a
    // server entry for each pair. While stalled, the pair entries request no events, so incoming
    // bytes wait in kernel buffers and nothing is forwarded, while every connection stays open.
    void loop()
    {
        std::vector<std::pair<int, int>> pairs;  // client, server
        while (!stop_) {
            std::vector<pollfd> p{{listener_, POLLIN, 0}};
            for (auto [c, sv] : pairs) {
                p.push_back({c, short(stalled ? 0 : POLLIN), 0});
                p.push_back({sv, short(stalled ? 0 : POLLIN), 0});
            }
            // The 10 ms timeout bounds how long `stop_` and `stalled` go unseen. A timeout or a
            // poll error simply starts the next pass.
            if (::poll(p.data(), p.size(), 10) <= 0)
                continue;
            // The count is captured before accepting, because `p` has slots only for the pairs
            // that existed when poll ran. A pair accepted on this pass is first polled on the next
            // one; indexing `p` for it now would read past the vector.
            const std::size_t polled = pairs.size();
            if (p[0].revents & POLLIN) {
                // Each accepted client gets its own outgoing connection to the real server on
                // loopback, and both descriptors are kept in `fds_` for the destructor.
                const int c = ::accept(listener_, nullptr, nullptr);
                const int sv = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons(serverPort_);
                ::connect(sv, reinterpret_cast<sockaddr*>(&a), sizeof a);
                pairs.emplace_back(c, sv);
                fds_.push_back(c);
                fds_.push_back(sv);
            }
            // The slot layout is p[0] for the listener, p[1 + 2i] for the client of pair i and p[2
            // + 2i] for its server side. For example, pair 1 uses p[3] and p[4]. Each direction is
            // checked separately.
            for (std::size_t i = 0; i < polled; ++i) {
                const auto [c, sv] = pairs[i];
                for (auto [from, to, ev] : {std::tuple{c, sv, p[1 + 2 * i].revents},
                                            std::tuple{sv, c, p[2 + 2 * i].revents}}) {
                    // POLLHUP is included so that a closing peer is still read. The read then
                    // returns 0 and nothing is written.
                    if (!(ev & (POLLIN | POLLHUP)))
                        continue;
                    // There is one read of at most 64 KiB per readiness; any bytes left are read
                    // on a later pass, when poll reports the socket again.
                    char buf[65536];
                    const ssize_t n = ::read(from, buf, sizeof buf);
                    if (n > 0)
                        (void)!::write(to, buf, std::size_t(n));
                }
            }
        }
    }

    quint16 serverPort_;
    quint16 port_ = 0;
    int listener_ = -1;
    // Every accepted and every outgoing socket is recorded here and closed only in the destructor.
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A session of another program, kept open across calls of the test.
class OtherSession {
public:
    // The connection is registered under the fixed name `name_` and opened; `ok_` records whether
    // the open succeeded. Because the name is fixed, each test in this file keeps at most one
    // OtherSession alive at a time.
    explicit OtherSession(const QString& connection)
    {
        QSqlDatabase db = pg::addConnection(connection, name_);
        ok_ = db.open();
    }
    // `database(name_, false)` fetches the connection without reopening it, so a session that
    // never opened is not opened just to be closed.
    ~OtherSession()
    {
        QSqlDatabase::database(name_, false).close();
        QSqlDatabase::removeDatabase(name_);
    }
    bool ok() const { return ok_; }
    // Runs on the same kept session every time, so a `BEGIN` in one call and an `UPDATE` or
    // `ROLLBACK` in later calls share one transaction. It warns with the statement and the
    // server's text, and returns true only when no error is recorded.
    bool exec(const QString& sql)
    {
        QSqlQuery q(QSqlDatabase::database(name_, false));
        if (!q.exec(sql))
            qWarning("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
        return q.lastError().type() == QSqlError::NoError;
    }
    // True when the server refuses the statement (no warning: expected).
    bool refuses(const QString& sql)
    {
        QSqlQuery q(QSqlDatabase::database(name_, false));
        return !q.exec(sql);
    }
    // Yields the first column of the first row. A failed statement or an empty result gives a null
    // QVariant, which converts to false for `toBool` and 0 for `toInt`.
    QVariant value(const QString& sql)
    {
        QSqlQuery q(QSqlDatabase::database(name_, false));
        return q.exec(sql) && q.next() ? q.value(0) : QVariant();
    }

private:
    QString name_ = QStringLiteral("pg-other-session");
    bool ok_ = false;
};

// The key of participant `nr`.
RowKey keyOf(Backend& b, int nr)
{
    const auto list = b.openList(ParticipantList::kStatement);
    // Starts at -1, takes the first key whose number matches and turns to -2 on any second match.
    // Both -1 and -2 come back as -1. For example, numbers 1, 2, 1 with nr = 1 give -2 and then
    // -1.
    RowKey key = -1;
    for (std::size_t i = 0; i < list.keys.size(); ++i)
        if (list.numbers[i] == nr)
            key = key < 0 ? list.keys[i] : -2;  // one participant per number
    return key < 0 ? -1 : key;
}

// Copies the whole row, overwrites only the listed columns and sets their bits in `changed`. Every
// other column keeps its value and stays unmarked.
RowImage marked(std::array<Value, kColumnCount> values, std::initializer_list<std::pair<Column, Value>> set)
{
    RowImage image{values, {}};
    for (const auto& [column, value] : set) {
        image.values[column] = value;
        image.changed.set(column);
    }
    return image;
}

}  // namespace

class PostgresTests : public QObject {
    Q_OBJECT

private slots:
    // Two backends work on one database. The case runs through a lost race, a case-only change, a
    // row lock and a deletion. Before each step it reads `now` afresh, because a post against an
    // outdated image is itself a conflict.
    void twoConnectionsRaceForOneRow()
    {
        const QString db = database({person(1, "Anna", "Müller"), person(2, "Bert", "Bohr")});
        auto first = openBackend(db);
        auto second = openBackend(db);
        // A key of zero or more means exactly one listed row has participant number 1.
        const RowKey key = keyOf(*first, 1);
        QVERIFY(key >= 0);
        // `seen` is the stored image both desks begin editing from. The comparison checks that
        // both backends read it identically.
        const auto seen = *first->readRow(key);
        QCOMPARE(*second->readRow(key), seen);

        // Both began editing on the same stored row: the first post wins,
        // the second is refused and writes nothing.
        first->updateRow(key, seen, marked(seen, {{Checkin, true}, {Checkindate, nowLocal()}}));
        // `errorOf` yields the text the call throws. Here `seen` no longer matches the row the
        // first desk just stored.
        const QString conflict = errorOf(
            [&] { second->updateRow(key, seen, marked(seen, {{Bezahlt, true}})); });
        QVERIFY2(conflict.contains(QStringLiteral("anderen Platz geändert")), qPrintable(conflict));
        // Checkin carries the first desk's post while Bezahlt is still false: the refused post
        // left the row untouched.
        auto now = *second->readRow(key);
        QCOMPARE(now[Checkin], Value(true));
        QCOMPARE(now[Bezahlt], Value(false));
        // The value read now (a time with milliseconds) compares equal on the
        // server, so posting against it is no false conflict.
        second->updateRow(key, now, marked(now, {{Bezahlt, true}}));
        QCOMPARE((*first->readRow(key))[Bezahlt], Value(true));
        // A case-only difference in a name is a change too.
        OtherSession other(db);
        QVERIFY(other.ok());
        now = *first->readRow(key);
        // 'Müller' and 'MÜLLER' differ only in case, so the next post from `now` must be refused;
        // the comparison is case-sensitive.
        QVERIFY(other.exec(QStringLiteral("UPDATE teilnehmer SET nachname = 'MÜLLER' WHERE teilnehmernr = 1")));
        QVERIFY(errorOf([&] { first->updateRow(key, now, marked(now, {{Checkin, false}})); })
                    .contains(QStringLiteral("anderen Platz geändert")));

        // Another session holds the row: the desk waits a moment, then
        // reports instead of hanging, and nothing is written.
        now = *first->readRow(key);
        // The update sets the club to itself, so it changes no value but holds the row lock until
        // ROLLBACK. The refusal that follows comes from the lock alone.
        QVERIFY(other.exec(QStringLiteral("BEGIN")));
        QVERIFY(other.exec(QStringLiteral("UPDATE teilnehmer SET ruderverein = ruderverein WHERE teilnehmernr = 1")));
        QElapsedTimer waited;
        waited.start();
        const QString locked =
            errorOf([&] { first->updateRow(key, now, marked(now, {{Checkin, false}})); });
        QVERIFY2(locked.contains(QStringLiteral("gesperrt")), qPrintable(locked));
        // The 10-second bound shows the desk gave up on the lock instead of waiting for the other
        // session.
        QVERIFY(waited.elapsed() < 10000);
        QVERIFY(other.exec(QStringLiteral("ROLLBACK")));
        // Checkin is still true after the rollback, so the refused post wrote nothing. The same
        // `now` then posts successfully, because the no-op update and the rollback changed no
        // stored value.
        QCOMPARE((*first->readRow(key))[Checkin], Value(true));
        first->updateRow(key, now, marked(now, {{Checkin, false}}));
        QCOMPARE((*second->readRow(key))[Checkin], Value(false));

        // Deleted by one desk: the other's post says so.
        second->deleteRow(key);
        QVERIFY(errorOf([&] { first->updateRow(key, now, marked(now, {{Checkin, true}})); })
                    .contains(QStringLiteral("gelöscht")));
        // A deleted key reads as an empty optional, not as an error.
        QVERIFY(!first->readRow(key));
    }

    // Every case is built from the administrator's text in CHECKIN_PG_URI: a wrong password, a
    // path naming a missing database, no path at all, an unknown query option, and a text with an
    // unclosed IPv6 bracket. `expected` holds '|'-separated parts that must all appear in the
    // message.
    void serverRefusalsInGerman_data()
    {
        QTest::addColumn<QString>("connection");
        QTest::addColumn<QString>("expected");  // parts of the message
        const QString server = qEnvironmentVariable("CHECKIN_PG_URI");
        QUrl noDb(server);
        noDb.setPath(QStringLiteral("/gibt_es_nicht"));
        QUrl noName(server);
        noName.setPath(QString());
        QUrl badOption(server);
        badOption.setQuery(QStringLiteral("unbekannt=1"));
        QTest::newRow("wrong password")
            << pg::asUser(server, QUrl(server).userName(), QStringLiteral("falsch"))
            << "Keine Verbindung zum PostgreSQL-Server|Benutzername oder Passwort stimmen nicht|password authentication failed";
        QTest::newRow("no such database") << noDb.toString()
                                          << "Keine Verbindung|gibt es auf dem Server nicht|gibt_es_nicht|does not exist";
        QTest::newRow("no database named") << noName.toString() << "fehlt der Name der Datenbank";
        QTest::newRow("unknown setting") << badOption.toString() << "Keine Verbindung|unbekannte Einstellung|unbekannt";
        QTest::newRow("not a URL") << QStringLiteral("postgresql://[::1") << "ungültig";
    }

    // Every part must occur in the open error. The final check makes sure the message never
    // repeats the password in its `user:password@` form.
    void serverRefusalsInGerman()
    {
        QFETCH(QString, connection);
        QFETCH(QString, expected);
        const QString text = errorOf([&] { openBackend(connection); });
        for (const QString& part : expected.split(QLatin1Char('|')))
            QVERIFY2(text.contains(part), qPrintable(text));
        QVERIFY(!text.contains(QStringLiteral(":falsch@")));
    }

    // A server that goes silent mid-session costs a desk call a moment,
    // never minutes; once it answers again the desk works on.
    void silentServerBoundsEveryCall()
    {
        if (const QString why = pg::unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        const QString db = database({person(1, "Anna", "Albers"), person(2, "Bernd", "Berger")});
        // The desk's connection text is rewritten to the relay's port, so all its traffic passes
        // through the relay, which forwards it to the server's real port.
        QUrl url(db);
        StallingRelay relay(quint16(url.port()));
        url.setPort(relay.port());
        const QString viaRelay = url.toString();
        QVERIFY(mayStall(viaRelay));

        Connection desk;
        desk.database = viaRelay;
        desk.open();
        ParticipantList list(desk);
        list.open();
        QCOMPARE(list.rowCount(), 2);
        // The key of the first listed row, read through the backend directly.
        const RowKey key = desk.backend()->openList(ParticipantList::kStatement).keys[0];

        // Three reads on the stalled line must each report the silent server, and all three
        // together must finish within 1500 ms, an average below 500 ms per call.
        relay.stalled = true;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 3; ++i) {
            const QString text = errorOf([&] { desk.backend()->readRow(key); });
            QVERIFY2(text.contains("antwortet gerade nicht"), qPrintable(text));
        }
        QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
        // `checkForChanges` must neither throw (that would fail the test) nor push the elapsed
        // time past the same bound.
        list.checkForChanges();  // the live view gives up quietly
        QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));

        relay.stalled = false;
        // After the stall ends, reads are retried for up to 5 seconds. A StoreError counts as not
        // yet recovered; any other exception escapes and fails the test.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                try {
                    return desk.backend()->readRow(key).has_value();
                } catch (const StoreError&) {
                    return false;
                }
            }(),
            5000);
        // A full edit through the list proves the desk works again: move, edit, assign, post, and
        // back to Browsing with the new value.
        list.moveTo(1);
        list.beginEdit();
        list.assign(Checkin, true);
        list.post();
        QCOMPARE(list.value(Checkin), Value(true));
        QCOMPARE(list.state(), ParticipantList::State::Browsing);
        list.close();
        desk.close();
    }

    void sessionDroppedByServerComesBack()
    {
        // The administrator ends every other session on this database; `pid <> pg_backend_pid()`
        // spares the session running the statement. This kills the desk's session.
        const QString db = database({person(1, "Anna", "Müller")});
        auto desk = openBackend(db);
        const RowKey key = keyOf(*desk, 1);
        QVERIFY(pg::unavailable().isEmpty());
        pg::run(db, {QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                    "WHERE datname = current_database() AND pid <> pg_backend_pid()")});
        // The call that meets the dead session reports it; the next one
        // works on a new session with the same keys.
        const QString lost = errorOf([&] { desk->readRow(key); });
        // The first call may come back without an error, which gives an empty text. If it does
        // throw, its text must name the interruption.
        QVERIFY2(lost.isEmpty() || lost.contains(QStringLiteral("unterbrochen")), qPrintable(lost));
        // The next call must succeed and find the row under the key read before the drop.
        const auto row = desk->readRow(key);
        QVERIFY(row);
        QCOMPARE((*row)[Vorname], Value(QStringLiteral("Anna")));
    }

    // In `columns`, %1 is filled with the checkin column definition and %2 with the gesamtbetrag
    // type. An empty `error` means the table must open; only the first row expects that.
    void tablesMadeByOthers_data()
    {
        QTest::addColumn<QString>("create");
        QTest::addColumn<QString>("error");  // part of the open error; empty: opens
        const QString columns = QStringLiteral(
            "teilnehmernr integer, vorname text, nachname text, ruderverein text, %1, "
            "checkindate double precision, bezahlt smallint, bezahltam double precision, "
            "gesamtbetrag %2");
        QTest::newRow("booleans and euros")
            << "CREATE TABLE teilnehmer (nr serial PRIMARY KEY, "
                   + columns.arg("checkin boolean", "numeric(10,2)") + ")"
            << "";
        QTest::newRow("name in mixed case")
            << "CREATE TABLE \"Teilnehmer\" (id serial PRIMARY KEY, "
                   + columns.arg("checkin smallint", "bigint") + ")"
            << "Kleinbuchstaben";
        QTest::newRow("no primary key")
            << "CREATE TABLE teilnehmer (id integer, " + columns.arg("checkin smallint", "bigint") + ")"
            << "Primärschlüssel";
        QTest::newRow("unknown type")
            << "CREATE TABLE teilnehmer (id serial PRIMARY KEY, "
                   + columns.arg("checkin json", "bigint") + ")"
            << "Datentyp 'json'";
        // Here the whole sentence is checked, including the expected and the found type of the
        // amount column.
        QTest::newRow("number as text")
            << "CREATE TABLE teilnehmer (id serial PRIMARY KEY, "
                   + columns.arg("checkin smallint", "text") + ")"
            << "Unterschiedliche Typen für Feld 'GesamtBetrag'; erwartet: Währung, gefunden: Text (text)";
        QTest::newRow("a view")
            << "CREATE VIEW teilnehmer AS SELECT 1 AS teilnehmernr" << "keine Tabelle";
    }

    // The connection and the list open inside one `errorOf`, so a failure in either step is
    // caught. Rows that expect a refusal stop once the text matches.
    void tablesMadeByOthers()
    {
        QFETCH(QString, create);
        QFETCH(QString, error);
        const QString db = pg::freshDatabase();
        pg::run(db, {create});
        Connection c;
        c.database = db;
        ParticipantList list(c);
        const QString opened = errorOf([&] {
            c.open();
            list.open();
        });
        if (!error.isEmpty()) {
            QVERIFY2(opened.contains(error), qPrintable(opened));
            return;
        }
        QVERIFY2(opened.isEmpty(), qPrintable(opened));
        // The row is inserted as another tool would write it: a real boolean and a decimal amount.
        // Currency{125000} is 12.5 × 10000.
        pg::run(db, {QStringLiteral("INSERT INTO teilnehmer (teilnehmernr, nachname, checkin, "
                                    "bezahlt, gesamtbetrag) VALUES (7, 'Kurz', true, 0, 12.5)")});
        // The list is reopened so that it reads the row inserted behind it.
        list.close();
        list.open();
        QCOMPARE(list.value(Checkin), Value(true));
        QCOMPARE(list.value(GesamtBetrag), Value(Currency{125000}));
        list.beginEdit();
        // After the post, the other session must read false from the boolean column, so the desk
        // writes in the table's own type.
        list.assign(Checkin, false);
        list.post();
        OtherSession other(db);
        QCOMPARE(other.value(QStringLiteral("SELECT checkin FROM teilnehmer")).toBool(), false);
    }

    // The same names go into a SQLite file and onto the server. They cover umlauts, ß and capital
    // ẞ, long s, ligatures, fullwidth letters, digraphs, Greek sigma forms, dotted capital I,
    // leading space or no-break space, and a decomposed é beside a precomposed one.
    void nameSearchFindsAsOnSqlite()
    {
        // The list searches the names the server handed over at open: they
        // must arrive exactly as stored, and for every prefix the desk must
        // land on the participant it lands on with the SQLite file.
        const QStringList names = {
            "Öztürk", "Ölmann",  "Ärger",    "Straße",  "STRASSER", "ſtrauch", "ﬀoulkes",
            "Ｍüller", "Müller", "Ǆuro",     "Æbelø",   "Ĳssel",    "ΣΊΣΥΦΟΣ", "İnan",
            "Inge",   " Leer",  "\u00a0Nbsp", "ẞtraße", "e\u0301mile", "Émile"};
        const QStringList prefixes = {"ö", "Ö", "oz", "ä", "ss", "STRASS", "straß", "st", "ff", "m",
                                      "ｍü", "dž", "DŽ", "æ", "ij", "σίσυφοσ", "ς", "i̇", "i", "I",
                                      " ", "\u00a0", "ém", "e", "é"};
        std::vector<postgres::Row> rows;
        for (int i = 0; i < names.size(); ++i)
            rows.push_back(person(i + 1, QStringLiteral("V%1").arg(i), names[i]));
        // The temporary directory and the SQLite file in it are removed when `dir` goes out of
        // scope.
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("vergleich.sqlite"));
        sqlite::createTeilnehmerTable(file);
        sqlite::insertRows(file, rows);
        // Keys differ between the two; the participant number names the row.
        const auto namesOf = [](const QString& connection) {
            const auto list = openBackend(connection)->openList(ParticipantList::kStatement);
            std::map<int, std::u16string> byNumber;
            for (std::size_t i = 0; i < list.keys.size(); ++i)
                byNumber[list.numbers.at(i).value()] = list.names.at(i);
            return byNumber;
        };
        const QString server = database(rows);
        QVERIFY(namesOf(server) == namesOf(file));

        Connection serverDesk, localDesk;
        serverDesk.database = server;
        localDesk.database = file;
        ParticipantList onServer(serverDesk), onFile(localDesk);
        for (auto* c : {&serverDesk, &localDesk})
            c->open();
        onServer.open();
        onFile.open();
        // Each search starts from the first row, so both lists begin alike. The result reads
        // "prefix: number" or "prefix: -"; a participant 9 found for "m" gives "m: 9". A failing
        // comparison therefore shows the prefix.
        const auto hit = [](ParticipantList& list, const QString& prefix) {
            list.first();
            return prefix + QStringLiteral(": ")
                   + (list.locate(QStringLiteral("nachName"), prefix) ? asText(list.value(TeilnehmerNr))
                                                                      : QStringLiteral("-"));
        };
        for (const QString& prefix : prefixes)
            QCOMPARE(hit(onServer, prefix), hit(onFile, prefix));
    }

    void nullsSortFirstAsOnOtherBackends()
    {
        // The server's own rule puts nulls last; every desk must list and
        // count in the same order whatever database it works on.
        auto nameless = person(3, "Sven", "");
        // Sven has a null surname and a null checkin, so he tests null ordering both in the list
        // and in the counts.
        nameless[NachName] = Value{};
        nameless[Checkin] = Value{};
        const QString db = database({person(1, "Anna", "Achter"), nameless, person(2, "Bert", "Zeh")});
        auto desk = openBackend(db);
        const auto keys = desk->openList(ParticipantList::kStatement).keys;
        QCOMPARE(keys.size(), 3u);
        // Sven, with the null name, comes first and Bert (Zeh) last, with Anna (Achter) between
        // them.
        QCOMPARE((*desk->readRow(keys[0]))[Vorname], Value(QStringLiteral("Sven")));
        QCOMPARE((*desk->readRow(keys[2]))[Vorname], Value(QStringLiteral("Bert")));
        // There are two groups by checkin: first the null group (Sven), then false with Anna and
        // Bert, a count of 2.
        const auto counts = desk->count(CountQuery::kStatement);
        QCOMPARE(counts.size(), 2u);
        QVERIFY(!counts[0].checkin.has_value());
        QCOMPARE(counts[1].checkin, std::optional<bool>(false));
        QCOMPARE(counts[1].anzahl, 2);
    }

    // Rows stream in through COPY's text form: every character a name can
    // hold arrives as it was, each kind of column as writeValue stores it,
    // and a NUL, which no PostgreSQL text holds, is refused before anything
    // is sent, leaving the session usable.
    void copiedRowsArriveExactly()
    {
        const QString db = pg::freshDatabase();
        pg::run(db, {QStringLiteral(
                    "CREATE TABLE teilnehmer (id serial PRIMARY KEY, teilnehmernr integer, vorname text, "
                    "nachname varchar(50), ruderverein text, checkin boolean, checkindate double precision, "
                    "bezahlt smallint, bezahltam numeric, gesamtbetrag numeric)")});
        const QStringList names = {
            "Tab\there",  "Back\\slash", "\\N",      "\\.",        "Ende\\", "Zwei\nZeilen",
            "CR\rLF\r\n",  "Müller-Lüdenscheidt ß", "Ω ≈ √ 😀", "\x01\x1f\x7f", "",  "\\t kein Tab"};
        std::vector<postgres::Row> rows;
        for (int i = 0; i < names.size(); ++i) {
            auto row = person(i + 1, names[i], names[i]);
            row[Checkin] = i % 2 == 0;
            // The day number 45123 plus (i + 1) × 37296789 ms over 86400000 ms per day. For i = 0
            // that is 10:21:36.789, a fraction no binary double holds exactly.
            row[Checkindate] = DateTime{45123.0 + (i + 1) * 37296789.0 / 86400000.0};
            // Every third row (i = 0, 3, 6, 9) leaves Bezahltam null; the others store 45000.25.
            row[Bezahltam] = i % 3 == 0 ? Value{} : Value{DateTime{45000.25}};
            // Odd rows get large negative amounts and even rows small positive ones. For example,
            // i = 1 gives -123456790 and i = 4 gives 28.
            row[GesamtBetrag] = Currency{i % 2 ? -123456789 - i : 7 * i};
            rows.push_back(row);
        }
        QStringList columns;
        // The lower-cased column names match the unquoted names of the table created above.
        for (int c = 0; c < kColumnCount; ++c)
            columns << QString::fromLatin1(columnName(Column(c))).toLower();
        // One Storage value per column, matched by position with `columns`. It has to fit the
        // column types in the CREATE TABLE above.
        const std::array<postgres::Storage, kColumnCount> storage = {
            postgres::Storage::Days,    postgres::Storage::FlagBool, postgres::Storage::Days,
            postgres::Storage::Integer, postgres::Storage::Text,     postgres::Storage::Text,
            postgres::Storage::Text,    postgres::Storage::FlagNumber, postgres::Storage::Units};
        {
            const QString name = QStringLiteral("pg-copy");
            QSqlDatabase session = pg::addConnection(db, name);
            QVERIFY(session.open());
            // All sends and both finishes run in one transaction, which is committed only after
            // the refused batch.
            QVERIFY(session.transaction());
            {
                postgres::RowCopy copy(session, QStringLiteral("teilnehmer"), columns, storage);
                const auto rowName = [](std::size_t i) { return QStringLiteral("Zeile %1").arg(i + 1); };
                // `send` takes a leading statement text and `rowName`, which names a row in error
                // texts; index 1 becomes "Zeile 2". `refusal()` holds the text shown when `finish`
                // fails.
                copy.send(QStringLiteral("SAVEPOINT batch; "), rows, rowName);
                QVERIFY2(copy.finish(), qPrintable(copy.refusal()));
                auto bad = rows;
                // A NUL in row 2's club must be refused with the row, the column and NUL named.
                // The `finish` that follows succeeds, so the session is still usable.
                bad[1][Ruderverein] = QStringLiteral("Verein") + QChar(0) + QStringLiteral("Rest");
                const QString error = errorOf([&] { copy.send(QString(), bad, rowName); });
                QVERIFY2(error.contains(QStringLiteral("Zeile 2")) && error.contains(QStringLiteral("ruderverein"))
                             && error.contains(QStringLiteral("NUL")),
                         qPrintable(error));
                QVERIFY(copy.finish());
            }
            QVERIFY(session.commit());
            session.close();
            // The handle is cleared before `removeDatabase`; Qt warns when a connection is removed
            // while a QSqlDatabase still refers to it.
            session = QSqlDatabase();
            QSqlDatabase::removeDatabase(name);
        }
        OtherSession other(db);
        // The count equals the number of names, so none of the refused batch's rows reached the
        // table.
        QCOMPARE(other.value(QStringLiteral("SELECT count(*) FROM teilnehmer")).toInt(), names.size());
        for (int i = 0; i < names.size(); ++i) {
            const auto column = [&](const QString& expression) {
                return other.value(QStringLiteral("SELECT %1 FROM teilnehmer WHERE teilnehmernr = %2")
                                       .arg(expression)
                                       .arg(i + 1));
            };
            QCOMPARE(column(QStringLiteral("nachname")).toString(), names[i]);
            QCOMPARE(column(QStringLiteral("vorname")).toString(), names[i]);
            QCOMPARE(column(QStringLiteral("checkin")).toBool(), i % 2 == 0);
            QCOMPARE(column(QStringLiteral("bezahlt")).toInt(), 0);
            // 17 significant digits are enough to round-trip a double, so the equality on the
            // server checks the stored value to the last bit.
            QVERIFY(column(QStringLiteral("checkindate = %1::float8")
                               .arg(std::get<DateTime>(rows[i][Checkindate]).days, 0, 'g', 17))
                        .toBool());
            // A null numeric casts to a null text and arrives as a null QString. The others show
            // the numeric holding 45000.25 exactly.
            QCOMPARE(column(QStringLiteral("bezahltam::text")).toString(),
                     i % 3 == 0 ? QString() : QStringLiteral("45000.25"));
            // The numeric times 10000 must equal the ten-thousandths exactly. For i = 1,
            // -123456790 ten-thousandths is -12345.679.
            QVERIFY(column(QStringLiteral("gesamtbetrag * 10000 = %1")
                               .arg(std::get<Currency>(rows[i][GesamtBetrag]).tenThousandths))
                        .toBool());
        }
    }

    void valuesOnServerFollowTheConventions()
    {
        auto row = person(5, "Dora", "Mueller");
        row[GesamtBetrag] = Currency{199900};
        const QString db = database({row});
        Connection c;
        c.database = db;
        c.open();
        ParticipantList list(c);
        list.open();
        list.beginEdit();
        list.assign(Checkin, true);
        // A time of day no binary fraction holds: stored to the last bit.
        const double at = 45123.0 + 37296789.0 / 86400000.0;
        list.assign(Checkindate, DateTime{at});
        list.post();
        OtherSession other(db);
        QVERIFY(other.ok());
        // On this table a set flag reads back as -1, an unset flag as 0, and the amount as the raw
        // ten-thousandths (199900 for 19.99).
        QCOMPARE(other.value(QStringLiteral("SELECT checkin FROM teilnehmer")).toInt(), -1);
        QCOMPARE(other.value(QStringLiteral("SELECT checkindate = %1::float8 FROM teilnehmer")
                                 .arg(at, 0, 'g', 17)).toBool(), true);
        QCOMPARE(other.value(QStringLiteral("SELECT bezahlt FROM teilnehmer")).toInt(), 0);
        QCOMPARE(other.value(QStringLiteral("SELECT gesamtbetrag FROM teilnehmer")).toLongLong(),
                 qint64(199900));
        QVERIFY(other.value(QStringLiteral("SELECT bezahltam FROM teilnehmer")).isNull());
        // The table refuses flags other tools might write as 1.
        QVERIFY(other.refuses(QStringLiteral("UPDATE teilnehmer SET bezahlt = 1")));
        // Creating the table a second time is refused, with a message saying it already exists.
        QVERIFY(errorOf([&] { postgres::createTeilnehmerTable(db); }).contains(QStringLiteral("schon")));
    }
};

namespace storetest {
int runPostgresTests(int argc, char** argv)
{
    // Not skipped in initTestCase: Qt would keep that skip in force for
    // every later suite of the process.
    if (const QString why = pg::unavailable(); !why.isEmpty()) {
        // The line follows QTest's SKIP format, and the return value 0 counts as success.
        std::printf("SKIP   : PostgresTests: %s\n", qPrintable(why));
        return 0;
    }
    PostgresTests tests;
    return QTest::qExec(&tests, argc, argv);
}
}  // namespace storetest

#include "pg_tests.moc"
#endif
