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
    bool append(char16_t c, std::u16string& out, bool& marked)
    {
        Piece& p = pieces_[c - 0x80];
        if (!p.made) {
            bool m = false;
            if (!searchSkeleton(std::u16string_view(&c, 1), p.skeleton, m))
                return false;
            p.marked = m;
            p.made = true;
        }
        out += p.skeleton;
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

// The skeleton of a name that is not plain ASCII; false when ICU fails.
bool skeletonOf(std::u16string_view name, LatinPieces& latin, std::u16string& out, bool& marked)
{
    out.clear();
    marked = false;
    if (std::all_of(name.begin(), name.end(), [](char16_t c) { return c < LatinPieces::kEnd; })) {
        for (const char16_t c : name) {
            if (c < 0x80)
                out.push_back(c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c);
            else if (!latin.append(c, out, marked))
                return false;
        }
        return true;
    }
    return searchSkeleton(name, out, marked);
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

    // Distinct names: a list repeats its common names many times.
    std::vector<std::uint32_t> entryOf(n);
    std::vector<std::uint32_t> first;  // per entry: its first position
    {
        const std::size_t mask = roundUpPow2(2 * n + 2) - 1;
        std::vector<std::uint32_t> table(mask + 1, UINT32_MAX);
        const std::hash<std::u16string_view> hash;
        for (std::size_t p = 0; p < n; ++p) {
            const std::u16string_view name = names[p];
            std::size_t h = hash(name) & mask;
            while (table[h] != UINT32_MAX && names[first[table[h]]] != name)
                h = (h + 1) & mask;
            if (table[h] == UINT32_MAX) {
                table[h] = std::uint32_t(first.size());
                first.push_back(std::uint32_t(p));
            }
            entryOf[p] = table[h];
        }
    }
    const std::size_t entries = first.size();

    // Skeletons per entry.
    std::vector<char16_t> skeletons;
    std::vector<std::uint32_t> start(entries + 1, 0);
    std::vector<std::uint8_t> marked(entries, 0), ascii(entries, 0), odd(entries, 0);
    {
        LatinPieces latin;
        std::u16string sk;
        for (std::size_t e = 0; e < entries; ++e) {
            const std::u16string_view name = names[first[e]];
            start[e] = std::uint32_t(skeletons.size());
            if (isAscii(name)) {
                ascii[e] = 1;
                for (const char16_t c : name)
                    skeletons.push_back(c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c);
                continue;
            }
            bool m = false;
            if (!skeletonOf(name, latin, sk, m)) {
                odd[e] = 1;  // confirmed at every search, which then reports ICU's failure
                continue;
            }
            marked[e] = m ? 1 : 0;
            skeletons.insert(skeletons.end(), sk.begin(), sk.end());
        }
        start[entries] = std::uint32_t(skeletons.size());
    }
    const auto skeletonOfEntry = [&](std::uint32_t e) {
        return std::u16string_view(skeletons.data() + start[e], start[e + 1] - start[e]);
    };

    // Skeleton order, ties by entry so the order is the same every time.
    struct Key {
        std::uint64_t head;
        std::uint32_t entry;
    };
    std::vector<Key> order(entries);
    for (std::uint32_t e = 0; e < entries; ++e)
        order[e] = {head(skeletonOfEntry(e)), e};
    std::sort(order.begin(), order.end(), [&](const Key& a, const Key& b) {
        if (a.head != b.head)
            return a.head < b.head;
        const auto sa = skeletonOfEntry(a.entry), sb = skeletonOfEntry(b.entry);
        const int c = sa.compare(sb);
        return c != 0 ? c < 0 : a.entry < b.entry;
    });

    // Slot arrays in skeleton order.
    std::vector<std::uint32_t> slotOfEntry(entries);
    skeletons_.reserve(skeletons.size());
    skeletonStart_.reserve(entries + 1);
    nameStart_.reserve(entries + 1);
    ascii_.resize(entries);
    for (std::size_t s = 0; s < entries; ++s) {
        const std::uint32_t e = order[s].entry;
        slotOfEntry[e] = std::uint32_t(s);
        skeletonStart_.push_back(std::uint32_t(skeletons_.size()));
        const auto sk = skeletonOfEntry(e);
        skeletons_.insert(skeletons_.end(), sk.begin(), sk.end());
        nameStart_.push_back(std::uint32_t(names_.size()));
        const std::u16string_view name = names[first[e]];
        // ASCII names are confirmed by their skeleton alone.
        if (!ascii[e])
            names_.insert(names_.end(), name.begin(), name.end());
        ascii_[s] = ascii[e];
        if (odd[e])
            oddSlots_.push_back(std::uint32_t(s));
        if (name.empty())
            emptySlot_ = s;
    }
    skeletonStart_.push_back(std::uint32_t(skeletons_.size()));
    nameStart_.push_back(std::uint32_t(names_.size()));

    // Where each name stands, ascending per slot.
    positionStart_.assign(entries + 1, 0);
    slotOf_.resize(n);
    for (std::size_t p = 0; p < n; ++p) {
        slotOf_[p] = slotOfEntry[entryOf[p]];
        ++positionStart_[slotOf_[p] + 1];
    }
    for (std::size_t s = 0; s < entries; ++s)
        positionStart_[s + 1] += positionStart_[s];
    positions_.resize(n);
    {
        std::vector<std::uint32_t> fill(positionStart_.begin(), positionStart_.end() - 1);
        for (std::size_t p = 0; p < n; ++p)
            positions_[fill[slotOf_[p]]++] = std::int32_t(p);
    }

    std::vector<std::int32_t> leaves(entries);
    for (std::size_t s = 0; s < entries; ++s)
        leaves[s] = odd[order[s].entry] ? kNone : positions_[positionStart_[s]];
    all_.assign(leaves);
    for (std::size_t s = 0; s < entries; ++s)
        if (!marked[order[s].entry])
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

std::int32_t SearchIndex::firstLive(std::size_t slot) const
{
    for (std::uint32_t i = positionStart_[slot]; i < positionStart_[slot + 1]; ++i)
        if (!isRemoved(positions_[i]))
            return positions_[i];
    return kNone;
}

void SearchIndex::remove(int position)
{
    if (position < 0 || position >= live_)
        return;
    const std::int32_t at = original(position);
    if (removed_.empty())
        removed_.assign(slotOf_.size(), 0);
    removed_[std::size_t(at)] = 1;
    removedSorted_.insert(std::upper_bound(removedSorted_.begin(), removedSorted_.end(), at), at);
    --live_;

    const std::size_t slot = slotOf_[std::size_t(at)];
    if (all_.get(slot) == at) {
        const std::int32_t next = firstLive(slot);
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
        const std::size_t slot = slotOf_[std::size_t(at)];
        bool matches = plain && ascii_[slot];
        if (!matches && !ascii_[slot] && !beginsWithKey(nameAt(slot), key, matches)) {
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
    if (key.empty()) {
        // Every name that is not empty.
        const std::size_t slots = ascii_.size();
        if (emptySlot_ == SIZE_MAX) {
            best = all_.min(0, slots);
        } else {
            best = std::min(all_.min(0, emptySlot_), all_.min(emptySlot_ + 1, slots));
        }
    } else {
        std::u16string skeleton;
        const bool plain = keySkeleton(key, skeleton);
        const std::u16string_view sk = skeleton;
        // The slots whose skeleton begins with the key's.
        const std::size_t slots = ascii_.size();
        std::size_t lo = 0, hi = slots;
        while (lo < hi) {
            const std::size_t mid = (lo + hi) / 2;
            if (skeletonAt(mid).substr(0, sk.size()) < sk)
                lo = mid + 1;
            else
                hi = mid;
        }
        std::size_t end = lo;
        hi = slots;
        while (end < hi) {
            const std::size_t mid = (end + hi) / 2;
            if (skeletonAt(mid).substr(0, sk.size()) == sk)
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
    for (const std::uint32_t slot : oddSlots_) {
        const std::int32_t at = firstLive(slot);
        if (at >= best)
            continue;
        bool matches = false;
        if (!beginsWithKey(nameAt(slot), key, matches))
            return std::nullopt;
        if (matches)
            best = at;
    }
    return best == kNone ? -1 : current(best);
}

}  // namespace store
