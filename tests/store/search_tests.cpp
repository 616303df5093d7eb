// The list's search index against the scan it replaces: for every typed
// text, the first name in list order that beginsWithKey accepts, and the
// first number equal to the typed one, also after rows left the list.
#include "store/search_index.h"
#include "store/text_order.h"

#include <QString>
#include <QTest>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace store;

namespace {

std::u16string u(const QString& s)
{
    return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()), std::size_t(s.size()));
}

// The scan every backend ran before: each name in list order through
// beginsWithKey.
int scanName(const std::vector<std::u16string>& names, const std::u16string& typed)
{
    std::u16string key;
    if (!searchKey(typed, key))
        return -2;
    for (std::size_t p = 0; p < names.size(); ++p) {
        bool matches = false;
        if (!beginsWithKey(names[p], key, matches))
            return -2;
        if (matches)
            return int(p);
    }
    return -1;
}

int scanNumber(const std::vector<std::optional<std::int32_t>>& numbers, double typed)
{
    for (std::size_t p = 0; p < numbers.size(); ++p)
        if (numbers[p] && double(*numbers[p]) == typed)
            return int(p);
    return -1;
}

QString show(const std::u16string& s)
{
    QString out;
    for (const char16_t c : s)
        out += c >= 0x20 && c < 0x7f ? QString(QChar(c)) : QStringLiteral("\\u%1").arg(int(c), 4, 16, QLatin1Char('0'));
    return out;
}

// Names a list may hold, in an order that puts look-alikes on both sides of
// each other: accents precomposed and decomposed, letters filed under
// another, ligatures, wide forms, blanks and hyphens in front, marks beyond
// the cut beginsWithKey makes, ignorable characters, nothing at all.
const QStringList kNames = {
    // Marks and ignorables past the head beginsWithKey folds: the skeleton
    // says "muller", the scan does not look that far.
    QStringLiteral("Mu") + QString(30, QChar(0x0301)) + QStringLiteral("ller"),
    QStringLiteral("M") + QString(20, QChar(0x00AD)) + QStringLiteral("uller"),
    "Müller", "Muller", "Mueller", "MÜLLER", QStringLiteral("Mu\u0308ller"), "Müller-Lüdenscheidt",
    "Straße", "STRASSER", "Strauß", "ẞtraße", "ſtrauch", "Dvořák", "Dvorak", "Ørsted", "Orsted",
    "Łódź", "Lodz", "Æbeltoft", "Aebeltoft", "Œuvre", "Đorđe", "Ħal", "ﬀoulkes", "Ｍüller",
    "Öztürk", "Oztürk", "Ährenfeld", "Ahrens", "", "", " Leer", "-Strich", "--", "de Vries",
    "O'Neill", "İnan", "Inge", "ΣΊΣΥΦΟΣ", "Ǆuro", "Ĳssel", QStringLiteral("e\u0301mile"), "Émile",
    QStringLiteral("E\u0301\u0323mile"), QStringLiteral("Mu\u0301\u0308ller"),
    QStringLiteral("\u00ADMuller"), QStringLiteral("\u00A0Nbsp"),
    QStringLiteral("\U0001D510\u00FCller"),  // a mathematical capital M
    "Ærø", "Øre", "Zander", "zz", "Ångström", "Aangstrom", "한국", "Ａ",
};

// Typed texts beyond every prefix of the names above.
const QStringList kTyped = {
    "m", "mü", "MÜL", "mul", "mue", "müe", "ss", "straß", "STRASS", "ſt", "dvor", "dvořák", "DVORAK",
    "dvó", "o", "ø", "ors", "l", "ł", "lodz", "ae", "æ", "Æb", "aeb", "oe", "œ", "d", "đ", "h", "ħ",
    "ff", "ｍ", "ｍü", "oz", "öz", "ä", "ahr", " ", " l", "-", "--", "'", "i", "i̇", "I", "σ", "ς",
    "dž", "ij", "é", "e", "ém", "É", QStringLiteral("e\u0301"), QStringLiteral("e\u0323"),
    QStringLiteral("\u0301"), QStringLiteral("\u0308"), QStringLiteral("\u00AD"), QStringLiteral("\u00A0"),
    "x", "zz", "zzz", "å", "aa", "한", "a", QString(QChar(0)), QString::fromUtf8("m\0", 2),
};

}  // namespace

class SearchIndexTests : public QObject {
    Q_OBJECT

