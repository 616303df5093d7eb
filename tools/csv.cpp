// `import` and `export`: the participant list as CSV, for organisers who
// keep their entries in a spreadsheet. Export writes RFC 4180 (comma, CRLF,
// header row) from any database the desk can open, in list order. Import
// reads what spreadsheets write (comma or semicolon, German decimal comma,
// German dates) into an SQLite or Access file or a PostgreSQL server and is
// all-or-nothing: the first bad line is named by its number and nothing is
// stored. A database (or, on a server, the table) that does not exist yet
// is made, of the kind its suffix names.
//
// The file is opened in spreadsheets, so both ways are guarded: export puts
// an apostrophe before a name that a spreadsheet would take for a formula
// (=, +, -, @, tab, CR first) and import takes it off again, so a round
// trip is exact; import reads UTF-8 (Windows-1252 only when the whole file
// is valid there and not in UTF-8), refuses NULs and text after a closing
// quote, and refuses a participant number twice, on every kind of database.
#include "store/connection_text.h"
#include "store/platform.h"
#include "store/sqlite_backend.h"
#include "tools/access_file.h"
#include "tools/cli.h"
#include "tools/output_file.h"
#include "tools/workbook.h"
#include "tools/xlsx_reader.h"
#include "tools/command.h"
#include "tools/postgres_server.h"

#include "jet/database.h"
#include "jet/export.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringEncoder>
#include <QTextStream>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>

namespace {

using namespace store;

// Export column order: the grid's, then the four the desk writes.
constexpr Column kCsvColumns[] = {TeilnehmerNr, Vorname, NachName, Ruderverein, GesamtBetrag,
                                  Checkin, Checkindate, Bezahlt, Bezahltam};

const QDate kDayZero(1899, 12, 30);

// A text a spreadsheet would run as a formula, also behind apostrophes
// already there: those get one more, so that import's taking one off
// gives back every name exactly.
bool needsApostrophe(const QString& text)
{
    qsizetype i = 0;
    while (i < text.size() && text[i] == u'\'')
        ++i;
    if (i == text.size())
        return false;
    const QChar first = text[i];
    return first == u'=' || first == u'+' || first == u'-' || first == u'@' || first == u'\t'
           || first == u'\r';
}

// The export's output: values appended straight into one byte buffer,
// handed on a megabyte at a time, so a list of a million participants
// costs no string per value and no more memory than a chunk.
class CsvOut {
public:
    // `sink` takes each full chunk; null keeps everything (standard output
    // gets nothing before the whole list is read).
    // `excel`: the form a German spreadsheet opens with a double-click
    // (semicolons, decimal comma, German dates, Ja/Nein); the caller writes
    // the byte-order mark.
    CsvOut(std::function<bool(const std::string&)> sink, bool excel) : sink_(std::move(sink)), excel_(excel)
    {
    }
    char separator() const { return excel_ ? ';' : ','; }

    bool row(const std::array<Value, kColumnCount>& values)
    {
        bool first = true;
        for (Column c : kCsvColumns) {
            if (!first)
                buf_ += separator();
            first = false;
            field(c, values[c]);
        }
        buf_ += "\r\n";
        return buf_.size() < kChunk || flush();
    }
    void raw(std::string_view text) { buf_ += text; }
    bool flush()
    {
        if (!sink_)
            return true;
        const bool ok = sink_(buf_);
        buf_.clear();
        return ok;
    }
    const std::string& held() const { return buf_; }

private:
    static constexpr std::size_t kChunk = 1 << 20;

    void number(std::int64_t v, int width = 0)
    {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
        for (auto n = end - digits; n < width; ++n)
            buf_ += '0';
        buf_.append(digits, end);
    }

    // Quoted when it holds a separator, a quote or a line break; an
    // apostrophe before a formula start.
    void text(const QString& t)
    {
        bool quote = false;
        for (const QChar ch : t)
            if (ch == QLatin1Char(separator()) || ch == u'"' || ch == u'\n' || ch == u'\r') {
                quote = true;
                break;
            }
        if (quote)
            buf_ += '"';
        if (needsApostrophe(t))
            buf_ += '\'';
        const std::size_t at = buf_.size();
        buf_.resize(at + std::size_t(encoder_.requiredSpace(t.size())));
        char* end = encoder_.appendToBuffer(buf_.data() + at, t);
        buf_.resize(std::size_t(end - buf_.data()));
        if (quote) {
            // Doubled quotes, from the back so each is seen once.
            for (std::size_t i = buf_.size(); i-- > at;)
                if (buf_[i] == '"')
                    buf_.insert(i, 1, '"');
            buf_ += '"';
        }
    }

    void field(Column c, const Value& v)
    {
        if (isNull(v))
            return;
        // Day 0 (30.12.1899) is what the desk writes for "no time" when a
        // participant is checked out again or a payment taken back.
        if (const auto* d = std::get_if<DateTime>(&v); d && d->days == 0)
            return;
        switch (columnKind(c)) {
        case Kind::Flag:
            if (excel_)
                buf_ += asBool(v) ? "Ja" : "Nein";
            else
                buf_ += asBool(v) ? "-1" : "0";
            return;
        case Kind::Integer:
            if (const auto* i = std::get_if<std::int32_t>(&v))
                return number(*i);
            break;
        case Kind::Currency:
            if (const auto* m = std::get_if<Currency>(&v)) {
                // Exact decimal text: "15.5", "-0.0001", "60".
                const bool negative = m->tenThousandths < 0;
                const auto magnitude = negative ? 0 - static_cast<std::uint64_t>(m->tenThousandths)
                                                : static_cast<std::uint64_t>(m->tenThousandths);
                if (negative)
                    buf_ += '-';
                char digits[24];
                buf_.append(digits, std::to_chars(digits, digits + sizeof digits, magnitude / 10000).ptr);
                if (auto frac = magnitude % 10000; frac || excel_) {
                    int width = 4;
                    while (frac % 10 == 0 && width > (excel_ ? 2 : 0))
                        frac /= 10, --width;
                    if (width == 3 && !excel_)  // "1.234" would read back as thousands
                        frac *= 10, width = 4;
                    buf_ += excel_ ? ',' : '.';
                    number(std::int64_t(frac), width);
                }
                return;
            }
            break;
        case Kind::DateTime:
            if (const auto* d = std::get_if<DateTime>(&v); d && dateTime(d->days))
                return;
            break;
        case Kind::Text:
            return text(asText(v));
        }
        // Whatever the fast forms above leave, in the desk's own words.
        QString t = asText(v);
        if (columnKind(c) == Kind::DateTime)
            t.replace(QLatin1Char(' '), QLatin1Char('T'));
        const QByteArray bytes = t.toUtf8();
        buf_.append(bytes.constData(), std::size_t(bytes.size()));
    }

