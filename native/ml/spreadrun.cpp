// Circuit distribution across backends: a pool of backends ordered by
// priority and availability, a circuit list split round-robin over the
// enabled ones and run on all of them at once, a failed part re-run whole on
// another backend, and running statistics per backend name.
//
// The pool's state lives in the instance __dict__ (`backends`,
// `backend_stats` and the two totals), so callers see and may change the
// very objects the operations read; every operation reads them anew.
#include "common/classdef.hpp"

#include <string>
#include <vector>

namespace {

using vcore::call_async;
using vcore::check;
using vcore::Co;
using vcore::getattr;
using vcore::own;
using vcore::pyfloat;
using vcore::pyint;
using vcore::setattr;
using vcore::truthy;

// Module state, leaked on purpose so nothing is released after finalisation.
// The module's own names (its records) are found in its namespace when used.
struct State {
    PyObject *dict;
    vcore::Logger log;
    PyObject *kw_sort; // ("key",)
};
State S;

nb::object global(PyObject *name) { return vcore::global(S.dict, name); }

// ------------------------------------------------------------------ helpers

nb::object item(nb::handle seq, Py_ssize_t i) { return own(PySequence_GetItem(seq.ptr(), i)); }

// A fresh BackendStats per distinct name, in the order names first appear.
nb::object fresh_stats(nb::handle backends) {
    // Each entry's name gets a new record; a repeated name sets its key again, so its later record
    // replaces the earlier one while the key keeps the place where the name first appeared.
    nb::dict stats;
    nb::object it = own(PyObject_GetIter(backends.ptr()));
    // PyIter_Next returns null both at the end and on an error, so the error check after the loop
    // tells the two apart.
    while (PyObject *b = PyIter_Next(it.ptr())) {
        nb::object entry = nb::steal(b);
        nb::object name = getattr(entry, VANTOR_ID(name));
        nb::object record = own(PyObject_CallNoArgs(global(VANTOR_ID(BackendStats)).ptr()));
        check(PyObject_SetItem(stats.ptr(), name.ptr(), record.ptr()));
    }
    if (PyErr_Occurred()) vcore::raise_current();
    return stats;
}

// The names of the entries in list form, repeats included: ['ionq', 'sim'].
std::string names_text(nb::handle backends) {
    nb::list names;
    nb::object it = own(PyObject_GetIter(backends.ptr()));
    while (PyObject *b = PyIter_Next(it.ptr())) {
        nb::object entry = nb::steal(b);
        names.append(getattr(entry, VANTOR_ID(name)));
    }
    if (PyErr_Occurred()) vcore::raise_current();
    return vcore::str_of(own(PyObject_Repr(names.ptr())));
}

// ------------------------------------------------------------------ BackendStats

extern vcore::Method m_update, m_get_enabled_backends, m_partition_circuits, m_execute_on_backend,
    m_backend_execute_batch, m_execute_with_fallback;

// One run recorded by the host's number protocol, on whatever the record holds.
void update(nb::handle self, nb::handle execution_time_ms, nb::handle success) {
    // The time is read as a C double before any field is touched, and all later arithmetic runs on
    // the record's own field values.
    double ms = vcore::arg_double(execution_time_ms);
    nb::object one = pyint(1);
    // Each call adds one to total_circuits, whatever number of circuits the run covered; callers
    // here pass the run's per-circuit milliseconds.
    vcore::add_to(self, VANTOR_ID(total_circuits), one);
    vcore::add_to(self, VANTOR_ID(total_time_ms), pyfloat(ms));
    nb::object total = getattr(self, VANTOR_ID(total_time_ms));
    nb::object runs = getattr(self, VANTOR_ID(total_circuits));
    // The average is computed after both increments; for example, runs of 10.0 and 20.0 give 30.0
    // / 2 = 15.0.
    setattr(self, VANTOR_ID(average_time_ms), own(PyNumber_TrueDivide(total.ptr(), runs.ptr())));
    setattr(self, VANTOR_ID(last_used), pyfloat(vcore::time_time()));
    // Success is taken by truthiness, and a success leaves failures and availability as they were.
    // Availability is only recomputed when a run fails.
    if (truthy(success)) return;
    // availability = max(0.1, 1.0 - failures / runs)
    vcore::add_to(self, VANTOR_ID(failures), one);
    nb::object failures = getattr(self, VANTOR_ID(failures));
    runs = getattr(self, VANTOR_ID(total_circuits));
    // Example: a first failure after three successes gives 1 / 4, so availability is 0.75; 19
    // failures in 20 runs give 0.05, which the floor lifts to 0.1.
    nb::object share = own(PyNumber_TrueDivide(failures.ptr(), runs.ptr()));
    nb::object a = own(PyNumber_Subtract(pyfloat(1.0).ptr(), share.ptr()));
    nb::object floor = pyfloat(0.1);
    // The test is strictly greater, so a value exactly at 0.1 stores the floor object, which has
    // the same value.
    bool above = check(PyObject_RichCompareBool(a.ptr(), floor.ptr(), Py_GT)) != 0;
    setattr(self, VANTOR_ID(availability), above ? a : floor);
}

// ------------------------------------------------------------------ the pool

void init(nb::handle self, nb::handle backends_) {
    nb::list backends = vcore::arg_list(backends_, "backends");
    // An empty pool is refused here, so a freshly built pool always has at least one entry. Later
    // changes to the kept list can still empty it.
    if (PyList_GET_SIZE(backends.ptr()) == 0) vcore::raise(PyExc_ValueError, "At least one backend must be provided");
    // The caller's list object itself is stored, so later appends or removals show up in every
    // operation that reads `backends`.
    setattr(self, VANTOR_ID(backends), backends);
    setattr(self, VANTOR_ID(backend_stats), fresh_stats(backends));
    setattr(self, VANTOR_ID(total_circuits_executed), pyint(0));
    setattr(self, VANTOR_ID(total_time_ms), pyfloat(0.0));
    // The names text is only built when INFO is on, which saves one attribute read per entry
    // otherwise.
    if (S.log.enabled(vcore::INFO))
        S.log.info("Initialized spreadrun with " + std::to_string(PyList_GET_SIZE(backends.ptr())) +
                   " backends: " + names_text(backends));
}

nb::object get_statistics(nb::handle self) {
    nb::object executed = getattr(self, VANTOR_ID(total_circuits_executed));
    nb::object total = getattr(self, VANTOR_ID(total_time_ms));
    nb::dict d;
    d["total_circuits_executed"] = executed;
    d["total_time_ms"] = total;
    nb::object zero = pyint(0);
    // With no circuits executed yet, the average is 0.0 instead of a division by zero.
    if (check(PyObject_RichCompareBool(executed.ptr(), zero.ptr(), Py_GT)))
        d["average_time_per_circuit_ms"] = own(PyNumber_TrueDivide(total.ptr(), executed.ptr()));
    else
        d["average_time_per_circuit_ms"] = pyfloat(0.0);
    nb::dict per;
    // PyMapping_Items gives a list of (name, record) pairs taken at this moment, so the list
    // macros below index a snapshot.
    nb::object items = own(PyMapping_Items(getattr(self, VANTOR_ID(backend_stats)).ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        nb::object pair = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
        nb::object record = item(pair, 1);
        // New dicts are built per name, so editing the returned statistics leaves the records
        // themselves unchanged.
        nb::dict one;
        one["total_circuits"] = getattr(record, VANTOR_ID(total_circuits));
        one["average_time_ms"] = getattr(record, VANTOR_ID(average_time_ms));
        one["failures"] = getattr(record, VANTOR_ID(failures));
        one["availability"] = getattr(record, VANTOR_ID(availability));
        check(PyObject_SetItem(per.ptr(), item(pair, 0).ptr(), one.ptr()));
    }
    d["backends"] = per;
    return d;
}

void reset_statistics(nb::handle self) {
    // Records are rebuilt from the entries listed now: names added since construction gain a
    // record and removed names lose theirs. Anyone holding an old record keeps its old numbers.
    setattr(self, VANTOR_ID(backend_stats), fresh_stats(getattr(self, VANTOR_ID(backends))));
    setattr(self, VANTOR_ID(total_circuits_executed), pyint(0));
    setattr(self, VANTOR_ID(total_time_ms), pyfloat(0.0));
}

nb::object get_enabled_backends(nb::handle self) {
    // Held here, not in a list: the keys below run the caller's code, which
    // may drop every other reference to an entry.
    std::vector<nb::object> enabled;
    {
        nb::object it = own(PyObject_GetIter(getattr(self, VANTOR_ID(backends)).ptr()));
        while (PyObject *b = PyIter_Next(it.ptr())) {
            nb::object entry = nb::steal(b);
            // Only entries whose `enabled` is truthy are kept, in list order.
            if (truthy(getattr(entry, VANTOR_ID(enabled)))) enabled.push_back(std::move(entry));
        }
        if (PyErr_Occurred()) vcore::raise_current();
    }
    // Sorted as sorted(enabled, key=lambda e: (-e.priority,
    // -backend_stats[e.name].availability)) sorts them: each key made once,
    // in entry order (a name without a record raises KeyError here).
    size_t m = enabled.size();
    nb::list keys, idx;
    for (size_t i = 0; i < m; ++i) {
        nb::object entry = enabled[i];
        nb::object p = own(PyNumber_Negative(getattr(entry, VANTOR_ID(priority)).ptr()));
        // backend_stats is read anew for each entry, so a record replaced during a key call is the
        // one used next.
        nb::object stats = getattr(self, VANTOR_ID(backend_stats));
        nb::object record = own(PyObject_GetItem(stats.ptr(), getattr(entry, VANTOR_ID(name)).ptr()));
        nb::object a = own(PyNumber_Negative(getattr(record, VANTOR_ID(availability)).ptr()));
        check(PyList_Append(keys.ptr(), own(PyTuple_Pack(2, p.ptr(), a.ptr())).ptr()));
        check(PyList_Append(idx.ptr(), pyint((long long) i).ptr()));
    }
    // This is idx.sort(key=keys.__getitem__): the indices are sorted by their precomputed keys and
    // the entries are never compared. The sort is stable, so equal keys keep entry order.
    vcore::call_method_kw(idx, VANTOR_ID(sort), {getattr(keys, VANTOR_ID(__getitem__))}, S.kw_sort);
    nb::list ordered;
    for (nb::handle i : idx) ordered.append(enabled[nb::cast<size_t>(i)]);
    return ordered;
}

// "Partitioned 7 circuits: 3 to A, 2 to B, 2 to C"
std::string partition_text(Py_ssize_t count, nb::handle parts, nb::handle backends) {
    std::string msg = "Partitioned " + std::to_string(count) + " circuits: ";
    // A name's text may run the caller's code: each place is read when used.
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(parts.ptr()) && k < PyList_GET_SIZE(backends.ptr()); ++k) {
        nb::object part = nb::borrow(PyList_GET_ITEM(parts.ptr(), k));
        nb::object entry = nb::borrow(PyList_GET_ITEM(backends.ptr(), k));
        Py_ssize_t size = vcore::length(part);
        if (k) msg += ", ";
        msg += std::to_string(size) + " to " + vcore::str_of(getattr(entry, VANTOR_ID(name)));
    }
    return msg;
}

// Circuit i goes to partition i % n. Seven circuits over three entries give [0, 3, 6], [1, 4], [2,
// 5], which logs as 3, 2 and 2.
nb::object partition_circuits(nb::handle self, nb::handle circuits_, nb::handle backends_) {
    nb::list circuits = vcore::arg_list(circuits_, "circuits");
    nb::list backends = vcore::arg_list(backends_, "backends");
    Py_ssize_t n = PyList_GET_SIZE(backends.ptr());
    nb::list parts;
    // There is one partition per entry even when circuits are fewer, so some partitions stay
    // empty. For example, two circuits over three entries leave the third partition empty.
    for (Py_ssize_t k = 0; k < n; ++k) parts.append(nb::list());
    // No Python code runs in this loop, so neither list can change under it.
    Py_ssize_t count = PyList_GET_SIZE(circuits.ptr());
    // No entries with some circuits raises the same error Python's `%` would. No entries and no
    // circuits gives an empty list.
    if (count > 0 && n == 0) vcore::raise(PyExc_ZeroDivisionError, "integer modulo by zero");
    for (Py_ssize_t i = 0; i < count; ++i)
        check(PyList_Append(PyList_GET_ITEM(parts.ptr(), i % n), PyList_GET_ITEM(circuits.ptr(), i)));
    if (S.log.enabled(vcore::DEBUG)) S.log.debug(partition_text(count, parts, backends));
    (void) self;
    return parts;
}

// ------------------------------------------------------------------ runs
// Message work stays out of coroutine bodies: GCC keeps every local of a
// body in its frame, message temporaries included, for the frame's life.

void record_run(nb::handle self, nb::handle name, double ms, bool ok) {
    nb::object stats = getattr(self, VANTOR_ID(backend_stats));
    // The record is looked up by name at the moment of recording; a name with no record raises
    // KeyError.
    nb::object record = own(PyObject_GetItem(stats.ptr(), name.ptr()));
    // update is called through its own method row, not through an attribute looked up on the
    // record.
    vcore::call(m_update, record, pyfloat(ms), nb::handle(ok ? Py_True : Py_False));
}

// A run's failure recorded and logged; an error raised while doing so
// carries the failure as its context, as an except block would chain it.
void record_failure(nb::handle self, nb::handle name, Py_ssize_t n, double elapsed, nb::handle failure) {
    try {
        // The failed run is charged its elapsed time split per circuit, the same way a success is.
        record_run(self, name, elapsed / (double) n, false);
        if (S.log.enabled(vcore::ERROR))
            S.log.error("Backend " + vcore::str_of(name) + " failed after " + vcore::fixed(elapsed, 2) +
                        "ms: " + vcore::str_of(failure));
    } catch (nb::python_error &e) {
        // The identity test keeps the failure from becoming its own context when that very
        // exception is what escaped.
        if (!e.value().is(failure)) PyException_SetContext(e.value().ptr(), Py_NewRef(failure.ptr()));
        throw;
    }
}

void record_success(nb::handle self, nb::handle name, Py_ssize_t n, double elapsed) {
    // Example: three circuits in 45.0 ms record update(15.0, True).
    record_run(self, name, elapsed / (double) n, true);
    if (S.log.enabled(vcore::DEBUG))
        S.log.debug("Backend " + vcore::str_of(name) + " completed " + std::to_string(n) + " circuits in " +
                    vcore::fixed(elapsed, 2) + "ms");
}

void log_run_start(Py_ssize_t n, nb::handle name, nb::handle idx) {
    if (S.log.enabled(vcore::DEBUG))
        S.log.debug("Executing " + std::to_string(n) + " circuits on " + vcore::str_of(name) + " (partition " +
                    vcore::str_of(idx) + ")");
}

// A partition's results must stand one for one for its circuits, or they
// would be put in the place of other circuits.
void check_count(nb::handle results, Py_ssize_t n) {
    // Any sized result is counted. A mismatch raises inside the caller's try block, so it is
    // recorded and reported like the backend's own error.
    Py_ssize_t got = check(PyObject_Size(results.ptr()));
    if (got != n)
        vcore::raise(PyExc_ValueError, "Expected " + std::to_string(n) + " results, got " + std::to_string(got));
}

void check_list(nb::handle value) {
    // Only an exact list passes; a list subclass or a tuple fails, with a message such as
    // "Expected list, got tuple".
    if (PyList_CheckExact(value.ptr())) return;
    std::string type = vcore::py_type_name(value);
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "list", type.c_str());
    vcore::raise_current();
}

