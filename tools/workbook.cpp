#include "tools/workbook.h"

#include "tools/cli.h"
#include "tools/command.h"
#include "tools/output_file.h"

#include "store/platform.h"
#include "store/store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <xlsxwriter.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace admin {

namespace {

using namespace store;

struct Sheet {
    Column column;
    double width;
};

constexpr Sheet kSheet[] = {
    {TeilnehmerNr, 13}, {Vorname, 18},    {NachName, 22}, {Ruderverein, 34}, {GesamtBetrag, 14},
    {Checkin, 12},      {Checkindate, 17}, {Bezahlt, 10},  {Bezahltam, 17},
};

// The workbook serial number of a date is the stored value itself (days
// since 30.12.1899); before 1.3.1900 spreadsheets count a day that never
// was, so those few go in as text.
constexpr double kFirstSafeSerial = 61;

// Day 0 (30.12.1899) is what the desk writes for "no time" when a
// participant is checked out again or a payment taken back: an empty cell.
bool noDate(const Value& v)
{
    const auto* d = std::get_if<DateTime>(&v);
    return d && d->days == 0;
}

// The library prints its own English lines on standard error when a file
// cannot be made; the organiser gets one German message instead.
class QuietLibrary {
public:
    QuietLibrary()
    {
        std::fflush(stderr);
#ifdef _WIN32
        saved_ = ::_dup(2);
        const int null = ::_open("NUL", _O_WRONLY);
        if (saved_ >= 0 && null >= 0)
            ::_dup2(null, 2);
        if (null >= 0)
            ::_close(null);
#else
        saved_ = ::dup(STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0)
            ::dup2(null, STDERR_FILENO);
        if (null >= 0)
            ::close(null);
#endif
    }
    ~QuietLibrary()
    {
        const int error = errno;
        std::fflush(stderr);
#ifdef _WIN32
        if (saved_ >= 0) {
            ::_dup2(saved_, 2);
            ::_close(saved_);
        }
#else
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        }
#endif
        errno = error;
    }
    QuietLibrary(const QuietLibrary&) = delete;
    QuietLibrary& operator=(const QuietLibrary&) = delete;

private:
    int saved_ = -1;
};

#ifdef _WIN32
// libxlsxwriter opens the workbook and its scratch files with the C
// library's narrow calls, which take names in the ANSI code page on
// Windows. The ANSI form of a path; empty when a character has none.
QByteArray ansiName(const QString& path)
{
    if (::GetACP() == CP_UTF8)
        return QDir::toNativeSeparators(path).toUtf8();
    const std::wstring wide = QDir::toNativeSeparators(path).toStdWString();
    BOOL lossy = FALSE;
    const int n = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), int(wide.size()), nullptr, 0,
                                        nullptr, &lossy);
    if (n <= 0 || lossy)
        return {};
    QByteArray out(n, '\0');
    ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), int(wide.size()), out.data(), n, nullptr,
                          &lossy);
    return lossy ? QByteArray() : out;
}

// A folder in ANSI, by its short (8.3) name when its own has no ANSI form.
QByteArray ansiFolder(const QString& folder)
{
    if (QByteArray name = ansiName(folder); !name.isEmpty())
        return name;
    const std::wstring wide = QDir::toNativeSeparators(folder).toStdWString();
    std::wstring brief(32768, L'\0');
    const DWORD n = ::GetShortPathNameW(wide.c_str(), brief.data(), DWORD(brief.size()));
    if (n == 0 || n >= brief.size())
        return {};
    return ansiName(QString::fromWCharArray(brief.data(), int(n)));
}
#endif

// German first; the library's own words only quoted after it.
QString workbookFailed(const QString& target, lxw_error status, int error)
{
    const bool known = error == ENOSPC || error == EFBIG || error == EACCES || error == EPERM || error == EROFS ||
                       error == EIO
#ifdef EDQUOT
                       || error == EDQUOT
#endif
        ;
    return QStringLiteral("'%1' kann nicht geschrieben werden: %2 (libxlsxwriter: „%3“).")
        .arg(target, known ? systemReason(error) : QStringLiteral("die Arbeitsmappe ließ sich nicht fertigstellen"),
             QString::fromUtf8(lxw_strerror(status)));
}

}  // namespace

