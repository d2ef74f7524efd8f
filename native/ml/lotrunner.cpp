// Batched circuit execution: one call compiles a list of circuit maps to
// native gates, submits and polls them through the concurrent job client,
// turns the job records into result maps and keeps cumulative metrics, an
// advisory batch size and a report.
//
// The pipeline's state lives in the instance dict as plain attributes (the
// components, the metrics record, the adaptive state), so every operation
// reads it back when it runs and callers may replace any of it.
#include "common/classdef.hpp"
#include "common/demo.hpp"

#include <string>

namespace {

using vcore::call_async;
using vcore::call_kw;
using vcore::call_method;
using vcore::check;
using vcore::Co;
using vcore::getattr;
using vcore::own;
using vcore::pyfloat;
using vcore::pyint;
using vcore::pystr;
using vcore::setattr;
using vcore::truthy;

// Module state, kept for the process.
struct State {
    // The module's dict; every component class is looked up in it by name when a method runs, and
    // it is set once when the module loads.
    PyObject *dict;
    vcore::KeyedLogger log; // every line masked with the pipeline's keys
    // Keyword-name tuples, built once at load; call_kw binds the last positional values to these
    // names, in this order.
    PyObject *kw_submit;   // ("target", "shots", "name_prefix")
    PyObject *kw_client;   // ("api_key", "max_connections")
    PyObject *kw_compiler; // ("optimize_depth", "optimize_fidelity")
    PyObject *kw_cache;    // ("max_templates", "max_bound_circuits")
    PyObject *kw_pipeline; // the demonstration's constructor keywords
    PyObject *kw_shots;    // ("shots",)
};
// The single instance, filled in by the module's init before any method can run.
State S;

// The name is resolved when the call runs, so a module attribute replaced after import is used by
// the next call.
nb::object global(PyObject *name) { return vcore::global(S.dict, name); }

// The pipeline's keys, to keep out of its log lines: the one its job client
// was made with, and `api_key` as it is now.
vcore::KeyMasker keys_of(nb::handle self) { return vcore::KeyMasker::of(self, VANTOR_ID(api_key)); }

// v > 0
bool gt_zero(nb::handle v) { return check(PyObject_RichCompareBool(v.ptr(), pyint(0).ptr(), Py_GT)) != 0; }

// Indexes through the generic mapping protocol, so any mapping works as `map`; a missing key
// raises that mapping's own error.
nb::object item(nb::handle map, const char *key) { return own(PyObject_GetItem(map.ptr(), pystr(key).ptr())); }

// Converts elapsed wall-clock seconds to milliseconds: started at 10.00 and now 10.25 gives 250.0.
double since_ms(double start) { return (vcore::time_time() - start) * 1000.0; }

// The methods that bodies call on self (rows below).
extern vcore::Method m_compile_circuits_to_native, m_submit_sequential, m_poll_sequential, m_convert_batch_results,
    m_update_metrics, m_adjust_batch_size, m_get_performance_stats, m_log_performance_report;

// ------------------------------------------------------------------ PerformanceMetrics

nb::object get_throughput(nb::handle self) {
    // Circuits divided by seconds: 40 circuits over 8000 ms is 8 s, giving 5.0. A zero or negative
    // total returns 0.0 so there is no division by zero.
    nb::object total_ms = getattr(self, VANTOR_ID(total_time_ms));
    if (!gt_zero(total_ms)) return pyfloat(0.0);
    nb::object seconds = own(PyNumber_TrueDivide(total_ms.ptr(), pyfloat(1000.0).ptr()));
    return own(PyNumber_TrueDivide(getattr(self, VANTOR_ID(total_circuits)).ptr(), seconds.ptr()));
}

// Total milliseconds divided by the batch count: 8000 ms over 2 batches gives 4000.0. With no
// batches yet it returns 0.0.
nb::object get_avg_batch_time_ms(nb::handle self) {
    nb::object batches = getattr(self, VANTOR_ID(total_batches));
    if (!gt_zero(batches)) return pyfloat(0.0);
    return own(PyNumber_TrueDivide(getattr(self, VANTOR_ID(total_time_ms)).ptr(), batches.ptr()));
}

// ------------------------------------------------------------------ construction and scope

nb::object init(nb::handle self, nb::handle api_key, nb::handle use_batch_api, nb::handle use_native_gates,
                nb::handle use_smart_caching, nb::handle adaptive, nb::handle pool_size, nb::handle max_batch,
                nb::handle target) {
    // The four switches accept any object through truthiness. The pool size and batch bound must
    // be ints and the key and target strs, and all of them are checked before any attribute is
    // set, so a bad argument leaves the instance unchanged.
    bool batch = truthy(use_batch_api), native = truthy(use_native_gates), caching = truthy(use_smart_caching),
         adapt = truthy(adaptive);
    nb::object pool = vcore::arg_int(pool_size, "connection_pool_size");
    nb::object max_size = vcore::arg_int(max_batch, "max_batch_size");
    nb::str key = vcore::arg_str(api_key, "api_key");
    nb::str tgt = vcore::arg_str(target, "target");

    setattr(self, VANTOR_ID(api_key), key);
    setattr(self, VANTOR_ID(use_batch_api), nb::bool_(batch));
    setattr(self, VANTOR_ID(use_native_gates), nb::bool_(native));
    setattr(self, VANTOR_ID(use_smart_caching), nb::bool_(caching));
    setattr(self, VANTOR_ID(adaptive_batch_sizing), nb::bool_(adapt));
    setattr(self, VANTOR_ID(max_batch_size), max_size);
    setattr(self, VANTOR_ID(target), tgt);
    // Every component starts as None, and the rest of the class tests for None, so a switched-off
    // component is simply skipped.
    setattr(self, VANTOR_ID(batch_client), nb::none());
    setattr(self, VANTOR_ID(native_compiler), nb::none());
    setattr(self, VANTOR_ID(circuit_cache), nb::none());
    // Records this key as the one the job client is built with, so log lines keep masking it even
    // after `api_key` is reassigned.
    if (batch) {
        vcore::note_key(self, key);
        // Jobfan(api_key=key, max_connections=pool), through the keyword names in kw_client.
        setattr(self, VANTOR_ID(batch_client), call_kw(global(VANTOR_ID(Jobfan)), {key, pool}, S.kw_client));
    }
    // The compiler is built with both optimize_depth and optimize_fidelity set to True.
    if (native)
        setattr(self, VANTOR_ID(native_compiler),
                call_kw(global(VANTOR_ID(IonQNativeGateCompiler)), {Py_True, Py_True}, S.kw_compiler));
    // The cache is Shapememo(max_templates=100, max_bound_circuits=1000).
    if (caching)
        setattr(self, VANTOR_ID(circuit_cache),
                call_kw(global(VANTOR_ID(Shapememo)), {pyint(100), pyint(1000)}, S.kw_cache));
    // A fresh metrics record with every field at its zero default.
    setattr(self, VANTOR_ID(metrics), own(PyObject_CallNoArgs(global(VANTOR_ID(PerformanceMetrics)).ptr())));
    // The adaptive size starts at the bound, so its first possible move is downward; later
    // increases are capped at max_batch_size.
    setattr(self, VANTOR_ID(current_batch_size), max_size);
    // Rolling window of the most recent batch times, at most five, which the adaptive step
    // averages.
    setattr(self, VANTOR_ID(batch_history), nb::list());
    // The compiler's running totals as last read: each compiled batch adds
    // only their increase to the metrics.
    setattr(self, VANTOR_ID(_gates_compiled_seen), pyint(0));
    setattr(self, VANTOR_ID(_gates_reduced_seen), pyint(0));
    return nb::none();
}

// Returns self, so `async with Lotrunner(...) as r` binds the pipeline itself; without a client
// nothing is awaited.
Co aenter(nb::handle self) {
    nb::object client = getattr(self, VANTOR_ID(batch_client));
    if (!client.is_none()) co_await call_method(client, VANTOR_ID(__aenter__));
    co_return nb::borrow(self);
}

Co aexit(nb::handle self, nb::handle exc_type, nb::handle exc_val, nb::handle exc_tb) {
    nb::object client = getattr(self, VANTOR_ID(batch_client));
    if (!client.is_none()) {
        // The client's __aexit__ receives the exception triple unchanged, and its return value is
        // discarded.
        nb::object leaving = call_method(client, VANTOR_ID(__aexit__), {exc_type, exc_val, exc_tb});
        // Drops the local reference before suspending, so only the pending call is held while it
        // is awaited.
        client = nb::object();
        co_await std::move(leaving);
    }
    // Returning None, which is falsy, means leaving the scope never suppresses an exception.
    co_return nb::none();
}

// ------------------------------------------------------------------ batch execution

bool batch_api_on(nb::handle self) {
    // Both the switch and a client are required. The check runs separately for submission and for
    // polling, so both steps read the switch as it is at that moment.
    return truthy(getattr(self, VANTOR_ID(use_batch_api))) && !getattr(self, VANTOR_ID(batch_client)).is_none();
}

// An explicit True or False overrides the instance switch. For example, False skips compilation
// even when use_native_gates is True, while None falls back to the switch.
bool should_compile(nb::handle self, nb::handle compile_to_native) {
    if (!compile_to_native.is_none()) return truthy(compile_to_native);
    return truthy(getattr(self, VANTOR_ID(use_native_gates)));
}

// Returns the awaitable of client.submit_batch(circuits, target=self.target, shots=shots,
// name_prefix=prefix); the target is read at call time.
nb::object submit_call(nb::handle self, nb::handle circuits, nb::handle shots, nb::handle prefix) {
    nb::object client = getattr(self, VANTOR_ID(batch_client));
    nb::object method = getattr(client, VANTOR_ID(submit_batch));
    return call_kw(method, {circuits}, {getattr(self, VANTOR_ID(target)), shots, prefix}, S.kw_submit);
}

// Returns the client's awaitable of job records for these ids; the records go to
// _convert_batch_results.
nb::object poll_call(nb::handle self, nb::handle job_ids) {
    return call_method(getattr(self, VANTOR_ID(batch_client)), VANTOR_ID(get_results_parallel), {job_ids});
}

// The guard avoids building the message when INFO is disabled.
void log_start(nb::handle self, Py_ssize_t n) {
    if (S.log.enabled(vcore::INFO)) S.log.info(self, "Executing batch of " + std::to_string(n) + " circuits (v3.4 mode)");
}

// Steps after the polling: metrics, adaptive step, completion line.
void finish(nb::handle self, Py_ssize_t n, double prep, double submit, double poll, double total) {
    // The metrics are updated first, so the adaptive step and the throughput read below already
    // include this batch.
    nb::object count = pyint(n), total_ms = pyfloat(total);
    vcore::call(m_update_metrics, self, count, pyfloat(prep), pyfloat(submit), pyfloat(poll), total_ms);
    if (truthy(getattr(self, VANTOR_ID(adaptive_batch_sizing))))
        vcore::call(m_adjust_batch_size, self, total_ms, count);
    nb::object throughput = call_method(getattr(self, VANTOR_ID(metrics)), VANTOR_ID(get_throughput));
    // Guards the per-circuit figure against an empty batch: 2500 ms over 20 circuits prints "125".
    std::string per = n > 0 ? vcore::fixed(total / (double) n, 0) : std::string("0");
    S.log.info(self, "Batch complete: " + std::to_string(n) + " circuits in " + vcore::fixed(total, 0) + "ms (" + per +
               "ms per circuit, " + vcore::format_obj(throughput, ".2f") + " circuits/sec)");
}

Co execute_batch_body(nb::handle self, nb::handle circuits_arg, nb::handle shots, nb::handle compile_to_native,
                      nb::handle prefix) {
    double start = vcore::time_time();
    // The unchecked size macro relies on execute_batch having converted the argument to a list. n
    // counts the input circuits, before any compilation.
    Py_ssize_t n = PyList_GET_SIZE(circuits_arg.ptr());
    log_start(self, n);
    double prep_start = vcore::time_time();
    vcore::Ref circuits = nb::borrow(circuits_arg);
    // Compilation replaces the list handed to submission; the prep timing covers only this step.
    if (should_compile(self, compile_to_native)) circuits = vcore::call(m_compile_circuits_to_native, self, circuits);
    double prep = since_ms(prep_start);

    double submit_start = vcore::time_time();
    vcore::Ref job_ids;
    // Awaiting the submission yields the job ids that polling needs.
    if (batch_api_on(self)) job_ids = co_await submit_call(self, circuits, shots, prefix);
    else job_ids = co_await call_async(m_submit_sequential, self, circuits, shots, prefix);
    double submit = since_ms(submit_start);
    // The compiled list is released once submitted, because polling needs only the job ids.
    circuits.clear();

    double poll_start = vcore::time_time();
    vcore::Ref results;
    if (batch_api_on(self)) {
        nb::object records = co_await poll_call(self, job_ids);
        // Raw job records become plain result maps, in record order.
        results = vcore::call(m_convert_batch_results, self, records);
    } else {
        results = co_await call_async(m_poll_sequential, self, job_ids);
    }
    double poll = since_ms(poll_start);
    // The total runs from before the start line is logged, so it covers every phase, including
    // logging.
    double total = since_ms(start);
    finish(self, n, prep, submit, poll, total);
    co_return results;
}

// This is a plain function returning the body's coroutine, so argument errors are raised at the
// call, before anything is awaited.
Co execute_batch(nb::handle self, nb::handle circuits, nb::handle shots, nb::handle compile_to_native,
                 nb::handle prefix) {
    nb::list c = vcore::arg_list(circuits, "circuits");
    nb::object s = vcore::arg_int(shots, "shots");
    // compile_to_native may be None, which means "use the instance switch".
    nb::object ctn = vcore::arg_opt_bool(compile_to_native, "compile_to_native");
    nb::str p = vcore::arg_str(prefix, "name_prefix");
    return execute_batch_body(self, c, s, ctn, p);
}

// metrics.<field> += the increase of stats[key] over the total last read.
void grow_by_increase(nb::handle self, nb::handle stats, const char *key, PyObject *field, PyObject *seen_name) {
    // The compiler's counters are cumulative, so only the rise is added. With 120 gates reported
    // and 80 last seen, the metrics gain 40 and the seen value becomes 120.
    nb::object total = item(stats, key);
    nb::object increase = own(PyNumber_Subtract(total.ptr(), getattr(self, seen_name).ptr()));
    vcore::add_to(getattr(self, VANTOR_ID(metrics)), field, increase);
    setattr(self, seen_name, total);
}

nb::object compile_circuits_to_native(nb::handle self, nb::handle circuits_arg) {
    // With no compiler, the validated list itself is returned.
    nb::list circuits = vcore::arg_list(circuits_arg, "circuits");
    nb::object compiler = getattr(self, VANTOR_ID(native_compiler));
    if (compiler.is_none()) return circuits;
    nb::list out;
    nb::object it = own(PyObject_GetIter(circuits.ptr()));
    while (PyObject *c = PyIter_Next(it.ptr())) {
        nb::object circuit = nb::steal(c);
        // Circuits are compiled one at a time in input order, so the output lines up index by
        // index with the input.
        check(PyList_Append(out.ptr(), call_method(compiler, VANTOR_ID(compile_circuit), {circuit}).ptr()));
    }
    // PyIter_Next returns NULL both at the end and on error; this tells the two apart.
    if (PyErr_Occurred()) vcore::raise_current();
    // Statistics are read once per call, after the whole list is compiled.
    nb::object stats = call_method(compiler, VANTOR_ID(get_stats));
    grow_by_increase(self, stats, "total_gates_compiled", VANTOR_ID(gates_compiled), VANTOR_ID(_gates_compiled_seen));
    grow_by_increase(self, stats, "total_gates_reduced", VANTOR_ID(gates_reduced), VANTOR_ID(_gates_reduced_seen));
    return out;
}

Co submit_sequential_body(nb::handle, nb::handle, nb::handle, nb::handle) {
    S.log.warning("Using sequential submission (batch API disabled)");
    vcore::raise(PyExc_NotImplementedError,
                 "Sequential submission not implemented in v3.4. Please enable use_batch_api=True");
    co_return nb::none();
}

Co submit_sequential(nb::handle self, nb::handle circuits, nb::handle shots, nb::handle prefix) {
    nb::list c = vcore::arg_list(circuits, "circuits");
    nb::object s = vcore::arg_int(shots, "shots");
    nb::str p = vcore::arg_str(prefix, "name_prefix");
    return submit_sequential_body(self, c, s, p);
}

Co poll_sequential_body(nb::handle, nb::handle) {
    S.log.warning("Using sequential polling (batch API disabled)");
    vcore::raise(PyExc_NotImplementedError,
                 "Sequential polling not implemented in v3.4. Please enable use_batch_api=True");
    co_return nb::none();
}

Co poll_sequential(nb::handle self, nb::handle job_ids) {
    return poll_sequential_body(self, vcore::arg_list(job_ids, "job_ids"));
}

// PyDict_SetItem requires a real dict; every caller passes one built here.
void put(nb::handle map, PyObject *key, nb::handle value) { check(PyDict_SetItem(map.ptr(), key, value.ptr())); }

// `value or default`
nb::object or_else(nb::object value, nb::object dflt) { return truthy(value) ? value : dflt; }

// Produces one map per record, in record order, each with a job_id. Completed records carry the
// status "completed", their measurements and execution_time_ms. Every other record carries its
// status enum's value, the error and empty measurements, with no execution_time_ms key.
nb::object convert_batch_results(nb::handle, nb::handle records_arg) {
    nb::list records = vcore::arg_list(records_arg, "batch_results");
    // The completed value is looked up afresh on each call, from JobStatus in the module dict.
    nb::object completed = getattr(global(VANTOR_ID(JobStatus)), VANTOR_ID(COMPLETED));
    nb::list out;
    nb::object it = own(PyObject_GetIter(records.ptr()));
    while (PyObject *r = PyIter_Next(it.ptr())) {
        nb::object rec = nb::steal(r);
        nb::object status = getattr(rec, VANTOR_ID(status));
        nb::dict d;
        put(d, VANTOR_ID(job_id), getattr(rec, VANTOR_ID(job_id)));
        if (check(PyObject_RichCompareBool(status.ptr(), completed.ptr(), Py_EQ))) {
            put(d, VANTOR_ID(status), VANTOR_ID(completed));
            // A missing or empty measurement map becomes {}, and a missing or zero time becomes
            // 0.0.
            put(d, VANTOR_ID(measurements), or_else(getattr(rec, VANTOR_ID(measurements)), nb::dict()));
            put(d, VANTOR_ID(execution_time_ms), or_else(getattr(rec, VANTOR_ID(execution_time_ms)), pyfloat(0.0)));
        } else {
            put(d, VANTOR_ID(status), getattr(status, VANTOR_ID(value)));
            put(d, VANTOR_ID(error), getattr(rec, VANTOR_ID(error)));
            put(d, VANTOR_ID(measurements), nb::dict());
        }
        check(PyList_Append(out.ptr(), d.ptr()));
    }
    if (PyErr_Occurred()) vcore::raise_current();
    return out;
}

nb::object update_metrics(nb::handle self, nb::handle n_circuits, nb::handle prep_time, nb::handle submit_time,
                          nb::handle poll_time, nb::handle total_time) {
    // The count must be an int, and the four times are coerced to floats before they are added.
    nb::object n = vcore::arg_int(n_circuits, "n_circuits");
    nb::object prep = pyfloat(vcore::arg_double(prep_time)), submit = pyfloat(vcore::arg_double(submit_time)),
               poll = pyfloat(vcore::arg_double(poll_time)), total = pyfloat(vcore::arg_double(total_time));
    nb::object m = getattr(self, VANTOR_ID(metrics));
    vcore::add_to(m, VANTOR_ID(total_circuits), n);
    vcore::add_to(m, VANTOR_ID(total_batches), pyint(1));
    vcore::add_to(m, VANTOR_ID(circuit_prep_time_ms), prep);
    vcore::add_to(m, VANTOR_ID(submission_time_ms), submit);
    vcore::add_to(m, VANTOR_ID(execution_time_ms), poll);
    // Each phase accumulates across batches, which is what get_throughput and
    // get_avg_batch_time_ms divide.
    vcore::add_to(m, VANTOR_ID(total_time_ms), total);
    nb::object cache = getattr(self, VANTOR_ID(circuit_cache));
    if (!cache.is_none()) {
        nb::object stats = call_method(cache, VANTOR_ID(get_stats));
        // Cache and client counts are assigned, not added, because the components already report
        // running totals.
        setattr(m, VANTOR_ID(cache_hits), item(stats, "template_hits"));
        setattr(m, VANTOR_ID(cache_misses), item(stats, "template_misses"));
    }
    nb::object client = getattr(self, VANTOR_ID(batch_client));
    if (!client.is_none()) {
        nb::object stats = call_method(client, VANTOR_ID(get_stats));
        setattr(m, VANTOR_ID(api_calls_made), item(stats, "total_api_calls"));
        // total_api_calls must be present, while api_calls_saved falls back to 0 when the client
        // does not report it.
        setattr(m, VANTOR_ID(api_calls_saved), call_method(stats, VANTOR_ID(get), {pystr("api_calls_saved"), pyint(0)}));
    }
    return nb::none();
}

// ------------------------------------------------------------------ adaptive batch size

constexpr double kTargetMs = 4000.0;

nb::object adjust_batch_size(nb::handle self, nb::handle batch_time_ms, nb::handle n_circuits) {
    double t = vcore::arg_double(batch_time_ms);
    vcore::arg_int(n_circuits, "n_circuits"); // no effect on the step
    nb::object history = getattr(self, VANTOR_ID(batch_history));
    call_method(history, VANTOR_ID(append), {pyfloat(t)});
    // After the append, anything beyond five entries drops the oldest, so the mean covers at most
    // the last five batches.
    if (check(PyObject_Size(history.ptr())) > 5) call_method(history, VANTOR_ID(pop), {pyint(0)});
    nb::object total = own(PyObject_CallOneArg(vcore::import_attr("builtins", "sum").ptr(), history.ptr()));
    // The history is never empty at this point, because a value was just appended.
    nb::object mean = own(PyNumber_TrueDivide(total.ptr(), pyint(check(PyObject_Size(history.ptr()))).ptr()));

    nb::object current = getattr(self, VANTOR_ID(current_batch_size));
    nb::object five = pyint(5);
    nb::object next;
    const char *verb;
    if (check(PyObject_RichCompareBool(mean.ptr(), pyfloat(kTargetMs * 0.7).ptr(), Py_LT))) {
        // min(current + 5, max_batch_size)
        nb::object up = own(PyNumber_Add(current.ptr(), five.ptr()));
        nb::object bound = getattr(self, VANTOR_ID(max_batch_size));
        // Takes the lower of current + 5 and the bound: with a mean of 2500 ms, current 48 and
        // bound 50, the next size is 50.
        next = check(PyObject_RichCompareBool(bound.ptr(), up.ptr(), Py_LT)) ? bound : up;
        verb = "Increasing";
    } else if (check(PyObject_RichCompareBool(mean.ptr(), pyfloat(kTargetMs * 1.3).ptr(), Py_GT))) {
        // max(current - 5, 10)
        nb::object down = own(PyNumber_Subtract(current.ptr(), five.ptr()));
        nb::object floor = pyint(10);
        // Takes the higher of current - 5 and 10: with a mean of 6000 ms and current 12, the next
        // size is 10 rather than 7.
        next = check(PyObject_RichCompareBool(floor.ptr(), down.ptr(), Py_GT)) ? floor : down;
        verb = "Decreasing";
    } else {
        // A mean inside the band leaves the size as it is.
        return nb::none();
    }
    // The line is logged and the size set only on a real change, so a size already at the bound or
    // at 10 stays silent.
    if (check(PyObject_RichCompareBool(next.ptr(), current.ptr(), Py_NE))) {
        S.log.info(self, std::string("Adaptive: ") + verb + " batch size " + vcore::str_of(current) + " \u2192 " +
                   vcore::str_of(next));
        setattr(self, VANTOR_ID(current_batch_size), next);
    }
    return nb::none();
}

// Uses the adaptive size when that switch is on, otherwise the fixed bound.
nb::object get_recommended_batch_size(nb::handle self) {
    nb::object v = truthy(getattr(self, VANTOR_ID(adaptive_batch_sizing))) ? getattr(self, VANTOR_ID(current_batch_size))
                                                                           : getattr(self, VANTOR_ID(max_batch_size));
    // int() keeps the result integral even if an attribute was replaced with a float, so 12.7
    // becomes 12.
    return own(PyNumber_Long(v.ptr()));
}

// ------------------------------------------------------------------ statistics and report

nb::object stats_or_none(nb::handle self, PyObject *component) {
    // A switched-off component contributes None, which the report treats as absent.
    nb::object c = getattr(self, component);
    if (c.is_none()) return nb::none();
    return call_method(c, VANTOR_ID(get_stats));
}

nb::object get_performance_stats(nb::handle self) {
    nb::object m = getattr(self, VANTOR_ID(metrics));
    nb::dict d;
    d["total_circuits"] = getattr(m, VANTOR_ID(total_circuits));
    d["total_batches"] = getattr(m, VANTOR_ID(total_batches));
    // Converts to seconds, so 8000 ms becomes 8.0.
    d["total_time_s"] = own(PyNumber_TrueDivide(getattr(m, VANTOR_ID(total_time_ms)).ptr(), pyfloat(1000.0).ptr()));
    d["avg_batch_time_ms"] = call_method(m, VANTOR_ID(get_avg_batch_time_ms));
    d["throughput_circuits_per_sec"] = call_method(m, VANTOR_ID(get_throughput));
    nb::dict features;
    features["batch_api"] = getattr(self, VANTOR_ID(use_batch_api));
    features["native_gates"] = getattr(self, VANTOR_ID(use_native_gates));
    features["smart_caching"] = getattr(self, VANTOR_ID(use_smart_caching));
    features["adaptive_batch_sizing"] = getattr(self, VANTOR_ID(adaptive_batch_sizing));
    // The feature switches are read as they are now, not as they were at construction.
    d["features_enabled"] = features;
    d["circuit_cache"] = stats_or_none(self, VANTOR_ID(circuit_cache));
    d["native_compiler"] = stats_or_none(self, VANTOR_ID(native_compiler));
    d["batch_client"] = stats_or_none(self, VANTOR_ID(batch_client));
    return d;
}

// Builds the report from get_performance_stats, so a replacement of that method changes the report
// too.
nb::object log_performance_report(nb::handle self) {
    nb::object stats = vcore::call(m_get_performance_stats, self);
    // The keys are gathered once, and every report line is masked with them.
    vcore::KeyMasker keys = keys_of(self);
    auto line = [&keys](const std::string &s) { S.log.info(keys, s); };
    auto fmt = [](nb::handle map, const char *key, const char *spec) { return vcore::format_obj(item(map, key), spec); };
    auto text = [](nb::handle map, const char *key) { return vcore::str_of(item(map, key)); };
    const std::string rule(72, '=');
    line(rule);
    line("LOTRUNNER - PERFORMANCE REPORT");
    line(rule);
    line("Execution Summary:");
    line("  Total Circuits: " + text(stats, "total_circuits"));
    line("  Total Batches: " + text(stats, "total_batches"));
    line("  Total Time: " + fmt(stats, "total_time_s", ".1f") + "s");
    line("  Avg Batch Time: " + fmt(stats, "avg_batch_time_ms", ".0f") + "ms");
    line("  Avg Throughput: " + fmt(stats, "throughput_circuits_per_sec", ".2f") + " circuits/sec");
    line("Features Enabled:");
    // Feature lines follow dict insertion order, and each key is spaced and title-cased, so
    // "native_gates" prints as "Native Gates".
    nb::object features = call_method(item(stats, "features_enabled"), VANTOR_ID(items));
    nb::object it = own(PyObject_GetIter(features.ptr()));
    while (PyObject *p = PyIter_Next(it.ptr())) {
        nb::object pair = nb::steal(p);
        nb::object key = own(PySequence_GetItem(pair.ptr(), 0)), value = own(PySequence_GetItem(pair.ptr(), 1));
        nb::object spaced = call_method(key, VANTOR_ID(replace), {pystr("_"), pystr(" ")});
        line("  " + vcore::str_of(call_method(spaced, VANTOR_ID(title))) + ": " + vcore::str_of(value));
    }
    // Tells an iteration error apart from the normal end of the items.
    if (PyErr_Occurred()) vcore::raise_current();
    nb::object cache = item(stats, "circuit_cache");
    // A section is printed only for truthy statistics, so None or an empty map skips it.
    if (truthy(cache)) {
        line("Circuit Cache:");
        // The ".1%" spec scales a fraction, so 0.853 prints as "85.3%".
        line("  Template Hit Rate: " + fmt(cache, "template_hit_rate", ".1%"));
        line("  Bound Hit Rate: " + fmt(cache, "bound_hit_rate", ".1%"));
        line("  Time Saved: " + fmt(cache, "total_time_saved_ms", ".0f") + "ms");
    }
    nb::object compiler = item(stats, "native_compiler");
    if (truthy(compiler)) {
        line("Native Gate Compiler:");
        line("  Gates Compiled: " + text(compiler, "total_gates_compiled"));
        line("  Gate Reduction: " + fmt(compiler, "avg_reduction_pct", ".1f") + "%");
    }
    nb::object client = item(stats, "batch_client");
    if (truthy(client)) {
        line("Batch Client:");
        line("  API Calls: " + text(client, "total_api_calls"));
        line("  Circuits Submitted: " + text(client, "total_circuits_submitted"));
        line("  Avg Circuits/Call: " + fmt(client, "avg_circuits_per_call", ".1f"));
    }
    line(rule);
    return nb::none();
}

nb::object print_performance_report(nb::handle self) {
    // Logs the warning, then delegates to log_performance_report through its method row.
    S.log.warning("print_performance_report() is deprecated, use log_performance_report() instead");
    vcore::call(m_log_performance_report, self);
    return nb::none();
}

// ------------------------------------------------------------------ demonstration

nb::object gate(std::initializer_list<std::pair<PyObject *, nb::object>> entries) {
    // Entries are inserted in order, so a repeated key keeps the later value.
    nb::dict g;
    for (auto &e : entries) put(g, e.first, e.second);
    return g;
}

// Builds a four-qubit circuit of four gate maps, each with a "gate" name, a target, and either a
// control or a rotation.
nb::object demo_circuit() {
    nb::list gates;
    gates.append(gate({{VANTOR_ID(gate), pystr("h")}, {VANTOR_ID(target), pyint(0)}}));
    gates.append(gate({{VANTOR_ID(gate), pystr("ry")}, {VANTOR_ID(target), pyint(1)}, {VANTOR_ID(rotation), pyfloat(0.5)}}));
    gates.append(gate({{VANTOR_ID(gate), pystr("cnot")}, {VANTOR_ID(control), pyint(0)}, {VANTOR_ID(target), pyint(1)}}));
    gates.append(gate({{VANTOR_ID(gate), pystr("rz")}, {VANTOR_ID(target), pyint(2)}, {VANTOR_ID(rotation), pyfloat(1.2)}}));
    nb::dict c;
    put(c, VANTOR_ID(qubits), pyint(4));
    put(c, VANTOR_ID(circuit), gates);
    return c;
}

// The demonstration's pipeline: the key from IONQ_API_KEY ("demo_pin" when
// unset); IONQ_BASE_URL, when set, points its job client at another address
// of the IonQ job API (a local test server).
nb::object demo_pipeline() {
    nb::object base = vcore::demo_base_url();
    nb::object environ = vcore::import_attr("os", "environ");
    // The key comes from the environment, with a fixed fallback when the variable is unset.
    nb::object key = call_method(environ, VANTOR_ID(get), {pystr("IONQ_API_KEY"), pystr("demo_pin")});
    // The five positional values bind to kw_pipeline's names in order: the key, then batch API,
    // native gates and caching on, with adaptive sizing off.
    nb::object pipeline = call_kw(global(VANTOR_ID(Lotrunner)), {key, Py_True, Py_True, Py_True, Py_False}, S.kw_pipeline);
    nb::object client = getattr(pipeline, VANTOR_ID(batch_client));
    // The address is overridden only when it is set and a job client exists.
    if (!base.is_none() && !client.is_none()) setattr(client, VANTOR_ID(base_url), base);
    return pipeline;
}

nb::object demo_execute(nb::handle runner, nb::handle circuits) {
    nb::object method = getattr(runner, VANTOR_ID(execute_batch));
    // Calls execute_batch with shots=1000, using the other parameters' defaults.
    return call_kw(method, {circuits}, {pyint(1000)}, S.kw_shots);
}

void demo_lines(nb::handle runner, nb::handle results, double elapsed) {
    std::string secs = vcore::fixed(elapsed, 1);
    S.log.info(runner, "Completed " + std::to_string(check(PyObject_Size(results.ptr()))) + " circuits in " + secs + "s");
    S.log.info("Expected v3.3.1 time: ~35s");
    S.log.info(runner, "v3.4 time: " + secs + "s");
    // Computes 35 divided by the measured seconds: 7.0 s gives "5.0x".
    nb::object speedup = own(PyNumber_TrueDivide(pyint(35).ptr(), pyfloat(elapsed).ptr()));
    S.log.info(runner, "Speedup: " + vcore::format_obj(speedup, ".1f") + "x");
    call_method(runner, VANTOR_ID(log_performance_report));
}

// Runs twenty identical circuits inside the pipeline's scope.
Co example_v3_4_execution() {
    vcore::Ref circuits = own(PyList_New(0));
    for (int i = 0; i < 20; ++i) check(PyList_Append(circuits.ptr(), demo_circuit().ptr()));
    vcore::Ref pipeline = demo_pipeline();
    vcore::Ref runner = co_await vcore::scope_enter(pipeline);
    vcore::Ref caught;
    // Python errors are caught so the scope is always left, with the error passed on, before it is
    // raised again.
    try {
        double start = vcore::time_time();
        nb::object results = co_await demo_execute(runner, circuits);
        demo_lines(runner, results, vcore::time_time() - start);
    } catch (nb::python_error &e) {
        caught = nb::borrow(e.value());
    }
    // The scope receives the caught exception, or an empty reference when there is none.
    co_await vcore::scope_exit(pipeline, caught);
    // Re-raises only after the scope has been left.
    if (caught.is_valid()) vcore::reraise(caught);
    co_return nb::none();
}

// Runs the demonstration as the module would as a program: its log lines go
// to "__main__" while it runs, and to the module's logger again afterwards.
void main() { vcore::run_as_program(S.log.plain(), S.dict, VANTOR_ID(example_v3_4_execution)); }

// ------------------------------------------------------------------ rows

constinit vcore::Method m_get_throughput = vcore::method<get_throughput>(
    "get_throughput", "(self) -> float", "Circuits per second over all batches.");
constinit vcore::Method m_get_avg_batch_time_ms = vcore::method<get_avg_batch_time_ms>(
    "get_avg_batch_time_ms", "(self) -> float", "Mean milliseconds of one batch.");

constexpr const char *kInit =
    "(self, api_key: str, use_batch_api: bool = True, use_native_gates: bool = True, "
    "use_smart_caching: bool = True, adaptive_batch_sizing: bool = False, connection_pool_size: int = 5, "
    "max_batch_size: int = 50, target: str = 'simulator') -> None";

// The signature string lists the defaults used when arguments are omitted.
constinit vcore::Method m_init = vcore::method<init>(
    "__init__", kInit, "A pipeline with the components its switches ask for; opens no connection.");
constinit vcore::Method m_aenter = vcore::method<aenter>(
    "__aenter__", "(self) -> 'Lotrunner'", "Enters the job client's scope, opening its session.");
constinit vcore::Method m_aexit = vcore::method<aexit>(
    "__aexit__", "(self, exc_type, exc_val, exc_tb) -> None", "Leaves the job client's scope; exceptions pass.");
constinit vcore::Method m_execute_batch = vcore::method<execute_batch>(
    "execute_batch",
    "(self, circuits: List[Dict[str, Any]], shots: int = 1000, compile_to_native: Optional[bool] = None, "
    "name_prefix: str = 'batch') -> List[Dict[str, Any]]",
    "Compiles, submits and polls one batch; one result map per circuit, in circuit order.");
constinit vcore::Method m_compile_circuits_to_native = vcore::method<compile_circuits_to_native>(
    "_compile_circuits_to_native", "(self, circuits: List[Dict[str, Any]]) -> List[Dict[str, Any]]",
    "Each circuit through the native-gate compiler, or the list itself without one.");
constinit vcore::Method m_submit_sequential = vcore::method<submit_sequential>(
    "_submit_sequential", "(self, circuits: List[Dict[str, Any]], shots: int, name_prefix: str) -> List[str]",
    "Sequential submission: not available, raises NotImplementedError.");
constinit vcore::Method m_poll_sequential = vcore::method<poll_sequential>(
    "_poll_sequential", "(self, job_ids: List[str]) -> List[Dict[str, Any]]",
    "Sequential polling: not available, raises NotImplementedError.");
constinit vcore::Method m_convert_batch_results = vcore::method<convert_batch_results>(
    "_convert_batch_results", "(self, batch_results: List[BatchJobResult]) -> List[Dict[str, Any]]",
    "Job records as plain result maps.");
constinit vcore::Method m_update_metrics = vcore::method<update_metrics>(
    "_update_metrics",
    "(self, n_circuits: int, prep_time: float, submit_time: float, poll_time: float, total_time: float) -> None",
    "Adds one completed batch to the metrics.");
constinit vcore::Method m_adjust_batch_size = vcore::method<adjust_batch_size>(
    "_adjust_batch_size", "(self, batch_time_ms: float, n_circuits: int) -> None",
    "Moves the recommended batch size towards four-second batches.");
constinit vcore::Method m_get_recommended_batch_size = vcore::method<get_recommended_batch_size>(
    "get_recommended_batch_size", "(self) -> int", "The batch size to use for the next batch.");
constinit vcore::Method m_get_performance_stats = vcore::method<get_performance_stats>(
    "get_performance_stats", "(self) -> Dict[str, Any]",
    "Cumulative figures, the feature switches and each component's statistics.");
constinit vcore::Method m_print_performance_report = vcore::method<print_performance_report>(
    "print_performance_report", "(self) -> None", "Deprecated: logs a warning, then the report.");
constinit vcore::Method m_log_performance_report = vcore::method<log_performance_report>(
    "log_performance_report", "(self) -> None", "Logs the performance report line by line.");

// The class's method table; each row pairs a C++ body with its Python name, signature and
// docstring.
vcore::ClassDef Lotrunner{"Lotrunner",
                          "Batched circuit execution on IonQ: native-gate compilation, concurrent submission\n"
                          "and polling through the job client, cumulative metrics and an advisory batch size.",
                          {&m_init, &m_aenter, &m_aexit, &m_execute_batch, &m_compile_circuits_to_native,
                           &m_submit_sequential, &m_poll_sequential, &m_convert_batch_results, &m_update_metrics,
                           &m_adjust_batch_size, &m_get_recommended_batch_size, &m_get_performance_stats,
                           &m_print_performance_report, &m_log_performance_report}};

// The demonstration and the program entry, added as module-level functions rather than methods.
constinit vcore::Method f_example_v3_4_execution = vcore::function<example_v3_4_execution>(
    "example_v3_4_execution", "() -> None",
    "Runs twenty small circuits through a pipeline on the IonQ simulator and logs the report.");
constinit vcore::Method f_main = vcore::function<main>(
    "_main", "() -> None", "Runs the demonstration as the module run as a program would.");

} // namespace

