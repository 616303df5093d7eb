/*
 * Reads the first worksheet of an .xlsx file row by row, taking the zip container apart with zlib
 * and the XML with QXmlStreamReader. The constructor reads the part directory, the workbook and
 * its relationships to find the first sheet, the shared strings and the cell styles that show
 * dates. It then unpacks that sheet into a temporary file. next() then walks it one row at a time,
 * with cellText() turning each cell into text, and rewind() starts the same file over for a second
 * pass. Failures leave a German reason in error_.
 */
#include "tools/xlsx_reader.h"

#include <QDate>
#include <QTime>

#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>

namespace admin {

namespace {

// Little-endian number of 1 to 4 bytes starting at `at`: the bytes 0x34, 0x12 with bytes = 2 give
// 0x1234. The caller must make sure the bytes are there; nothing is checked here.
std::uint32_t le(const QByteArray& b, qsizetype at, int bytes)
{
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | std::uint8_t(b[at + i]);
    return v;
}

// One part of the zip container, as its central directory names it.
struct Entry {
    std::uint16_t method = 0;
    // `packed` is the size in the file, `size` the size unpacked, and `header` the offset of the
    // part's local header, where its data begins after a name and extra field.
    std::uint32_t packed = 0, size = 0, header = 0;
};

// The parts of the zip file by name; empty with `error` set when the
// container cannot be read.
std::map<QString, Entry> directory(QFile& file, QString& error)
{
    std::map<QString, Entry> out;
    const qint64 length = file.size();
    // The end record sits in the last stretch of the file, after any archive comment, so only that
    // tail is read and searched backwards from the last place a whole record fits.
    const qint64 tail = std::min<qint64>(length, 65557);
    file.seek(length - tail);
    const QByteArray end = file.read(tail);
    qsizetype at = end.size() - 22;
    while (at >= 0 && le(end, at, 4) != 0x06054b50)
        --at;
    if (at < 0) {
        error = QStringLiteral("das Inhaltsverzeichnis der Arbeitsmappe fehlt (Datei abgeschnitten?)");
        return {};
    }
    // Number of entries, length and offset of the central directory, taken from the end record;
    // the directory must lie inside the file.
    const std::uint32_t count = le(end, at + 10, 2), bytes = le(end, at + 12, 4), start = le(end, at + 16, 4);
    if (qint64(start) + bytes > length) {
        error = QStringLiteral("das Inhaltsverzeichnis der Arbeitsmappe ist beschädigt");
        return {};
    }
    file.seek(start);
    const QByteArray dir = file.read(bytes);
    qsizetype p = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Each entry must fit its fixed part and start with the entry signature, or the whole map
        // is dropped.
        if (p + 46 > dir.size() || le(dir, p, 4) != 0x02014b50) {
            error = QStringLiteral("das Inhaltsverzeichnis der Arbeitsmappe ist beschädigt");
            return {};
        }
        Entry e;
        e.method = std::uint16_t(le(dir, p + 10, 2));
        e.packed = le(dir, p + 20, 4);
        e.size = le(dir, p + 24, 4);
        e.header = le(dir, p + 42, 4);
        const std::uint32_t name = le(dir, p + 28, 2), extra = le(dir, p + 30, 2), comment = le(dir, p + 32, 2);
        // A name that appears twice keeps its last entry.
        out[QString::fromUtf8(dir.mid(p + 46, name))] = e;
        p += 46 + name + extra + comment;
    }
    return out;
}

// The bytes of one part, unpacked, handed to `sink` a piece at a time.
bool unpack(QFile& file, const Entry& e, const std::function<bool(const char*, std::size_t)>& sink, QString& error)
{
    // The 32-bit size fields then carry the 64-bit marker, which this reader does not follow.
    if (e.packed == 0xFFFFFFFFu || e.size == 0xFFFFFFFFu) {
        error = QStringLiteral("die Arbeitsmappe ist größer als 4 GB");
        return false;
    }
    file.seek(e.header);
    const QByteArray local = file.read(30);
    if (local.size() < 30 || le(local, 0, 4) != 0x04034b50) {
        error = QStringLiteral("ein Teil der Arbeitsmappe ist beschädigt");
        return false;
    }
    // The local header has its own name and extra lengths, which can differ from the directory's,
    // so the data start is taken from it.
    file.seek(qint64(e.header) + 30 + le(local, 26, 2) + le(local, 28, 2));
    std::uint32_t left = e.packed;
    // Stored part: copied through in pieces of at most 64 KiB. A short read or a sink that refuses
    // ends it with false and no error text.
    if (e.method == 0) {
        while (left > 0) {
            const QByteArray piece = file.read(std::min<std::uint32_t>(left, 1 << 16));
            if (piece.isEmpty() || !sink(piece.constData(), std::size_t(piece.size())))
                return false;
            left -= std::uint32_t(piece.size());
        }
        return true;
    }
    if (e.method != 8) {
        error = QStringLiteral("ein Teil der Arbeitsmappe ist mit einem unbekannten Verfahren gepackt");
        return false;
    }
    z_stream z = {};
    // Negative window bits make zlib read raw deflate data, which has no zlib header of its own.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
        error = QStringLiteral("zu wenig Arbeitsspeicher zum Entpacken");
        return false;
    }
    std::vector<char> out(1 << 16);
    int rc = Z_OK;
    bool ok = true;
    while (ok && rc != Z_STREAM_END) {
        QByteArray piece;
        if (left > 0) {
            piece = file.read(std::min<std::uint32_t>(left, 1 << 16));
            left -= std::uint32_t(piece.size());
        }
        z.next_in = reinterpret_cast<Bytef*>(piece.data());
        z.avail_in = uInt(piece.size());
        do {
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = uInt(out.size());
            rc = inflate(&z, Z_NO_FLUSH);
            // Once all input is used, inflate may answer Z_BUF_ERROR while it has nothing more to
            // give; that is allowed here so the truncation check below can name the real cause.
            if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && piece.isEmpty() && left == 0)) {
                error = QStringLiteral("ein Teil der Arbeitsmappe lässt sich nicht entpacken");
                ok = false;
                break;
            }
            const std::size_t made = out.size() - z.avail_out;
            if (made > 0 && !sink(out.data(), made)) {
                ok = false;
                break;
            }
        } while (z.avail_out == 0 && rc != Z_STREAM_END);
        // No input was left and the stream still did not end: the part was cut off.
        if (ok && rc != Z_STREAM_END && piece.isEmpty()) {
            error = QStringLiteral("ein Teil der Arbeitsmappe ist abgeschnitten");
            ok = false;
        }
    }
    inflateEnd(&z);
    return ok;
}