// The backend's execute_batch, looked up now; no object when it has none.
nb::object batch_operation(nb::handle backend) {
    PyObject *op = nullptr;
    // A missing attribute gives a return of 0 and a null `op`, which becomes an invalid object
    // below. Any other lookup error raises through check.
    check(PyObject_GetOptionalAttr(backend.ptr(), VANTOR_ID(execute_batch), &op));
    return nb::steal(op);
}

Co backend_execute_batch_body(nb::handle self, nb::handle backend, nb::handle circuits, nb::handle shots) {
    nb::object value;
    nb::object op = batch_operation(backend);
    if (op.is_valid()) {
        // The whole partition goes to the backend in one call, and the result is whatever that
        // call's awaitable yields.
        value = co_await vcore::call_taken(std::move(op), circuits, shots);
    } else {
        nb::object gathering = vcore::gather_each(
            circuits,
            [&](Py_ssize_t, nb::handle item) {
                // held: looking up execute_circuit may run code that empties the list
                nb::object circuit = nb::borrow(item);
                // execute_circuit is looked up again for each circuit, and every call receives the
                // same shots value.
                return vcore::call_method(backend, VANTOR_ID(execute_circuit), {circuit, shots});
            },
            false);
        value = co_await std::move(gathering);
    }
    // Both paths must end in an exact list, so check_count and the joining code can rely on list
    // operations.
    check_list(value);
    (void) self;
    co_return value;
}