    // "yyyy-MM-ddThh:mm:ss.zzz" for the years of four digits, as the desk
    // shows a stored time (wall clock, no time zone); false leaves the rest
    // to the desk's own formatting.
    bool dateTime(double days)
    {
        if (!std::isfinite(days) || std::abs(days) > 3e6)
            return false;
        const double whole = std::floor(days);
        auto ms = std::llround((days - whole) * 86400000.0);
        auto day = static_cast<std::int64_t>(whole);
        if (ms >= 86400000) {
            ++day;
            ms -= 86400000;
        }
        const auto [y, m, d] = jet::civilDate(day);
        if (y < 1000 || y > 9999)
            return false;
        if (excel_) {
            // "15.06.2026 08:30"; seconds only when there are any, so
            // nothing is lost on the way back.
            number(d, 2);
            buf_ += '.';
            number(m, 2);
            buf_ += '.';
            number(y, 4);
            buf_ += ' ';
            number(ms / 3600000, 2);
            buf_ += ':';
            number(ms / 60000 % 60, 2);
            if (ms % 60000) {
                buf_ += ':';
                number(ms / 1000 % 60, 2);
                if (ms % 1000) {
                    buf_ += ',';
                    number(ms % 1000, 3);
                }
            }
            return true;
        }
        number(y, 4);
        buf_ += '-';
        number(m, 2);
        buf_ += '-';
        number(d, 2);
        buf_ += 'T';
        number(ms / 3600000, 2);
        buf_ += ':';
        number(ms / 60000 % 60, 2);
        buf_ += ':';
        number(ms / 1000 % 60, 2);
        buf_ += '.';
        number(ms % 1000, 3);
        return true;
    }

    std::function<bool(const std::string&)> sink_;
    bool excel_;
    std::string buf_;
    QStringEncoder encoder_{QStringEncoder::Utf8};
};

// The ending of an export's file decides its form; no other is guessed at.
enum class ExportForm { Csv, Xlsx, Unknown };
ExportForm exportForm(const QString& target)
{
    if (target == u"-")
        return ExportForm::Csv;
    const QString suffix = QFileInfo(target).suffix().toLower();
    if (suffix == u"csv" || suffix == u"txt")
        return ExportForm::Csv;
    if (suffix == u"xlsx")
        return ExportForm::Xlsx;
    return ExportForm::Unknown;
}

std::optional<double> parseDate(const QString& t);

// The part of the list an organiser asks for: who has not arrived or not
// paid yet, one club, who arrived between two times. Empty: everybody.
struct Selection {
    bool notArrived = false, notPaid = false;
    std::optional<QString> club;
    std::optional<double> arrivedFrom, arrivedUntil;

    bool any() const { return notArrived || notPaid || club || arrivedFrom || arrivedUntil; }
    bool operator()(const std::array<Value, kColumnCount>& row) const
    {
        const bool arrived = !isNull(row[Checkin]) && asBool(row[Checkin]);
        if (notArrived && arrived)
            return false;
        if (notPaid && !isNull(row[Bezahlt]) && asBool(row[Bezahlt]))
            return false;
        if (club && (isNull(row[Ruderverein]) ? QString() : asText(row[Ruderverein])).trimmed().compare(*club, Qt::CaseInsensitive) != 0)
            return false;
        if (arrivedFrom || arrivedUntil) {
            const auto* when = std::get_if<DateTime>(&row[Checkindate]);
            if (!arrived || !when || when->days == 0)
                return false;
            // To the second, so that "bis 10:00" takes 10:00:00.400 in.
            const double at = std::floor(when->days * 86400.0 + 1e-6);
            if ((arrivedFrom && at < std::floor(*arrivedFrom * 86400.0 + 1e-6)) ||
                (arrivedUntil && at > std::floor(*arrivedUntil * 86400.0 + 1e-6)))
                return false;
        }
        return true;
    }
};

int exportList(const std::vector<std::string>& args)
{
    std::vector<std::string> files;
    bool excel = false;
    Selection selection;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool valued = a == "--club" || a == "--arrived-from" || a == "--arrived-until";
        if (valued && i + 1 >= args.size()) {
            std::fprintf(stderr, "export: %s braucht einen Wert.\n", a.c_str());
            return admin::Usage;
        }
        if (a == "--excel") {
            excel = true;
        } else if (a == "--not-arrived") {
            selection.notArrived = true;
        } else if (a == "--not-paid") {
            selection.notPaid = true;
        } else if (a == "--club") {
            selection.club = QString::fromStdString(args[++i]).trimmed();
        } else if (valued) {
            const QString text = QString::fromStdString(args[++i]).trimmed();
            const auto when = parseDate(text);
            if (!when) {
                std::fprintf(stderr, "export: '%s' ist keine Zeit für %s (z. B. \"15.06.2026 08:30\").\n",
                             args[i].c_str(), a.c_str());
                return admin::Usage;
            }
            (a == "--arrived-from" ? selection.arrivedFrom : selection.arrivedUntil) = when;
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            std::fprintf(stderr, "export: unbekannte Option '%s'.\n", a.c_str());
            return admin::Usage;
        } else {
            files.push_back(a);
        }
    }
    if (selection.notArrived && (selection.arrivedFrom || selection.arrivedUntil)) {
        std::fprintf(stderr, "export: --not-arrived und --arrived-from/--arrived-until schließen sich aus.\n");
        return admin::Usage;
    }
    if (files.size() != 2) {
        std::fprintf(stderr, "Aufruf: checkin-admin export DB DATEI [--excel] [--not-arrived] [--not-paid] [--club "
                             "VEREIN] [--arrived-from ZEIT] [--arrived-until ZEIT]\n");
        return admin::Usage;
    }
    const QString target = QString::fromStdString(files[1]);
    const ExportForm form = exportForm(target);
    if (form == ExportForm::Unknown) {
        std::fprintf(stderr,
                     "export: '%s' hat keine bekannte Endung; möglich sind .csv (auch .txt) und .xlsx, oder "
                     "'-' für die Standardausgabe.\n",
                     files[1].c_str());
        return admin::Usage;
    }
    if (form == ExportForm::Xlsx && excel) {
        std::fprintf(stderr, "export: --excel gilt für CSV; eine .xlsx-Datei ist schon eine Arbeitsmappe.\n");
        return admin::Usage;
    }
    if (target != u"-") {
        if (const QString problem = admin::newFileProblem(target, admin::partPath(target)); !problem.isEmpty()) {
            std::fprintf(stderr, "export: %s\n", problem.toUtf8().constData());
            return admin::Failure;
        }
    }
    admin::InterruptGuard guard;  // Ctrl+C leaves no half-written file
    Connection db;
    db.database = QString::fromStdString(files[0]);
    db.open(OpenFor::Reading);  // an export changes nothing, not even a write left cut off
    ParticipantList list(db);
    list.open();
    if (form == ExportForm::Xlsx)
        return admin::writeWorkbook(list, target, selection.any() ? admin::RowFilter(selection) : admin::RowFilter());

