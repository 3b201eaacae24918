// Errors are values: every fallible operation returns a Result whose error is the
// sentence the user (or the UI) is shown. Exceptions never cross module boundaries.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vantle {

// A type of its own rather than a bare string, so that Result<std::string> can tell a text from an
// error.
struct Error {
    std::string message;
};

// Builds the error side of any Result: `return Err("That window is closed.");`
inline Error Err(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
public:
    using value_type = T;

    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
    // Lets a function return something T can be built from, such as a string literal for
    // Result<std::string>; without it that would take two user-defined conversions, which the
    // language does not chain. T, Error and Result itself are excluded so that they reach the
    // constructors meant for them. Types that T accepts only explicitly pass too.
    template <class U,
              class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                       !std::is_same_v<std::decay_t<U>, T> &&
                                       !std::is_same_v<std::decay_t<U>, Error> &&
                                       !std::is_same_v<std::decay_t<U>, Result>>>
    Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Check ok() first. The assert vanishes under NDEBUG, and std::get then throws
    // std::bad_variant_access on an error.
    T& value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    // Copies the stored value, so T must be copyable; the fallback is built by the caller even
    // when it is not used.
    T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& error() const {
        assert(!ok());
        return std::get<1>(v_).message;
    }
    // Moves the message out but leaves the variant at index 1, so ok() stays false afterwards.
    Error take_error() && { return std::get<1>(std::move(v_)); }

private:
    // Index 0 is the value and index 1 the error; the constructors and accessors rely on this
    // order.
    std::variant<T, Error> v_;
};

// A variant cannot hold void, so success is the default state and carries nothing.
template <>
class [[nodiscard]] Result<void> {
public:
    using value_type = void;

    Result() = default;
    Result(Error error) : err_(std::move(error.message)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const {
        assert(failed_);
        return err_;
    }
    Error take_error() && { return Error{std::move(err_)}; }

private:
    std::string err_;
    // Kept apart from the text so that an error with an empty message still counts as a failure.
    bool failed_ = false;
};

using Status = Result<void>;

inline Status Ok() { return Status(); }

}  // namespace vantle

// Propagates the error of an expression that yields a Result, or binds its value.
#define VANTLE_TRY_CONCAT_INNER(a, b) a##b
// The extra level makes __LINE__ expand to its number before ## pastes it; pasted directly, the
// name would contain the word __LINE__ itself.
#define VANTLE_TRY_CONCAT(a, b) VANTLE_TRY_CONCAT_INNER(a, b)
// Evaluates `expr` once. The returned Error converts to whatever Result type the enclosing
// function has, so the two value types may differ.
#define VANTLE_TRY(expr)                                                          \
    do {                                                                          \
        auto VANTLE_TRY_CONCAT(vantle_try_, __LINE__) = (expr);                   \
        if (!VANTLE_TRY_CONCAT(vantle_try_, __LINE__).ok())                       \
            return std::move(VANTLE_TRY_CONCAT(vantle_try_, __LINE__)).take_error(); \
    } while (0)
// Expands to several statements without a block, because `lhs` may declare a variable that has to
// outlive the macro. It therefore needs a braced scope around it, and two uses on one line would
// clash over the same temporary name.
#define VANTLE_ASSIGN_OR_RETURN(lhs, expr)                                        \
    auto VANTLE_TRY_CONCAT(vantle_res_, __LINE__) = (expr);                       \
    if (!VANTLE_TRY_CONCAT(vantle_res_, __LINE__).ok())                           \
        return std::move(VANTLE_TRY_CONCAT(vantle_res_, __LINE__)).take_error();  \
    lhs = std::move(VANTLE_TRY_CONCAT(vantle_res_, __LINE__)).value()
