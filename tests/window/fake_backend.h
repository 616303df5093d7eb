// An in-memory database for the window tests. It behaves like a real
// backend where the window can tell (list order, optimistic post, counts by
// flag) and lets a test play "another desk" by writing to the shared rows,
// also in the middle of a handler, between its begin-edit and its post.
#pragma once

#include "store/store.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

struct FakeRow {
    std::array<store::Value, store::kColumnCount> v{};
};

// The shared "database file": every backend opened on it sees its rows.
struct FakeDatabase {
    std::vector<std::pair<store::RowKey, FakeRow>> rows;
    bool writable = true;
    std::function<void()> beforeUpdate;  // runs once, at the next update
    std::optional<store::Reason> failUpdates;  // every update fails so while set
    QString failMessage;                       // ... with this message, when given
    int loseReplies = 0;  // updates are stored, then fail as a lost connection
    int writes = 0;       // updates stored
    // While set, every call waits, as on a server that stopped answering.
    std::atomic<bool> stalled{false};
    int reads = 0;                       // rows read, to check lazy reading
    int counts = 0;                      // count statements run

    // Adds a participant; an empty optional stores null.
    store::RowKey add(std::optional<int> nr, const QString& vorname, const QString& nachname,
                      std::optional<bool> checkin = false, std::optional<bool> bezahlt = false,
                      std::optional<qint64> betragCents = 2500, const QString& verein = QStringLiteral("RC"));
    FakeRow* find(store::RowKey key);
    FakeRow* byNumber(int nr);
};

class FakeBackend : public store::Backend {
public:
    explicit FakeBackend(std::shared_ptr<FakeDatabase> db) : db_(std::move(db)) {}

    ListResult openList(const QString& statement) override;
    std::optional<std::array<store::Value, store::kColumnCount>> readRow(store::RowKey key) override;
    void updateRow(store::RowKey key, const std::array<store::Value, store::kColumnCount>& expected,
                   const store::RowImage& image) override;
    void deleteRow(store::RowKey key) override;
    std::vector<store::CountRow> count(const QString& statement) override;
    bool writable() const override { return db_->writable; }

    static const QString kConflict;

private:
    void waitWhileStalled() const;
    std::shared_ptr<FakeDatabase> db_;
};