    // Into a file of its own chunk by chunk, named only once complete; a
    // read or write failing half-way removes it, so no list that looks
    // complete is left behind.
    admin::OutputFile out(target, QString::fromStdString(files[1]));
    const bool toFile = target != u"-";
    if (toFile && !out.open()) {
        std::fprintf(stderr, "export: %s\n", out.error().toUtf8().constData());
        return admin::Failure;
    }
    CsvOut csv(toFile ? std::function<bool(const std::string&)>([&](const std::string& chunk) {
        return out.write(chunk.data(), qint64(chunk.size()));
    })
                      : nullptr,
               excel);
    admin::Progress progress("export", "Zeilen");
    progress.setPhase({}, std::size_t(list.rowCount()));
    bool written = true;
    int rows = 0;
    try {
        if (excel)
            csv.raw("\xEF\xBB\xBF");  // UTF-8, so umlauts are not read as Windows-1252
        for (std::size_t i = 0; i < std::size(kCsvColumns); ++i) {
            if (i > 0)
                csv.raw(std::string_view(excel ? ";" : ","));
            // The spreadsheet form is read by people: German headers.
            if (excel)
                csv.raw(admin::germanHeader(kCsvColumns[i]).toStdString());
            else
                csv.raw(columnName(kCsvColumns[i]));
        }
        csv.raw("\r\n");
        std::size_t seen = 0;
        list.readAll([&](const std::array<Value, kColumnCount>& row) {
            progress.update(seen++);
            if (!selection(row))
                return true;
            ++rows;
            written = csv.row(row);
            return written;
        });
        written = written && csv.flush();
    } catch (const admin::Interrupted&) {
        progress.done();
        out.abandon();
        std::fprintf(stderr, "export: abgebrochen; es wurde nichts geschrieben.\n");
        return admin::kInterruptedExit;
    } catch (...) {
        out.abandon();
        throw;
    }
    progress.done();
    if (!toFile) {
        const std::string& text = csv.held();
        std::fwrite(text.data(), 1, text.size(), stdout);
        return admin::Ok;
    }
    if (!written || !out.publish()) {
        std::fprintf(stderr, "export: %s\n", out.error().toUtf8().constData());
        return admin::Failure;
    }
    std::printf("%d Teilnehmer nach %s geschrieben.\n", rows, files[1].c_str());
    return admin::Ok;
}

// --- import -------------------------------------------------------------------

// The encodings spreadsheets save CSV in.
enum class Encoding { Utf8, Windows1252, Cp850 };

// The file's text a piece at a time, in the encoding the check of its
// bytes found (checkBytes): only a megabyte of it is held at once.
class CsvText {
public:
    CsvText(const QString& path, Encoding encoding) : file_(path), encoding_(encoding)
    {
        if (!file_.open(QIODevice::ReadOnly))
            throw StoreError(QStringLiteral("'%1' kann nicht gelesen werden.").arg(path));
    }
    qint64 position() const { return file_.pos(); }
    qint64 size() const { return file_.size(); }

    // Appends the next piece to `out`; false at the end.
    bool next(QString& out)
    {
        QByteArray bytes = carry_ + file_.read(kPiece);
        carry_.clear();
        if (bytes.isEmpty())
            return false;
        if (encoding_ != Encoding::Utf8) {
            for (const char ch : bytes)
                out += encoding_ == Encoding::Cp850 ? cp850(static_cast<unsigned char>(ch))
                                                    : windows1252(static_cast<unsigned char>(ch));
        } else {
            // A character cut at the end waits for the next piece.
            qsizetype end = bytes.size();
            qsizetype lead = end - 1;
            while (lead > 0 && lead > end - 4 && (static_cast<unsigned char>(bytes[lead]) & 0xC0) == 0x80)
                --lead;
            const auto c = static_cast<unsigned char>(bytes[lead]);
            const qsizetype length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
            if (lead + length > end && !file_.atEnd()) {
                carry_ = bytes.mid(lead);
                end = lead;
            }
            QString piece = QString::fromUtf8(bytes.constData(), end);
            if (first_ && piece.startsWith(QChar(0xFEFF)))
                piece.remove(0, 1);
            out += piece;
        }
        first_ = false;
        return true;
    }

    static QChar windows1252(unsigned char c)
    {
        static const char16_t k80to9F[32] = {
            0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
            0x2039, 0x0152, 0, 0x017D, 0, 0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
            0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};
        return QChar(c >= 0x80 && c < 0xA0 ? k80to9F[c - 0x80] : char16_t(c));
    }

    // The DOS code page a spreadsheet's "CSV (MS-DOS)" is saved in.
    static QChar cp850(unsigned char c)
    {
        static const char16_t k80toFF[128] = {
        0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
        0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
        0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
        0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,
        0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
        0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
        0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,
        0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,
        0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
        0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,
        0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,
        0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
        0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
        0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
        0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
        0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0};
        return QChar(c < 0x80 ? char16_t(c) : k80toFF[c - 0x80]);
    }

private:
    static constexpr qint64 kPiece = 1 << 20;
    QFile file_;
    Encoding encoding_;
    QByteArray carry_;
    bool first_ = true;
};

struct Record {
    int line = 0;  // where the record starts, 1-based
    QStringList fields;
};

// RFC 4180 with either separator; quoted fields may hold separators,
// doubled quotes and line breaks. Record by record from the text as it is
// read, so a long file is never held whole, nor as fields all at once.
class CsvRecords {
public:
    CsvRecords(CsvText& text, QChar separator) : source_(text), separator_(separator) {}

    // The next record; false at the end or on an error (then `error` says
    // which line).
    bool next(Record& out, QString& error)
    {
        Record current{line_, {}};
        QString field;
        bool quoted = false, wasQuoted = false;
        auto endField = [&] {
            current.fields << field;
            field.clear();
            wasQuoted = false;
        };
        for (; has(i_); ++i_) {
            const QChar ch = text_[i_];
            if (quoted) {
                if (ch == u'"') {
                    if (has(i_ + 1) && text_[i_ + 1] == u'"') {
                        field += u'"';
                        ++i_;
                    } else {
                        quoted = false;
                    }
                } else {
                    if (ch == u'\n')
                        ++line_;
                    field += ch;
                }
                continue;
            }
            if (wasQuoted && ch != separator_ && ch != u'\r' && ch != u'\n') {
                error = QStringLiteral("Zeile %1: Text nach dem schließenden Anführungszeichen").arg(line_);
                return false;
            }
            if (ch == u'"' && field.isEmpty() && !wasQuoted) {
                quoted = wasQuoted = true;
            } else if (ch == u'"') {
                error = QStringLiteral("Zeile %1: Anführungszeichen mitten im Feld").arg(line_);
                return false;
            } else if (ch == separator_) {
                endField();
            } else if (ch == u'\r' || ch == u'\n') {
                if (ch == u'\r' && has(i_ + 1) && text_[i_ + 1] == u'\n')
                    ++i_;
                ++i_;
                endField();
                ++line_;
                if (!(current.fields.size() == 1 && current.fields[0].isEmpty())) {
                    out = std::move(current);
                    return true;
                }
                current = Record{line_, {}};  // blank lines are skipped
                --i_;
            } else {
                field += ch;
            }
        }
        if (quoted) {
            error = QStringLiteral("Zeile %1: Anführungszeichen wird nicht geschlossen").arg(current.line);
            return false;
        }
        if (!field.isEmpty() || !current.fields.isEmpty()) {
            endField();
            out = std::move(current);
            return true;
        }
        return false;
    }

private:
    // Whether the text reaches position i, reading on as needed; what lies
    // before the current position is let go.
    bool has(qsizetype i)
    {
        while (i >= text_.size()) {
            if (i_ > 0) {
                text_.remove(0, i_);
                i -= i_;
                i_ = 0;
            }
            if (!source_.next(text_))
                return false;
        }
        return true;
    }

    CsvText& source_;
    QString text_;
    QChar separator_;
    qsizetype i_ = 0;
    int line_ = 1;
};

