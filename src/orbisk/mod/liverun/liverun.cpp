// The real-time run service: a strategy run as a chain of short engine sessions,
// one per trigger time of each trading day, each resumed from the state the one
// before persisted, with its run attributes and trade log in the strategy's
// persistence directory.

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "native/atomic_file.h"
#include "native/text.h"
#include "pybridge/classes.h"
#include "pybridge/context.h"
#include "pybridge/files.h"
#include "pybridge/libs.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

constexpr const char* kModule = "orbisk.mod.liverun.liverun";
// The module's names, read at each use: tests drive the loops through `pd`, `time`
// and `main`, and the current user through the paths module's names.
const Export g_os("os", "os");
const Export g_sys("sys", "sys");
const Export g_time("time", "time");
const Export g_json("json", "json");
const Export g_traceback("traceback", "traceback");
const Export g_pd("pd", "pandas");
const Export g_log("basic_system_log", "pellix.utils.logger:basic_system_log");
const Export g_kdpaper("KdPaper", "orbisk.mod.talvo.modules.kdcelery_utils.kdpaper:KdPaper");
const Export g_user("User", "orbisk.mod.talvo.utils.paths:User");
const Export g_get_user_id("get_user_id", "orbisk.mod.talvo.utils.paths:get_user_id");
const Export g_get_user_path("get_user_path", "orbisk.mod.talvo.utils.paths:get_user_path");
const Export g_work_dir("WORK_DIR", "orbisk.mod.talvo.utils.paths:WORK_DIR");
const Export g_simulate_service("SimulateService", "orbisk.mod.talvo.simulate:SimulateService");
const Export g_main("main", "orbisk.mod.talvo.simulate:main");
const Export g_statistics_mixin("StatisticsMixin", "orbisk.mod.liverun.statistics:StatisticsMixin");
// The module's own classes, table and entry function are also looked up by name, so replacing one
// on the module changes what the code below uses.
const ModuleGlobal g_json_attrs(kModule, "JSONAttrs");
const ModuleGlobal g_liverun_service(kModule, "LiverunService");
const ModuleGlobal g_runtime_conf(kModule, "runtime_conf");
const ModuleGlobal g_runtime(kModule, "RunTime");
const ModuleGlobal g_liverun_trade(kModule, "liverun_trade");
const Imported g_print("builtins", "print");
const Imported g_itemgetter("operator", "itemgetter");

const Signature kGetTradelogs("get_tradelogs", {"start_time=None", "end_time=None"});
const Signature kLiverunTrade("liverun_trade",
                              {"stock_market='STOCK'", "frequency='DAILY'", "dry_run=False", "recover_dt=False",
                               "**kwargs"});
const Signature kRunSampleStrategy("run_sample_strategy", {});

constexpr std::size_t kAttrsLimit = 64 * 1024;      // __attrs__ holds two keys
constexpr std::size_t kLineLimit = 64 * 1024;       // one trade-log row
constexpr std::size_t kLogLimit = std::size_t(1) << 30;  // the whole trade log

constexpr Name kPath("path"), kAttrs("attrs"), kName("name"), kSignalMode("signal_mode"), kLastRunDt("last_run_dt"),
    kTimestamp("Timestamp"), kTimedelta("Timedelta"), kNow("now"), kNormalize("normalize"), kInfo("info"),
    kStartTime("start_time"), kEndTime("end_time"), kDt("dt"), kBenchmark("benchmark"), kNonInit("non_init"),
    kStockMarket("stock_market"), kFrequency("frequency"), kPersistPath("persist_path"), kCapitalBase("capital_base"),
    kSourceCode("source_code"), kTradeApi("trade_api"), kDay("day");

py::object os_path(const char* name) { return get(get(g_os(), ORBISK_NAME("path")), Name(name)); }

py::object str_of(py::handle value) { return steal(PyObject_Str(value.ptr())); }

// ---------------------------------------------------------------------------
// JSONAttrs: a small JSON object in one file, read afresh at every access.

bool is_missing_file(const py::error_already_set& e) { return e.matches(PyExc_FileNotFoundError); }

// Only the path is kept. The file is not touched, so an object can be made for a file that does
// not exist yet.
void attrs_init(py::object self, py::object path) { set(self, kPath, path); }

bool attrs_exists(py::handle self) { return truthy(call(os_path("exists"), get(self, kPath))); }

// Only a missing file counts as empty. A file that is there but holds no valid JSON, even one of
// no length, raises from the decoder.
py::object attrs_read(py::handle self) {
  py::object path = get(self, kPath);
  // No file yet: an empty object.
  py::object content = answer_failure([&] { return py::object(read_regular_file(path, kAttrsLimit)); },
                                      is_missing_file, [] { return py::object(); });
  if (!content) return py::dict();
  return call_method(g_json(), ORBISK_NAME("loads"), call_method(content, ORBISK_NAME("decode")));
}

py::object attrs_get(py::object self, py::object name, py::object fallback) {
  py::object stored = attrs_read(self);
  return call_method(stored, ORBISK_NAME("get"), name, fallback);
}

// A missing file reads as an empty object, so it fails with the same KeyError as a missing key.
// service_last_run_dt relies on that to treat both as "not run yet".
py::object attrs_getitem(py::object self, py::object name) { return item(attrs_read(self), name); }

