/*
 * Lets a function return its value or unexpected(error) directly, since both convert implicitly to
 * the Expected it declares. Callers test the result first, because value() and error() assert that
 * the matching case is held. The void form keeps a flag and an error instead of a variant.
 */
#pragma once
// A value or an error, in the manner of std::expected (which this toolchain's
// C++20 library does not have yet). Errors are plain values; nothing throws.

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kp2 {

// Wrapping the error gives it a type of its own, so a value and an error stay distinct even when
// both are std::string.
template <class E>
struct Unexpected {
    E error;
};

// Decaying the type makes the wrapper hold an object instead of a reference; a string literal is
// held as a const char*, which Expected converts to E.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
    return {std::forward<E>(error)};
}

template <class T, class E = std::string>
class Expected {
public:
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class G>
    Expected(Unexpected<G> u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { assert(has_value()); return std::get<0>(v_); }
    const T& value() const& { assert(has_value()); return std::get<0>(v_); }
    T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const { assert(!has_value()); return std::get<1>(v_); }

private:
    // Index 0 is the value and 1 the error. Choosing by index instead of by type lets T and E be
    // the same.
    std::variant<T, E> v_;
};

// Success carries nothing.
template <class E>
class Expected<void, E> {
public:
    // A default-constructed object means success, so a function can end with "return {};".
    Expected() = default;
    template <class G>
    Expected(Unexpected<G> u) : error_(E(std::move(u.error))), failed_(true) {}

    bool has_value() const { return !failed_; }
    explicit operator bool() const { return has_value(); }
    const E& error() const { assert(failed_); return error_; }

private:
    // Exists on success too, so E must be default-constructible.
    E error_{};
    bool failed_ = false;
};

using Status = Expected<void, std::string>;

}  // namespace kp2