// The rows import reads: the records of a CSV file, or the rows of a
// workbook's first sheet (each named by its row number; shorter rows
// filled up to the header's width, empty cells beyond it dropped).
class SourceRows {
public:
    SourceRows(const QString& path, Encoding encoding, QChar separator) : text_(std::in_place, path, encoding)
    {
        records_.emplace(*text_, separator);
    }
    explicit SourceRows(admin::XlsxSheet& sheet) : sheet_(&sheet) { sheet.rewind(); }
    SourceRows(const SourceRows&) = delete;
    SourceRows& operator=(const SourceRows&) = delete;

    bool next(Record& out, QString& error)
    {
        if (!sheet_)
            return records_->next(out, error);
        QStringList cells;
        if (!sheet_->next(row_, cells)) {
            error = sheet_->error();
            return false;
        }
        if (width_ < 0) {
            width_ = cells.size();
        } else {
            while (cells.size() > width_ && cells.back().trimmed().isEmpty())
                cells.removeLast();
            while (cells.size() < width_)
                cells << QString();
        }
        out = Record{row_, std::move(cells)};
        return true;
    }
    qint64 position() const { return sheet_ ? sheet_->position() : text_->position(); }
    qint64 size() const { return sheet_ ? sheet_->size() : text_->size(); }

private:
    std::optional<CsvText> text_;
    std::optional<CsvRecords> records_;
    admin::XlsxSheet* sheet_ = nullptr;
    int row_ = 0;
    qsizetype width_ = -1;
};

// Where the first byte that is not UTF-8 sits in b[from, size), -1 when
// all are (overlong forms and surrogates count as not UTF-8). A character
// cut by the end of b is left for the next piece unless `atEnd`: `*stop`
// says where it starts (size otherwise).
qsizetype firstNonUtf8(const QByteArray& b, bool atEnd, qsizetype* stop)
{
    *stop = b.size();
    for (qsizetype i = 0; i < b.size();) {
        const auto c = static_cast<unsigned char>(b[i]);
        int more = 0;
        char32_t cp = 0, least = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            more = 1, cp = c & 0x1F, least = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2, cp = c & 0x0F, least = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3, cp = c & 0x07, least = 0x10000;
        } else {
            return i;
        }
        if (i + more >= b.size()) {
            if (atEnd)
                return i;
            *stop = i;
            return -1;
        }
        for (int k = 1; k <= more; ++k) {
            const auto next = static_cast<unsigned char>(b[i + k]);
            if ((next & 0xC0) != 0x80)
                return i;
            cp = (cp << 6) | (next & 0x3F);
        }
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return i;
        i += more + 1;
    }
    return -1;
}

// Whether a byte is a letter in Windows-1252, and in code page 850: German
// text saved in one has its umlauts where the other has punctuation or box
// drawing, so counting letters tells the two apart ("Müller" is FC in one
// and 81 in the other).
bool letterIn1252(unsigned char b)
{
    return (b >= 0xC0 && b != 0xD7 && b != 0xF7) || b == 0x8A || b == 0x8C || b == 0x8E || b == 0x9A ||
           b == 0x9C || b == 0x9E || b == 0x9F;
}
bool letterIn850(unsigned char b)
{
    return (b >= 0x80 && b <= 0xA5 && b != 0x9C && b != 0x9E && b != 0x9F) || (b >= 0xB5 && b <= 0xB7) ||
           b == 0xC6 || b == 0xC7 || (b >= 0xD0 && b <= 0xD8) || b == 0xDE || (b >= 0xE0 && b <= 0xED);
}