// The whole object read, changed and written back by replacing the file, so a
// crash in between leaves the old content, never a half-written one (and the
// next write removes the temporary a killed writer left).  An existing file
// keeps its permissions; a missing directory drops the update.
void attrs_setitem(py::object self, py::object name, py::object value) {
  py::object stored = attrs_read(self);
  py::dict updated(stored);
  if (PyDict_SetItem(updated.ptr(), name.ptr(), value.ptr()) != 0) throw py::error_already_set();
  // The text is built in full before the file is touched, so a value that JSON cannot express
  // raises here and leaves the stored content as it was.
  std::string text = call_method(g_json(), ORBISK_NAME("dumps"), updated).cast<std::string>();
  answer_failure([&] { rewrite_file(get(self, kPath), text); }, is_missing_file, [] {});
}

// ---------------------------------------------------------------------------
// LiverunService: construction and the persistence directory.

py::object persist_path(py::handle self) {
  py::object name = get(self, kName);
  py::object join = os_path("join");
  py::object get_user_path = g_get_user_path();
  // os.path.join drops the parts before an absolute one, so such a name would replace the persist
  // directory instead of extending it. It is refused before the join.
  if (truthy(call(os_path("isabs"), name))) {
    raise_format(PyExc_ValueError, "strategy name %R is not relative", name.ptr());
  }
  // Both paths are normalized first, because commonpath compares parts as written and does not
  // resolve "..".
  py::object root = call(os_path("normpath"), call(get_user_path, py::str("persist")));
  py::object path = call(get_user_path, call(join, py::str("persist"), name));
  py::object inside = call(os_path("normpath"), path);
  // Strictly below persist/: a name with a parent-directory part that leads out of
  // it (or back to it) names no strategy directory.
  py::object common = call(os_path("commonpath"), py::make_tuple(root, inside));
  // The name "a/../b" ends at persist/b and passes. "a/../../b" ends beside persist, so the common
  // path is the parent and the first test refuses it. "a/.." and an empty name end at persist
  // itself, which the second test refuses.
  if (!equals(common, root) || equals(inside, root)) {
    raise_format(PyExc_ValueError, "strategy name %R leads out of the persist directory", name.ptr());
  }
  // The path is returned as joined, not in its normalized form.
  return path;
}

void service_init(py::object self, py::object stock_market, py::object frequency, py::object start_time,
                  py::object end_time, py::object name, py::object source_code, py::object capital_base,
                  py::object benchmark, py::object trade_api, py::object signal_mode) {
  // The base initializer runs first, so the attributes set below win over whatever it stores under
  // the same names. The market and the window's start and end are handed to it and not set here,
  // although the loops read them from the object.
  call_method(g_simulate_service(), ORBISK_NAME("__init__"), self, stock_market, frequency, start_time, end_time);
  set(self, kName, name);
  // persist_path is computed from the name, so the name has to be set before this read.
  py::object path = get(self, kPersistPath);
  // The directory must exist before signal_mode is stored below, since JSONAttrs drops an update
  // whose directory is missing.
  if (!truthy(call(os_path("exists"), path))) call_method(g_os(), ORBISK_NAME("makedirs"), path);
  py::object attrs = call(g_json_attrs(), call(os_path("join"), path, py::str("__attrs__")));
  set(self, kAttrs, attrs);
  set(self, kFrequency, frequency);
  set(self, kSourceCode, source_code);
  set(self, kCapitalBase, capital_base);
  set(self, kBenchmark, benchmark);
  set(self, kTradeApi, trade_api);
  // A strategy keeps the signal_mode it was first run with. A file without that key counts as
  // True, so passing False is then refused. The check follows Python's assert and is skipped when
  // assertions are off. It comes before the write, so a mismatch leaves the file unchanged.
  if (truthy(get(attrs, ORBISK_NAME("exists"))) && assertions_on()) {
    py::object stored = call_method(attrs, ORBISK_NAME("get"), py::str("signal_mode"), py::bool_(true));
    // The types are compared as well because Python holds 1 equal to True: a stored true does not
    // match a passed 1.
    if (Py_TYPE(stored.ptr()) != Py_TYPE(signal_mode.ptr()) || !equals(stored, signal_mode)) {
      raise(PyExc_AssertionError, "该策略原signal_mode与传入不匹配");
    }
  }
  set(self, kSignalMode, signal_mode);
  // Written at every construction, which also creates the file the first time, so the next
  // construction has a value to compare with.
  if (PyObject_SetItem(attrs.ptr(), py::str("signal_mode").ptr(), signal_mode.ptr()) != 0) {
    throw py::error_already_set();
  }
}

// Each read of the property calls KdPaper again; nothing is cached on the service.
py::object service_persist(py::object self) {
  return call(g_kdpaper(), get(self, kStockMarket), get(self, kFrequency), get(self, kName), get(self, kCapitalBase),
              get(self, kPersistPath));
}

py::object timestamp_class() { return get(g_pd(), kTimestamp); }
py::object now() { return call_method(timestamp_class(), kNow); }
py::object timestamp(py::handle value) { return call(timestamp_class(), value); }
py::object timedelta(py::handle value) { return call(get(g_pd(), kTimedelta), value); }

// Turns the text written by get_task_async back into a time stamp. Only a KeyError means "no run
// yet"; broken JSON or a text that is no time raises to the caller.
py::object service_last_run_dt(py::object self) {
  // Never run: no time.
  py::object stored = answer_failure([&] { return item(get(self, kAttrs), py::str("last_run_dt")); },
                                     [](const py::error_already_set& e) { return e.matches(PyExc_KeyError); },
                                     [] { return py::object(); });
  if (!stored) return py::none();
  return timestamp(stored);
}