// A part that is absent gives an empty array and leaves `error` alone, which lets sharedStrings
// and styles be optional. A broken part sets `error` and returns what was unpacked so far.
QByteArray unpacked(QFile& file, const std::map<QString, Entry>& parts, const QString& name, QString& error)
{
    const auto at = parts.find(name);
    if (at == parts.end())
        return {};
    QByteArray out;
    unpack(file, at->second, [&](const char* d, std::size_t n) {
        out.append(d, qsizetype(n));
        return true;
    }, error);
    return out;
}

// Whether a number format shows a date or time: the built-in ones by
// number, others by a day, month, year, hour or second in the code
// outside quoted text, escapes and [brackets].
bool isDateFormat(int id, const QString& code)
{
    // Built-in format ids in these ranges show dates or times. For other ids the code decides:
    // "dd.mm.yyyy" is a date, while "0.00" and "[RED]0" are not, because bracketed text such as
    // colours and locale tags is skipped.
    if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58))
        return true;
    bool quoted = false;
    int bracket = 0;
    for (qsizetype i = 0; i < code.size(); ++i) {
        const QChar c = code[i];
        if (c == u'"')
            quoted = !quoted;
        else if (quoted)
            continue;
        else if (c == u'\\')
            ++i;
        else if (c == u'[')
            ++bracket;
        else if (c == u']')
            bracket = std::max(0, bracket - 1);
        else if (bracket == 0 && QStringLiteral("dDmMyYhHsS").contains(c))
            return true;
    }
    return false;
}

