// Every backend call on a worker thread, waited for only briefly (see the
// header for why and what a timed-out call means).
#include "store/bounded_backend.h"

#include "store/connection_text.h"

#include <QFile>
#include <QFileInfo>

#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace store {

QString unreachableMessage()
{
    return QStringLiteral("Die Datenbank antwortet gerade nicht (Netzwerk oder Server). "
                          "Die Suche geht weiter; Änderungen warten, bis sie wieder erreichbar ist");
}

bool mayStall(const QString& connection)
{
    const QString text = connection.trimmed();
    if (isServerAddress(text))
        return true;
    // A file on a local disk answers or fails at once.
    return onNetworkFileSystem(QFileInfo(text).absolutePath());
}

namespace {

// What the front and the worker share. Outlives the front when the worker
// is still stuck in a call at close.
struct Worker {
    std::mutex m;
    std::condition_variable wake;
    std::function<void()> job;  // the next call; empty when none
    bool busy = false;          // a call was handed over and has not returned
    bool quit = false;
    std::unique_ptr<Backend> backend;  // made, used and dropped on the worker
};

void run(const std::shared_ptr<Worker>& w)
{
    std::unique_lock lock(w->m);
    for (;;) {
        w->wake.wait(lock, [&] { return bool(w->job) || w->quit; });
        if (w->job) {
            auto job = std::move(w->job);
            w->job = nullptr;
            lock.unlock();
            job();
            lock.lock();
            continue;
        }
        break;
    }
    auto backend = std::move(w->backend);
    lock.unlock();
    backend.reset();
}

class BoundedBackend : public Backend {
public:
    explicit BoundedBackend(CallLimits limits) : limits_(limits), worker_(std::make_shared<Worker>())
    {
        thread_ = std::thread([w = worker_] { run(w); });
    }

    ~BoundedBackend() override
    {
        bool stuck = false;
        {
            std::lock_guard lock(worker_->m);
            worker_->quit = true;
            stuck = worker_->busy;
        }
        worker_->wake.notify_all();
        // A worker still waiting on a dead connection must not keep the
        // desk from closing; it drops the backend itself when it returns.
        if (stuck)
            thread_.detach();
        else
            thread_.join();
    }

    void make(std::function<std::unique_ptr<Backend>()> make)
    {
        Worker* w = worker_.get();
        call<void>(limits_.open, [w, make = std::move(make)](Backend*) { w->backend = make(); });
        // Asked once: a backend knows it from the open.
        writable_ = call<bool>(limits_.open, [](Backend* b) { return b->writable(); });
    }

