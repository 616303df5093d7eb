// The search index of the participant list (see search_index.h).
#include "store/search_index.h"

#include "store/text_order.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>

namespace store {

namespace {

bool isAscii(std::u16string_view s)
{
    return std::all_of(s.begin(), s.end(), [](char16_t c) { return c < 0x80; });
}

// Skeletons of the letters below the combining marks, made by ICU once per
// letter and build. Such a letter decomposes to a starter and marks, so a
// name of them folds letter by letter and its skeleton is theirs joined:
// most names of a list take this way and never reach ICU as a whole.
class LatinPieces {
public:
    static constexpr char16_t kEnd = 0x300;

    // Appends the skeleton of `c` (0x80 <= c < kEnd); false when ICU fails.
    bool append(char16_t c, std::vector<char16_t>& out, bool& marked)
    {
        Piece& p = pieces_[c - 0x80];
        if (!p.made) {
            bool m = false;
            if (!searchSkeleton(std::u16string_view(&c, 1), p.skeleton, m))
                return false;
            p.marked = m;
            p.made = true;
        }
        out.insert(out.end(), p.skeleton.begin(), p.skeleton.end());
        marked = marked || p.marked;
        return true;
    }

private:
    struct Piece {
        std::u16string skeleton;
        bool marked = false;
        bool made = false;
    };
    std::array<Piece, kEnd - 0x80> pieces_;
};

char16_t asciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; }

// Appends the skeleton of a name that is not plain ASCII; false (having
// appended nothing) when ICU fails.
bool appendSkeleton(std::u16string_view name, LatinPieces& latin, std::vector<char16_t>& out, bool& marked)
{
    const std::size_t before = out.size();
    marked = false;
    if (std::all_of(name.begin(), name.end(), [](char16_t c) { return c < LatinPieces::kEnd; })) {
        for (const char16_t c : name) {
            if (c < 0x80) {
                out.push_back(asciiLower(c));
            } else if (!latin.append(c, out, marked)) {
                out.resize(before);
                return false;
            }
        }
        return true;
    }
    std::u16string skeleton;
    if (!searchSkeleton(name, skeleton, marked))
        return false;
    out.insert(out.end(), skeleton.begin(), skeleton.end());
    return true;
}

// The first four code units, so most comparisons of the sort are one.
std::uint64_t head(std::u16string_view s)
{
    std::uint64_t h = 0;
    for (std::size_t i = 0; i < 4; ++i)
        h = (h << 16) | (i < s.size() ? s[i] : 0);
    return h;
}

std::size_t roundUpPow2(std::size_t n)
{
    std::size_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

std::size_t numberHash(std::int32_t n, std::size_t mask)
{
    return (std::uint32_t(n) * 0x9E3779B1u) & mask;
}

}  // namespace

// --- MinTree ------------------------------------------------------------------

void SearchIndex::MinTree::assign(const std::vector<std::int32_t>& values)
{
    leaves = values.size();
    node.assign(2 * leaves, kNone);
    std::copy(values.begin(), values.end(), node.begin() + std::ptrdiff_t(leaves));
    for (std::size_t i = leaves; i-- > 1;)
        node[i] = std::min(node[2 * i], node[2 * i + 1]);
}

void SearchIndex::MinTree::set(std::size_t leaf, std::int32_t value)
{
    std::size_t i = leaf + leaves;
    node[i] = value;
    for (i >>= 1; i >= 1; i >>= 1)
        node[i] = std::min(node[2 * i], node[2 * i + 1]);
}

std::int32_t SearchIndex::MinTree::min(std::size_t from, std::size_t to) const
{
    std::int32_t best = kNone;
    for (std::size_t l = from + leaves, r = to + leaves; l < r; l >>= 1, r >>= 1) {
        if (l & 1)
            best = std::min(best, node[l++]);
        if (r & 1)
            best = std::min(best, node[--r]);
    }
    return best;
}

// --- building -----------------------------------------------------------------

void SearchIndex::clear()
{
    *this = SearchIndex();
}

void SearchIndex::build(std::vector<std::u16string> names, std::vector<std::optional<std::int32_t>> numbers)
{
    clear();
    const std::size_t n = std::max(names.size(), numbers.size());
    names.resize(n);
    numbers.resize(n);
    live_ = int(n);

    // Entries: runs of one name. The list is sorted by name, so a name's
    // rows mostly stand together and most lists have few runs.
    for (std::size_t p = 0; p < n; ++p)
        if (p == 0 || names[p] != names[p - 1])
            runStart_.push_back(std::int32_t(p));
    const auto entries = std::uint32_t(runStart_.size());
    runStart_.push_back(std::int32_t(n));

    // Skeletons, and the names that need confirming.
    std::vector<std::uint8_t> marked(entries, 0);
    std::vector<std::uint64_t> heads(entries);
    skeletonStart_.reserve(entries + 1);
    nameStart_.reserve(entries + 1);
    ascii_.assign(entries, 0);
    {
        LatinPieces latin;
        for (std::uint32_t e = 0; e < entries; ++e) {
            const std::u16string_view name = names[std::size_t(runStart_[e])];
            skeletonStart_.push_back(std::uint32_t(skeletons_.size()));
            nameStart_.push_back(std::uint32_t(names_.size()));
            if (isAscii(name)) {
                ascii_[e] = 1;
                const std::size_t at = skeletons_.size();
                skeletons_.resize(at + name.size());
                std::transform(name.begin(), name.end(), skeletons_.begin() + std::ptrdiff_t(at), asciiLower);
            } else {
                names_.insert(names_.end(), name.begin(), name.end());
                bool m = false;
                if (appendSkeleton(name, latin, skeletons_, m)) {
                    marked[e] = m ? 1 : 0;
                } else {
                    oddEntries_.push_back(e);  // confirmed at every search, which reports ICU's failure
                }
            }
            heads[e] = head({skeletons_.data() + skeletonStart_[e], skeletons_.size() - skeletonStart_[e]});
        }
        skeletonStart_.push_back(std::uint32_t(skeletons_.size()));
        nameStart_.push_back(std::uint32_t(names_.size()));
    }

    // Skeleton order, ties by entry so the order is the same every time: a
    // merge of the runs already in order, which a list sorted by name
    // mostly is.
    const auto less = [&](std::uint32_t a, std::uint32_t b) {
        if (heads[a] != heads[b])
            return heads[a] < heads[b];
        const int c = skeletonOf(a).compare(skeletonOf(b));
        return c != 0 ? c < 0 : a < b;
    };
    entryOfSlot_.resize(entries);
    for (std::uint32_t e = 0; e < entries; ++e)
        entryOfSlot_[e] = e;
    std::vector<std::size_t> bounds{0};
    for (std::size_t i = 1; i < entries; ++i)
        if (less(entryOfSlot_[i], entryOfSlot_[i - 1]))
            bounds.push_back(i);
    bounds.push_back(entries);
    std::vector<std::uint32_t> merged(entries);
    while (bounds.size() > 2) {
        std::vector<std::size_t> next{0};
        std::size_t k = 0;
        for (; k + 2 < bounds.size(); k += 2) {
            const auto begin = entryOfSlot_.begin();
            std::merge(begin + std::ptrdiff_t(bounds[k]), begin + std::ptrdiff_t(bounds[k + 1]),
                       begin + std::ptrdiff_t(bounds[k + 1]), begin + std::ptrdiff_t(bounds[k + 2]),
                       merged.begin() + std::ptrdiff_t(bounds[k]), less);
            next.push_back(bounds[k + 2]);
        }
        if (k + 1 < bounds.size()) {
            std::copy(entryOfSlot_.begin() + std::ptrdiff_t(bounds[k]),
                      entryOfSlot_.begin() + std::ptrdiff_t(bounds[k + 1]),
                      merged.begin() + std::ptrdiff_t(bounds[k]));
            next.push_back(bounds[k + 1]);
        }
        entryOfSlot_.swap(merged);
        bounds.swap(next);
    }
    slotOfEntry_.resize(entries);
    for (std::uint32_t s = 0; s < entries; ++s)
        slotOfEntry_[entryOfSlot_[s]] = s;

    // An empty name is found by no text: the empty key finds every other.
    std::vector<std::int32_t> leaves(entries, kNone);
    for (std::uint32_t s = 0; s < entries; ++s) {
        const std::uint32_t e = entryOfSlot_[s];
        if (runStart_[e] < std::int32_t(n) && !names[std::size_t(runStart_[e])].empty())
            leaves[s] = runStart_[e];
    }
    for (const std::uint32_t e : oddEntries_)
        leaves[slotOfEntry_[e]] = kNone;
    all_.assign(leaves);
    for (std::uint32_t s = 0; s < entries; ++s)
        if (!marked[entryOfSlot_[s]])
            leaves[s] = kNone;
    marked_.assign(leaves);

    // Numbers: the first position of each.
    numbers_ = std::move(numbers);
    const std::size_t mask = roundUpPow2(2 * n + 2) - 1;
    numberTable_.assign(mask + 1, NumberSlot{});
    for (std::size_t p = 0; p < n; ++p) {
        if (!numbers_[p])
            continue;
        const std::int32_t number = *numbers_[p];
        std::size_t h = numberHash(number, mask);
        while (numberTable_[h].position != -1 && numberTable_[h].number != number)
            h = (h + 1) & mask;
        if (numberTable_[h].position == -1)
            numberTable_[h] = {number, std::int32_t(p)};
    }
}

// --- positions ----------------------------------------------------------------

int SearchIndex::current(std::int32_t original) const
{
    return original - int(std::lower_bound(removedSorted_.begin(), removedSorted_.end(), original) -
                          removedSorted_.begin());
}

std::int32_t SearchIndex::original(int position) const
{
    std::int32_t at = position;
    for (const std::int32_t r : removedSorted_) {
        if (r > at)
            break;
        ++at;
    }
    return at;
}

std::int32_t SearchIndex::firstLive(std::uint32_t entry) const
{
    for (std::int32_t p = runStart_[entry]; p < runStart_[entry + 1]; ++p)
        if (!isRemoved(p))
            return p;
    return kNone;
}

void SearchIndex::remove(int position)
{
    if (position < 0 || position >= live_)
        return;
    const std::int32_t at = original(position);
    if (removed_.empty())
        removed_.assign(numbers_.size(), 0);
    removed_[std::size_t(at)] = 1;
    removedSorted_.insert(std::upper_bound(removedSorted_.begin(), removedSorted_.end(), at), at);
    --live_;

    const auto entry = std::uint32_t(std::upper_bound(runStart_.begin(), runStart_.end(), at) - runStart_.begin() - 1);
    const std::uint32_t slot = slotOfEntry_[entry];
    if (all_.get(slot) == at) {
        const std::int32_t next = firstLive(entry);
        all_.set(slot, next);
        if (marked_.get(slot) == at)
            marked_.set(slot, next);
    }

    if (const auto& number = numbers_[std::size_t(at)]) {
        const std::size_t mask = numberTable_.size() - 1;
        std::size_t h = numberHash(*number, mask);
        while (numberTable_[h].number != *number)
            h = (h + 1) & mask;
        if (numberTable_[h].position == at) {
            // The next row with the same number, if any: rare, so a scan.
            std::int32_t next = -2;
            for (std::size_t p = std::size_t(at) + 1; p < numbers_.size(); ++p)
                if (numbers_[p] == number && !isRemoved(std::int32_t(p))) {
                    next = std::int32_t(p);
                    break;
                }
            numberTable_[h].position = next;
        }
    }
}

// --- searching ------------------------------------------------------------------

int SearchIndex::findNumber(double number) const
{
    // Numeric equality with the stored integer: 12.0 is 12, 12.5 nobody.
    if (numberTable_.empty() || !(number >= INT32_MIN && number <= INT32_MAX) || number != std::trunc(number))
        return -1;
    const auto n = std::int32_t(number);
    const std::size_t mask = numberTable_.size() - 1;
    for (std::size_t h = numberHash(n, mask);; h = (h + 1) & mask) {
        const NumberSlot& slot = numberTable_[h];
        if (slot.position == -1)
            return -1;
        if (slot.number == n)
            return slot.position < 0 ? -1 : current(slot.position);
    }
}

std::optional<int> SearchIndex::firstHit(MinTree& tree, std::size_t from, std::size_t to,
                                         std::u16string_view key, bool plain)
{
    // Candidates in list order; those a confirmation refuses are set aside
    // for this search only.
    std::vector<std::pair<std::size_t, std::int32_t>> refused;
    std::optional<int> hit = -1;
    for (;;) {
        const std::int32_t at = tree.min(from, to);
        if (at == kNone)
            break;
        const auto entry = std::uint32_t(std::upper_bound(runStart_.begin(), runStart_.end(), at) - runStart_.begin() - 1);
        const std::uint32_t slot = slotOfEntry_[entry];
        bool matches = plain && ascii_[entry];
        if (!matches && !ascii_[entry] && !beginsWithKey(nameOf(entry), key, matches)) {
            hit = std::nullopt;
            break;
        }
        if (matches) {
            hit = at;
            break;
        }
        refused.emplace_back(slot, at);
        tree.set(slot, kNone);
    }
    for (const auto& [slot, at] : refused)
        tree.set(slot, at);
    return hit;
}

std::optional<int> SearchIndex::findName(std::u16string_view typed)
{
    if (live_ == 0)
        return -1;
    std::u16string key;
    if (!searchKey(typed, key))
        return std::nullopt;

    std::int32_t best = kNone;
    const std::size_t slots = entryOfSlot_.size();
    if (key.empty()) {
        best = all_.min(0, slots);  // every name that is not empty
    } else {
        std::u16string skeleton;
        const bool plain = keySkeleton(key, skeleton);
        const std::u16string_view sk = skeleton;
        // The slots whose skeleton begins with the key's.
        const auto prefixOf = [&](std::size_t slot) { return skeletonOf(entryOfSlot_[slot]).substr(0, sk.size()); };
        std::size_t lo = 0, hi = slots;
        while (lo < hi) {
            const std::size_t mid = (lo + hi) / 2;
            if (prefixOf(mid) < sk)
                lo = mid + 1;
            else
                hi = mid;
        }
        std::size_t end = lo;
        hi = slots;
        while (end < hi) {
            const std::size_t mid = (end + hi) / 2;
            if (prefixOf(mid) == sk)
                end = mid + 1;
            else
                hi = mid;
        }
        const auto found = firstHit(plain ? all_ : marked_, lo, end, key, plain);
        if (!found)
            return std::nullopt;
        if (*found >= 0)
            best = *found;
    }
    for (const std::uint32_t entry : oddEntries_) {
        const std::int32_t at = firstLive(entry);
        if (at >= best)
            continue;
        bool matches = false;
        if (!beginsWithKey(nameOf(entry), key, matches))
            return std::nullopt;
        if (matches)
            best = at;
    }
    return best == kNone ? -1 : current(best);
}

}  // namespace store
