# An independent reader of our .xlsx export for the tests: prints the sheet
# "Teilnehmer" in the text form of `checkin-admin export DB FILE.csv` (comma,
# CR LF, flags -1/0, times as 2024-06-15T08:30:15.000, amounts as exact
# decimals), so the two can be compared byte for byte, then one line per
# check of the sheet's form starting with "FORM ".
# Usage: python3 xlsx_to_csv.py FILE.xlsx
import csv
import datetime
import decimal
import io
import re
import sys

import openpyxl

book = openpyxl.load_workbook(sys.argv[1])
sheet = book["Teilnehmer"]
out = io.StringIO()
writer = csv.writer(out, lineterminator="\r\n")


def amount(value):
    # Exact decimal text as the CSV export writes it: no trailing zeros,
    # but four decimals where three would read as a thousands dot.
    text = format(decimal.Decimal(repr(value)).quantize(decimal.Decimal("0.0001")), "f")
    whole, frac = text.split(".")
    frac = frac.rstrip("0")
    if len(frac) == 3:
        frac += "0"
    return whole + ("." + frac if frac else "")


def cell(column, c):
    v = c.value
    if v is None:
        return ""
    if column in ("checkin", "bezahlt"):
        return {"Ja": "-1", "Nein": "0"}[v]
    if column == "GesamtBetrag":
        return amount(v)
    if isinstance(v, datetime.datetime):
        v += datetime.timedelta(microseconds=500)  # to the nearest millisecond
        return v.strftime("%Y-%m-%dT%H:%M:%S.") + "%03d" % (v.microsecond // 1000)
    if isinstance(v, (int, float)):
        return str(int(v)) if float(v).is_integer() else repr(v)
    if re.match(r"^'*[=+\-@\t\r]", v):
        return "'" + v  # the CSV export guards formula starts
    return v


# The sheet's German headers, as the CSV export names the columns.
CSV_NAME = {"Teilnehmer-Nr.": "TeilnehmerNr", "Nachname": "NachName", "Verein": "Ruderverein",
            "Betrag": "GesamtBetrag", "Angekommen": "checkin", "Ankunft": "checkindate",
            "Bezahlt": "bezahlt", "Bezahlt am": "bezahltam"}
header = None
sheet_header = None
for row in sheet.iter_rows():
    if header is None:
        sheet_header = [c.value for c in row]
        header = [CSV_NAME.get(v, v) for v in sheet_header]
        writer.writerow(header)
        continue
    writer.writerow([cell(header[i], c) for i, c in enumerate(row)])
sys.stdout.write(out.getvalue())
print("FORM header", ",".join(sheet_header))
print("FORM bold header", all(c.font.b for c in sheet[1]))
print("FORM frozen", sheet.freeze_panes)
print("FORM filter", sheet.auto_filter.ref)
print("FORM number", sheet["A2"].data_type, sheet["A2"].number_format)
print("FORM amount", sheet["E2"].data_type, "€" in sheet["E2"].number_format)
# An absent fitToWidth is the format's default, one page wide.
print("FORM print", sheet.page_setup.orientation, sheet.page_setup.paperSize, sheet.page_setup.fitToWidth or 1,
      sheet.page_setup.fitToHeight, sheet.sheet_properties.pageSetUpPr.fitToPage, sheet.print_title_rows)
print("FORM widths", all((sheet.column_dimensions[l].width or 0) >= 8 for l in "ABCDEFGHI"))