Co execute_on_backend_body(nb::handle self, nb::handle backend, nb::handle circuits, nb::handle shots,
                           nb::handle name, nb::handle idx) {
    Py_ssize_t n = PyList_GET_SIZE(circuits.ptr());
    // An empty partition returns at once: no log line, no timing and no record.
    if (n == 0) co_return nb::list();
    double start = vcore::time_time();
    log_run_start(n, name, idx);
    // The results and the failure are kept outside the try block so the recording below can run
    // after the handler has ended.
    vcore::Ref results, failure;
    try {
        // The batch method's own row is called directly, not an attribute looked up on self.
        results = co_await call_async(m_backend_execute_batch, self, backend, circuits, shots);
        check_count(results, n);
    } catch (nb::python_error &e) {
        // Only exceptions that is_error accepts are recorded as failures; anything else propagates
        // with no statistics written.
        if (!vcore::is_error(e)) throw;
        failure = nb::borrow(e.value());
    }
    // The elapsed time covers failed runs as well, measured up to the moment the error arrived.
    double elapsed = (vcore::time_time() - start) * 1000.0;
    if (failure) {
        record_failure(self, name, n, elapsed, failure);
        // The original failure is raised again after recording, so callers see the backend's own
        // exception.
        vcore::reraise(failure);
    }
    record_success(self, name, n, elapsed);
    co_return results;
}