// What the bytes of the file say, read a megabyte at a time: the first
// NUL, the first byte that is not UTF-8, and for a file that is not UTF-8
// which of the other code pages German spreadsheets save CSV in fits:
// Windows-1252 ("CSV") or 850 ("CSV (MS-DOS)"). An error names the line;
// `encoding` tells which encoding the text is read in (a given one is
// kept, unless the file cannot be in it), with a note for the organiser.
bool checkBytes(QFile& in, std::optional<Encoding> given, Encoding& encoding, QString& error, QString& note)
{
    constexpr qint64 kPiece = 1 << 20;
    qint64 lines = 1;  // newlines before the current piece, plus one
    qint64 nulLine = 0, badLine = 0, undefined1252Line = 0;
    std::int64_t letters1252 = 0, letters850 = 0;
    QByteArray carry;
    bool first = true;
    for (;;) {
        const QByteArray read = in.read(kPiece);
        const bool atEnd = read.isEmpty();
        const QByteArray bytes = carry + read;
        carry.clear();
        if (bytes.isEmpty())
            break;
        // A workbook in the old binary format (.xls) is not text at all,
        // and best said so before its bytes are looked at (an .xlsx is
        // read before, as a workbook).
        if (first && bytes.startsWith("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) {
            error = QStringLiteral("die Datei ist eine Arbeitsmappe im alten Format .xls, keine CSV-Datei. Bitte "
                                   "in der Tabellenkalkulation als .xlsx oder als „CSV UTF-8“ speichern.");
            return false;
        }
        first = false;
        const auto lineAt = [&](qsizetype at) { return lines + bytes.left(at).count('\n'); };
        if (const qsizetype nul = bytes.indexOf('\0'); nul >= 0 && !nulLine)
            nulLine = lineAt(nul);
        qsizetype stop = bytes.size();
        if (!badLine) {
            if (const qsizetype bad = firstNonUtf8(bytes, atEnd, &stop); bad >= 0)
                badLine = lineAt(bad);
        }
        for (qsizetype i = 0; i < stop; ++i) {
            const auto b = static_cast<unsigned char>(bytes[i]);
            if (b < 0x80)
                continue;
            letters1252 += letterIn1252(b);
            letters850 += letterIn850(b);
            if (!undefined1252Line && CsvText::windows1252(b).isNull())
                undefined1252Line = lineAt(i);
        }
        if (nulLine)
            break;  // named first, whatever else the file holds
        carry = bytes.mid(stop);
        lines += bytes.left(stop).count('\n');
        if (atEnd)
            break;
    }
    // A NUL is part of no name and no number; a file full of them is UTF-16.
    if (nulLine) {
        error = QStringLiteral("Zeile %1: die Datei enthält ein NUL-Zeichen (Byte 0). Bitte in der "
                               "Tabellenkalkulation als CSV in UTF-8 speichern.")
                    .arg(nulLine);
        return false;
    }
    if (given) {
        encoding = *given;
        if (encoding == Encoding::Utf8 && badLine) {
            error = QStringLiteral("Zeile %1: die Datei ist kein gültiges UTF-8 (angegeben mit --encoding utf-8).")
                        .arg(badLine);
            return false;
        }
        if (encoding == Encoding::Windows1252 && undefined1252Line) {
            error = QStringLiteral("Zeile %1: die Datei enthält ein Byte, das es in Windows-1252 nicht gibt "
                                   "(angegeben mit --encoding windows-1252).")
                        .arg(undefined1252Line);
            return false;
        }
        return true;
    }
    encoding = Encoding::Utf8;
    if (!badLine)
        return true;
    if (letters850 > letters1252) {
        encoding = Encoding::Cp850;
        note = QStringLiteral("Hinweis: die Datei ist nicht in UTF-8 gespeichert; sie wurde als Codepage 850 "
                              "(„CSV (MS-DOS)“) gelesen. Stimmen die Umlaute nicht, bitte mit --encoding "
                              "windows-1252 wiederholen.");
        return true;
    }
    if (!undefined1252Line) {
        encoding = Encoding::Windows1252;
        note = QStringLiteral("Hinweis: die Datei ist nicht in UTF-8 gespeichert; sie wurde als "
                              "Windows-1252 gelesen.");
        return true;
    }
    error = QStringLiteral("Zeile %1: die Datei ist kein gültiges UTF-8. Bitte in der Tabellenkalkulation "
                           "als CSV in UTF-8 speichern.")
                .arg(badLine);
    return false;
}

// Whether `digits` is a number grouped by `mark` in threes after the first
// group ("1.234.567"); a group that is not three digits long is no grouping.
bool groupedThousands(const QString& digits, QChar mark)
{
    const QStringList groups = digits.split(mark);
    if (groups.size() < 2 || groups[0].isEmpty() || groups[0].size() > 3 || groups[0][0] == u'0')
        return false;
    for (qsizetype i = 1; i < groups.size(); ++i)
        if (groups[i].size() != 3)
            return false;
    return true;
}

// Exact decimal amount in ten-thousandths: "25,50", "25.5", "1.234,50 €",
// "1.234" (German thousands). A dot followed by exactly three digits is a
// thousands dot, as a German spreadsheet writes it; export writes such
// amounts with four decimals ("1.2340"), so they come back the same. A
// grouping that is neither is refused rather than guessed at.
std::optional<std::int64_t> parseAmount(QString t)
{
    t.remove(QChar(0x20AC)).remove(QLatin1String("EUR")).remove(QLatin1Char(' ')).remove(QChar(0xA0));
    bool negative = t.startsWith(u'-');
    if (negative || t.startsWith(u'+'))
        t.remove(0, 1);
    const qsizetype comma = t.lastIndexOf(u','), point = t.lastIndexOf(u'.');
    QString whole, frac;
    if (comma >= 0 && point >= 0) {
        // Both: the last one is the decimal mark, the other groups thousands.
        const QChar group = comma > point ? u'.' : u',';
        const qsizetype decimal = std::max(comma, point);
        whole = t.left(decimal);
        frac = t.mid(decimal + 1);
        if (!groupedThousands(whole, group))
            return std::nullopt;
        whole.remove(group);
    } else if (point >= 0 && t.count(u'.') > 1) {
        if (!groupedThousands(t, u'.'))
            return std::nullopt;
        whole = t;
        whole.remove(u'.');
    } else if (point >= 0 && t.size() - point - 1 == 3 && groupedThousands(t, u'.')) {
        whole = t;
        whole.remove(u'.');
    } else if (comma >= 0 && t.count(u',') > 1) {
        return std::nullopt;
    } else {
        const qsizetype decimal = std::max(comma, point);
        whole = decimal < 0 ? t : t.left(decimal);
        frac = decimal < 0 ? QString() : t.mid(decimal + 1);
    }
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

// The ISO forms export writes ("2024-06-15T09:30:00.000"), without the
// cost of trying every format through the date parser, and as the wall
// clock's time in no time zone, so a day the clocks change keeps 02:30 and
// 10:00 as written; nullopt leaves the other forms to the parser.
std::optional<double> parseIsoDate(const QString& t)
{
    const qsizetype n = t.size();
    if (n != 10 && n != 19 && n != 23)
        return std::nullopt;
    const auto digits = [&](qsizetype at, qsizetype count) {
        int v = 0;
        for (qsizetype i = at; i < at + count; ++i) {
            const char16_t c = t[i].unicode();
            if (c < u'0' || c > u'9')
                return -1;
            v = v * 10 + (c - u'0');
        }
        return v;
    };
    if (t[4] != u'-' || t[7] != u'-')
        return std::nullopt;
    const int y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2);
    int h = 0, mi = 0, sec = 0, ms = 0;
    if (n >= 19) {
        if ((t[10] != u'T' && t[10] != u' ') || t[13] != u':' || t[16] != u':')
            return std::nullopt;
        h = digits(11, 2), mi = digits(14, 2), sec = digits(17, 2);
    }
    if (n == 23) {
        if (t[19] != u'.')
            return std::nullopt;
        ms = digits(20, 3);
    }
    if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || sec < 0 || ms < 0 || h > 23 || mi > 59 || sec > 59)
        return std::nullopt;
    const QDate day(y, mo, d);
    if (!day.isValid() || y < 1)
        return std::nullopt;
    return static_cast<double>(kDayZero.daysTo(day)) + QTime(h, mi, sec, ms).msecsSinceStartOfDay() / 86400000.0;
}

// The German forms: day and month with one or two digits, the year with
// two or four, a time of hours (one or two digits), minutes and maybe
// seconds: "15.06.2026 08:30", "15.6.26 8:30", "1.7.2026". A two-digit
// year is read as spreadsheets read it: 00 to 29 in this century, 30 to 99
// in the last.
std::optional<double> parseGermanDate(const QString& t)
{
    static const QRegularExpression form(QStringLiteral(
        "^(\\d{1,2})\\.(\\d{1,2})\\.(\\d{2}|\\d{4})(?:[ T]+(\\d{1,2}):(\\d{2})(?::(\\d{2})(?:[.,](\\d{1,3}))?)?)?$"));
    const QRegularExpressionMatch m = form.match(t);
    if (!m.hasMatch())
        return std::nullopt;
    int year = m.captured(3).toInt();
    if (m.capturedLength(3) == 2)
        year += year < 30 ? 2000 : 1900;
    const QDate day(year, m.captured(2).toInt(), m.captured(1).toInt());
    QTime time(0, 0);
    if (m.capturedLength(4) > 0)
        time = QTime(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(),
                     m.captured(7).leftJustified(3, u'0').toInt());
    if (!day.isValid() || !time.isValid())
        return std::nullopt;
    // Date and time are read apart, as the wall clock's: a time the clocks
    // skip that day (02:30 on the last Sunday of March) is still that time.
    return static_cast<double>(kDayZero.daysTo(day)) + time.msecsSinceStartOfDay() / 86400000.0;
}

std::optional<double> parseDate(const QString& t)
{
    if (const auto fast = parseIsoDate(t))
        return fast;
    if (const auto german = parseGermanDate(t))
        return german;
    const auto days = [](const QDate& day, const QTime& time) {
        return static_cast<double>(kDayZero.daysTo(day)) + time.msecsSinceStartOfDay() / 86400000.0;
    };
    for (const char* f : {"yyyy-MM-ddThh:mm:ss.zzz", "yyyy-MM-dd hh:mm:ss.zzz", "yyyy-MM-ddThh:mm:ss",
                          "yyyy-MM-dd hh:mm:ss", "yyyy-MM-dd hh:mm", "yyyy-MM-dd"}) {
        const QString format = QString::fromLatin1(f);
        qsizetype cut = format.indexOf(u'T');
        if (cut < 0)
            cut = format.indexOf(u' ');
        if (cut < 0) {
            if (const QDate day = QDate::fromString(t, format); day.isValid())
                return days(day, QTime(0, 0));
            continue;
        }
        const qsizetype at = t.indexOf(format[cut]);
        if (at < 0)
            continue;
        const QDate day = QDate::fromString(t.left(at), format.left(cut));
        const QTime time = QTime::fromString(t.mid(at + 1), format.mid(cut + 1));
        if (day.isValid() && time.isValid())
            return days(day, time);
    }
    return std::nullopt;
}

