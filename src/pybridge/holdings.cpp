/*
 * Turns a trade's attributes into checked numbers, sums what open orders still have unfilled, and
 * builds the dictionary that displays a position. Values from Python pass through to_number and
 * then, for fills and amounts, a finiteness check, so a caller gets a usable result or a Python
 * exception. No function here takes a position's record; booking the result is left to the caller.
 */
#include "pybridge/holdings.h"

#include "native/equity_book.h"
#include "pybridge/class_call.h"
#include "pybridge/fields.h"
#include "pybridge/number.h"

namespace orbisk {
namespace {

// The fill's fields, read per class while it is unchanged.
PropertyRead read_quantity("last_quantity"), read_price("last_price"), read_side("side"),
    read_effect("position_effect"), read_fee("transaction_cost"), read_commission("commission");

}  // namespace

Fill read_fill(py::handle trade, Member& buy, Member& sell, const char* counted) {
  Fill f;
  f.quantity_object = read_quantity(trade);
  f.quantity = to_number(f.quantity_object, "last_quantity");
  f.price_object = read_price(trade);
  f.price = to_number(f.price_object, "last_price");
  f.side = read_side(trade);
  f.buy = equals(f.side, buy());
  // Past this check a false f.buy can only mean a sell, so callers need not test the side again.
  if (!f.buy && !equals(f.side, sell())) {
    raise_format(PyExc_ValueError, "side must be SIDE.BUY or SIDE.SELL, not %R", f.side.ptr());
  }
  // Zero passes, and finiteness is tested first so that NaN does not depend on how the comparison
  // treats it.
  if (!f.quantity.is_finite() || kZero > f.quantity) {
    raise_format(PyExc_ValueError, "last_quantity must be a count of %s, not %S", counted,
                 from_number(f.quantity).ptr());
  }
  // Only finiteness is required: a zero or negative price is accepted.
  if (!f.price.is_finite()) {
    raise_format(PyExc_ValueError, "last_price must be a finite price, not %S", from_number(f.price).ptr());
  }
  return f;
}

py::object fill_effect(py::handle trade) { return read_effect(trade); }

Number fill_fee(py::handle trade) { return finite_amount(read_fee(trade), "transaction_cost"); }

Number fill_commission(py::handle trade) { return finite_amount(read_commission(trade), "commission"); }

Number pending_quantity(py::handle orders, py::handle side, std::initializer_list<py::handle> effects) {
  py::object it = steal(PyObject_GetIter(orders.ptr()));
  Number sum = kZero;
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object order = steal(raw);
    if (!equals(get(order, ORBISK_NAME("side")), side)) continue;
    py::object flag = get(order, ORBISK_NAME("offset_flag"));
    for (py::handle effect : effects) {
      if (equals(flag, effect)) {
        // With two matching orders of 3 and 2 unfilled, sum ends at 5; the break counts an order
        // once even if effects repeats a value.
        sum = sum + to_number(get(order, ORBISK_NAME("unfilled_quantity")), "unfilled_quantity");
        break;
      }
    }
  }
  // PyIter_Next returns null both at the end and on failure, so without this test a failing
  // iterator would yield a partial sum.
  if (PyErr_Occurred()) throw py::error_already_set();
  return sum;
}

py::dict position_row(const PositionRow& r) {
  // Rows of one shape start as a copy of the first one's keys.
  static DictShape position_shape, side_shape;
  // A side's row has two extra keys, so each kind keeps its own shape across calls.
  DictShape& shape = r.pos_direction ? side_shape : position_shape;
  py::dict row = shape.start();
  put(row, ORBISK_NAME("symbol_ty"), ORBISK_NAME("CUSTOM"));
  put(row, ORBISK_NAME("asset_code"), r.asset_code);
  put(row, ORBISK_NAME("profit_and_loss"), r.profit_and_loss);
  put(row, ORBISK_NAME("avg_price"), r.avg_price);
  put(row, ORBISK_NAME("close_price"), r.close_price);
  put(row, ORBISK_NAME("pos_amount"), r.pos_amount);
  put(row, ORBISK_NAME("pos_value"), r.pos_value);
  // Unlike pos_direction, pos_type is dereferenced unconditionally, so the caller must set it.
  put(row, ORBISK_NAME("pos_type"), *r.pos_type);
  if (r.pos_direction) {
    put(row, ORBISK_NAME("pos_direction"), *r.pos_direction);
    put(row, ORBISK_NAME("margin"), r.margin);
  }
  put(row, ORBISK_NAME("markup"), r.markup);
  // Comes after the last put, when the row holds its full set of keys.
  shape.learn(row);
  return row;
}

Number day_change(Number last, Number previous) { return markup(last, previous); }

Number finite_amount(py::handle value, const char* what) {
  Number n = to_number(value, what);
  if (!n.is_finite()) raise_format(PyExc_ValueError, "%s must be a finite amount, not %S", what, from_number(n).ptr());
  return n;
}

}  // namespace orbisk
