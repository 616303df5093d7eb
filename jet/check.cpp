// The checks of an Access file (check.h). The texts are the ones the admin
// tool has always printed; its tests read them.
#include "jet/check.h"

#include "jet/database.h"
#include "jet/format.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace jet {

std::size_t CheckReport::problems() const
{
    std::size_t n = 0;
    for (const CheckLine& l : lines)
        n += l.problem ? 1 : 0;
    return n;
}

namespace {

class Lines {
public:
    explicit Lines(CheckReport& r) : report_(r) {}
    void line(std::string text) { report_.lines.push_back({false, std::move(text)}); }
    void problem(std::string text) { report_.lines.push_back({true, std::move(text)}); }

private:
    CheckReport& report_;
};

std::string quoted(const std::string& name) { return "'" + name + "'"; }

// The first byte of every page (its kind); all-zero pages and a cut-off
// end are reported on the way.
std::vector<std::uint8_t> pageKinds(const std::string& path, std::uint32_t pageSize, Lines& out)
{
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rbe"), std::fclose);
    if (!file) {
        out.problem(std::string("Die Datei kann nicht gelesen werden: ") + std::strerror(errno) + ".");
        return {};
    }
    std::vector<std::uint8_t> kinds;
    std::vector<char> page(pageSize);
    std::size_t tail = 0;
    for (std::uint32_t n = 0;; ++n) {
        const std::size_t got = std::fread(page.data(), 1, pageSize, file.get());
        if (got < pageSize) {
            tail = got;
            break;
        }
        kinds.push_back(std::uint8_t(page[0]));
        // Every page Jet writes has a kind byte or content; a page of
        // zeros is one whose contents were lost.
        bool zeros = true;
        for (char c : page)
            zeros = zeros && c == 0;
        if (n > 0 && zeros)
            out.problem("Seite " + std::to_string(n) + " enthält nur Nullen; ihr Inhalt ist verloren.");
    }
    if (tail != 0)
        out.problem("Die Datei endet mitten in Seite " + std::to_string(kinds.size()) + " ("
                    + std::to_string(tail) + " Bytes sind keine ganze Seite); sie ist wohl abgeschnitten.");
    return kinds;
}

void checkTable(const Database& db, const std::string& name, const std::vector<std::uint8_t>& kinds,
                Lines& out)
{
    auto def = db.table(name);
    if (!def.ok()) {
        out.problem("Tabelle " + quoted(name) + ": " + def.status().message());
        return;
    }
    std::uint64_t rows = 0;
    const Status s = db.scan(*def, [&](RowId, const Row&) {
        ++rows;
        return true;
    });
    if (!s.ok()) {
        out.problem("Tabelle " + quoted(name) + " nach " + std::to_string(rows) + " Zeilen: " + s.message());
        return;
    }
    bool ok = true;
    if (const Status pages = db.checkPages(*def); !pages.ok()) {
        ok = false;
        out.problem("Tabelle " + quoted(name) + ": " + pages.message());
    }
    if (rows != def->rowCount) {
        ok = false;
        out.problem("Tabelle " + quoted(name) + ": die Tabellendefinition nennt " + std::to_string(def->rowCount)
                    + " Zeilen, gelesen wurden " + std::to_string(rows)
                    + "; Zeilen fehlen oder die Seitenliste ist beschädigt.");
    }
    for (const Index& index : def->indexes) {
        if (index.foreignKey)
            continue;  // shares its pages with the index it refers to
        const std::uint32_t p = index.firstPage;
        const bool indexPage = p < kinds.size()
                               && (kinds[p] == format::kPageIndexNode || kinds[p] == format::kPageIndexLeaf);
        if (!indexPage) {
            ok = false;
            out.problem("Tabelle " + quoted(name) + ", Index " + quoted(index.name) + ": Seite "
                        + std::to_string(p) + ", auf der er beginnt, ist keine Indexseite.");
        }
    }
    if (ok)
        out.line("Tabelle " + quoted(name) + ": " + std::to_string(rows) + " Zeilen, "
                 + std::to_string(def->indexes.size()) + " Indizes gelesen.");
}

}  // namespace

CheckReport checkAccessFile(const std::string& path)
{
    CheckReport report;
    Lines out(report);
    auto db = Database::open(path);
    if (!db.ok()) {
        out.problem(db.status().message());
        return report;
    }
    out.line(std::string("Access-Datei (") + versionName((*db)->version()) + "), "
             + std::to_string((*db)->pageCount()) + " Seiten zu " + std::to_string((*db)->pageSize())
             + " Bytes.");
    const auto kinds = pageKinds(path, (*db)->pageSize(), out);
    checkTable(**db, "MSysObjects", kinds, out);  // the catalog itself
    for (const std::string& name : (*db)->tableNames())
        checkTable(**db, name, kinds, out);
    return report;
}

}  // namespace jet