// A field as a message shows it: long ones cut, so a message stays a line.
QString shown(const QString& field)
{
    constexpr qsizetype kShown = 40;
    if (field.size() <= kShown + 10)
        return field;
    return field.left(kShown) + QStringLiteral("… (%1 Zeichen)").arg(field.size());
}

// Reads one field into its column's kind; an error text names the problem.
Value parseField(Column c, const QString& raw, QString& error)
{
    const QString t = raw.trimmed();
    const QString name = QString::fromLatin1(columnName(c));
    switch (columnKind(c)) {
    case Kind::Text: {
        // The apostrophe our export put before a formula start.
        const QString text = raw.startsWith(u'\'') && needsApostrophe(raw) ? raw.mid(1) : raw;
        const int limit = c == Ruderverein ? 80 : 50;
        if (text.size() > limit)
            error = QStringLiteral("'%1' ist länger als %2 Zeichen").arg(name).arg(limit);
        return text.isEmpty() ? Value{} : Value{text};
    }
    case Kind::Integer: {
        if (t.isEmpty())
            return {};
        bool ok = false;
        const int n = t.toInt(&ok);
        if (!ok)
            error = QStringLiteral("'%1' ist keine ganze Zahl für '%2'").arg(shown(t), name);
        return std::int32_t(n);
    }
    case Kind::Flag: {
        const QString l = t.toLower();
        if (l.isEmpty() || l == u"0" || l == u"nein" || l == u"false" || l == u"falsch" || l == u"n")
            return false;
        if (l == u"-1" || l == u"1" || l == u"ja" || l == u"true" || l == u"wahr" || l == u"x" || l == u"j")
            return true;
        error = QStringLiteral("'%1' ist kein Ja/Nein-Wert für '%2'").arg(shown(t), name);
        return {};
    }
    case Kind::DateTime: {
        if (t.isEmpty())
            return {};
        const auto days = parseDate(t);
        if (!days)
            error = QStringLiteral("'%1' ist kein Datum für '%2'").arg(shown(t), name);
        return DateTime{days.value_or(0)};
    }
    case Kind::Currency: {
        if (t.isEmpty())
            return {};
        const auto amount = parseAmount(t);
        if (!amount)
            error = QStringLiteral("'%1' ist kein Betrag für '%2'").arg(shown(t), name);
        return Currency{amount.value_or(0)};
    }
    }
    return {};
}

// The number identifies a participant: one the file repeats, or that the
// database holds already, is refused alike on every kind of database.
// Empty when every number is new.
QString duplicateNumber(const QString& dbPath, std::vector<std::pair<std::int32_t, int>>& numbers)
{
    // Sorted by number, then line: a number's first line leads its group.
    // The repeat named is the one that comes first in the file.
    std::sort(numbers.begin(), numbers.end());
    const std::pair<std::int32_t, int>* repeat = nullptr;
    const std::pair<std::int32_t, int>* original = nullptr;
    for (std::size_t i = 1; i < numbers.size(); ++i)
        if (numbers[i].first == numbers[i - 1].first && (i < 2 || numbers[i - 2].first != numbers[i].first) &&
            (!repeat || numbers[i].second < repeat->second)) {
            repeat = &numbers[i];
            original = &numbers[i - 1];
        }
    if (repeat)
        return QStringLiteral("Zeile %1: die Teilnehmernummer %2 steht schon in Zeile %3; jede Nummer "
                              "bezeichnet genau einen Teilnehmer.")
            .arg(repeat->second)
            .arg(repeat->first)
            .arg(original->second);
    const auto& first = numbers;
    if (first.empty() || (!store::isServerAddress(dbPath) && !QFileInfo::exists(dbPath)))
        return {};
    const auto stored = [&](std::int32_t number, int line) {
        return QStringLiteral("Zeile %1: die Teilnehmernummer %2 gibt es in der Datenbank schon; jede "
                              "Nummer bezeichnet genau einen Teilnehmer.")
            .arg(line)
            .arg(number);
    };
    if (store::isAccessFile(dbPath)) {
        // One pass over the stored numbers, looked up among the file's:
        // a search per number would read the whole table each time.
        auto db = jet::Database::open(store::platform::fileName(dbPath));
        if (!db.ok())
            return {};  // the import itself says what is wrong with the file
        auto def = (*db)->table("Teilnehmer");
        if (!def.ok())
            return {};
        int column = -1;
        for (std::size_t i = 0; i < def->columns.size(); ++i)
            if (QString::fromUtf8(def->columns[i].name).compare(QLatin1String("TeilnehmerNr"), Qt::CaseInsensitive) == 0)
                column = int(i);
        if (column < 0)
            return {};
        const std::pair<std::int32_t, int>* hit = nullptr;  // the smallest number found, as a search in order would
        (*db)->scan(*def, {column}, [&](jet::RowId, const jet::Row& row) {
            const jet::Value& v = row[std::size_t(column)];
            std::int32_t n;
            if (const auto* x = std::get_if<std::int32_t>(&v))
                n = *x;
            else if (const auto* y = std::get_if<std::int16_t>(&v))
                n = *y;
            else if (const auto* z = std::get_if<std::uint8_t>(&v))
                n = *z;
            else if (const auto* d = std::get_if<double>(&v); d && *d >= -2147483648.0 && *d <= 2147483647.0 &&
                                                                 *d == std::trunc(*d))
                n = std::int32_t(*d);
            else if (const auto* t = std::get_if<std::u16string>(&v)) {
                bool ok = false;
                n = QString::fromStdU16String(*t).trimmed().toInt(&ok);
                if (!ok)
                    return true;
            } else
                return true;
            const auto at = std::lower_bound(first.begin(), first.end(), std::pair<std::int32_t, int>(n, 0));
            if (at != first.end() && at->first == n && (!hit || n < hit->first))
                hit = &*at;
            return true;
        });
        return hit ? stored(hit->first, hit->second) : QString();
    }
    try {
        Connection db;
        db.database = dbPath;
        if (store::isServerAddress(dbPath))
            db.open();
        else
            db.openWith(sqlite::openReadOnly(dbPath));  // a refused import leaves every byte
        ParticipantList list(db);
        list.open();
        for (const auto& [number, line] : first) {
            if (list.locate(QStringLiteral("TeilnehmerNr"), QString::number(number)))
                return stored(number, line);
        }
    } catch (const StoreError&) {
        // No table yet (the import makes it), or a fault the import itself
        // reports with its own words.
    }
    return {};
}

// A header cell that names no column of ours; its values are not read.
constexpr int kIgnored = -1;