// ---------------------------------------------------------------------------
// The trade log reader.

// The lines of the log as a text-mode read gives them, each with its line end; a
// line longer than the limit is refused.
std::vector<std::string_view> split_lines(const std::string& content) {
  std::vector<std::string_view> lines = text_lines(content);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The extra two bytes leave room for a line end of up to two characters, so the limit applies
    // to the row itself. The number in the message counts from one.
    if (lines[i].size() > kLineLimit + 2) {
      raise_format(PyExc_ValueError, "trade_logs line %zu is longer than %zu bytes", i + 1, kLineLimit);
    }
  }
  return lines;
}

// Strict decoding makes invalid UTF-8 raise instead of putting replacement characters into a row.
py::object text_line(std::string_view line) {
  return steal(PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "strict"));
}

// Every line parsed as one JSON value.  When each line is closed as one value is,
// the lines go to the decoder as one array (one call instead of one per line);
// otherwise, or when the count differs or the call fails, they go through one by
// one, so the rows are the lines' own and an error is the failing line's own.
py::list parse_lines(const std::vector<std::string_view>& lines) {
  py::object loads = get(g_json(), ORBISK_NAME("loads"));
  if (lines.empty()) return py::list();
  // Two lines {"a":1} and {"a":2} become [{"a":1},{"a":2}] and come back as two rows from one
  // call. The line ends kept inside the lines do no harm, as JSON allows white space between
  // values.
  if (std::all_of(lines.begin(), lines.end(), json_line_is_closed)) {
    std::string joined = "[";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) joined += ',';
      joined.append(lines[i].data(), lines[i].size());
    }
    joined += ']';
    PyObject* r = PyObject_CallOneArg(loads.ptr(), text_line(joined).ptr());
    // Comparing the counts catches text that is valid inside an array but not alone: a line
    // holding two values with a comma between them would add a row, and the lines are then parsed
    // singly.
    if (r && PyList_Check(r) && static_cast<std::size_t>(PyList_GET_SIZE(r)) == lines.size()) {
      // The list takes over the new reference held in r. The branch below, which discards the
      // result, has to release it by hand.
      return py::reinterpret_steal<py::list>(r);
    }
    if (r) {
      // An exception outside Exception, such as KeyboardInterrupt, is passed on at once and not
      // answered with a second, slower parse.
      Py_DECREF(r);
    } else if (!PyErr_ExceptionMatches(PyExc_Exception)) {
      throw py::error_already_set();
    } else {
      // The failing line fails again below with its own error; a nesting limit
      // reached only through the array's extra level fails no line.
      PyErr_Clear();
    }
  }
  py::list rows;
  for (std::string_view line : lines) rows.append(call(loads, text_line(line)));
  return rows;
}

// A time stamp with its nanoseconds when it is a naive one (compared and sorted
// as integers); otherwise compared as the objects compare.
struct Moment {
  py::object stamp;
  // Has a meaning only when plain is true. Otherwise it stays 0 and must not be compared.
  std::int64_t ns = 0;
  bool plain = false;
};

// NaT is tested by identity before its attributes are read, since it stands for no time. NaT, a
// stamp with a time zone and one outside the nanosecond range all come back with plain unset, so
// later comparisons go through the objects.
Moment moment_of(py::object stamp, py::handle nat) {
  Moment m;
  m.stamp = stamp;
  if (stamp.ptr() != nat.ptr() && get(stamp, ORBISK_NAME("tzinfo")).is_none()) {
    PyObject* ns = PyObject_GetAttr(stamp.ptr(), ORBISK_NAME("value").ptr());
    if (!ns) {
      // Before 1677 or after 2262 a time stamp has no count of nanoseconds.
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
      PyErr_Clear();
      return m;
    }
    m.ns = steal(ns).cast<std::int64_t>();
    m.plain = true;
  }
  return m;
}

// The integers are used only when both sides have them. One stamp without a count sends the pair
// to Python's comparison, where a naive and a zoned time raise and NaT is not before anything.
bool before(const Moment& a, const Moment& b) {
  if (a.plain && b.plain) return a.ns < b.ns;
  return compare(a.stamp, b.stamp, Py_LT);
}

