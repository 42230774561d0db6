#pragma once
// Error values that carry the text a user sees, and a Result<T> that holds
// either a value or such an error. No exceptions cross subsystem borders.

#include <string>
#include <utility>
#include <variant>

namespace kf {

struct Error {
    enum class Kind {
        chatDB,      // ChatDBError cases (messages/ChatDB.h)
        distill,     // DistillError cases (model/DistillError.h)
        system,      // file system and process errors; code is errno
        transport,   // HTTP transport failures; code is the curl code
        decoding,    // a reply that is not the JSON we expect
        refused,     // an HTTP answer whose status says no; code is the status
        cancelled,   // the caller asked to stop (quit, retry, delete, a signal)
    };
    Kind kind = Kind::system;
    int code = 0;             // the case within the kind (errno, curl code, enum value)
    std::string description;  // user-facing, complete sentence or phrase

    bool is(Kind k, int c) const { return kind == k && code == c; }
};

// An error from errno with the platform's own wording, prefixed by what failed.
Error systemError(int errnoValue, const std::string& what);
// The error of work that ended because a stop was requested.
Error cancelledError();

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const Error& error() const { return std::get<1>(v_); }

    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

private:
    std::variant<T, Error> v_;
};

struct Unit {};
using Status = Result<Unit>;
inline Status okStatus() { return Unit{}; }

}  // namespace kf
