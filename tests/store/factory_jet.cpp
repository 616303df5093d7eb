// The store suite on Access files: files our own engine makes, and copies
// of the participant files another program made (Access 2000-2003, 2007,
// 2010), emptied and refilled with the suite's rows through our writer, so
// the same cases run on page layouts, keys and versions we did not choose.
//
// Our own table is the one the regatta office sets up, but without its
// primary key: the suite's lists hold a participant without a number, which
// a primary key refuses; the name index stays, so every write keeps an
// index up to date. The other program's files keep their primary key on
// TeilnehmerNr and their NachName index, so the suite gives every
// participant a number there. Yes/No has no null in Access files: the
// suite's rows never leave a flag null, and a null flag written by the
// desk is stored as No.
//
// After every write the file must check clean (the check behind
// `checkin-admin check`, which recomputes every index entry's key from its
// row) and mdb-export must read the table exactly as our reader does.
#include "factories.h"
#include "jet_files.h"

#include "jet/check.h"
#include "jet/create.h"
#include "jet/database.h"
#include "jet/export.h"
#include "jet/writer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <map>

namespace storetest {

namespace {

jet::Value toJet(const store::Value& v)
{
    using namespace store;
    if (const auto* b = std::get_if<bool>(&v))
        return *b;
    if (const auto* i = std::get_if<std::int32_t>(&v))
        return *i;
    if (const auto* d = std::get_if<DateTime>(&v))
        return jet::Date{d->days};
    if (const auto* c = std::get_if<Currency>(&v))
        return jet::Money{c->tenThousandths};
    if (const auto* t = std::get_if<QString>(&v))
        return std::u16string(reinterpret_cast<const char16_t*>(t->utf16()), std::size_t(t->size()));
    return {};
}

void fail(const jet::Status& s)
{
    throw store::StoreError(QString::fromStdString(s.message()));
}

std::string native(const QString& path) { return QFile::encodeName(path).toStdString(); }

const std::string kTable = "Teilnehmer";

// The participant table's definition as our reader sees it.
jet::TableDef tableOf(const QString& path)
{
    auto db = jet::Database::open(native(path));
    if (!db.ok())
        fail(db.status());
    auto def = (*db)->table(kTable);
    if (!def.ok())
        fail(def.status());
    return *def;
}

// Appends `rows` to the participant table, each value put in the column
// of its name, wherever the file's definition has it.
void insertRows(const QString& path, const Rows& rows)
{
    if (rows.empty())
        return;
    const jet::TableDef def = tableOf(path);
    std::vector<jet::Row> table;
    for (const auto& row : rows) {
        jet::Row r;
        for (const jet::Column& c : def.columns) {
            jet::Value v;
            for (int i = 0; i < store::kColumnCount; ++i)
                if (QString::fromStdString(c.name).compare(QLatin1String(store::columnName(store::Column(i))),
                                                           Qt::CaseInsensitive) == 0)
                    v = toJet(row[std::size_t(i)]);
            r.push_back(std::move(v));
        }
        table.push_back(std::move(r));
    }
    auto writer = jet::Writer::open(native(path));
    if (!writer.ok())
        fail(writer.status());
    if (auto ids = (*writer)->insert(kTable, table); !ids.ok())
        fail(ids.status());
}

const QString kNoMdbExport = QStringLiteral("mdb-export fehlt (Debian-Paket mdbtools; scripts/install-deps.sh test)");

bool haveMdbExport() { return !QStandardPaths::findExecutable(QStringLiteral("mdb-export")).isEmpty(); }

// The table's lines, header first, the rows sorted (mdb-export lists
// moved rows where it finds them, not where we do).
QStringList sortedLines(QString csv)
{
    csv.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QStringList lines = csv.split(u'\n', Qt::SkipEmptyParts);
    if (lines.size() > 1)
        std::sort(lines.begin() + 1, lines.end());
    return lines;
}

// The participant table as our reader reads it, in mdb-export's CSV form
// (jet::writeCsv's): except that an empty text is an empty field, as
// mdb-export cannot tell it from null.
QString ourCsv(const QString& path)
{
    auto db = jet::Database::open(native(path));
    if (!db.ok())
        return QString::fromStdString("unser Leser: " + db.status().message());
    auto def = (*db)->table(kTable);
    if (!def.ok())
        return QString::fromStdString("unser Leser: " + def.status().message());
    std::string out;
    for (std::size_t i = 0; i < def->columns.size(); ++i)
        out += (i ? "," : "") + def->columns[i].name;
    out += '\n';
    const jet::Status s = (*db)->scan(*def, [&](jet::RowId, const jet::Row& row) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            const std::string text = jet::formatValue(row[i]);
            out += i ? "," : "";
            if (text.empty() || !jet::quotedInCsv(def->columns[i])) {
                out += text;
                continue;
            }
            out += '"';
            for (char ch : text)
                out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
            out += '"';
        }
        out += '\n';
        return true;
    });
    return s.ok() ? QString::fromStdString(out) : QString::fromStdString("unser Leser: " + s.message());
}