// Returns the log's rows as parsed, with "dt" turned from text into a time stamp, ordered by time.
// Both bounds are optional and inclusive. Unlike the attributes file, a missing log is not taken
// as empty here: the error goes to the caller.
py::object get_tradelogs(py::handle self, FastArgs a) {
  py::handle arg[2];
  kGetTradelogs.bind(a, arg);
  py::object pd = g_pd();
  py::object stamp_class = get(pd, kTimestamp);
  py::object nat = get(pd, ORBISK_NAME("NaT"));
  Moment bound[2];
  bool bounded[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    // A false value such as None or an empty text leaves that side open.
    if (truthy(arg[i])) {
      bound[i] = moment_of(call(stamp_class, arg[i]), nat);
      bounded[i] = true;
    }
  }
  py::object path = call(os_path("join"), get(self, kPersistPath), py::str("trade_logs"));
  py::bytes raw = read_regular_file(path, kLogLimit);
  std::string content = raw;
  // An unended last line is a row a killed writer left half-written: not in the
  // log (the next append cuts it).
  content.resize(content.size() - torn_tail_length(content));
  // The lines are views of the text, not copies, so the content must stay unchanged until parsing
  // has returned.
  py::list parsed = parse_lines(split_lines(content));

  // Rows of one time share its text: each text is converted once.
  py::dict seen;
  std::vector<std::pair<py::object, Moment>> kept;
  // The dictionary maps a text to its position here: the first distinct text gets 0, the next 1,
  // and a repeated one finds its converted stamp without calling pandas again.
  std::vector<Moment> cache;
  kept.reserve(static_cast<std::size_t>(PyList_GET_SIZE(parsed.ptr())));
  for (py::handle row : parsed) {
    py::object dt = item(row, kDt);
    Moment m;
    // Only exact strings are looked up. Another JSON value, such as a list, may not be hashable
    // and would fail in the dictionary before the conversion could judge it.
    PyObject* index = PyUnicode_CheckExact(dt.ptr()) ? PyDict_GetItemWithError(seen.ptr(), dt.ptr()) : nullptr;
    if (index) {
      m = cache[PyLong_AsSize_t(index)];
    } else {
      // The lookup returns null both for an absent key and for an error, so the error flag has to
      // be checked before the text is taken as new.
      if (PyErr_Occurred()) throw py::error_already_set();
      m = moment_of(call(stamp_class, dt), nat);
      if (PyUnicode_CheckExact(dt.ptr())) {
        // The size is taken before the push below, so it is the index the new entry will have.
        if (PyDict_SetItem(seen.ptr(), dt.ptr(), py::int_(cache.size()).ptr()) != 0) throw py::error_already_set();
        cache.push_back(m);
      }
    }
    // The row is changed in place, and rows with the same text share one stamp object. This also
    // happens to rows the bounds then drop.
    if (PyObject_SetItem(row.ptr(), kDt.ptr(), m.stamp.ptr()) != 0) throw py::error_already_set();
    // With bounds 09:30 and 15:00, rows at exactly 09:30 and 15:00 are kept, since each test drops
    // only what lies strictly outside. A row whose time is NaT passes both tests, because it
    // compares as before nothing.
    if (bounded[0] && before(m, bound[0])) continue;
    if (bounded[1] && before(bound[1], m)) continue;
    kept.emplace_back(borrow(row), m);
  }
  // Only kept rows count here: a zoned or out-of-range stamp that was filtered out does not force
  // the slower sort.
  bool plain = std::all_of(kept.begin(), kept.end(), [](const auto& k) { return k.second.plain; });
  py::list out(kept.size());
  if (plain) {
    std::vector<std::size_t> order(kept.size());
    std::iota(order.begin(), order.end(), 0);
    // Positions are sorted instead of the rows, and stability keeps rows of one time in log order.
    // Times 30, 10, 10 give the order 1, 2, 0.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return kept[x].second.ns < kept[y].second.ns; });
    for (std::size_t i = 0; i < order.size(); ++i) {
      // PyList_SET_ITEM takes over a reference without adding one, so each row needs its own extra
      // reference while kept still holds the first.
      PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), kept[order[i]].first.inc_ref().ptr());
    }
    return out;
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), kept[i].first.inc_ref().ptr());
  }
  // Python's sort is stable too, so equal times keep log order here as well. Keys that cannot be
  // ordered against each other, such as naive and zoned stamps, raise.
  call_method(out, ORBISK_NAME("sort"), "key"_kw = call(g_itemgetter(), kDt));
  return out;
}

// ---------------------------------------------------------------------------
// One engine session.

py::object get_task_async(py::object self, py::object tick_dt) {
  py::dict task;
  put(task, "_id", get(self, kName));
  put(task, "user_id", call(g_get_user_id()));
  put(task, "benchmark", get(self, kBenchmark));
  // Must be read before last_run_dt is written below. In the other order the first session would
  // already see a last run and non_init would be false.
  put(task, "non_init", py::bool_(get(self, kLastRunDt).is_none()));
  // The time is recorded when the task is made, before its session runs. A session that then fails
  // still counts as the last run, and a resume from the last run goes on after it.
  if (PyObject_SetItem(get(self, kAttrs).ptr(), py::str("last_run_dt").ptr(), str_of(tick_dt).ptr()) != 0) {
    throw py::error_already_set();
  }
  return task;
}

py::object session_config(py::handle self, py::handle dt, py::handle backtest) {
  py::dict base;
  py::object frequencies = get(self, ORBISK_NAME("map_frequncy"));
  // A frequency missing from the map gives None here and raises no error.
  put(base, "frequency", call_method(frequencies, ORBISK_NAME("get"), get(self, kFrequency)));
  // Start, end and current time are all the trigger time, so one configuration describes a session
  // at a single moment.
  put(base, "start_date", dt);
  put(base, "end_date", dt);
  put(base, "benchmark", call_method(backtest, ORBISK_NAME("get"), py::str("benchmark")));
  put(base, "current_dt", dt);
  put(base, "resume_mode", Py_True);
  put(base, "persist", Py_True);
  put(base, "persist_mode", py::str("on_normal_exit"));
  py::dict extra;
  // True for a task made while no last run was stored, so the first session asks for init to run
  // although resume_mode is set. Read by item, not get: a task without the key raises.
  put(extra, "force_run_init_when_pt_resume", item(backtest, kNonInit));
  py::dict talvo, liverun, mods;
  put(talvo, "enable_event_output", Py_False);
  put(liverun, "enabled", Py_True);
  put(liverun, "priority", py::int_(110));
  put(liverun, "persist_path", get(self, kPersistPath));
  put(liverun, "trade_api", get(self, kTradeApi));
  put(liverun, "signal_mode", get(self, kSignalMode));
  put(mods, "talvo", talvo);
  put(mods, "liverun", liverun);
  py::dict config;
  put(config, "base", base);
  put(config, "extra", extra);
  put(config, "mod", mods);
  return config;
}