    ListResult openList(const QString& statement) override
    {
        return call<ListResult>(limits_.open, [statement](Backend* b) { return b->openList(statement); });
    }
    std::optional<std::array<Value, kColumnCount>> readRow(RowKey key) override
    {
        return call<std::optional<std::array<Value, kColumnCount>>>(limits_.read,
                                                                    [key](Backend* b) { return b->readRow(key); });
    }
    void readRows(const std::vector<RowKey>& keys, const RowSink& row) override
    {
        // A slice at a time, each one call with its own rows: the worker
        // never calls back into the caller, who may have given up waiting.
        using Rows = std::vector<std::optional<std::array<Value, kColumnCount>>>;
        constexpr std::size_t kSlice = 5000;
        // A screenful for the grid waits no longer than a single row would.
        const auto limit = keys.size() <= 256 ? limits_.read : limits_.open;
        for (std::size_t from = 0; from < keys.size(); from += kSlice) {
            std::vector<RowKey> slice(keys.begin() + std::ptrdiff_t(from),
                                      keys.begin() + std::ptrdiff_t(std::min(keys.size(), from + kSlice)));
            const Rows rows = call<Rows>(limit, [slice = std::move(slice)](Backend* b) {
                Rows out;
                out.reserve(slice.size());
                b->readRows(slice, [&](const std::optional<std::array<Value, kColumnCount>>& r) {
                    out.push_back(r);
                    return true;
                });
                return out;
            });
            for (const auto& r : rows)
                if (!row(r))
                    return;
        }
    }
    void updateRow(RowKey key, const std::array<Value, kColumnCount>& expected, const RowImage& image) override
    {
        // Copies: the worker may outlive this call.
        writing([&] { call<void>(limits_.write, [key, expected, image](Backend* b) { b->updateRow(key, expected, image); }); });
    }
    void deleteRow(RowKey key) override
    {
        writing([&] { call<void>(limits_.write, [key](Backend* b) { b->deleteRow(key); }); });
    }
    RowKey insertRow(const std::array<Value, kColumnCount>& row) override
    {
        RowKey key = 0;
        writing([&] { key = call<RowKey>(limits_.write, [row](Backend* b) { return b->insertRow(row); }); });
        return key;
    }
    bool lastWriteUnanswered() const override { return writeUnanswered_; }
    std::vector<CountRow> count(const QString& statement) override
    {
        return call<std::vector<CountRow>>(limits_.read, [statement](Backend* b) { return b->count(statement); });
    }
    bool writable() const override { return writable_; }
    bool replacedOnDisk() override
    {
        try {
            return call<bool>(limits_.read, [](Backend* b) { return b->replacedOnDisk(); });
        } catch (const StoreError&) {
            return false;  // cannot tell now; the next look asks again
        }
    }
    bool openFileLost() override
    {
        try {
            return call<bool>(limits_.read, [](Backend* b) { return b->openFileLost(); });
        } catch (const StoreError&) {
            return true;  // it did not answer in time
        }
    }
    QByteArray changeMark() override
    {
        return call<QByteArray>(limits_.read, [](Backend* b) { return b->changeMark(); });
    }

private:
    // A write that ran out of time is still with the worker, and may land.
    template <class F>
    void writing(F f)
    {
        timedOut_ = false;
        try {
            f();
        } catch (const StoreError&) {
            writeUnanswered_ = timedOut_;
            throw;
        }
        writeUnanswered_ = false;
    }

    // Hands `f` to the worker and waits at most `limit` for it. The worker
    // is free again before the caller hears the result, so a caller's next
    // call never finds it busy with the one just answered.
    template <class R, class F>
    R call(std::chrono::milliseconds limit, F f)
    {
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        {
            std::lock_guard lock(worker_->m);
            if (worker_->busy)
                throw StoreError(unreachableMessage(), Reason::IO);
            worker_->busy = true;
            Worker* w = worker_.get();
            worker_->job = [w, promise, f = std::move(f)]() mutable {
                std::exception_ptr error;
                std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
                try {
                    if constexpr (std::is_void_v<R>)
                        f(w->backend.get());
                    else
                        result = f(w->backend.get());
                } catch (...) {
                    error = std::current_exception();
                }
                {
                    std::lock_guard lock(w->m);
                    w->busy = false;
                }
                if (error)
                    promise->set_exception(error);
                else if constexpr (std::is_void_v<R>)
                    promise->set_value();
                else
                    promise->set_value(std::move(*result));
            };
        }
        worker_->wake.notify_all();
        if (future.wait_for(limit) != std::future_status::ready) {
            timedOut_ = true;
            throw StoreError(unreachableMessage(), Reason::IO);
        }
        return future.get();
    }

    CallLimits limits_;
    std::shared_ptr<Worker> worker_;
    std::thread thread_;
    bool writable_ = false;
    bool timedOut_ = false;         // the last call ran out of time
    bool writeUnanswered_ = false;  // the last write did
};

}  // namespace

std::unique_ptr<Backend> openBounded(std::function<std::unique_ptr<Backend>()> make, CallLimits limits)
{
    auto front = std::make_unique<BoundedBackend>(limits);
    front->make(std::move(make));
    return front;
}

}  // namespace store
