#include "tools/workbook.h"

#include "tools/cli.h"
#include "tools/command.h"

#include "store/platform.h"
#include "store/store.h"

#include <QFile>
#include <QFileInfo>

#include <xlsxwriter.h>

#include <cmath>
#include <cstdio>

namespace admin {

namespace {

using namespace store;

struct Sheet {
    Column column;
    const char* header;  // the column names the CSV uses, so a user can import either
    double width;
};

constexpr Sheet kSheet[] = {
    {TeilnehmerNr, "TeilnehmerNr", 13}, {Vorname, "Vorname", 18},       {NachName, "NachName", 22},
    {Ruderverein, "Ruderverein", 34},   {GesamtBetrag, "GesamtBetrag", 14}, {Checkin, "checkin", 10},
    {Checkindate, "checkindate", 17},   {Bezahlt, "bezahlt", 10},        {Bezahltam, "bezahltam", 17},
};

// The workbook serial number of a date is the stored value itself (days
// since 30.12.1899); before 1.3.1900 spreadsheets count a day that never
// was, so those few go in as text.
constexpr double kFirstSafeSerial = 61;

}  // namespace

int writeWorkbook(ParticipantList& list, const QString& target)
{
    const QByteArray shownName = target.toLocal8Bit();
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
    const QString part = target + QStringLiteral(".teil");
    const QByteArray partName = QFile::encodeName(part);
    if (QFileInfo::exists(part)) {
        std::fprintf(stderr, "export: '%s' gibt es schon (ein abgebrochener Export?); bitte erst entfernen.\n",
                     part.toLocal8Bit().constData());
        return Failure;
    }
    lxw_workbook_options options = {};
    options.constant_memory = LXW_TRUE;  // a row at a time, for long lists
    lxw_workbook* book = workbook_new_opt(partName.constData(), &options);
    if (!book) {
        std::fprintf(stderr, "export: '%s' kann nicht geschrieben werden.\n", shownName.constData());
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
        worksheet_write_string(sheet, 0, lxw_col_t(c), kSheet[c].header, bold);
    }
    worksheet_freeze_panes(sheet, 1, 0);
    worksheet_autofilter(sheet, 0, 0, lxw_row_t(std::max(1, list.rowCount())), lxw_col_t(columns - 1));

    Progress progress("export", "Zeilen");
    progress.setPhase({}, std::size_t(list.rowCount()));
    lxw_error status = LXW_NO_ERROR;
    const auto abandon = [&] {
        workbook_close(book);
        QFile::remove(part);
    };
    try {
        for (int i = 0; i < list.rowCount() && status == LXW_NO_ERROR; ++i) {
            progress.update(std::size_t(i));
            list.moveTo(i);
            const auto& values = list.current().values;
            const auto row = lxw_row_t(i + 1);
            for (int c = 0; c < columns && status == LXW_NO_ERROR; ++c) {
                const Column column = kSheet[c].column;
                const Value& v = values[column];
                if (isNull(v))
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
        }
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
    if (status != LXW_NO_ERROR) {
        std::fprintf(stderr, "export: '%s' kann nicht geschrieben werden (%s).\n", shownName.constData(),
                     lxw_strerror(status));
        abandon();
        return Failure;
    }
    status = workbook_close(book);
    if (status != LXW_NO_ERROR || !store::platform::syncPath(part)) {
        std::fprintf(stderr, "export: '%s' kann nicht geschrieben werden (%s).\n", shownName.constData(),
                     status != LXW_NO_ERROR ? lxw_strerror(status) : "fsync");
        QFile::remove(part);
        return Failure;
    }
    if (!store::platform::publishNew(part, target)) {
        std::fprintf(stderr, "export: '%s' kann nicht angelegt werden (gibt es die Datei inzwischen?).\n",
                     shownName.constData());
        QFile::remove(part);
        return Failure;
    }
    QFile::remove(part);
    std::printf("%d Teilnehmer nach %s geschrieben.\n", list.rowCount(), shownName.constData());
    return Ok;
}

}  // namespace admin