// Runs one session and logs a timing record whether it succeeds or fails. A failure is raised
// again after logging, and trigger_loop does not catch it, so a failing session ends the loop. The
// two pops change the caller's dictionary, so a task serves for one call.
py::object run_one(py::object self, py::object dt, py::object backtest) {
  py::object id = call_method(backtest, ORBISK_NAME("pop"), py::str("_id"));
  py::object user_id = call_method(backtest, ORBISK_NAME("pop"), py::str("user_id"));
  // The timing lambda captures this by reference and logs the value it has at that moment. A
  // record that still says "start" means that logging the failure failed as well.
  const char* status = "start";
  py::object started = now();
  py::object log = g_log();
  auto line = [&](const char* what) {
    return py::str("{0} run liverun({1}, {2}, {3})").format(what, id, dt, user_id);
  };
  auto timing = [&]() {
    py::object ended = now();
    py::dict record;
    // run_delta counts from the trigger time, usetime from the actual start. For a trigger at
    // 09:31:00, a start at 09:31:02 and an end at 09:31:05 they are 5.0 and 3.0 seconds.
    put(record, "run_delta", call_method(call_method(ended, ORBISK_NAME("__sub__"), dt), ORBISK_NAME("total_seconds")));
    put(record, "run_target_dt", str_of(dt));
    put(record, "run_end_dt", str_of(ended));
    put(record, "backtest_id", str_of(id));
    put(record, "usetime",
        call_method(call_method(ended, ORBISK_NAME("__sub__"), started), ORBISK_NAME("total_seconds")));
    put(record, "user_id", user_id);
    put(record, "market", get(self, kStockMarket));
    put(record, "frequency", get(self, kFrequency));
    put(record, "status", py::str(status));
    log_event(g_log(), kInfo, "liverun_run_time_delta", record);
  };
  try {
    // Inside the try, so an error in this first log call is also reported and timed as a failed
    // session.
    call_method(log, kInfo, line("start"));
    py::object source_code = get(self, kSourceCode);
    py::object market = call_method(get(self, kStockMarket), ORBISK_NAME("lower"));
    py::object config = session_config(self, dt, backtest);
    py::object engine_config = call_method(self, ORBISK_NAME("gen_mod_config"), config, market,
                                           get(self, kCapitalBase), "source_code"_kw = source_code);
    call_method(g_main(), ORBISK_NAME("run"), engine_config, "source_code"_kw = source_code);
    call_method(log, kInfo, line("end"));
    status = "success";
  } catch (py::error_already_set& e) {
    {
      // traceback.format_exc describes the exception Python is handling at the time, so the caught
      // error has to be installed as that one while the log lines below are written.
      HandlingException handling(e);
      try {
        call_method(log, kInfo, line("fail"));
        call_method(log, ORBISK_NAME("warn"), call_method(g_traceback(), ORBISK_NAME("format_exc")));
        status = "fail";
      } catch (py::error_already_set&) {
        // Logging the failure has itself failed. The timing record is still written, and the new
        // error goes out in place of the session's own.
        timing();
        throw;
      }
      timing();
    }
    throw;
  }
  timing();
  return py::none();
}

// ---------------------------------------------------------------------------
// The trigger loops.

int day_of(py::handle stamp) { return get(stamp, kDay).cast<int>(); }

py::object normalized(py::handle stamp) { return call_method(stamp, kNormalize); }

bool later(py::handle a, py::handle b) { return compare(a, b, Py_GT); }

py::object sum(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }

// The resume point as a time stamp; a missing time (None, an empty text) names
// no moment to resume from.
py::object resume_stamp(py::handle recover_dt) {
  // The text "now" gives the current time at each call, so a loop that passes it again gets a new
  // moment, while a fixed time gives the same stamp every time.
  py::object stamp = timestamp(recover_dt);
  if (stamp.ptr() == get(g_pd(), ORBISK_NAME("NaT")).ptr()) {
    raise_format(PyExc_ValueError, "resume point %R names no time", recover_dt.ptr());
  }
  return stamp;
}