void log_retry(Py_ssize_t count, nb::handle name) {
    if (S.log.enabled(vcore::INFO))
        S.log.info("Retrying " + std::to_string(count) + " circuits on fallback backend " + vcore::str_of(name));
}

void log_fallback_failed(nb::handle name, nb::handle failure) {
    if (S.log.enabled(vcore::ERROR))
        S.log.error("Fallback backend " + vcore::str_of(name) + " also failed: " + vcore::str_of(failure));
}

[[noreturn]] void all_failed(nb::handle circuits) {
    vcore::raise(PyExc_RuntimeError,
                 "All backends failed to execute " + std::to_string(PyList_GET_SIZE(circuits.ptr())) + " circuits");
}

Co execute_with_fallback_body(nb::handle self, nb::handle circuits, nb::handle shots, nb::handle failed) {
    // Entries are reordered now, after the failed run has lowered its record's availability, so
    // the retry order uses the updated numbers.
    vcore::Ref ordered = vcore::as_list(vcore::call(m_get_enabled_backends, self));
    // Fallback runs pass partition index -1, which shows in their log lines as "partition -1".
    vcore::Ref minus_one = pyint(-1);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ordered.ptr()); ++i) {
        vcore::Ref entry = item(ordered, i);
        vcore::Ref name = getattr(entry, VANTOR_ID(name));
        // Every entry sharing the failed entry's name is skipped, not only the failed entry
        // itself. The failed entry's name is read again on each pass.
        if (vcore::equal(name, getattr(failed, VANTOR_ID(name)))) continue;
        log_retry(PyList_GET_SIZE(circuits.ptr()), name);
        vcore::Ref backend = getattr(entry, VANTOR_ID(backend));
        vcore::Ref failure;
        try {
            // The first run that succeeds ends the search. Each attempt goes through
            // _execute_on_backend, so each one is recorded in its name's statistics.
            co_return co_await call_async(m_execute_on_backend, self, backend, circuits, shots, name, minus_one);
        } catch (nb::python_error &e) {
            if (!vcore::is_error(e)) throw;
            failure = nb::borrow(e.value());
        }
        // A failed attempt is logged and the next entry is tried; when no entry is left,
        // all_failed raises RuntimeError.
        log_fallback_failed(name, failure);
    }
    all_failed(circuits);
}

