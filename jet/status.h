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
    enum class Code { Ok, IOError, Corruption, NotSupported, InvalidArgument, Busy, ReadOnly };

    Status() = default;
    static Status ioError(std::string m) { return {Code::IOError, std::move(m)}; }
    static Status corruption(std::string m) { return {Code::Corruption, std::move(m)}; }
    static Status notSupported(std::string m) { return {Code::NotSupported, std::move(m)}; }
    static Status invalidArgument(std::string m) { return {Code::InvalidArgument, std::move(m)}; }
    static Status busy(std::string m) { return {Code::Busy, std::move(m)}; }
    static Status readOnly(std::string m) { return {Code::ReadOnly, std::move(m)}; }

    bool ok() const { return code_ == Code::Ok; }
    Code code() const { return code_; }
    const std::string& message() const { return message_; }  // German, UTF-8

private:
    Status(Code c, std::string m) : code_(c), message_(std::move(m)) {}
    Code code_ = Code::Ok;
    std::string message_;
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