// A column from a cell reference: "C7" is 2.
int columnOf(QStringView ref)
{
    int col = 0;
    for (const QChar c : ref) {
        if (c < u'A' || c > u'Z')
            break;
        // Letters count in base 26 with A as 1: "C7" gives 3, "AA1" gives 27. The loop stops at
        // the first digit, and the result is made zero-based.
        col = col * 26 + (c.unicode() - u'A' + 1);
        // Capped so that a long run of letters cannot overflow; next() rejects the capped value as
        // column 16384.
        if (col > 16384)
            return 16384;  // past the last column a sheet has
    }
    return col - 1;
}

// All the text of the element just started (runs of rich text joined,
// phonetic hints left out), up to its end.
QString elementText(QXmlStreamReader& xml)
{
    QString text;
    int phonetic = 0;
    const QString end = xml.name().toString();
    int depth = 1;
    // Depth counts nested elements so that reading stops at the matching end tag, leaving the
    // reader on it.
    while (!xml.atEnd() && depth > 0) {
        switch (xml.readNext()) {
        case QXmlStreamReader::StartElement:
            ++depth;
            if (xml.name() == u"rPh")
                ++phonetic;
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            if (xml.name() == u"rPh")
                --phonetic;
            break;
        case QXmlStreamReader::Characters:
            if (phonetic == 0)
                text += xml.text();
            break;
        default: break;
        }
    }
    return text;
}

}  // namespace

XlsxSheet::XlsxSheet(const QString& path) : path_(path)
{
    // The result is dropped here; a failure shows only through error_ and a missing sheet_.
    readParts();
}

XlsxSheet::~XlsxSheet() = default;