// One pass from the resume point's day to today: at every step (`targets` null)
// or only at the target times of each day's window.
py::object trigger_loop(py::handle self, py::handle recover_dt, py::handle targets) {
  call_method(g_log(), kInfo, py::str("start listen liverun service."));
  // Converting the resume point here makes a bad one fail before any waiting or session.
  py::object run_date = normalized(resume_stamp(recover_dt));
  // With targets the loop walks minute by minute and runs only where a target matches. Together
  // with the cleared seconds below, this means a target has to lie on a whole minute to be met.
  py::object step = targets ? timedelta(py::str("00:01:00")) : get(self, ORBISK_NAME("time_delta"));
  py::object one_day = timedelta(py::str("1 days"));
  while (true) {
    // run_date is a midnight, so this ends the loop once the next day to handle has not begun.
    // After today's window run_date is tomorrow 00:00 and the answer is False. Earlier days from
    // the resume point on are worked through first.
    if (later(run_date, now())) return py::bool_(false);
    if (!truthy(call_method(self, ORBISK_NAME("_is_trading_day"), run_date))) {
      run_date = sum(run_date, one_day);
      continue;
    }
    // The window's ends are offsets from midnight: 04:00:00 added to run_date is four o'clock on
    // that day.
    py::object start_dt = sum(run_date, get(self, kStartTime));
    py::object end_dt = sum(run_date, get(self, kEndTime));
    py::list target_times;
    if (targets) {
      for (py::handle offset : targets) target_times.append(sum(run_date, offset));
    }
    while (compare(now(), start_dt, Py_LT)) call_method(g_time(), ORBISK_NAME("sleep"), py::int_(1));
    // Read again after the wait, so "now" means a time at or after the window's opening and not
    // the time the service was started. On days after a fixed resume point the window's start is
    // the later of the two and wins.
    py::object resumed = resume_stamp(recover_dt);
    py::object first = later(start_dt, resumed) ? start_dt : resumed;
    // Resuming at 09:31:42 gives 09:31:00, so the minute already begun is run first and the
    // following steps fall on whole minutes, as the target test needs.
    py::object dt = call_method(first, ORBISK_NAME("replace"), "second"_kw = 0, "microsecond"_kw = 0);
    py::object fir_dt = dt;
    while (!later(dt, end_dt)) {
      if (!targets || contains(target_times, dt)) {
        // The task is made right before its session because making it records dt as the last run.
        // Both calls go through the object, so a subclass can replace either.
        py::object task = call_method(self, ORBISK_NAME("get_task_async"), dt);
        call_method(self, ORBISK_NAME("run_one"), dt, task);
      }
      dt = sum(dt, step);
      // A step as long as a day leaves the day at once. The calendar is asked once for each new
      // day: a closed day ends the pass, and for an open one fir_dt moves on so that the question
      // is not repeated at every step.
      if (day_of(dt) != day_of(fir_dt)) {
        if (!truthy(call_method(self, ORBISK_NAME("_is_trading_day"), normalized(dt)))) break;
        fir_dt = dt;
      }
      // A step already in the past is not waited for, which lets a late or resumed loop catch up.
      // This also follows the last step, so a window ending at 15:30 with minute steps ends its
      // pass at 15:31.
      if (!later(now(), dt)) {
        double remain = as_double(call_method(call_method(dt, ORBISK_NAME("__sub__"), now()),
                                               ORBISK_NAME("total_seconds")));
        // At 09:31:12 with the next step at 09:32:00 the sleep is 48 seconds. The clock is read
        // twice, so the step may have passed in between, and time.sleep raises on a negative
        // number.
        call_method(g_time(), ORBISK_NAME("sleep"), py::float_(remain > 0 ? remain : 0.0));
      }
    }
    // If dt has already moved into another day, that day is next, and adding a day would skip it.
    // Otherwise 15:31 on the 2nd plus one day, cut to midnight, gives the 3rd at 00:00.
    run_date = day_of(dt) != day_of(run_date) ? normalized(dt) : normalized(sum(dt, one_day));
  }
}

// A null handle selects the run at every step. An empty list would not do the same: it would walk
// the window and match nothing.
py::object service_run(py::object self, py::object recover_dt) { return trigger_loop(self, recover_dt, py::handle()); }

py::object service_run_target(py::object self, py::object target_time, py::object recover_dt) {
  return trigger_loop(self, recover_dt, target_time);
}

// table[key], where a key that is not there fails with a KeyError that names
// the argument, its value and the keys there are.
py::object entry(py::handle table, py::handle key, const char* argument, const std::string& where) {
  if (contains(table, key)) return item(table, key);
  std::string known;
  for (py::handle k : table) known += (known.empty() ? "" : ", ") + std::string(py::repr(k));
  std::string message = std::string(argument) + " " + std::string(py::repr(key)) + " is not in " + where +
                        ": give one of " + known;
  raise(PyExc_KeyError, message);
}

// The session row of a market and a frequency in the module's table.
py::object session_row(py::handle stock_market, py::handle frequency) {
  py::object rows = entry(g_runtime_conf(), stock_market, "stock_market", "runtime_conf");
  // For FUND and MINUTE the error reads: frequency 'MINUTE' is not in runtime_conf['FUND']: give
  // one of 'DAILY'.
  return entry(rows, frequency, "frequency", "runtime_conf[" + std::string(py::repr(stock_market)) + "]");
}

// The morning's daily targets before the first bar, when the last run is from an
// earlier day (or there is none); the calendar is not asked.
void catch_up(py::handle self) {
  py::object today = normalized(now());
  py::object last = get(self, kLastRunDt);
  // Making a task sets last_run_dt to its trigger time, so once a target of today has been run, a
  // restart on the same day returns here and does not run the morning again.
  if (!last.is_none() && !compare(last, today, Py_LT)) return;
  py::object limit = sum(today, timedelta(py::str("09:30:00")));
  // The daily targets are used whatever the service's own frequency is, so a minute service also
  // catches up on them.
  py::object row = session_row(get(self, kStockMarket), py::str("DAILY"));
  for (py::handle text : item(row, py::int_(2))) {
    py::object trigger = sum(today, timedelta(text));
    // For STOCK at 09:10 this runs 04:00, 09:00 and 09:01. At 11:00 it also runs 09:26, but not
    // 09:30, which is not before the limit. The clock is read for each target, so one that falls
    // due during an earlier session is still included.
    if (compare(trigger, limit, Py_LT) && compare(trigger, now(), Py_LT)) {
      py::object task = call_method(self, ORBISK_NAME("get_task_async"), trigger);
      call_method(self, ORBISK_NAME("run_one"), trigger, task);
    }
  }
}