void log_distributing(nb::handle self, Py_ssize_t count, nb::handle shots) {
    if (!S.log.enabled(vcore::INFO)) return;
    // The count in the message covers every entry in the pool, enabled or not.
    Py_ssize_t entries = check(PyObject_Size(getattr(self, VANTOR_ID(backends)).ptr()));
    S.log.info("Distributing " + std::to_string(count) + " circuits across " + std::to_string(entries) +
               " backends (shots=" + vcore::str_of(shots) + ")");
}

void log_partition_failed(nb::handle entry, nb::handle failure) {
    if (S.log.enabled(vcore::ERROR))
        S.log.error("Backend " + vcore::str_of(getattr(entry, VANTOR_ID(name))) + " failed: " +
                    vcore::str_of(failure));
}

// One run per non-empty partition, all gathered with failures as values;
// `runs` gets the partition index of each.
nb::object start_runs(nb::handle self, nb::handle entries, nb::handle parts, nb::handle shots,
                      std::vector<Py_ssize_t> &runs) {
    std::vector<nb::object> aws;
    try {
        // The method is looked up as an attribute of self, so an override on the instance or a
        // subclass is the one used.
        nb::object method = getattr(self, VANTOR_ID(_execute_on_backend));
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(entries.ptr()) && k < PyList_GET_SIZE(parts.ptr()); ++k) {
            // Both read before the truth test, which may run the caller's code.
            nb::object entry = nb::borrow(PyList_GET_ITEM(entries.ptr(), k));
            nb::object part = nb::borrow(PyList_GET_ITEM(parts.ptr(), k));
            // Empty partitions get no run, so nothing is recorded for their backends.
            if (!truthy(part)) continue;
            nb::object backend = getattr(entry, VANTOR_ID(backend));
            nb::object name = getattr(entry, VANTOR_ID(name));
            // Each call only builds an awaitable; nothing runs until the gather below awaits them
            // together.
            aws.push_back(method(backend, part, shots, name, pyint(k)));
            // runs[r] is the partition index of awaitable r, which maps gathered outcome r back to
            // its partition.
            runs.push_back(k);
        }
    } catch (...) {
        // If building one awaitable fails, the ones already built are closed before the error
        // propagates.
        vcore::close_unrun(aws);
        throw;
    }
    return vcore::gather(std::move(aws), true);
}