// Module init: the dict is stored before imports, so global() can find what they add.
VANTOR_MODULE(lotrunner, m) {
    vcore::Module mod(m, "vantor.ml.lotrunner",
                      "Batched circuit execution pipeline: compilation, concurrent submission and polling, metrics.");
    S.dict = mod.dict();
    // The components are required: without any of them the module does not load.
    vcore::from_import(m, "vantor.ml.jobfan", {"Jobfan", "BatchJobResult", "JobStatus"});
    vcore::from_import(m, "vantor.ml.shapememo", {"Shapememo"});
    vcore::from_import(m, "vantor.ml.native_gates", {"IonQNativeGateCompiler"});
    // Keyword-name tuples reused by every construction and call that binds by name.
    S.kw_submit = vcore::kw_names({"target", "shots", "name_prefix"});
    S.kw_client = vcore::kw_names({"api_key", "max_connections"});
    S.kw_compiler = vcore::kw_names({"optimize_depth", "optimize_fidelity"});
    S.kw_cache = vcore::kw_names({"max_templates", "max_bound_circuits"});
    S.kw_pipeline = vcore::kw_names({"api_key", "use_batch_api", "use_native_gates", "use_smart_caching",
                                     "adaptive_batch_sizing"});
    S.kw_shots = vcore::kw_names({"shots"});
    // Every line the logger writes is masked with the keys that keys_of returns for the instance
    // it names.
    S.log = vcore::KeyedLogger(mod.add_logger(), keys_of);

    using K = vcore::Field;
    // A record type whose fields default to the zero values given here, with the two rate methods
    // attached.
    mod.add_record("PerformanceMetrics",
                   {{"total_circuits", "int", K::Value, pyint(0)},
                    {"total_batches", "int", K::Value, pyint(0)},
                    {"circuit_prep_time_ms", "float", K::Value, pyfloat(0.0)},
                    {"compilation_time_ms", "float", K::Value, pyfloat(0.0)},
                    {"submission_time_ms", "float", K::Value, pyfloat(0.0)},
                    {"execution_time_ms", "float", K::Value, pyfloat(0.0)},
                    {"total_time_ms", "float", K::Value, pyfloat(0.0)},
                    {"cache_hits", "int", K::Value, pyint(0)},
                    {"cache_misses", "int", K::Value, pyint(0)},
                    {"gates_compiled", "int", K::Value, pyint(0)},
                    {"gates_reduced", "int", K::Value, pyint(0)},
                    {"api_calls_made", "int", K::Value, pyint(0)},
                    {"api_calls_saved", "int", K::Value, pyint(0)}},
                   {&m_get_throughput, &m_get_avg_batch_time_ms});
    // Adds the class after the record it instantiates.
    mod.add_class(Lotrunner);
    mod.add_functions({&f_example_v3_4_execution, &f_main});
}