py::object service_start(py::object self, py::object target_time, py::object recover_dt) {
  py::object point;
  // Only the object True itself means "go on after the last run". Any value other than True, False
  // and the text "today" is taken as a time to resume from.
  if (recover_dt.ptr() == Py_True) {
    py::object last = get(self, kLastRunDt);
    // The recorded time has had its session, so the resume point is one minute later: after 09:31
    // the run goes on at 09:32. Without a last run it starts from now.
    point = last.is_none() ? py::object(py::str("now")) : sum(last, timedelta(py::str("00:01:00")));
  } else if (PyUnicode_Check(recover_dt.ptr()) && equals(recover_dt, py::str("today"))) {
    catch_up(self);
    // Stays a text on purpose of use: trigger_loop converts it anew on each day, after waiting for
    // the window to open.
    point = py::str("now");
  } else if (recover_dt.ptr() != Py_False) {
    point = resume_stamp(recover_dt);
  } else {
    point = py::str("now");
  }
  // Targets select run_target; an empty list, as in the MINUTE rows, selects run. Both block until
  // the loop has ended, and the service is returned after that.
  if (py::len(target_time) > 0) {
    call_method(self, ORBISK_NAME("run_target"), target_time, point);
  } else {
    call_method(self, ORBISK_NAME("run"), point);
  }
  return self;
}

// ---------------------------------------------------------------------------
// RunTime and the entry.

void runtime_init(py::object self, py::object user_id) { set(g_user(), ORBISK_NAME("user_id"), user_id); }

// Moves the whole process into the user's directory. The user is already chosen at construction,
// so the object has to be made for that user before the path is asked for.
void runtime_enter(py::object self) {
  call_method(g_os(), ORBISK_NAME("chdir"), call(g_get_user_path()));
  py::object path = get(g_sys(), ORBISK_NAME("path"));
  py::str empty("");
  // An empty entry in sys.path stands for the current directory, so modules in the user's
  // directory can be imported, ahead of others of the same name. The test keeps repeated use from
  // adding it again.
  if (!contains(path, empty)) call_method(path, ORBISK_NAME("insert"), py::int_(0), empty);
}

// Goes to the fixed work directory and not to the one that was current before entering. The user
// id and the sys.path entry stay as they are. Returning None lets an exception from the block go
// on.
void runtime_exit(py::object self, py::args) { call_method(g_os(), ORBISK_NAME("chdir"), g_work_dir()); }

// Each row holds the window's start, its end and the list of target times, as texts that count
// from midnight. The places matter: callers read them by index 0, 1 and 2.
py::dict session_table() {
  const char* stock[] = {"04:00:00", "09:00:00", "09:01:00", "09:26:00",
                         "09:30:00", "09:31:00", "15:15:00", "15:30:00"};
  const char* futures[] = {"04:00:00", "08:30:00", "09:00:00", "09:01:00", "09:26:00", "09:30:00",
                           "09:31:00", "15:15:00", "15:30:00", "20:30:00", "21:01:00"};
  const char* fund[] = {"09:00:00", "09:31:00", "15:15:00", "15:30:00"};
  auto row = [](const char* start, const char* end, auto& targets) {
    py::list list;
    for (const char* t : targets) list.append(py::str(t));
    return py::make_tuple(py::str(start), py::str(end), list);
  };
  py::dict table;
  for (const char* market : {"STOCK", "FUTURES", "STKFUS"}) {
    // FUTURES and STKFUS share the longer list and the window to 21:01:00; STOCK ends at 15:30:00.
    bool is_stock = std::string(market) == "STOCK";
    const char* end = is_stock ? "15:30:00" : "21:01:00";
    py::dict rows;
    rows["DAILY"] = is_stock ? row("04:00:00", end, stock) : row("04:00:00", end, futures);
    // The empty target list is what makes service_start run at every step instead of at fixed
    // times.
    rows["MINUTE"] = py::make_tuple(py::str("04:00:00"), py::str(end), py::list());
    table[market] = rows;
  }
  // FUND has a DAILY row only, so asking for its minutes fails in session_row.
  py::dict fund_rows;
  fund_rows["DAILY"] = row("09:00:00", "15:30:00", fund);
  table["FUND"] = fund_rows;
  return table;
}

py::object liverun_trade(py::handle, FastArgs a) {
  py::handle arg[4];
  py::dict kwargs;
  kLiverunTrade.bind(a, arg, kwargs);
  py::handle stock_market = arg[0], frequency = arg[1], dry_run = arg[2], recover_dt = arg[3];
  // Looked up first, so an unknown market or frequency fails before a service is made and a
  // directory or attributes file is written.
  py::object row = session_row(stock_market, frequency);
  py::object start = timedelta(item(row, py::int_(0)));
  py::object end = timedelta(item(row, py::int_(1)));
  py::list targets;
  for (py::handle text : item(row, py::int_(2))) targets.append(timedelta(text));
  py::dict named;
  named["stock_market"] = stock_market;
  named["frequency"] = frequency;
  named["start_time"] = start;
  named["end_time"] = end;
  // The window comes from the table, so a start_time or end_time passed by the caller is refused,
  // with the error Python gives for a repeated keyword, and does not silently replace it.
  for (auto entry : kwargs) {
    if (PyDict_Contains(named.ptr(), entry.first.ptr()) == 1) {
      raise_format(PyExc_TypeError, "LiverunService() got multiple values for keyword argument '%S'",
                   entry.first.ptr());
    }
    named[entry.first] = entry.second;
  }
  py::object service = call_with(g_liverun_service(), py::tuple(), named);
  // A dry run skips the sessions but not the construction, so the strategy's directory and
  // attributes file are still created. Both ways answer with the service, as start returns it too.
  if (truthy(dry_run)) return service;
  return call_method(service, ORBISK_NAME("start"), targets, recover_dt);
}