bool XlsxSheet::readParts()
{
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) {
        error_ = QStringLiteral("die Datei lässt sich nicht lesen");
        return false;
    }
    const auto parts = directory(file, error_);
    if (!error_.isEmpty())
        return false;
    // A zip file without a workbook part, which an OpenDocument file also is, is turned away by
    // name.
    if (!parts.count(QStringLiteral("xl/workbook.xml"))) {
        error_ = QStringLiteral("das ist keine .xlsx-Datei (eine OpenDocument-Tabelle .ods wird nicht gelesen)");
        return false;
    }
    // The first sheet of the workbook, wherever its relationship puts it.
    QString rid, target;
    bool date1904 = false;
    {
        QXmlStreamReader xml(unpacked(file, parts, QStringLiteral("xl/workbook.xml"), error_));
        // Stops at the first `sheet` element that gives a relationship id. A workbookPr is only
        // seen if it comes before that element.
        while (!xml.atEnd() && rid.isEmpty())
            if (xml.readNext() == QXmlStreamReader::StartElement) {
                if (xml.name() == u"workbookPr")
                    date1904 = xml.attributes().value(QStringLiteral("date1904")) == u"1" ||
                               xml.attributes().value(QStringLiteral("date1904")) == u"true";
                // The attribute is matched by its local name, whatever prefix its namespace has in
                // the file.
                if (xml.name() == u"sheet")
                    for (const auto& a : xml.attributes())
                        if (a.name() == u"id")
                            rid = a.value().toString();
            }
    }
    {
        QXmlStreamReader xml(unpacked(file, parts, QStringLiteral("xl/_rels/workbook.xml.rels"), error_));
        while (!xml.atEnd() && target.isEmpty())
            if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == u"Relationship" &&
                xml.attributes().value(QStringLiteral("Id")) == rid)
                target = xml.attributes().value(QStringLiteral("Target")).toString();
    }
    if (!error_.isEmpty())
        return false;
    if (rid.isEmpty() || target.isEmpty()) {
        error_ = QStringLiteral("die Arbeitsmappe hat kein Tabellenblatt");
        return false;
    }
    // Targets are relative to the xl/ folder unless they start at the package root with '/'.
    target = target.startsWith(u'/') ? target.mid(1) : QStringLiteral("xl/") + target;
    {
        QXmlStreamReader xml(unpacked(file, parts, QStringLiteral("xl/sharedStrings.xml"), error_));
        while (!xml.atEnd())
            if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == u"si")
                shared_ << elementText(xml);
    }
    {
        std::map<int, QString> codes;
        QXmlStreamReader xml(unpacked(file, parts, QStringLiteral("xl/styles.xml"), error_));
        // Only xf elements inside cellXfs count. Their order is the style number that a cell's `s`
        // attribute names, so dateStyle_[i] belongs to style i. Custom codes come from numFmt
        // elements read before them.
        bool cellXfs = false;
        while (!xml.atEnd()) {
            const auto token = xml.readNext();
            if (token == QXmlStreamReader::StartElement && xml.name() == u"numFmt")
                codes[xml.attributes().value(QStringLiteral("numFmtId")).toInt()] =
                    xml.attributes().value(QStringLiteral("formatCode")).toString();
            else if (token == QXmlStreamReader::StartElement && xml.name() == u"cellXfs")
                cellXfs = true;
            else if (token == QXmlStreamReader::EndElement && xml.name() == u"cellXfs")
                cellXfs = false;
            else if (token == QXmlStreamReader::StartElement && cellXfs && xml.name() == u"xf") {
                const int id = xml.attributes().value(QStringLiteral("numFmtId")).toInt();
                dateStyle_.push_back(isDateFormat(id, codes.count(id) ? codes[id] : QString()));
            }
        }
    }
    // Day numbers of the 1904 date system are moved onto the 30.12.1899 count.
    dayOffset_ = date1904 ? 1462 : 0;
    if (!error_.isEmpty())
        return false;
    const auto sheet = parts.find(target);
    if (sheet == parts.end()) {
        error_ = QStringLiteral("das erste Tabellenblatt fehlt in der Datei");
        return false;
    }
    // Unpacked into a file of its own: a sheet of a million rows is read
    // twice without being held.
    sheet_ = std::make_unique<QTemporaryFile>();
    if (!sheet_->open()) {
        error_ = QStringLiteral("für das Entpacken lässt sich keine temporäre Datei anlegen");
        return false;
    }
    // A sink that fails to write returns false without text, so an empty error_ here means the
    // temporary file could not take the data.
    if (!unpack(file, sheet->second, [&](const char* d, std::size_t n) {
            return sheet_->write(d, qint64(n)) == qint64(n);
        }, error_)) {
        if (error_.isEmpty())
            error_ = QStringLiteral("für das Entpacken ist kein Platz in der temporären Datei");
        return false;
    }
    sheet_->flush();
    return rewind();
}

bool XlsxSheet::rewind()
{
    if (!sheet_)
        return false;
    // A fresh reader on the same file starts the sheet again from its first byte.
    sheet_->seek(0);
    xml_ = std::make_unique<QXmlStreamReader>(sheet_.get());
    return true;
}

// position() and size() allow progress to be measured: characters read so far against the size of
// the unpacked sheet.
qint64 XlsxSheet::position() const { return xml_ ? xml_->characterOffset() : 0; }
qint64 XlsxSheet::size() const { return sheet_ ? sheet_->size() : 0; }