// The partitions' results in circuit order: partition k holds circuits k,
// k+n, k+2n..., so result j of partition k goes to place k + j*n.
nb::object in_circuit_order(const std::vector<nb::object> &lists) {
    nb::list out;
    bool more = true;
    // A round that appends nothing ends the loop. With lists of lengths 3, 2 and 2, round 0 gives
    // circuits 0, 1 and 2, round 1 gives 3, 4 and 5, and round 2 gives 6.
    for (Py_ssize_t j = 0; more; ++j) {
        more = false;
        for (const nb::object &l : lists)
            if (j < PyList_GET_SIZE(l.ptr())) {
                check(PyList_Append(out.ptr(), PyList_GET_ITEM(l.ptr(), j)));
                more = true;
            }
    }
    return out;
}

// Partitions are laid end to end: seven circuits over three partitions come out as 0, 3, 6, 1, 4,
// 2, 5.
nb::object in_partition_order(const std::vector<nb::object> &lists) {
    nb::list out;
    for (const nb::object &l : lists)
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(l.ptr()); ++j) check(PyList_Append(out.ptr(), PyList_GET_ITEM(l.ptr(), j)));
    return out;
}

// Joins the partitions' results (a list per partition), then keeps at most
// `count` of them.
nb::object join_results(nb::handle by_part, bool circuit_order, Py_ssize_t count) {
    std::vector<nb::object> lists;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(by_part.ptr()); ++k)
        lists.push_back(vcore::as_list(nb::borrow(PyList_GET_ITEM(by_part.ptr(), k))));
    // Only the host's list operations from here: nothing can change the lists.
    nb::object out = circuit_order ? in_circuit_order(lists) : in_partition_order(lists);
    // Output longer than the circuit count is cut to its first `count` items.
    if (PyList_GET_SIZE(out.ptr()) > count) return own(PyList_GetSlice(out.ptr(), 0, count));
    return out;
}

void finish(nb::handle self, Py_ssize_t count, double start) {
    // The elapsed time runs from the start of execute_distributed, so it covers partitioning, the
    // gather and any fallbacks.
    double elapsed = (vcore::time_time() - start) * 1000.0;
    vcore::add_to(self, VANTOR_ID(total_circuits_executed), pyint(count));
    vcore::add_to(self, VANTOR_ID(total_time_ms), pyfloat(elapsed));
    // count is at least one here, because the body returns early on an empty list before reaching
    // finish.
    if (S.log.enabled(vcore::INFO))
        S.log.info("Distributed execution complete: " + std::to_string(count) + " circuits, " +
                   vcore::fixed(elapsed, 2) + "ms total, " + vcore::fixed(elapsed / (double) count, 2) +
                   "ms per circuit");
}

nb::object empty_lists(Py_ssize_t n) {
    nb::list l;
    for (Py_ssize_t k = 0; k < n; ++k) l.append(nb::list());
    return l;
}