// ---------------------------------------------------------------------------
// The sample run: what running the package (`python -m orbisk.mod.liverun`) does.

constexpr const char* kSampleStrategy = R"(
def init(context):
    print(5555)


def handle_bar(context, bar_dict):
    order_shares("000001.SZ", 100)
    print("实盘handle_bar运行")
)";
constexpr const char* kSampleUser = "liverun_sample";

// A minute run of the sample strategy for the sample user, from now to the end of
// today's window (it blocks that long), then the run's total asset value printed.
// The module's `source_code` is bound to the sample first; `RunTime` and
// `liverun_trade` are the module's names at the time of the call.
py::object run_sample_strategy(py::handle module, FastArgs a) {
  kRunSampleStrategy.bind(a, nullptr);
  set(module, kSourceCode, py::str(kSampleStrategy));
  // Constructing RunTime already sets the current user, while the directory changes on entering
  // the block below.
  py::object runtime = call(g_runtime(), py::str(kSampleUser));
  with_statement(runtime, [&]() {
    // The service is made inside the block, so its persistence directory is the sample user's.
    // With no recover_dt given the run starts from now, and the call returns after the loop has
    // ended.
    py::object service =
        call(g_liverun_trade(), "STOCK", "MINUTE", "name"_kw = "测试策略", "source_code"_kw = get(module, kSourceCode),
             "capital_base"_kw = 10000, "benchmark"_kw = py::none(), "signal_mode"_kw = true);
    // Read after the run and still inside the block, since persist asks for the user's path again.
    call(g_print(), get(get(service, ORBISK_NAME("persist")), ORBISK_NAME("total_asset_value")));
  });
  return py::none();
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(liverun, m) {
  using namespace orbisk;
  m.doc() = "The real-time run service.";

  ClassBuilder attrs(m, "JSONAttrs", "A small JSON object in one file, read afresh at every access.");
  attrs.def("__init__", &attrs_init, py::arg("self"), py::arg("path"));
  attrs.def_property_readonly("exists", [](py::object self) { return attrs_exists(self); });
  attrs.def("read", [](py::object self) { return attrs_read(self); }, py::arg("self"));
  attrs.def("get", &attrs_get, py::arg("self"), py::arg("name"), py::arg("default") = py::none());
  attrs.def("__getitem__", &attrs_getitem, py::arg("self"), py::arg("name"));
  attrs.def("__setitem__", &attrs_setitem, py::arg("self"), py::arg("name"), py::arg("value"));
  attrs.finish();

  // The bases are resolved while this module is being imported, so both of their modules are
  // loaded then. SimulateService comes first and wins where both define a name.
  ClassBuilder service(m, "LiverunService", "只能当天运行，运行完指定时间就退出",
                       py::make_tuple(g_simulate_service(), g_statistics_mixin()));
  service.def("__init__", &service_init, py::arg("self"), py::arg("stock_market"), py::arg("frequency"),
              py::arg("start_time"), py::arg("end_time"), py::arg("name"), py::arg("source_code"),
              py::arg("capital_base"), py::arg("benchmark"), py::arg("trade_api") = py::none(),
              py::arg("signal_mode") = true);
  // Computed from the name at each read, so the checks on the name run each time.
  service.def_property_readonly("persist_path", [](py::object self) { return persist_path(self); });
  service.def_property_readonly("persist", &service_persist);
  service.def_property_readonly("last_run_dt", &service_last_run_dt);
  service.method<get_tradelogs>(kGetTradelogs);
  service.def("get_task_async", &get_task_async, py::doc("每次获取一个任务"), py::arg("self"), py::arg("tick_dt"));
  service.def("run", &service_run, py::doc("主入口：按照frequency递增遍历触发"), py::arg("self"),
              py::arg("recover_dt"));
  service.def("run_target", &service_run_target, py::doc("主入口：只运行触发指定的时间点"), py::arg("self"),
              py::arg("target_time"), py::arg("recover_dt"));
  service.def("run_one", &run_one, py::arg("self"), py::arg("dt"), py::arg("backtest"));
  service.def("start", &service_start, py::arg("self"), py::arg("target_time"), py::arg("recover_dt") = false);
  service.finish();

  ClassBuilder runtime(m, "RunTime", "Acts for one user inside that user's directory.");
  runtime.def("__init__", &runtime_init, py::arg("self"), py::arg("user_id"));
  runtime.def("__enter__", &runtime_enter, py::arg("self"));
  // The exception details Python passes on leaving the block are taken up by the function's
  // variable arguments and not used.
  runtime.def("__exit__", &runtime_exit, py::arg("self"));
  runtime.finish();

  // An ordinary dictionary on the module, looked up again for each session row, so a change to it
  // holds from the next lookup.
  m.attr("runtime_conf") = session_table();
  def_function<liverun_trade>(m, kLiverunTrade);
  def_function<run_sample_strategy>(m, kRunSampleStrategy,
                                    "Runs the sample strategy live for today's minutes, then prints its total asset "
                                    "value; blocks until the day's window has ended.");
}