// What mdb-export and our reader disagree on, the first few lines each.
QString compareWithMdbExport(const QString& path)
{
    const QStringList ours = sortedLines(ourCsv(path));
    QProcess p;
    // The text forms jet::writeCsv is pinned to.
    p.start(QStringLiteral("mdb-export"), {"-D", "%Y-%m-%d %H:%M:%S", "-T", "%Y-%m-%d %H:%M:%S", "-b", "hex", path,
                                           QString::fromStdString(kTable)});
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QStringLiteral("mdb-export scheitert: ") + QString::fromLocal8Bit(p.readAllStandardError());
    const QStringList theirs = sortedLines(QString::fromUtf8(p.readAllStandardOutput()));
    if (theirs == ours)
        return {};
    QStringList diff{QStringLiteral("mdb-export liest %1 Zeilen, wir %2:").arg(theirs.size()).arg(ours.size())};
    for (const QString& l : theirs)
        if (!ours.contains(l) && diff.size() < 6)
            diff << QStringLiteral("  nur mdb-export: ") + l;
    for (const QString& l : ours)
        if (!theirs.contains(l) && diff.size() < 11)
            diff << QStringLiteral("  nur wir: ") + l;
    return diff.join(u'\n');
}

// The participant file `fixture` with its 400 participants removed through
// our writer, once per process; later calls return the same emptied copy.
QString emptiedCopy(const QString& fixture)
{
    static QTemporaryDir dir;
    static std::map<QString, QString> done;
    if (const auto it = done.find(fixture); it != done.end())
        return it->second;
    const QString path = dir.filePath(QStringLiteral("leer-") + QFileInfo(fixture).fileName());
    if (!QFile::copy(fixture, path) || !QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner))
        throw store::StoreError(QStringLiteral("%1 lässt sich nicht kopieren").arg(fixture));
    std::vector<jet::RowId> ids;
    {
        auto db = jet::Database::open(native(path));
        if (!db.ok())
            fail(db.status());
        const jet::TableDef def = tableOf(path);
        if (const jet::Status s = (*db)->scan(def, {}, [&](jet::RowId id, const jet::Row&) {
                ids.push_back(id);
                return true;
            });
            !s.ok())
            fail(s);
    }
    auto writer = jet::Writer::open(native(path));
    if (!writer.ok())
        fail(writer.status());
    for (jet::RowId id : ids) {
        auto r = (*writer)->remove(kTable, id);
        if (!r.ok())
            fail(r.status());
        if (*r != jet::Writer::Update::Done)
            throw store::StoreError(QStringLiteral("Zeile %1 war schon gelöscht").arg(id));
    }
    if (const QString problems = verifyAccessFile(path); !problems.isEmpty())
        throw store::StoreError(QStringLiteral("%1 nach dem Leeren: %2").arg(fixture, problems));
    return done[fixture] = path;
}

}  // namespace

QString verifyAccessFile(const QString& path)
{
    QStringList problems;
    for (const jet::CheckLine& l : jet::checkAccessFile(native(path)).lines)
        if (l.problem)
            problems << QStringLiteral("PROBLEM: ") + QString::fromStdString(l.text);
    if (!haveMdbExport())
        problems << kNoMdbExport;
    else if (const QString differs = compareWithMdbExport(path); !differs.isEmpty())
        problems << differs;
    return problems.join(u'\n');
}

QString makeJetFile(const QString& path, const Rows& rows)
{
    if (auto s = jet::createDatabase(native(path)); !s.ok())
        fail(s);
    {
        auto writer = jet::Writer::open(native(path));
        if (!writer.ok())
            fail(writer.status());
        jet::TableSpec def = jet::participantTableSpec();
        def.indexes.erase(std::remove_if(def.indexes.begin(), def.indexes.end(),
                                         [](const jet::IndexSpec& x) { return x.primaryKey; }),
                          def.indexes.end());
        if (auto s = (*writer)->createTable(def); !s.ok())
            fail(s);
    }
    insertRows(path, rows);
    return path;
}

namespace {

BackendFactory ownFiles()
{
    BackendFactory f{QStringLiteral("jet"),
                     [](const QString& dir, const Rows& rows) {
                         return makeJetFile(dir + QStringLiteral("/teilnehmer.mdb"), rows);
                     },
                     // Without mdbtools every write's check fails (verifyAccessFile):
                     // the test setup installs it, so a missing one is an error.
                     [] { return QString(); }};
    f.verify = verifyAccessFile;
    return f;
}
Registration jetFiles{ownFiles()};

// A factory on copies of the participant file `name` another program made.
BackendFactory onFileOtherProgramMade(const char* label, const char* name)
{
    const QString fixture = QStringLiteral(CHECKIN_FIXTURES "/desk/") + QLatin1String(name);
    BackendFactory f{QLatin1String(label),
                     [fixture](const QString& dir, const Rows& rows) {
                         const QString path = dir + QStringLiteral("/teilnehmer.") + QFileInfo(fixture).suffix();
                         if (!QFile::copy(emptiedCopy(fixture), path)
                             || !QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner))
                             throw store::StoreError(QStringLiteral("%1 lässt sich nicht kopieren").arg(path));
                         insertRows(path, rows);
                         return path;
                     },
                     [fixture] {
                         if (!QFile::exists(fixture))
                             return QStringLiteral("Die Access-Testdatei %1 fehlt (../shared/fixtures/desk).")
                                 .arg(QFileInfo(fixture).fileName());
                         return QString();
                     }};
    f.numbersRequired = true;
    f.verify = verifyAccessFile;
    f.ownTest = true;
    return f;
}

Registration access2003{onFileOtherProgramMade("access2003", "deskV2003.mdb")};
Registration access2007{onFileOtherProgramMade("access2007", "deskV2007.accdb")};
Registration access2010{onFileOtherProgramMade("access2010", "deskV2010.accdb")};

}  // namespace

}  // namespace storetest