QString XlsxSheet::cellText()
{
    // Called with the reader on a `c` start element; the attributes are taken before the reader
    // moves on.
    QXmlStreamReader& xml = *xml_;
    const QString type = xml.attributes().value(QStringLiteral("t")).toString();
    const int style = xml.attributes().value(QStringLiteral("s")).toInt();
    QString value;
    bool inlineText = false;
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::EndElement && xml.name() == u"c")
            break;
        if (token != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == u"v") {
            // When a cell has both a formula and a cached result, this keeps the result.
            value = xml.readElementText(QXmlStreamReader::IncludeChildElements);
        } else if (xml.name() == u"is") {
            value = elementText(xml);
            inlineText = true;
        } else {
            xml.skipCurrentElement();  // a formula: its result is in <v>
        }
    }
    if (type == u"s") {
        bool ok = false;
        const int i = value.toInt(&ok);
        // An index outside the shared strings gives an empty cell.
        return ok && i >= 0 && i < shared_.size() ? shared_[i] : QString();
    }
    // Booleans stay as "0"/"1", errors as their code and ISO dates as written; only plain numbers
    // go on.
    if (inlineText || type == u"str" || type == u"inlineStr" || type == u"b" || type == u"e" || type == u"d" ||
        value.isEmpty())
        return value;
    bool ok = false;
    const double number = value.toDouble(&ok);
    if (!ok)
        return value;
    // A date style turns the number into day and time. For example 1.25 gives day 1 and 21 600 000
    // ms, "1899-12-31T06:00:00.000".
    if (style >= 0 && std::size_t(style) < dateStyle_.size() && dateStyle_[std::size_t(style)]) {
        // The day number counts from 30.12.1899 as the database does.
        const double days = number + dayOffset_;
        const double whole = std::floor(days);
        auto ms = std::llround((days - whole) * 86400000.0);
        auto day = static_cast<qint64>(whole);
        // Rounding can reach a full day: 0.9999999999 rounds to 86 400 000 ms and so becomes the
        // next day at 00:00.
        if (ms >= 86400000) {
            ++day;
            ms -= 86400000;
        }
        return QDate(1899, 12, 30).addDays(day).toString(QStringLiteral("yyyy-MM-dd")) + u'T' +
               QTime::fromMSecsSinceStartOfDay(int(ms)).toString(QStringLiteral("HH:mm:ss.zzz"));
    }
    // Whole numbers are written without decimals, for example 42 and not 42.0.
    if (number == std::trunc(number) && std::abs(number) < 1e15)
        return QString::number(static_cast<qint64>(number));
    // Ten decimals with trailing zeros cut: 12.5 becomes "12.5000000000" and then "12.5".
    QString text = QString::number(number, 'f', 10);
    while (text.endsWith(u'0'))
        text.chop(1);
    // Three decimals would read as a thousands dot.
    if (const qsizetype dot = text.indexOf(u'.'); dot >= 0 && text.size() - dot - 1 == 3)
        text += u'0';
    return text;
}

bool XlsxSheet::next(int& row, QStringList& cells)
{
    if (!xml_)
        return false;
    QXmlStreamReader& xml = *xml_;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != u"row")
            continue;
        const int number = xml.attributes().value(QStringLiteral("r")).toInt();
        // A row without `r` takes the number after the previous one.
        row = number > 0 ? number : row + 1;
        cells.clear();
        int col = 0;
        while (!xml.atEnd()) {
            const auto token = xml.readNext();
            if (token == QXmlStreamReader::EndElement && xml.name() == u"row")
                break;
            if (token != QXmlStreamReader::StartElement || xml.name() != u"c")
                continue;
            const QStringView ref = xml.attributes().value(QStringLiteral("r"));
            // A cell without a reference takes the column after the previous cell.
            if (!ref.isEmpty())
                col = columnOf(ref);
            if (col < 0 || col > 16383) {
                error_ = QStringLiteral("Zeile %1: ungültiger Zellbezug").arg(row);
                return false;
            }
            const QString text = cellText();
            // Gaps are filled with empty strings, so cells[i] is always column i. For example, a
            // row whose only cell is C7 gives three entries.
            while (cells.size() < col)
                cells << QString();
            cells << text;
            ++col;
        }
        // Cells that only carry a format, below a list, are no row.
        for (const QString& c : cells)
            if (!c.isEmpty())
                return true;
    }
    // A sheet cut off early simply ends the rows; any other XML error is reported.
    if (xml.hasError() && xml.error() != QXmlStreamReader::PrematureEndOfDocumentError)
        error_ = QStringLiteral("das Tabellenblatt ist kein gültiges XML (%1)").arg(xml.errorString());
    return false;
}

}  // namespace admin
