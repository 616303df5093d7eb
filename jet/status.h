// Errors as values at the engine's boundary.
//
// Every public call of the engine returns a Status or a Result<T>. The code
// keeps apart what went wrong (the file could not be read, the file is
// damaged, the file or request uses something we do not support) so callers
// can react; the message is German, ready for the user.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace jet {

class Status {
public:
    // Busy: another program held a lock longer than we wait for it.
    // ReadOnly: the file, its folder or the drive cannot be written.
    // Interrupted: a write was cut off and its journal still lies beside the
    // file; a reader does not read it until a writer has undone that.
    // OutOfMemory: the file may be sound; this machine could not hold it.
    enum class Code { Ok, IOError, Corruption, NotSupported, InvalidArgument, Busy, ReadOnly, Interrupted, OutOfMemory };

    Status() = default;
    static Status ioError(std::string m) { return {Code::IOError, std::move(m)}; }
    // `what` is the finding alone ("Seite 40 fehlt"); the message frames it
    // once, naming the file when it is given. A caller that names the file
    // in its own words takes detail() and says it only once.
    static Status corruption(const std::string& what, const std::string& file = {})
    {
        Status s{Code::Corruption, "Die Datenbankdatei " + (file.empty() ? std::string() : "'" + file + "' ") +
                                       "ist beschädigt: " + what + "."};
        s.detail_ = what;
        return s;
    }
    static Status outOfMemory()
    {
        return {Code::OutOfMemory, "Zu wenig Arbeitsspeicher für die Datenbankdatei; die Datei selbst ist dadurch nicht beschädigt."};
    }
    static Status interrupted(std::string m) { return {Code::Interrupted, std::move(m)}; }
    static Status notSupported(std::string m) { return {Code::NotSupported, std::move(m)}; }
    static Status invalidArgument(std::string m) { return {Code::InvalidArgument, std::move(m)}; }
    static Status busy(std::string m) { return {Code::Busy, std::move(m)}; }
    static Status readOnly(std::string m) { return {Code::ReadOnly, std::move(m)}; }

    bool ok() const { return code_ == Code::Ok; }
    Code code() const { return code_; }
    const std::string& message() const { return message_; }  // German, UTF-8
    // For damage, what is wrong without the framing; else the message.
    const std::string& detail() const { return detail_.empty() ? message_ : detail_; }

private:
    Status(Code c, std::string m) : code_(c), message_(std::move(m)) {}
    Code code_ = Code::Ok;
    std::string message_;
    std::string detail_;
};

template <class T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Status status) : status_(std::move(status)) {}

    bool ok() const { return value_.has_value(); }
    const Status& status() const { return status_; }
    T& value() { return *value_; }
    const T& value() const { return *value_; }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }

private:
    std::optional<T> value_;
    Status status_;
};

}  // namespace jet
