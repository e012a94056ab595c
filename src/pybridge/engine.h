// The engine as compiled code sees it: the running environment, and one
// operation's view of it from a record (a position).
//
// An operation is the outermost member call on a record.  The members it
// reaches on the same record, directly or through the object (a property that a
// package decorator calls back), share its view: the environment, the
// contract's instrument and its size are asked for once per operation, and
// afresh by the next one, so a read always sees the engine as it is then.
//
//   const Export g_environment("Environment", "pellix.environment:Environment");
//   struct View : EngineView {
//     explicit View(py::handle self) : EngineView(self, g_environment) {}
//   };
//   py::object margin(View& view) { ... view.multiplier() ... }
//   def_property<operation<margin>>(cls, "margin");
//   Operation<View> op(self, kApplyTrade, a, &trade);   // a method: its arguments bound, then the view
//
// Code without a record asks for the environment alone:
//   py::object env = engine_environment(g_environment());
#pragma once

#include <optional>

#include "native/number.h"
#include "pybridge/members.h"
#include "pybridge/object.h"

namespace orbisk {

// environment.get_instance(): the class method is kept while the class is
// unchanged (class_call.h), and the class is the one passed, so a replaced
// get_instance or a replaced module global takes effect at once.
py::object engine_environment(py::handle environment_class);

class EngineView {
 public:
  // `environment`: the module's name of the class whose get_instance gives the
  // environment, read when the environment is first needed.
  EngineView(py::handle self, const Export& environment) : self_(self), environment_(environment) {}
  EngineView(const EngineView&) = delete;
  EngineView& operator=(const EngineView&) = delete;

  // The record the operation runs on.
  py::handle self() const { return self_; }

  // Asked once per operation.
  py::handle env();
  py::handle order_book_id();  // self._order_book_id
  py::handle instrument();     // env.get_instrument(order_book_id)
  Number multiplier();         // instrument.contract_multiplier
  py::handle broker();         // env.broker

  // Read at each call.
  py::object calendar_dt();
  py::object trading_dt();
  py::object data_source();
  py::object data_proxy();
  py::object price_board();
  py::object open_orders();                       // broker.get_open_orders(order_book_id)
  py::object margin_rate(const Name& direction);  // broker.get_margin_rate(order_book_id, direction)
  py::object prev_settle_price();                 // data_source.get_pre_settle_price(instrument, calendar_dt)

 private:
  py::handle self_;
  const Export& environment_;
  py::object env_, order_book_id_, instrument_, broker_;
  std::optional<Number> multiplier_;
};

// Opens an operation on `self` unless one is open on it on this thread: then
// its view is shared.  View derives from EngineView and is made from `self`.
// A method binds its arguments first, so a wrong call is refused before the
// object is looked at:
//   py::handle trade;
//   Operation<View> op(self, kApplyTrade, a, &trade);
template <typename View>
class Operation {
 public:
  [[gnu::always_inline]] Operation(py::handle self, const Signature& sig, FastArgs a, py::handle* args)
      : Operation((sig.bind(a, args), self)) {}
  [[gnu::always_inline]] explicit Operation(py::handle self) {
    for (Operation* op = open_; op != nullptr; op = op->outer_) {
      if (op->self_ == self.ptr()) {
        view_ = op->view_;
        return;
      }
    }
    own_.emplace(self);
    view_ = &*own_;
    self_ = self.ptr();
    outer_ = open_;
    open_ = this;
  }
  [[gnu::always_inline]] ~Operation() {
    if (own_) open_ = outer_;
  }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  View& view() { return *view_; }

 private:
  static inline thread_local Operation* open_ = nullptr;  // innermost first
  PyObject* self_ = nullptr;
  Operation* outer_ = nullptr;
  View* view_ = nullptr;
  std::optional<View> own_;
};

// A getter run as (or within) an operation, its View the type of its parameter:
//   def_property<operation<margin>>(cls, "margin");           // py::object margin(View&)
namespace engine_detail {
template <typename F>
struct ViewOf;
template <typename R, typename V, typename... Rest>
struct ViewOf<R (*)(V&, Rest...)> {
  using Type = V;
};
}  // namespace engine_detail

template <auto F>
py::object operation(py::handle self) {
  Operation<typename engine_detail::ViewOf<decltype(F)>::Type> op(self);
  return F(op.view());
}

}  // namespace orbisk
