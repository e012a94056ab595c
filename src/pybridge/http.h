// One HTTP exchange through the requests library, bounded for replies that are
// outside data: a wall-clock budget for the whole exchange (connecting, the
// status line, the headers and the body), a cap on the body as sent and as
// inflated, and redirects followed only within the origin (scheme, host and
// port) that the request was addressed to.
//
//   // at import, once per module:
//   prepare_bounded_http(m);
//   // per exchange:
//   HttpErrors errors{read_timeout_class, value_error_class, value_error_class, "the exchange budget"};
//   py::object response = bounded_exchange(ORBISK_NAME("GET"), url, options, per_wait,
//                                          HttpLimits{budget, max_body}, errors);
//   py::object body = get(response, ORBISK_NAME("content"));
//
// requests' own time-out bounds each wait, not the whole: a watchdog shuts the
// exchange's sockets at the end of the budget (also one that the connection has
// handed to the response), so neither trickled headers nor a trickled body
// outlast it, and whatever arrived by then is the budget's error, never a reply.
// A watchdog that fires once the exchange has finished does nothing.
//
// When the interpreter exits (atexit, before it stops daemon threads), every
// exchange still in flight on another thread is shut and stops where it stands
// for good, so the interpreter never unwinds its compiled frames without the
// GIL; a forked child leaves its parent's exchanges alone.
#pragma once

#include "pybridge/object.h"

namespace orbisk {

struct HttpLimits {
  double budget;       // seconds for the whole exchange
  long long max_body;  // bytes of the body, on the wire and inflated
};

// The exception classes a module reports each failure with (each is built with
// one argument, its message), and how the message names the budget.
struct HttpErrors {
  py::handle over_budget;   // the budget ran out
  py::handle too_large;     // the body is (or inflates) over max_body
  py::handle refused;       // a redirect that leaves the origin, an unsupported content encoding
  const char* budget_name;  // "the exchange budget", "the time-out"
};

// Makes the module's connection-pool classes that let the watchdog see the
// exchange's connections (unlisted helper classes of `m`).  Once, at import.
void prepare_bounded_http(py::module_& m);

// Sends one request (`options` are requests' keyword arguments; `timeout`,
// `stream` and `hooks` are the kit's) and returns the response with its body
// read into `content`, or raises.  `per_wait` is requests' time-out of each wait
// (None for the budget).  Content-Encoding gzip and deflate are inflated under
// the same cap; other encodings are refused.  Failures of the transport reach
// the caller as requests reports them, except that once the budget has run out
// every failure but a connect time-out is the over-budget error.
py::object bounded_exchange(py::handle method, py::handle url, py::dict options, py::handle per_wait,
                            const HttpLimits& limits, const HttpErrors& errors);

}  // namespace orbisk