Co execute_distributed_body(nb::handle self, nb::handle circuits, nb::handle shots, nb::handle preserve_order) {
    double start = vcore::time_time();
    Py_ssize_t count = PyList_GET_SIZE(circuits.ptr());
    // An empty circuit list returns before logging or reading the pool, and the totals stay
    // unchanged.
    if (count == 0) co_return nb::list();
    log_distributing(self, count, shots);
    vcore::Ref entries = vcore::call(m_get_enabled_backends, self);
    // When no entry is enabled, RuntimeError is raised before anything is partitioned or run.
    if (!truthy(entries)) vcore::raise(PyExc_RuntimeError, "No enabled backends available");
    // The circuits are split over the enabled entries in their sorted order, so partition k
    // belongs to entries[k].
    vcore::Ref parts = vcore::as_list(vcore::call(m_partition_circuits, self, circuits, entries));
    entries = vcore::as_list(entries.get());
    std::vector<Py_ssize_t> runs;
    nb::object gathering = start_runs(self, entries, parts, shots, runs);
    // Each outcome is either a partition's result list or the exception its run raised.
    vcore::Ref outcomes = vcore::as_list(co_await std::move(gathering));
    // by_part[k]: the results of partition k (empty partitions had no run)
    vcore::Ref by_part = empty_lists(PyList_GET_SIZE(parts.ptr()));
    for (size_t r = 0; r < runs.size(); ++r) {
        Py_ssize_t k = runs[r];
        vcore::Ref outcome = item(outcomes, (Py_ssize_t) r);
        if (PyExceptionInstance_Check(outcome.ptr())) {
            // cancellation and the like are no failure of the backend: they go on
            if (!PyObject_TypeCheck(outcome.ptr(), (PyTypeObject *) PyExc_Exception)) vcore::reraise(outcome);
            vcore::Ref entry = item(entries, k);
            vcore::Ref part = item(parts, k);
            log_partition_failed(entry, outcome);
            // Failed partitions are retried one after another, each awaited before the next. A
            // retry that finds no working entry raises RuntimeError, which propagates from here.
            outcome = co_await call_async(m_execute_with_fallback, self, part, shots, entry);
        }
        // A partition that had no run keeps its empty list.
        check(PySequence_SetItem(by_part.ptr(), k, outcome.ptr()));
    }
    nb::object results = join_results(by_part, truthy(preserve_order), count);
    // The totals change only after every partition has produced results.
    finish(self, count, start);
    co_return results;
}

// ------------------------------------------------------------------ entries
// Arguments are checked when a method is called, before its coroutine
// exists; the body then starts with the checked values.

Co execute_distributed(nb::handle self, nb::handle circuits, nb::handle shots, nb::handle preserve_order) {
    nb::list c = vcore::arg_list(circuits, "circuits");
    // shots is checked at call time, so a bad argument raises before any coroutine exists.
    return execute_distributed_body(self, c, vcore::arg_int(shots, "shots"), preserve_order);
}

Co execute_on_backend(nb::handle self, nb::handle backend, nb::handle circuits, nb::handle shots,
                      nb::handle backend_name, nb::handle partition_idx) {
    nb::list c = vcore::arg_list(circuits, "circuits");
    nb::object s = vcore::arg_int(shots, "shots");
    // backend_name must be a str; it is used as the key into backend_stats when the run is
    // recorded.
    nb::str name = vcore::arg_str(backend_name, "backend_name");
    return execute_on_backend_body(self, backend, c, s, name, vcore::arg_int(partition_idx, "partition_idx"));
}

Co backend_execute_batch(nb::handle self, nb::handle backend, nb::handle circuits, nb::handle shots) {
    nb::list c = vcore::arg_list(circuits, "circuits");
    return backend_execute_batch_body(self, backend, c, vcore::arg_int(shots, "shots"));
}

Co execute_with_fallback(nb::handle self, nb::handle circuits, nb::handle shots, nb::handle failed_backend) {
    nb::list c = vcore::arg_list(circuits, "circuits");
    return execute_with_fallback_body(self, c, vcore::arg_int(shots, "shots"), failed_backend);
}

// ------------------------------------------------------------------ rows

constinit vcore::Method m_update = vcore::method<update>(
    "update", "(self, execution_time_ms: float, success: bool = True) -> None",
    "Records one run: its per-circuit milliseconds and whether it succeeded.");

constinit vcore::Method m_init = vcore::method<init>(
    "__init__", "(self, backends: list[BackendConfig])",
    "A pool over the given entries (the list itself is kept), with a fresh record per name.");
constinit vcore::Method m_get_statistics = vcore::method<get_statistics>(
    "get_statistics", "(self) -> dict[str, Any]", "The pool's totals and each name's statistics.");
constinit vcore::Method m_reset_statistics = vcore::method<reset_statistics>(
    "reset_statistics", "(self) -> None", "Fresh records for the names listed now, totals back to zero.");
