#pragma once
// One visitor from several lambdas, for std::visit over a message variant:
//   std::visit(Overloaded{[&](const A&) {...}, [&](const B&) {...}}, message);

namespace kp2 {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace kp2