QString germanHeader(Column column)
{
    switch (column) {
    case TeilnehmerNr: return QStringLiteral("Teilnehmer-Nr.");
    case Vorname: return QStringLiteral("Vorname");
    case NachName: return QStringLiteral("Nachname");
    case Ruderverein: return QStringLiteral("Verein");
    case GesamtBetrag: return QStringLiteral("Betrag");
    case Checkin: return QStringLiteral("Angekommen");
    case Checkindate: return QStringLiteral("Ankunft");
    case Bezahlt: return QStringLiteral("Bezahlt");
    case Bezahltam: return QStringLiteral("Bezahlt am");
    default: break;
    }
    return QString::fromLatin1(columnName(column));
}

int writeWorkbook(ParticipantList& list, const QString& target, const RowFilter& keep)
{
    const QByteArray shownName = target.toUtf8();
    // A spreadsheet holds 1 048 576 rows, the header included.
    if (list.rowCount() > 1048575) {
        std::fprintf(stderr,
                     "export: %d Teilnehmer passen nicht in eine Arbeitsmappe (höchstens 1.048.575 Zeilen); "
                     "bitte als CSV exportieren.\n",
                     list.rowCount());
        return Failure;
    }
    // Written under a name of its own, then linked to the target, which
    // fails rather than replace a file that appeared in the meantime.
    QString part = partPath(target);
    lxw_workbook_options options = {};
    options.constant_memory = LXW_TRUE;  // a row at a time, for long lists
#ifdef _WIN32
    QByteArray partName = ansiName(part);
    if (partName.isEmpty()) {
        // A name of plain letters in the same folder, the same for the same
        // target, so a leftover of a broken run is found as with NAME.teil.
        const QFileInfo info(target);
        const QByteArray folder = ansiFolder(info.absolutePath());
        const QString name =
            QStringLiteral("Export-%1.xlsx.teil")
                .arg(QString::fromLatin1(
                    QCryptographicHash::hash(info.fileName().toUtf8(), QCryptographicHash::Md5).toHex().left(8)));
        if (!folder.isEmpty()) {
            part = info.absolutePath() + u'/' + name;
            partName = folder + '\\' + name.toLatin1();
        }
    }
    // Its scratch files, too: in the temporary folder when it has an ANSI
    // name, else beside the workbook.
    QByteArray scratch = ansiFolder(QDir::tempPath());
    if (scratch.isEmpty())
        scratch = ansiFolder(QFileInfo(part).absolutePath());
    if (!scratch.isEmpty())
        options.tmpdir = scratch.data();
#else
    const QByteArray partName = QFile::encodeName(part);
#endif
    if (const QString problem = newFileProblem(target, part); !problem.isEmpty()) {
        std::fprintf(stderr, "export: %s\n", problem.toUtf8().constData());
        return Failure;
    }
#ifdef _WIN32
    if (partName.isEmpty()) {
        std::fprintf(stderr,
                     "export: '%s' kann nicht geschrieben werden: Windows kann diesen Ordnernamen der Bibliothek "
                     "für Arbeitsmappen nicht übergeben. Bitte einen anderen Ordner wählen oder als .csv "
                     "exportieren.\n",
                     target.toUtf8().constData());
        return Failure;
    }
#endif
    errno = 0;
    lxw_workbook* book = nullptr;
    {
        const QuietLibrary quiet;
        book = workbook_new_opt(partName.constData(), &options);
    }
    if (!book) {
        std::fprintf(stderr, "export: %s\n", cannotWrite(target, errno).toUtf8().constData());
        return Failure;
    }
    lxw_worksheet* sheet = workbook_add_worksheet(book, "Teilnehmer");
    lxw_format* bold = workbook_add_format(book);
    format_set_bold(bold);
    format_set_bottom(bold, LXW_BORDER_THIN);
    lxw_format* whole = workbook_add_format(book);
    format_set_num_format(whole, "0");
    lxw_format* money = workbook_add_format(book);
    format_set_num_format(money, "#,##0.00 [$\xE2\x82\xAC-407];[RED]-#,##0.00 [$\xE2\x82\xAC-407]");
    lxw_format* when = workbook_add_format(book);
    format_set_num_format(when, "dd.mm.yyyy hh:mm");
    lxw_format* centred = workbook_add_format(book);
    format_set_align(centred, LXW_ALIGN_CENTER);

    const int columns = int(std::size(kSheet));
    for (int c = 0; c < columns; ++c) {
        worksheet_set_column(sheet, lxw_col_t(c), lxw_col_t(c), kSheet[c].width, nullptr);
        worksheet_write_string(sheet, 0, lxw_col_t(c), germanHeader(kSheet[c].column).toUtf8().constData(), bold);
    }
    worksheet_freeze_panes(sheet, 1, 0);
    // Printed as an organiser hangs it up: A4 landscape, all columns on
    // the width of a page, the header row on every page.
    worksheet_set_landscape(sheet);
    worksheet_set_paper(sheet, 9);  // A4
    worksheet_fit_to_pages(sheet, 1, 0);
    worksheet_repeat_rows(sheet, 0, 0);

    Progress progress("export", "Zeilen");
    progress.setPhase({}, std::size_t(list.rowCount()));
    lxw_error status = LXW_NO_ERROR;
    int written = 0;  // rows below the header
    const auto abandon = [&] {
        const QuietLibrary quiet;
        workbook_close(book);
        QFile::remove(part);
    };
    try {
        // Read in the list's order in batches, not a row at a time.
        std::size_t seen = 0;
        list.readAll([&](const std::array<Value, kColumnCount>& values) {
            progress.update(seen++);
            if (keep && !keep(values))
                return true;
            const auto row = lxw_row_t(++written);
            for (int c = 0; c < columns && status == LXW_NO_ERROR; ++c) {
                const Column column = kSheet[c].column;
                const Value& v = values[column];
                if (isNull(v) || noDate(v))
                    continue;
                const auto col = lxw_col_t(c);
                switch (columnKind(column)) {
                case Kind::Integer:
                    status = worksheet_write_number(sheet, row, col, double(asInt(v)), whole);
                    break;
                case Kind::Text: {
                    // A string cell is never run as a formula, so no
                    // apostrophe is needed in front of "=...".
                    const QByteArray text = asText(v).toUtf8();
                    status = worksheet_write_string(sheet, row, col, text.constData(), nullptr);
                    break;
                }
                case Kind::Flag:
                    status = worksheet_write_string(sheet, row, col, asBool(v) ? "Ja" : "Nein", centred);
                    break;
                case Kind::Currency: {
                    const auto* m = std::get_if<Currency>(&v);
                    const double euros = m ? double(m->tenThousandths) / 10000.0 : double(asInt(v));
                    status = worksheet_write_number(sheet, row, col, euros, money);
                    break;
                }
                case Kind::DateTime: {
                    const auto* d = std::get_if<DateTime>(&v);
                    if (d && std::isfinite(d->days) && d->days >= kFirstSafeSerial && d->days < 2958466) {
                        status = worksheet_write_number(sheet, row, col, d->days, when);
                    } else {
                        const QByteArray text = asText(v).toUtf8();
                        status = worksheet_write_string(sheet, row, col, text.constData(), nullptr);
                    }
                    break;
                }
                }
            }
            return status == LXW_NO_ERROR;
        });
    } catch (const Interrupted&) {
        progress.done();
        abandon();
        std::fprintf(stderr, "export: abgebrochen; es wurde nichts geschrieben.\n");
        return kInterruptedExit;
    } catch (...) {
        abandon();
        throw;
    }
    progress.done();
    // The filter buttons over exactly the rows written.
    worksheet_autofilter(sheet, 0, 0, lxw_row_t(std::max(1, written)), lxw_col_t(columns - 1));
    if (status == LXW_NO_ERROR) {
        errno = 0;
        const QuietLibrary quiet;
        status = workbook_close(book);
    } else {
        abandon();
    }
    if (status != LXW_NO_ERROR) {
        std::fprintf(stderr, "export: %s\n", workbookFailed(target, status, errno).toUtf8().constData());
        QFile::remove(part);
        return Failure;
    }
    if (const QString error = publishPart(part, target, target); !error.isEmpty()) {
        std::fprintf(stderr, "export: %s\n", error.toUtf8().constData());
        return Failure;
    }
    std::printf("%d Teilnehmer nach %s geschrieben.\n", written, shownName.constData());
    return Ok;
}

}  // namespace admin