// The header: column names in any case and order; NachName is required.
// Columns of other names are ignored, and `note` names them. Empty when it
// is good, else the message.
QString readHeader(const Record& rec, std::vector<int>& columns, QString& note)
{
    QStringList accepted, ignored;
    for (Column c : kCsvColumns)
        accepted << QString::fromLatin1(columnName(c));
    for (const QString& h : rec.fields) {
        int found = kIgnored;
        for (Column c : kCsvColumns)
            if (h.trimmed().compare(QString::fromLatin1(columnName(c)), Qt::CaseInsensitive) == 0 ||
                h.trimmed().compare(admin::germanHeader(c), Qt::CaseInsensitive) == 0)
                found = c;
        if (found == kIgnored) {
            ignored << QStringLiteral("'%1'").arg(shown(h));
        } else if (std::find(columns.begin(), columns.end(), found) != columns.end()) {
            return QStringLiteral("Zeile 1: Spalte '%1' kommt doppelt vor").arg(shown(h));
        }
        columns.push_back(found);
    }
    if (std::find(columns.begin(), columns.end(), int(NachName)) == columns.end())
        return QStringLiteral("Zeile 1: die Spalte 'NachName' fehlt. Die Kopfzeile nennt die Spalten mit "
                              "diesen Namen (Groß- und Kleinschreibung egal, Reihenfolge beliebig): %1; "
                              "nur NachName ist Pflicht.")
            .arg(accepted.join(QStringLiteral(", ")));
    if (!ignored.isEmpty())
        note = QStringLiteral("Hinweis: %1 %2 nicht übernommen (bekannt sind %3).")
                   .arg(ignored.size() == 1 ? QStringLiteral("die Spalte") : QStringLiteral("die Spalten"),
                        ignored.join(QStringLiteral(", ")) + (ignored.size() == 1 ? QStringLiteral(" wird")
                                                                                   : QStringLiteral(" werden")),
                        accepted.join(QStringLiteral(", ")));
    return {};
}

// A row of only separators (and blanks), as a spreadsheet writes below
// the list when cells were once filled: no participant, skipped.
bool emptyRecord(const Record& rec)
{
    for (const QString& f : rec.fields)
        if (!f.trimmed().isEmpty())
            return false;
    return true;
}

// One record as a row; empty when it is good, else the message.
QString parseRecord(const Record& rec, const std::vector<int>& columns, sqlite::Row& row)
{
    if (rec.fields.size() != qsizetype(columns.size()))
        return QStringLiteral("Zeile %1: %2 Felder statt %3").arg(rec.line).arg(rec.fields.size()).arg(columns.size());
    row[Checkin] = false;
    row[Bezahlt] = false;
    QString error;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (columns[i] == kIgnored)
            continue;
        const auto c = static_cast<Column>(columns[i]);
        row[c] = parseField(c, rec.fields[qsizetype(i)], error);
        if (!error.isEmpty())
            return QStringLiteral("Zeile %1: %2").arg(rec.line).arg(error);
    }
    // Every kind of database gets the same rows: a participant without a
    // last name is refused here, not only where the table demands one.
    if (isNull(row[NachName]) || asText(row[NachName]).trimmed().isEmpty())
        return QStringLiteral("Zeile %1: der Nachname fehlt (Spalte 'NachName'); jeder Teilnehmer braucht einen.")
            .arg(rec.line);
    return {};
}

// A question mark inside a name is what a spreadsheet leaves of a letter
// Windows-1252 has not (Dvořák saved as "Dvo?ák"): the letter is lost in
// the file, so the organiser is told where.
bool lostLetter(const sqlite::Row& row)
{
    for (Column c : {Vorname, NachName, Ruderverein})
        if (!isNull(row[c]) && asText(row[c]).contains(u'?'))
            return true;
    return false;
}

// Rows parsed and written at a time.
constexpr std::size_t kBatch = 10000;