constinit vcore::Method m_get_enabled_backends = vcore::method<get_enabled_backends>(
    "_get_enabled_backends", "(self) -> list[BackendConfig]",
    "The enabled entries, by priority and then availability, larger first.");
constinit vcore::Method m_partition_circuits = vcore::method<partition_circuits>(
    "_partition_circuits",
    "(self, circuits: list[dict[str, Any]], backends: list[BackendConfig]) -> list[list[dict[str, Any]]]",
    "Splits the circuits round-robin, one partition per entry.");
// The signature text lists the defaults: shots 1000 and preserve_order True.
constinit vcore::Method m_execute_distributed = vcore::method<execute_distributed>(
    "execute_distributed",
    "(self, circuits: list[dict[str, Any]], shots: int = 1000, preserve_order: bool = True) -> list[ExecutionResult]",
    "Runs the circuits spread over the enabled backends at once, failed parts on another backend.");
constinit vcore::Method m_execute_on_backend = vcore::method<execute_on_backend>(
    "_execute_on_backend",
    "(self, backend: QuantumBackend, circuits: list[dict[str, Any]], shots: int, backend_name: str, "
    "partition_idx: int) -> list[ExecutionResult]",
    "Runs one partition on one backend and records the run.");
constinit vcore::Method m_backend_execute_batch = vcore::method<backend_execute_batch>(
    "_backend_execute_batch",
    "(self, backend: QuantumBackend, circuits: list[dict[str, Any]], shots: int) -> list[ExecutionResult]",
    "The backend's execute_batch when it has one, else one execute_circuit per circuit, all at once.");
constinit vcore::Method m_execute_with_fallback = vcore::method<execute_with_fallback>(
    "_execute_with_fallback",
    "(self, circuits: list[dict[str, Any]], shots: int, failed_backend: BackendConfig) -> list[ExecutionResult]",
    "Runs the circuits on the first other backend, in run order, that succeeds.");

// update is not listed among these methods; it is attached to the BackendStats record during
// module setup.
vcore::ClassDef Spreadrun{"Spreadrun",
                          "Distributes circuit lists over a pool of backends.\n\n"
                          "The circuits are split round-robin over the enabled backends, ordered by priority\n"
                          "and availability, and run on all of them at once; a failed part is re-run whole on\n"
                          "another backend. Every run is recorded in its backend name's BackendStats.",
                          {&m_init, &m_get_statistics, &m_reset_statistics, &m_get_enabled_backends,
                           &m_partition_circuits, &m_execute_distributed, &m_execute_on_backend,
                           &m_backend_execute_batch, &m_execute_with_fallback}};

} // namespace

VANTOR_MODULE(spreadrun, m) {
    vcore::Module mod(m, "vantor.ml.spreadrun",
                      "Circuit distribution across backends: concurrent runs with fallback and per-backend statistics.");
    // The namespace is stored first, because global() reads it to find BackendStats when stats are
    // built.
    S.dict = mod.dict();
    // The keyword names for list.sort(key=...) are built once here and reused by every reorder of
    // the pool.
    S.kw_sort = vcore::kw_names({"key"});
    // The package's backend interface is required: without it the module does not load.
    vcore::from_import(m, "vantor.backends.quantum_backend", {"QuantumBackend", "ExecutionResult"});
    S.log = mod.add_logger();

    using K = vcore::Field::Kind;
    // backend and name have no default and must be given; priority defaults to 0, max_circuits to
    // 100 and enabled to true.
    mod.add_record("BackendConfig", {{"backend", "QuantumBackend"},
                                     {"name", "str"},
                                     {"priority", "int", K::Value, pyint(0)},
                                     {"max_circuits", "int", K::Value, pyint(100)},
                                     {"enabled", "bool", K::Value, nb::bool_(true)}});
    // A new record starts with availability 1.0, so at equal priority a fresh name sorts ahead of
    // any name that has failed.
    mod.add_record("BackendStats",
                   {{"total_circuits", "int", K::Value, pyint(0)},
                    {"total_time_ms", "float", K::Value, pyfloat(0.0)},
                    {"failures", "int", K::Value, pyint(0)},
                    {"average_time_ms", "float", K::Value, pyfloat(0.0)},
                    {"last_used", "Optional[float]", K::Value, nb::none()},
                    {"availability", "float", K::Value, pyfloat(1.0)}},
                   {&m_update});
    mod.add_class(Spreadrun);
}
