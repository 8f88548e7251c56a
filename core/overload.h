#pragma once
// Several lambdas as one visitor for std::visit.

namespace mirvel {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;  // clang 14 does not deduce aggregates

}  // namespace mirvel
