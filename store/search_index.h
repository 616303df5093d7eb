// The desk's search over the participant list as it was opened: the first
// row in list order whose last name begins with a typed text, or whose
// number equals a typed number, found by lookup instead of a scan.
//
// Names compare exactly as beginsWithKey (text_order.h) compares them. Each
// run of one name in list order gets its search skeleton (decomposed fold,
// marks dropped, ø/æ/... spelled as their bases); the skeletons are sorted
// once, so a typed key's skeleton gives by binary search the range of every
// name that can begin with it. Within that range a min-tree yields the
// first position in list order. A plain key (no marks, no letters with a base) hits every
// plain-ASCII name of its range outright; any other candidate is confirmed
// with beginsWithKey itself, and a key with marks or such letters only
// looks at names that have some. A deleted row leaves the index at once:
// its position is dropped from the trees, and the positions after it shift.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store {

class SearchIndex {
public:
    // Indexes the list's last names (empty for null) and participant
    // numbers, both in list order; a shorter vector counts as empty names
    // or no numbers for the rows it lacks.
    void build(std::vector<std::u16string> names, std::vector<std::optional<std::int32_t>> numbers);
    void clear();

    int size() const { return live_; }

    // Position in the list as it is now of the first row whose name begins
    // with `typed`, -1 for none; nullopt when ICU fails to fold a text.
    std::optional<int> findName(std::u16string_view typed);
    // Position of the first row whose number equals `number`, -1 for none.
    int findNumber(double number) const;

    // The row at `position` (in the list as it is now) left the list.
    void remove(int position);

private:
    static constexpr std::int32_t kNone = INT32_MAX;

    // A min-tree over the entries in skeleton order; leaves hold the first
    // live position of their entry, or kNone.
    struct MinTree {
        std::vector<std::int32_t> node;  // 2 * leaves
        std::size_t leaves = 0;
        void assign(const std::vector<std::int32_t>& values);
        void set(std::size_t leaf, std::int32_t value);
        std::int32_t get(std::size_t leaf) const { return node[leaves + leaf]; }
        std::int32_t min(std::size_t from, std::size_t to) const;  // [from, to)
    };

    std::u16string_view skeletonOf(std::uint32_t entry) const
    {
        return {skeletons_.data() + skeletonStart_[entry], skeletonStart_[entry + 1] - skeletonStart_[entry]};
    }
    std::u16string_view nameOf(std::uint32_t entry) const
    {
        return {names_.data() + nameStart_[entry], nameStart_[entry + 1] - nameStart_[entry]};
    }
    std::int32_t firstLive(std::uint32_t entry) const;
    int current(std::int32_t original) const;  // list position now of an opened position
    std::int32_t original(int position) const;
    bool isRemoved(std::int32_t original) const
    {
        return !removed_.empty() && removed_[std::size_t(original)] != 0;
    }
    std::optional<int> firstHit(MinTree& tree, std::size_t from, std::size_t to, std::u16string_view key,
                                bool plain);

    // An entry is a run of one name in list order (a list sorted by name
    // has few); slots are the entries in skeleton order.
    std::vector<std::int32_t> runStart_;        // entries + 1: opened positions
    std::vector<char16_t> skeletons_;
    std::vector<std::uint32_t> skeletonStart_;  // entries + 1
    std::vector<char16_t> names_;               // names beyond ASCII, kept for confirming
    std::vector<std::uint32_t> nameStart_;      // entries + 1
    std::vector<std::uint8_t> ascii_;           // per entry: a plain-ASCII name
    std::vector<std::uint32_t> entryOfSlot_, slotOfEntry_;
    std::vector<std::uint32_t> oddEntries_;     // names ICU could not fold: always confirmed
    MinTree all_, marked_;                      // marked_: names with marks or based letters

    // Numbers: open addressing, number -> first live opened position.
    struct NumberSlot {
        std::int32_t number = 0;
        std::int32_t position = -1;  // -1 free, -2 every row with it deleted
    };
    std::vector<NumberSlot> numberTable_;
    std::vector<std::optional<std::int32_t>> numbers_;  // per opened position

    std::vector<std::uint8_t> removed_;    // per opened position, made at the first delete
    std::vector<std::int32_t> removedSorted_;
    int live_ = 0;
};

}  // namespace store
