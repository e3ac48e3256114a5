// Result: what an operation that can fail returns, the value or its failure.
#pragma once

#include <utility>
#include <variant>

namespace tidewire {

// The value of an operation that yields nothing but success.
struct Ok {
    friend bool operator==(const Ok&, const Ok&) = default;
};

// A value of type T or the failure E that stopped the operation. It is a
// std::variant<T, E>, so std::get_if, std::holds_alternative and std::visit
// work as on one. There is no conversion to bool: a failure is asked for by
// name, so a check never reads the wrong way round.
template <class T, class E>
class [[nodiscard]] Result : public std::variant<T, E> {
public:
    using std::variant<T, E>::variant;

    [[nodiscard]] bool ok() const noexcept { return this->index() == 0; }
    [[nodiscard]] bool failed() const noexcept { return this->index() == 1; }

    [[nodiscard]] T& value() & { return std::get<0>(*this); }
    [[nodiscard]] const T& value() const& { return std::get<0>(*this); }
    [[nodiscard]] T&& value() && { return std::get<0>(std::move(*this)); }

    [[nodiscard]] E& error() & { return std::get<1>(*this); }
    [[nodiscard]] const E& error() const& { return std::get<1>(*this); }
    [[nodiscard]] E&& error() && { return std::get<1>(std::move(*this)); }
};

// A Result that carries nothing on success.
template <class E>
using Status = Result<Ok, E>;

}  // namespace tidewire
