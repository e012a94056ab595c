// What the engine's positions (equity, futures, option) share: one operation's
// view of a position with its record, the fill as a position books it, and
// methods that take no arguments.
//
//   const Export g_environment("Environment", "pellix.environment:Environment");
//   struct View : PositionView<FuturesBook> {
//     explicit View(py::handle self) : PositionView(self, g_environment) {}
//   };
//   py::object margin(View& view) { ... view.book() ... view.multiplier() ... }
//   def_property<operation<margin>>(cls, "margin");
//   def_method<no_arguments<apply_settlement, kApplySettlement>>(cls, kApplySettlement);
//
// The view reaches the record when it is made: a foreign object is refused
// there (TypeError), one made by __new__ alone too (AttributeError), so a member
// of the view never checks the object again.  A member without the engine takes
// the record once, at its top, with inline_value<Book>(self); the record sits
// inside the object and never moves while the object lives.
#pragma once

#include <initializer_list>

#include "native/number.h"
#include "pybridge/classes.h"
#include "pybridge/engine.h"
#include "pybridge/members.h"

namespace orbisk {

inline constexpr Number kZero = Number::of_int(0);

template <typename Book>
class PositionView : public EngineView {
 public:
  PositionView(py::handle self, const Export& environment)
      : EngineView(self, environment), book_(&inline_value<Book>(self)) {}

  Book& book() const { return *book_; }

 private:
  Book* book_;
};

// A fill as a position books it: each field read once, and checked before
// anything changes, so a value a careless caller hands in (NaN, a side given as
// text) is refused with the field's name, never booked.
struct Fill {
  py::object side, quantity_object, price_object;  // as the trade gave them
  Number quantity, price;
  bool buy = false;
};

// trade.last_quantity, trade.last_price and trade.side: the side must equal the
// BUY or SELL member of `side_enum` (the module's SIDE), the quantity must be a
// finite count of `counted` ("contracts", "shares") not below 0, the price finite;
// ValueError otherwise.
Fill read_fill(py::handle trade, const Export& side_enum, const char* counted);
// trade.position_effect, as it is.
py::object fill_effect(py::handle trade);
// trade.transaction_cost and trade.commission, each a finite amount.
Number fill_fee(py::handle trade);
Number fill_commission(py::handle trade);
// The unfilled quantity of the orders (any iterable) on `side` whose
// offset_flag is one of `effects`: order.side, order.offset_flag and
// order.unfilled_quantity read in turn, as a loop over the orders would.
Number pending_quantity(py::handle orders, py::handle side, std::initializer_list<py::handle> effects);

// A number that must be finite: "<what> must be a finite amount, not <value>".
Number finite_amount(py::handle value, const char* what);

// A position row, as the run services show a position (or one side of it):
// "symbol_ty" "CUSTOM", then the values in this order, "pos_direction" and
// "margin" only for a side's row (pos_direction set).  The values are read by
// the caller, in its own order, before the row is made.
struct PositionRow {
  py::object asset_code, profit_and_loss, avg_price, close_price, pos_amount, pos_value;
  const Name* pos_type = nullptr;       // STOCK, FUTURE, OPTION
  const Name* pos_direction = nullptr;  // LONG or SHORT
  py::object margin, markup;
};
py::dict position_row(const PositionRow& r);

// A method that takes no arguments besides the position: binds `kSig` (so a
// stray argument is refused as a def's would be), then runs F, a function of
// the object or of the module's view (run as an operation).
template <auto F, const Signature& kSig>
py::object no_arguments(py::handle self, FastArgs a) {
  kSig.bind(a, nullptr);
  if constexpr (std::is_invocable_v<decltype(F), py::handle>) {
    return F(self);
  } else {
    return operation<F>(self);
  }
}

}  // namespace orbisk