int importCsv(const std::vector<std::string>& given)
{
    std::vector<std::string> args;
    std::optional<Encoding> encoding;
    for (std::size_t i = 0; i < given.size(); ++i) {
        if (given[i] == "--encoding" && i + 1 < given.size()) {
            const QString name = QString::fromStdString(given[++i]).toLower().remove(u'-');
            if (name == u"utf8")
                encoding = Encoding::Utf8;
            else if (name == u"windows1252" || name == u"cp1252")
                encoding = Encoding::Windows1252;
            else if (name == u"cp850" || name == u"850" || name == u"ibm850")
                encoding = Encoding::Cp850;
            else {
                std::fprintf(stderr, "import: --encoding kennt utf-8, windows-1252 und cp850, nicht '%s'.\n",
                             given[i].c_str());
                return admin::Usage;
            }
        } else if (given[i].size() > 1 && given[i][0] == '-') {
            std::fprintf(stderr, "import: unbekannte Option '%s'.\n", given[i].c_str());
            return admin::Usage;
        } else {
            args.push_back(given[i]);
        }
    }
    if (args.size() != 2) {
        std::fprintf(stderr, "Aufruf: checkin-admin import DB CSV [--encoding utf-8|windows-1252|cp850]\n");
        return admin::Usage;
    }
    const QString dbPath = QString::fromStdString(args[0]);
    const QString csvPath = QString::fromStdString(args[1]);
    QFile in(csvPath);
    if (QFileInfo(csvPath).isDir()) {
        std::fprintf(stderr, "import: '%s' ist ein Ordner; bitte die CSV-Datei angeben.\n", args[1].c_str());
        return admin::Failure;
    }
    if (!in.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "import: %s\n",
                     QStringLiteral("'%1' kann nicht gelesen werden: %2.")
                         .arg(csvPath, QFileInfo::exists(csvPath) ? QStringLiteral("keine Berechtigung oder kein "
                                                                                   "Zugriff")
                                                                  : QStringLiteral("die Datei gibt es nicht"))
                         .toUtf8()
                         .constData());
        return admin::Failure;
    }
    // Ctrl+C from here on is noticed at the next row and undoes the import.
    admin::InterruptGuard guard;
    admin::Progress progress("import", "Zeilen");
    const auto fail = [&](const QString& message) {
        progress.done();
        if (admin::interrupted()) {
            std::fprintf(stderr, "import: %s\n", admin::Interrupted().what());
            return admin::kInterruptedExit;
        }
        std::fprintf(stderr, "import: %s\n", message.toUtf8().constData());
        return int(admin::Failure);
    };
    // A workbook (a zip) is read from its first sheet; anything else is
    // CSV text, whose bytes are looked at first.
    std::unique_ptr<admin::XlsxSheet> sheet;
    if (in.peek(4) == QByteArray("PK\x03\x04", 4)) {
        in.close();
        sheet = std::make_unique<admin::XlsxSheet>(csvPath);
        if (!sheet->error().isEmpty())
            return fail(QStringLiteral("'%1' ist keine lesbare .xlsx-Arbeitsmappe: %2. Bitte in der "
                                       "Tabellenkalkulation als .xlsx oder als „CSV UTF-8“ speichern.")
                            .arg(csvPath, sheet->error()));
    }
    const auto rowsOfFile = [&](std::optional<SourceRows>& rows, Encoding textEncoding, QChar separator) {
        if (sheet)
            rows.emplace(*sheet);
        else
            rows.emplace(csvPath, textEncoding, separator);
    };
    QString decodeError, note;
    Encoding textEncoding = Encoding::Utf8;  // what the file is read in
    if (!sheet && !checkBytes(in, encoding, textEncoding, decodeError, note))
        return fail(QStringLiteral("'%1': %2").arg(csvPath, decodeError));
    in.close();
    if (!note.isEmpty())
        std::printf("%s\n", note.toUtf8().constData());

    QChar separator = u',';
    if (!sheet) try {
        CsvText start(csvPath, textEncoding);
        QString head;
        while (!head.contains(u'\n') && start.next(head)) {
        }
        const QString firstLine = head.section(QLatin1Char('\n'), 0, 0);
        separator = firstLine.count(u';') > firstLine.count(u',') ? u';' : u',';
    } catch (const StoreError& e) {
        return fail(e.message());
    }

    // First pass: the whole file is read and every value checked, keeping
    // only the participant numbers; a fault in the form of the file is
    // named first, then one in the header, then the first bad value.
    QString error, headerError, valueError, headerNote;
    std::vector<int> columns;
    std::vector<int> lost;  // lines with a name that lost a letter
    std::size_t lostCount = 0;
    std::vector<std::pair<std::int32_t, int>> numbers;  // with their lines, in file order
    std::size_t rowCount = 0;
    std::size_t emptyRows = 0;  // of separators only, skipped
    try {
        std::optional<SourceRows> records;
        rowsOfFile(records, textEncoding, separator);
        Record rec;
        bool header = true;
        progress.setPhase("prüft die Datei", std::size_t(std::max<qint64>(1, records->size())));
        while (records->next(rec, error)) {
            progress.update(rowCount, std::size_t(records->position()));
            if (header) {
                header = false;
                headerError = readHeader(rec, columns, headerNote);
                continue;
            }
            if (emptyRecord(rec)) {
                ++emptyRows;
                continue;
            }
            ++rowCount;
            if (!headerError.isEmpty() || !valueError.isEmpty())
                continue;
            sqlite::Row row{};
            valueError = parseRecord(rec, columns, row);
            if (valueError.isEmpty() && !isNull(row[TeilnehmerNr]))
                numbers.emplace_back(asInt(row[TeilnehmerNr]), rec.line);
            if (valueError.isEmpty() && lostLetter(row) && lostCount++ < 3)
                lost.push_back(rec.line);
        }
        if (!error.isEmpty())
            return fail(error);
        if (header)
            return fail(QStringLiteral("Die Datei ist leer; es fehlt die Kopfzeile."));
    } catch (const StoreError& e) {
        return fail(e.message());
    }
    if (!headerError.isEmpty())
        return fail(headerError);
    if (!valueError.isEmpty())
        return fail(valueError);
    progress.done();
    if (!headerNote.isEmpty())
        std::printf("%s\n", headerNote.toUtf8().constData());
    if (lostCount > 0) {
        QStringList at;
        for (int line : lost)
            at << QString::number(line);
        std::printf("%s\n", QStringLiteral("Hinweis: %1 Name(n) mit '?' (Zeile %2%3): so sieht ein Buchstabe aus, "
                                            "der beim Speichern als Windows-1252 verloren ging (z. B. 'Dvo?ák' "
                                            "statt 'Dvořák'). Bitte die Datei als \"CSV UTF-8\" speichern und "
                                            "die Namen prüfen.")
                                 .arg(lostCount)
                                 .arg(at.join(QStringLiteral(", ")), lostCount > lost.size() ? QStringLiteral(", …") : QString())
                                 .toUtf8()
                                 .constData());
    }
    admin::throwIfInterrupted();
    if (const QString twice = duplicateNumber(dbPath, numbers); !twice.isEmpty())
        return fail(twice);
    std::vector<std::pair<std::int32_t, int>>().swap(numbers);

    // Second pass: the rows again, now to be stored. `lines` maps a row to
    // where it starts in the file, for a message from the database.
    std::vector<int> lines;
    lines.reserve(rowCount);
    std::optional<SourceRows> records;
    try {
        rowsOfFile(records, textEncoding, separator);
    } catch (const StoreError& e) {
        return fail(e.message());
    }
    Record rec;
    records->next(rec, error);  // the header
    // Fills a batch of at most `max` rows; false when none are left.
    progress.setPhase("schreibt", rowCount);
    const auto nextRows = [&](std::vector<sqlite::Row>& batch, std::size_t max) {
        while (batch.size() < max && records->next(rec, error)) {
            progress.update(lines.size());
            if (emptyRecord(rec))
                continue;
            sqlite::Row row{};
            if (const QString bad = parseRecord(rec, columns, row); !bad.isEmpty())
                throw StoreError(bad);  // the file changed since the first pass
            batch.push_back(row);
            lines.push_back(rec.line);
        }
        return !batch.empty();
    };
    const auto rowName = [&](std::size_t i) { return QStringLiteral("Zeile %1").arg(lines[i]); };
    const auto done = [&] {
        std::printf("%zu Teilnehmer aus %s übernommen.\n", rowCount, args[1].c_str());
        if (emptyRows > 0)
            std::printf("Hinweis: %zu %s ohne Inhalt (nur Trennzeichen) %s übersprungen.\n", emptyRows,
                        emptyRows == 1 ? "Zeile" : "Zeilen", emptyRows == 1 ? "wurde" : "wurden");
    };

    if (store::isServerAddress(dbPath)) {
        try {
            admin::storeParticipants(
                dbPath, [&](std::vector<sqlite::Row>& batch) { return nextRows(batch, kBatch); }, rowName,
                admin::TableMode::CreateWhenMissing);
        } catch (const StoreError& e) {
            return fail(e.message());
        }
        progress.done();
        done();
        return admin::Ok;
    }
    // A database that is not there yet is made under a name of its own
    // and named only once every row is in it.
    const bool created = !QFileInfo::exists(dbPath) && !QFileInfo(dbPath).isSymLink();
    const auto fill = [&](const QString& file) {
        if (store::isAccessFile(dbPath)) {
            if (created)
                admin::createParticipantFile(file);
            // A batch at a time into one unit of the writer: all or nothing
            // still, without the whole list in memory (so on every kind).
            admin::appendParticipants(
                file, [&](std::vector<sqlite::Row>& batch) { return nextRows(batch, kBatch); }, rowName);
        } else {
            if (created)
                sqlite::createTeilnehmerTable(file);
            sqlite::insertRows(file, [&](std::vector<sqlite::Row>& batch) { return nextRows(batch, kBatch); });
        }
    };
    try {
        if (created)
            admin::makeNewDatabase(dbPath, fill);
        else
            fill(dbPath);
    } catch (const StoreError& e) {
        return fail(e.message());
    }
    progress.done();
    done();
    return admin::Ok;
}

const admin::Register exportCommand({"export",
                                     "export DB DATEI [--excel] [--not-arrived] [--not-paid] [--club VEREIN] "
                                     "[--arrived-from ZEIT] [--arrived-until ZEIT]",
                                     "Schreibt die Teilnehmerliste: DATEI.xlsx als Arbeitsmappe, DATEI.csv als "
                                     "CSV (RFC 4180; mit --excel so, wie eine deutsche Tabellenkalkulation es "
                                     "per Doppelklick öffnet: Semikolon, Dezimalkomma, UTF-8 mit BOM); '-' "
                                     "schreibt CSV auf die Standardausgabe. Nur wer noch nicht angekommen ist "
                                     "(--not-arrived), noch nicht bezahlt hat (--not-paid), zu einem Verein gehört "
                                     "(--club) oder zwischen zwei Zeiten angekommen ist (--arrived-from, "
                                     "--arrived-until), wenn so verlangt.",
                                     exportList});
const admin::Register importCommand({"import", "import DB CSV [--encoding utf-8|windows-1252|cp850]",
                                     "Übernimmt Teilnehmer aus einer CSV-Datei oder dem ersten Blatt einer .xlsx-Arbeitsmappe (mit Kopfzeile) "
                                     "in die Tabelle Teilnehmer, ganz oder gar nicht; fehlt die "
                                     "Datenbank, wird sie angelegt (.mdb: Access 2000, postgresql://…: die Tabelle "
                                     "teilnehmer auf dem Server, sonst SQLite).",
                                     importCsv});

}  // namespace
