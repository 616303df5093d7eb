// `import` and `export`: the participant list as CSV, for organisers who
// keep their entries in a spreadsheet. Export writes RFC 4180 (comma, CRLF,
// header row) from any database the desk can open, in list order. Import
// reads what spreadsheets write (comma or semicolon, German decimal comma,
// German dates) into an SQLite or Access file or a PostgreSQL server and is
// all-or-nothing: the first bad line is named by its number and nothing is
// stored. A database (or, on a server, the table) that does not exist yet
// is made, of the kind its suffix names.
#include "store/sqlite_backend.h"
#include "tools/access_file.h"
#include "tools/command.h"
#include "tools/postgres_server.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <cstdio>

namespace {

using namespace store;

// Export column order: the grid's, then the four the desk writes.
constexpr Column kCsvColumns[] = {TeilnehmerNr, Vorname, NachName, Ruderverein, GesamtBetrag,
                                  Checkin, Checkindate, Bezahlt, Bezahltam};

const QDate kDayZero(1899, 12, 30);

QString quoteField(const QString& s)
{
    if (!s.contains(QLatin1Char(',')) && !s.contains(QLatin1Char('"')) && !s.contains(QLatin1Char('\n'))
        && !s.contains(QLatin1Char('\r')))
        return s;
    return QLatin1Char('"') + QString(s).replace(QLatin1String("\""), QLatin1String("\"\""))
           + QLatin1Char('"');
}

QString exportValue(Column c, const Value& v)
{
    if (isNull(v))
        return {};
    switch (columnKind(c)) {
    case Kind::Flag: return asBool(v) ? QStringLiteral("-1") : QStringLiteral("0");
    case Kind::DateTime: return asText(v).replace(QLatin1Char(' '), QLatin1Char('T'));
    default: return asText(v);
    }
}

int exportCsv(const std::vector<std::string>& args)
{
    if (args.size() != 2) {
        std::fprintf(stderr, "Aufruf: checkin-admin export DB CSV\n");
        return admin::Usage;
    }
    const QString target = QString::fromStdString(args[1]);
    if (target != u"-" && QFileInfo::exists(target)) {
        std::fprintf(stderr, "export: Die Datei '%s' gibt es schon; sie wird nicht überschrieben.\n",
                     args[1].c_str());
        return admin::Failure;
    }
    Connection db;
    db.database = QString::fromStdString(args[0]);
    db.open();
    ParticipantList list(db);
    list.open();

    QString text;
    QStringList header;
    for (Column c : kCsvColumns)
        header << QString::fromLatin1(columnName(c));
    text += header.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    for (int i = 0; i < list.rowCount(); ++i) {
        list.moveTo(i);
        QStringList fields;
        for (Column c : kCsvColumns)
            fields << quoteField(exportValue(c, list.value(c)));
        text += fields.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    }
    const QByteArray bytes = text.toUtf8();
    if (target == u"-") {
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
        return admin::Ok;
    }
    QFile out(target);
    if (!out.open(QIODevice::NewOnly) || out.write(bytes) != bytes.size() || !out.flush()) {
        std::fprintf(stderr, "export: '%s' kann nicht geschrieben werden.\n", args[1].c_str());
        out.remove();
        return admin::Failure;
    }
    std::printf("%d Teilnehmer nach %s geschrieben.\n", list.rowCount(), args[1].c_str());
    return admin::Ok;
}

// --- import -------------------------------------------------------------------

struct Record {
    int line = 0;  // where the record starts, 1-based
    QStringList fields;
};

// RFC 4180 with either separator; quoted fields may hold separators,
// doubled quotes and line breaks.
std::vector<Record> parseCsv(const QString& text, QChar separator, QString& error)
{
    std::vector<Record> records;
    Record current{1, {}};
    QString field;
    bool quoted = false, wasQuoted = false;
    int line = 1;
    auto endField = [&] {
        current.fields << field;
        field.clear();
        wasQuoted = false;
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar ch = text[i];
        if (quoted) {
            if (ch == u'"') {
                if (i + 1 < text.size() && text[i + 1] == u'"') {
                    field += u'"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                if (ch == u'\n')
                    ++line;
                field += ch;
            }
            continue;
        }
        if (ch == u'"' && field.isEmpty() && !wasQuoted) {
            quoted = wasQuoted = true;
        } else if (ch == u'"') {
            error = QStringLiteral("Zeile %1: Anführungszeichen mitten im Feld").arg(line);
            return {};
        } else if (ch == separator) {
            endField();
        } else if (ch == u'\r' || ch == u'\n') {
            if (ch == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
                ++i;
            endField();
            if (!(current.fields.size() == 1 && current.fields[0].isEmpty()))
                records.push_back(current);  // blank lines are skipped
            current = Record{++line, {}};
        } else {
            field += ch;
        }
    }
    if (quoted) {
        error = QStringLiteral("Zeile %1: Anführungszeichen wird nicht geschlossen").arg(current.line);
        return {};
    }
    if (!field.isEmpty() || !current.fields.isEmpty()) {
        endField();
        records.push_back(current);
    }
    return records;
}

// Exact decimal amount in ten-thousandths: "25,50", "25.5", "1.234,50 €".
std::optional<std::int64_t> parseAmount(QString t)
{
    t.remove(QChar(0x20AC)).remove(QLatin1String("EUR")).remove(QLatin1Char(' ')).remove(QChar(0xA0));
    const qsizetype comma = t.lastIndexOf(u','), point = t.lastIndexOf(u'.');
    const qsizetype decimal = std::max(comma, point);
    QString whole = decimal < 0 ? t : t.left(decimal);
    QString frac = decimal < 0 ? QString() : t.mid(decimal + 1);
    whole.remove(decimal == comma ? u'.' : u',');  // the other one groups thousands
    bool negative = whole.startsWith(u'-');
    if (negative || whole.startsWith(u'+'))
        whole.remove(0, 1);
    if (whole.isEmpty() && frac.isEmpty())
        return std::nullopt;
    if (frac.size() > 4 || whole.size() > 14)
        return std::nullopt;
    for (QChar ch : whole + frac)
        if (ch < u'0' || ch > u'9')
            return std::nullopt;
    const std::int64_t units = whole.isEmpty() ? 0 : whole.toLongLong();
    const std::int64_t parts = frac.isEmpty() ? 0 : frac.leftJustified(4, u'0').toLongLong();
    const std::int64_t value = units * 10000 + parts;
    return negative ? -value : value;
}

std::optional<double> parseDate(const QString& t)
{
    QDateTime at;
    for (const char* f : {"yyyy-MM-ddThh:mm:ss.zzz", "yyyy-MM-dd hh:mm:ss.zzz", "yyyy-MM-ddThh:mm:ss",
                          "yyyy-MM-dd hh:mm:ss", "yyyy-MM-dd hh:mm", "yyyy-MM-dd", "dd.MM.yyyy hh:mm:ss",
                          "dd.MM.yyyy hh:mm", "d.M.yyyy hh:mm", "dd.MM.yyyy", "d.M.yyyy"}) {
        at = QDateTime::fromString(t, QString::fromLatin1(f));
        if (at.isValid())
            break;
    }
    if (!at.isValid()) {
        const QDate day = QDate::fromString(t, QStringLiteral("d.M.yyyy"));
        if (!day.isValid())
            return std::nullopt;
        at = QDateTime(day, QTime(0, 0));
    }
    return static_cast<double>(kDayZero.daysTo(at.date()))
           + at.time().msecsSinceStartOfDay() / 86400000.0;
}

// Reads one field into its column's kind; an error text names the problem.
Value parseField(Column c, const QString& raw, QString& error)
{
    const QString t = raw.trimmed();
    const QString name = QString::fromLatin1(columnName(c));
    switch (columnKind(c)) {
    case Kind::Text: {
        const int limit = c == Ruderverein ? 80 : 50;
        if (raw.size() > limit)
            error = QStringLiteral("'%1' ist länger als %2 Zeichen").arg(name).arg(limit);
        return raw.isEmpty() ? Value{} : Value{raw};
    }
    case Kind::Integer: {
        if (t.isEmpty())
            return {};
        bool ok = false;
        const int n = t.toInt(&ok);
        if (!ok)
            error = QStringLiteral("'%1' ist keine ganze Zahl für '%2'").arg(t, name);
        return std::int32_t(n);
    }
    case Kind::Flag: {
        const QString l = t.toLower();
        if (l.isEmpty() || l == u"0" || l == u"nein" || l == u"false" || l == u"falsch" || l == u"n")
            return false;
        if (l == u"-1" || l == u"1" || l == u"ja" || l == u"true" || l == u"wahr" || l == u"x" || l == u"j")
            return true;
        error = QStringLiteral("'%1' ist kein Ja/Nein-Wert für '%2'").arg(t, name);
        return {};
    }
    case Kind::DateTime: {
        if (t.isEmpty())
            return {};
        const auto days = parseDate(t);
        if (!days)
            error = QStringLiteral("'%1' ist kein Datum für '%2'").arg(t, name);
        return DateTime{days.value_or(0)};
    }
    case Kind::Currency: {
        if (t.isEmpty())
            return {};
        const auto amount = parseAmount(t);
        if (!amount)
            error = QStringLiteral("'%1' ist kein Betrag für '%2'").arg(t, name);
        return Currency{amount.value_or(0)};
    }
    }
    return {};
}

int importCsv(const std::vector<std::string>& args)
{
    if (args.size() != 2) {
        std::fprintf(stderr, "Aufruf: checkin-admin import DB CSV\n");
        return admin::Usage;
    }
    const QString dbPath = QString::fromStdString(args[0]);
    QFile in(QString::fromStdString(args[1]));
    if (!in.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "import: '%s' kann nicht gelesen werden.\n", args[1].c_str());
        return admin::Failure;
    }
    QString text = QString::fromUtf8(in.readAll());
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    const auto fail = [](const QString& message) {
        std::fprintf(stderr, "import: %s\n", message.toLocal8Bit().constData());
        return admin::Failure;
    };

    const QString firstLine = text.section(QLatin1Char('\n'), 0, 0);
    const QChar separator = firstLine.count(u';') > firstLine.count(u',') ? u';' : u',';
    QString error;
    std::vector<Record> records = parseCsv(text, separator, error);
    if (!error.isEmpty())
        return fail(error);
    if (records.empty())
        return fail(QStringLiteral("Die Datei ist leer; es fehlt die Kopfzeile."));

    // Header: column names in any case and order; NachName is required.
    std::vector<Column> columns;
    for (const QString& h : records.front().fields) {
        std::optional<Column> found;
        for (Column c : kCsvColumns)
            if (h.trimmed().compare(QString::fromLatin1(columnName(c)), Qt::CaseInsensitive) == 0)
                found = c;
        if (!found)
            return fail(QStringLiteral("Zeile 1: unbekannte Spalte '%1'").arg(h));
        if (std::find(columns.begin(), columns.end(), *found) != columns.end())
            return fail(QStringLiteral("Zeile 1: Spalte '%1' kommt doppelt vor").arg(h));
        columns.push_back(*found);
    }
    if (std::find(columns.begin(), columns.end(), NachName) == columns.end())
        return fail(QStringLiteral("Zeile 1: die Spalte 'NachName' fehlt"));

    std::vector<sqlite::Row> rows;
    std::vector<int> lines;  // where each row starts in the file
    for (std::size_t r = 1; r < records.size(); ++r) {
        const Record& rec = records[r];
        if (rec.fields.size() != qsizetype(columns.size()))
            return fail(QStringLiteral("Zeile %1: %2 Felder statt %3")
                            .arg(rec.line)
                            .arg(rec.fields.size())
                            .arg(columns.size()));
        sqlite::Row row{};
        row[Checkin] = false;
        row[Bezahlt] = false;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            row[columns[i]] = parseField(columns[i], rec.fields[qsizetype(i)], error);
            if (!error.isEmpty())
                return fail(QStringLiteral("Zeile %1: %2").arg(rec.line).arg(error));
        }
        rows.push_back(row);
        lines.push_back(rec.line);
    }

    if (admin::isPostgresUri(dbPath)) {
        try {
            admin::storeParticipants(
                dbPath, rows, [&](std::size_t i) { return QStringLiteral("Zeile %1").arg(lines[i]); },
                admin::TableMode::CreateWhenMissing);
        } catch (const StoreError& e) {
            return fail(e.message());
        }
        std::printf("%zu Teilnehmer aus %s übernommen.\n", rows.size(), args[1].c_str());
        return admin::Ok;
    }
    const bool created = !QFileInfo::exists(dbPath);
    try {
        if (admin::isAccessPath(dbPath)) {
            if (created)
                admin::createParticipantFile(dbPath);
            admin::appendParticipants(dbPath, rows, [&](std::size_t i) {
                return QStringLiteral("Zeile %1").arg(lines[i]);
            });
        } else {
            if (created)
                sqlite::createTeilnehmerTable(dbPath);
            sqlite::insertRows(dbPath, rows);
        }
    } catch (const StoreError& e) {
        if (created)
            QFile::remove(dbPath);  // only the file made just now
        return fail(e.message());
    }
    std::printf("%zu Teilnehmer aus %s übernommen.\n", rows.size(), args[1].c_str());
    return admin::Ok;
}

const admin::Register exportCommand({"export", "export DB CSV",
                                     "Schreibt die Teilnehmerliste als CSV-Datei (RFC 4180, mit "
                                     "Kopfzeile); '-' schreibt auf die Standardausgabe.",
                                     exportCsv});
const admin::Register importCommand({"import", "import DB CSV",
                                     "Übernimmt Teilnehmer aus einer CSV-Datei (mit Kopfzeile) "
                                     "in die Tabelle Teilnehmer, ganz oder gar nicht; fehlt die "
                                     "Datenbank, wird sie angelegt (.mdb: Access 2000, postgresql://…: die Tabelle "
                                     "teilnehmer auf dem Server, sonst SQLite).",
                                     importCsv});

}  // namespace
