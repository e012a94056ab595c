// The caller's handle on the local broker terminal: one authenticated session,
// synchronous JSON requests, and push callbacks each on a thread of its own.
//
// NimboClient is an ordinary Python class whose methods are C++.  A callback
// loop ends when its function raises, when the client is closed, or when the
// session is gone (the terminal hung up); `close` waits for the loops it ends.
#include "pybridge/classes.h"
#include "pybridge/functions.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

constexpr const char* kModule = "orbisk.mod.tradeapi.sdk.broker_client";

const Export queue_module("queue", "orbisk.mod.tradeapi.sdk.broker_session:queue");
const Export threading_module("threading", "orbisk.mod.tradeapi.sdk.broker_session:threading");
const Export nimbo_session("NimboSession", "orbisk.mod.tradeapi.sdk.broker_session:NimboSession");
const Export packet_type_enum("PacketType", "orbisk.mod.tradeapi.sdk.common.broker_enums:PacketType");
const Export system_log("system_log", "orbisk.utils.logger:system_log");

const Signature kCallRpcJson("call_rpc_json", {"args"});

py::object client_init(py::handle self, py::handle ip, py::handle port) {
  set(self, ORBISK_NAME("ip"), ip);
  set(self, ORBISK_NAME("port"), port);
  set(self, ORBISK_NAME("logger"), system_log());
  set(self, ORBISK_NAME("session"), call_method(self, ORBISK_NAME("_make_session")));
  return py::none();
}

py::object client_make_session(py::handle self, const py::kwargs& kwargs) {
  py::object session =
      call_with(nimbo_session(), py::make_tuple(get(self, ORBISK_NAME("ip")), get(self, ORBISK_NAME("port"))), kwargs);
  try {
    call_method(session, ORBISK_NAME("client_auth"));
  } catch (py::error_already_set&) {
    // A refused session is not left connected.
    try {
      call_method(session, ORBISK_NAME("close"));
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("closing a terminal session whose authentication failed");
    }
    throw;
  }
  return session;
}

bool session_closed(py::handle session) {
  py::object closed = get_optional(session, ORBISK_NAME("_closed"));
  return closed && truthy(closed);
}

bool session_gone(py::handle session) {
  py::object gone = get_optional(session, ORBISK_NAME("_gone"));
  return gone && truthy(gone);
}

// The callback loop: state is (client, function, push queue).
py::object callback_loop(const py::tuple& state, const py::args&, const py::kwargs&) {
  py::handle client = state[0], func = state[1], q = state[2];
  while (true) {
    py::object session = get(client, ORBISK_NAME("session"));
    if (session_closed(session)) return py::none();
    // A failed read is tried again, unless the terminal hung up.
    bool hung_up = false;
    py::object pair = answer_failure(
        [&] { return call_method(session, ORBISK_NAME("recv_packet"), "queue"_kw = q); },
        [&](const py::error_already_set& e) {
          hung_up = e.matches(PyExc_RuntimeError) && session_gone(session);
          return py::object();
        });
    if (hung_up) return py::none();
    if (!pair) continue;
    py::object arguments = PyTuple_CheckExact(pair.ptr()) ? pair : steal(PySequence_Tuple(pair.ptr()));
    steal(PyObject_Call(func.ptr(), arguments.ptr(), nullptr));
  }
}

py::object client_get_callback(py::handle self, py::handle func, py::handle queue) {
  return make_function(&callback_loop, py::make_tuple(self, func, queue), "NimboClient._get_callback.<locals>._callback",
                       kModule);
}

py::object client_close(py::handle self) {
  try {
    call_method(get(self, ORBISK_NAME("session")), ORBISK_NAME("close"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
  }
  py::object threads = get_optional(self, ORBISK_NAME("_callback_threads"));
  if (!threads) return py::none();
  py::object current = call_method(threading_module(), ORBISK_NAME("current_thread"));
  for (py::handle t : py::list(threads)) {
    if (!t.is(current)) join_ending_thread(t);
  }
  return py::none();
}

// Once the interpreter finalises, the session's exit hook has closed the
// connection and nothing may be imported or logged: the finaliser does nothing.
py::object client_del(py::handle self) {
  if (interpreter_finalizing()) return py::none();
  return client_close(self);
}

py::object client_register_callback(py::handle self, py::handle fncpush) {
  py::object push_queue = call(get(queue_module(), ORBISK_NAME("Queue")));
  py::dict entry;
  entry[get(packet_type_enum(), ORBISK_NAME("Push"))] = push_queue;
  call_method(get(self, ORBISK_NAME("session")), ORBISK_NAME("update_packet_queue"), entry);
  py::object loop = call_method(self, ORBISK_NAME("_get_callback"), fncpush, push_queue);
  py::object thread = call(get(threading_module(), ORBISK_NAME("Thread")), "target"_kw = loop);
  call_method(thread, ORBISK_NAME("start"));
  // Kept so that `close` can wait for the loops it ends; finished ones are dropped.
  py::object threads = get_optional(self, ORBISK_NAME("_callback_threads"));
  py::list live;
  if (threads) {
    for (py::handle t : py::list(threads)) {
      if (truthy(call_method(t, ORBISK_NAME("is_alive")))) live.append(t);
    }
  }
  live.append(thread);
  set(self, ORBISK_NAME("_callback_threads"), live);
  return py::none();
}

py::object client_call_rpc_json(py::handle self, FastArgs a) {
  py::handle args;
  kCallRpcJson.bind(a, &args);
  py::object session = get(self, ORBISK_NAME("session"));
  return call_method(session, ORBISK_NAME("request_json"), "args"_kw = args);
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(broker_client, m) {
  using namespace orbisk;
  m.doc() = "The RPC client of the local broker terminal.";

  ClassBuilder cls(m, "NimboClient", "The caller's handle on the broker terminal of this machine.");
  cls.def("__init__", &client_init, py::arg("self"), py::arg("ip") = "127.0.0.1", py::arg("port") = 9999);
  cls.def("_make_session", &client_make_session, py::arg("self"));
  cls.def("_get_callback", &client_get_callback, py::arg("self"), py::arg("func"), py::arg("queue"));
  cls.def("close", &client_close, py::arg("self"));
  cls.def("__del__", &client_del, py::arg("self"));
  cls.def("register_callback", &client_register_callback, py::arg("self"), py::arg("fncpush"));
  refuse_copies(cls.method<client_call_rpc_json>(kCallRpcJson).finish());
}
