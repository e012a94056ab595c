// What the engine's positions (equity, futures, option) share: one operation's
// view of a position with its record, the fill as a position books it, the
// pending orders and the display row, the making of the public class, methods
// that take no arguments, and the methods the futures and option positions
// have alike.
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

#include "native/lot_book.h"
#include "native/number.h"
#include "pybridge/class_call.h"
#include "pybridge/classes.h"
#include "pybridge/engine.h"
#include "pybridge/fields.h"
#include "pybridge/members.h"
#include "pybridge/number.h"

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

// trade.last_quantity, trade.last_price and trade.side: the side must equal
// `buy` or `sell` (the module's SIDE.BUY and SIDE.SELL), the quantity must be a
// finite count of `counted` ("contracts", "shares") not below 0, the price finite;
// ValueError otherwise.
Fill read_fill(py::handle trade, Member& buy, Member& sell, const char* counted);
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

// The change of the day, (last - previous) / previous; NaN without a previous price.
Number day_change(Number last, Number previous);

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

// The public class `name` of a position: the typed core `core_name` holding
// `Book` (a record inside the object; a dictionary is made only for attributes
// outside code adds), its fields by `fields`, joined with the engine's `base`;
// `body` holds the class's own entries, `init(self, order_book_id)` makes one.
template <typename Book, typename Init>
py::object position_class(py::module_& m, const char* name, const char* core_name, const char* core_doc,
                          const FieldTable<Book>& fields, py::handle base, const py::dict& body, Init init) {
  py::object core = TypedClass<Book>(m, core_name, core_doc).finish();
  fields.define(core);
  return make_engine_class(m, name, base, core, body, init, py::arg("self"), py::arg("order_book_id"));
}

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

// Methods the futures and option positions share, over the module's view and
// its SIDE.BUY (g_buy) or SIDE.SELL (g_sell).
//
//   def_method<notional_of<instrument_size<View>>>(cls, kMarginOf);
//   def_method<cal_realized_pnl<View, g_buy>>(cls, kCalRealizedPnl);
//   def_method<cal_close_today_amount<old_quantity_of, g_sell>>(cls, kCalCloseTodayAmount);
inline const Signature kMarginOf("_margin_of", {"quantity", "price"});
inline const Signature kCalRealizedPnl("_cal_realized_pnl",
                                       {"cost_price", "trade_price", "side", "consumed_quantity"});
inline const Signature kCalCloseTodayAmount("cal_close_today_amount", {"trade_amount", "trade_side"});

// The contract size the instrument gives, for notional_of.
template <typename View>
Number instrument_size(View& view) {
  return view.multiplier();
}

// _margin_of(quantity, price): quantity * the contract size `Size(view)` reads * price.
template <auto Size>
py::object notional_of(py::handle self, FastArgs a) {
  using View = typename engine_detail::ViewOf<decltype(Size)>::Type;
  py::handle arg[2];
  Operation<View> op(self, kMarginOf, a, arg);
  Number quantity = to_number(arg[0], "quantity");
  Number price = to_number(arg[1], "price");
  return from_number(quantity * Size(op.view()) * price);
}

// _cal_realized_pnl(cost_price, trade_price, side, consumed_quantity): what closing
// `consumed_quantity` contracts of a lot bought (sold, for a buy) at cost_price
// realises at trade_price.
template <typename View, Member& Buy>
py::object cal_realized_pnl(py::handle self, FastArgs a) {
  py::handle arg[4];
  Operation<View> op(self, kCalRealizedPnl, a, arg);
  Number cost_price = to_number(arg[0], "cost_price");
  Number trade_price = to_number(arg[1], "trade_price");
  bool buy = equals(arg[2], Buy());
  Number consumed = to_number(arg[3], "consumed_quantity");
  Number multiplier = op.view().multiplier();
  return from_number(realized_pnl(cost_price, trade_price, buy, consumed, multiplier));
}

// cal_close_today_amount(trade_amount, trade_side): the part of a closing fill
// that must come from today's lots, trade_amount less the old quantity of the
// side it closes (the long side for a sell), never below 0.  OldQuantity(view,
// long_side) gives that quantity.
template <auto OldQuantity, Member& Sell>
py::object cal_close_today_amount(py::handle self, FastArgs a) {
  py::handle arg[2];
  using View = typename engine_detail::ViewOf<decltype(OldQuantity)>::Type;
  Operation<View> op(self, kCalCloseTodayAmount, a, arg);
  Number amount = to_number(arg[0], "trade_amount");
  bool sell = equals(arg[1], Sell());
  Number today = amount - OldQuantity(op.view(), sell);
  return from_number(kZero > today ? kZero : today);
}

}  // namespace orbisk
