// The first sheet of an .xlsx workbook, row by row, as text: what import
// reads when it is given a workbook instead of a CSV file. Only what a
// spreadsheet saves is understood: the zip container (stored or deflated
// parts), shared and inline strings, numbers, Yes/No, and numbers in a date
// format, which come as "2026-06-15T08:30:00.000" (the form import reads).
#pragma once

#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>
#include <QXmlStreamReader>

#include <memory>
#include <vector>

namespace admin {

class XlsxSheet {
public:
    // Opens `path`; error() is empty when the sheet can be read.
    explicit XlsxSheet(const QString& path);
    ~XlsxSheet();
    XlsxSheet(const XlsxSheet&) = delete;
    XlsxSheet& operator=(const XlsxSheet&) = delete;

    const QString& error() const { return error_; }

    // The next row that has a cell: its number in the sheet (1-based) and
    // its cells from column A on. False at the end or on an error.
    bool next(int& row, QStringList& cells);
    // Starts from the first row again.
    bool rewind();

    // How far the sheet's XML has been read, of how much.
    qint64 position() const;
    qint64 size() const;

private:
    struct Part;
    bool readParts();
    QString cellText();

    QString path_, error_;
    QStringList shared_;
    std::vector<bool> dateStyle_;  // per cell format (the s attribute)
    std::unique_ptr<QTemporaryFile> sheet_;  // the first sheet's XML, unpacked
    std::unique_ptr<QXmlStreamReader> xml_;
    double dayOffset_ = 0;  // 1462 for a workbook counting from 1904
};

}  // namespace admin