    // Every typed text finds what the scan finds.
    static void compareAll(SearchIndex& index, const std::vector<std::u16string>& names,
                           const QStringList& typed)
    {
        for (const QString& t : typed) {
            const std::u16string text = u(t);
            const auto found = index.findName(text);
            QVERIFY(found.has_value());
            QVERIFY2(*found == scanName(names, text),
                     qPrintable(QStringLiteral("'%1': index %2, scan %3")
                                    .arg(show(text))
                                    .arg(*found)
                                    .arg(scanName(names, text))));
        }
    }

    static QStringList everyPrefix(const QStringList& names)
    {
        QStringList out;
        for (const QString& name : names)
            for (int n = 1; n <= name.size(); ++n) {
                out << name.left(n) << name.left(n).toUpper() << name.left(n).toLower();
            }
        out.removeDuplicates();
        return out;
    }

private slots:
    void namesAsTheScanFindsThem()
    {
        std::vector<std::u16string> names;
        for (const QString& n : kNames)
            names.push_back(u(n));
        SearchIndex index;
        index.build(names, {});
        compareAll(index, names, kTyped + everyPrefix(kNames));
        // The same names in reverse list order: the first hit changes.
        std::reverse(names.begin(), names.end());
        index.build(names, {});
        compareAll(index, names, kTyped + everyPrefix(kNames));
    }

    // Names of the letters that take the letter-by-letter skeleton (below
    // the combining marks), each between two ASCII letters and typed as it
    // is, folded and without its accent.
    void latinLettersAsTheScanFindsThem()
    {
        std::vector<std::u16string> names;
        QStringList typed;
        for (char16_t c = 0x80; c < 0x300; ++c) {
            const QString letter(QChar{c});
            names.push_back(u(QStringLiteral("x") + letter + QStringLiteral("y")));
            typed << QStringLiteral("x") + letter << QStringLiteral("x") + letter.toUpper()
                  << QStringLiteral("x") + letter + QStringLiteral("y");
        }
        for (const char* ascii : {"x", "xa", "xo", "xu", "xs", "xss", "xae", "xl", "xd", "xh", "xy", "x1"})
            typed << QString::fromLatin1(ascii);
        SearchIndex index;
        index.build(names, {});
        compareAll(index, names, typed);
    }

    void numbersAsTheScanFindsThem()
    {
        const std::vector<std::optional<std::int32_t>> numbers = {
            12, std::nullopt, 4711, 12, 0, -5, INT32_MAX, INT32_MIN, 120, 312, 4711, std::nullopt};
        SearchIndex index;
        index.build({}, numbers);
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double inf = std::numeric_limits<double>::infinity();
        for (const double typed : {12.0, 4711.0, 4711.5, 0.0, -0.0, -5.0, 2147483647.0, -2147483648.0,
                                   2147483648.0, -2147483649.0, 1e10, 1.0, 120.0, 312.0, 99.0, nan, inf, -inf})
            QCOMPARE(index.findNumber(typed), scanNumber(numbers, typed));
    }

    // Rows leave the list one by one, first hits and namesakes among them:
    // after every delete the index finds what a scan of the rest finds.
    void deletedRowsLeaveTheIndex()
    {
        std::vector<std::u16string> names;
        std::vector<std::optional<std::int32_t>> numbers;
        for (int i = 0; i < kNames.size(); ++i) {
            names.push_back(u(kNames[i]));
            numbers.push_back(i % 7 == 3 ? std::nullopt : std::optional<std::int32_t>(i % 11));
        }
        SearchIndex index;
        index.build(names, numbers);
        const QStringList typed = kTyped + QStringList{"Mül", "Mue", "Stra", "Dvo", "Ö", "ﬀ", "Ｍ"};
        // A fixed walk over the positions: front, back and middle.
        for (int step = 0; !names.empty(); ++step) {
            const int at = int((std::size_t(step) * 7919u) % names.size());
            index.remove(at);
            names.erase(names.begin() + at);
            numbers.erase(numbers.begin() + at);
            QCOMPARE(index.size(), int(names.size()));
            compareAll(index, names, typed);
            for (int n = -1; n <= 11; ++n)
                QCOMPARE(index.findNumber(n), scanNumber(numbers, n));
        }
        QCOMPARE(index.findName(u"m"), std::optional<int>(-1));
    }
};

namespace storetest {
int runSearchTests(int argc, char** argv)
{
    SearchIndexTests tests;
    return QTest::qExec(&tests, argc, argv);
}
}  // namespace storetest

#include "search_tests.moc"
