// Quantum natural gradient: shift-rule gradients evaluated all at once, a
// metric matrix kept in a first-in-first-out cache, and the step through its
// regularised inverse.
//
// The instance's fields are plain attributes that a caller may read or
// replace; every operation reads them afresh and works on them through the
// interpreter's own number protocol. The caller's parameter vector, losses
// and matrices are whatever the caller hands over: only the metric matrix is
// built here, by a kernel on plain doubles (kernels.cpp).
#include "common/classdef.hpp"
#include "kernels.hpp"

#include <string>
#include <vector>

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
using vcore::setattr;
using vcore::truthy;

// Module state, leaked on purpose so nothing is released after
// finalisation. The module's names (np, GradientResult, QFIMResult, logger)
// are found in its namespace when used.
struct State {
    // The module namespace, read by global() on each use. Replacing np, a record class or a logger
    // name there takes effect on the next call.
    PyObject *dict;
    vcore::Logger log;
    PyObject *kw_gradient; // keyword names of GradientResult(...)
    PyObject *kw_qfim;     // keyword names of QFIMResult(...)
};
// A single process-wide instance, filled by VANTOR_MODULE at load, before any method can run.
State S;

nb::object global(PyObject *name) { return vcore::global(S.dict, name); }
nb::object np() { return global(VANTOR_ID(np)); }

// Python's > is used, so any comparable values work. An exception from the comparison is raised by
// check.
bool greater(nb::handle a, nb::handle b) { return check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT)) != 0; }

// The rows that bodies call on self.
extern vcore::Method m_parameter_shift_gradient, m_compute_qfim, m_invert_qfim, m_get_cache_key;

// The metric matrix of `parameters` as a new float64 array. The distance
// weights come from numpy's exp, so the matrix holds the values numpy gives.
nb::object build_metric(nb::handle parameters, Py_ssize_t n) {
    // Each entry is indexed with a Python int and passed through Python's abs, so any indexable,
    // numeric parameters object works.
    std::vector<double> abs_params((size_t) n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object index = pyint(i);
        nb::object p = own(PyObject_GetItem(parameters.ptr(), index.ptr()));
        nb::object a = own(PyNumber_Absolute(p.ptr()));
        double d = PyFloat_AsDouble(a.ptr());
        // PyFloat_AsDouble returns -1.0 both as a real value and as its error signal, so the
        // pending error is what decides.
        if (d == -1.0 && PyErr_Occurred()) vcore::raise_current();
        abs_params[(size_t) i] = d;
    }
    nb::object numpy = np();
    // There are n - 1 index distances, or none when n is 0 or 1. Example n = 3: args becomes
    // [-1/3, -2/3] and weights their exponentials.
    Py_ssize_t m = n > 0 ? n - 1 : 0;
    nb::object args = numpy.attr("zeros")(m);
    {
        // The writable view lives only inside this block, so it is closed before numpy's exp reads
        // the array.
        vcore::ArrayView b;
        b.open_or_raise(args, "numpy.zeros", true);
        for (Py_ssize_t d = 1; d <= m; ++d) b.data()[d - 1] = (double) -d / (double) n;
    }
    nb::object weights = numpy.attr("exp")(args);
    nb::object f = numpy.attr("zeros")(nb::make_tuple(n, n));
    vcore::ArrayView wb, fb;
    wb.open_or_raise(weights, "numpy.exp");
    fb.open_or_raise(f, "numpy.zeros", true);
    // The kernel reads m weights and writes n*n doubles with no checks of its own. This test keeps
    // any other sizes out of it.
    if (wb.size() != m || fb.size() != n * n) vcore::raise(PyExc_ValueError, "metric arrays of unexpected size");
    // Example n = 3 with parameters (-2, 0, 1): the diagonal is 1.2, 1.0, 1.1, and f[0][2] =
    // f[2][0] = 0.1 * weights[1].
    curvestep::kern::fill_metric(fb.data(), abs_params, wb.data());
    return f;
}

nb::object make_qfim_result(nb::handle qfim, nb::handle ms, nb::handle executions, bool hit) {
    nb::object record = global(VANTOR_ID(QFIMResult));
    // The values follow the order of kw_qfim: matrix, time in ms, execution count, cache_hit.
    return call_kw(record, {qfim, ms, executions, hit ? Py_True : Py_False}, S.kw_qfim);
}

// The metric matrix step: a copy from the cache, or a new matrix stored
// there first-in-first-out. It never waits.
nb::object qfim_step(nb::handle self, nb::handle circuit_fn, nb::handle parameters) {
    // use_qfim_cache is read on each call. When it is false, key stays null and is never used.
    bool cached = truthy(getattr(self, VANTOR_ID(use_qfim_cache)));
    nb::object key;
    if (cached) {
        key = vcore::call(m_get_cache_key, self, circuit_fn, parameters);
        nb::object cache = getattr(self, VANTOR_ID(qfim_cache));
        // Membership goes through the cache's own __contains__.
        if (check(PySequence_Contains(cache.ptr(), key.ptr()))) {
            vcore::add_to(self, VANTOR_ID(cache_hits));
            if (S.log.enabled(vcore::DEBUG)) {
                nb::object prefix = own(PySequence_GetSlice(key.ptr(), 0, 8));
                S.log.debug("QFIM cache hit (key=" + vcore::str_of(prefix) + "...)");
            }
            // The cache is fetched again from self rather than reusing the object tested above.
            nb::object stored = own(PyObject_GetItem(getattr(self, VANTOR_ID(qfim_cache)).ptr(), key.ptr()));
            // On a hit the stored matrix is copied, so the caller's changes never reach the cache.
            // The new record reports 0 ms, 0 executions and cache_hit True.
            nb::object copy = call_method(getattr(stored, VANTOR_ID(qfim)), VANTOR_ID(copy));
            return make_qfim_result(copy, pyfloat(0.0), pyint(0), true);
        }
        vcore::add_to(self, VANTOR_ID(cache_misses));
    }
    double start = vcore::time_time();
    // The count of n executions is reported, although no circuit runs for the metric.
    Py_ssize_t n = vcore::length(parameters);
    nb::object f = build_metric(parameters, n);
    double ms = (vcore::time_time() - start) * 1000.0;
    nb::object result = make_qfim_result(f, pyfloat(ms), pyint(n), false);
    if (cached) {
        nb::object cache = getattr(self, VANTOR_ID(qfim_cache));
        // The record stored is the one returned to the caller; later hits copy its matrix.
        check(PyObject_SetItem(cache.ptr(), key.ptr(), result.ptr()));
        // Eviction happens after the store, with at most one entry removed per miss. Example: with
        // cache_size 2, the third distinct key makes the length 3, and the first-inserted key is
        // removed. With cache_size 0, the entry just stored is the oldest and is removed at once.
        if (greater(pyint(vcore::length(cache)), getattr(self, VANTOR_ID(cache_size)))) {
            // the oldest store: insertion order, never moved by a hit
            nb::object it = own(PyObject_GetIter(cache.ptr()));
            nb::object oldest = nb::steal(PyIter_Next(it.ptr()));
            // A null result with no pending error means the cache iterated as empty. StopIteration
            // is then raised, as next() would raise it.
            if (!oldest.is_valid()) {
                if (PyErr_Occurred()) vcore::raise_current();
                PyErr_SetNone(PyExc_StopIteration); // next() of an empty map
                vcore::raise_current();
            }
            check(PyObject_DelItem(cache.ptr(), oldest.ptr()));
        }
    }
    if (S.log.enabled(vcore::DEBUG)) {
        std::string k = std::to_string(n);
        S.log.debug("QFIM computed: " + k + "\u00d7" + k + " matrix, " + k + " executions, " + vcore::fixed(ms, 2) +
                    "ms");
    }
    return result;
}

// --- shift-rule gradient

// np.zeros(n), and every evaluation created (none started): plus 0,
// minus 0, plus 1, minus 1, ... gathered so that the first failure fails
// the whole.
nb::object start_evaluations(nb::handle self, nb::handle circuit_fn, nb::handle parameters, nb::handle loss_fn,
                             nb::handle shots, Py_ssize_t n) {
    std::vector<nb::object> aws;
    // Every evaluation is created before any runs: two per parameter, so 2n in all.
    aws.reserve((size_t) (2 * n));
    try {
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object index = pyint(i);
            nb::object shifted[2];
            for (int sign = 0; sign < 2; ++sign) {
                // Each shift works on its own copy of parameters, so the plus and minus arrays
                // never share storage with each other or with the caller's array.
                nb::object copy = call_method(parameters, VANTOR_ID(copy));
                nb::object x = own(PyObject_GetItem(copy.ptr(), index.ptr()));
                nb::object delta = getattr(self, VANTOR_ID(parameter_shift_delta));
                // The shifted element is written back with SetItem below, whether the in-place
                // operation changed x itself or returned a new object.
                x = own(sign == 0 ? PyNumber_InPlaceAdd(x.ptr(), delta.ptr())
                                  : PyNumber_InPlaceSubtract(x.ptr(), delta.ptr()));
                check(PyObject_SetItem(copy.ptr(), index.ptr(), x.ptr()));
                shifted[sign] = std::move(copy);
            }
            // The plus evaluation of index i lands at position 2i and the minus at 2i + 1;
            // shift_rule reads them in that order.
            for (int sign = 0; sign < 2; ++sign) {
                // _evaluate_loss is looked up on self each time, so an override is used. Calling
                // it returns an awaitable that has not yet run.
                nb::object evaluate = getattr(self, VANTOR_ID(_evaluate_loss));
                PyObject *a[] = {circuit_fn.ptr(), shifted[sign].ptr(), loss_fn.ptr(), shots.ptr()};
                aws.push_back(own(PyObject_Vectorcall(evaluate.ptr(), a, 4, nullptr)));
            }
        }
    } catch (...) {
        // If any step fails, the awaitables already made are closed so none of them is left
        // unawaited, and the error is raised again.
        vcore::close_unrun(aws);
        throw;
    }
    return vcore::gather(std::move(aws), false);
}

// gradient[i] = (loss(plus i) - loss(minus i)) / (2 * shift)
nb::object shift_rule(nb::handle self, nb::handle gradient, nb::handle gathered, Py_ssize_t n) {
    nb::object results = vcore::as_list(nb::borrow(gathered));
    nb::object two = pyint(2);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Example: delta 0.5, plus 1.2 and minus 0.8 give (1.2 - 0.8) / (2 * 0.5) = 0.4.
        nb::object plus = own(PySequence_GetItem(results.ptr(), 2 * i));
        nb::object minus = own(PySequence_GetItem(results.ptr(), 2 * i + 1));
        nb::object diff = own(PyNumber_Subtract(plus.ptr(), minus.ptr()));
        // parameter_shift_delta is read again for each index.
        nb::object delta = getattr(self, VANTOR_ID(parameter_shift_delta));
        nb::object span = own(PyNumber_Multiply(two.ptr(), delta.ptr()));
        nb::object q = own(PyNumber_TrueDivide(diff.ptr(), span.ptr()));
        nb::object index = pyint(i);
        check(PyObject_SetItem(gradient.ptr(), index.ptr(), q.ptr()));
    }
    // Two evaluations per parameter: 2n in all.
    nb::object executions = pyint(2 * (long long) n);
    return nb::make_tuple(gradient, executions);
}

Co parameter_shift_gradient_body(nb::handle self, nb::handle circuit_fn, nb::handle parameters, nb::handle loss_fn,
                                 nb::handle shots) {
    Py_ssize_t n = vcore::length(parameters);
    // The gradient array is made before any evaluation starts. A Ref keeps it alive across the
    // suspension below.
    vcore::Ref gradient = np().attr("zeros")(n);
    nb::object gathering = start_evaluations(self, circuit_fn, parameters, loss_fn, shots, n);
    vcore::Ref results = co_await std::move(gathering);
    co_return shift_rule(self, gradient, results, n);
}

// circuit_fn(parameters), run on the backend; what the backend yields is
// not read.
nb::object run_circuit(nb::handle self, nb::handle circuit_fn, nb::handle parameters, nb::handle shots) {
    // circuit_fn is called synchronously. Only the backend call is awaited, by the caller of
    // run_circuit.
    nb::object circuit = own(PyObject_CallOneArg(circuit_fn.ptr(), parameters.ptr()));
    nb::object backend = getattr(self, VANTOR_ID(backend));
    return call_method(backend, VANTOR_ID(execute_circuit), {circuit, shots});
}

Co evaluate_loss_body(nb::handle self, nb::handle circuit_fn, nb::handle parameters, nb::handle loss_fn,
                      nb::handle shots) {
    co_await run_circuit(self, circuit_fn, parameters, shots);
    // The loss is computed at the same parameters the circuit ran with; the backend's output is
    // discarded.
    co_return own(PyObject_CallOneArg(loss_fn.ptr(), parameters.ptr()));
}

Co compute_qfim_body(nb::handle self, nb::handle circuit_fn, nb::handle parameters, nb::handle) {
    // shots is checked by the entry but not used. Nothing here is awaited, so the matrix step runs
    // at once.
    co_return qfim_step(self, circuit_fn, parameters);
}

// --- the natural-gradient step

void log_step_start(nb::handle parameters, nb::handle shots) {
    // The length is taken even when debug logging is off, so a parameters object without a length
    // fails here regardless.
    Py_ssize_t n = vcore::length(parameters);
    if (S.log.enabled(vcore::DEBUG))
        S.log.debug("Computing natural gradient for " + std::to_string(n) + " parameters (shots=" +
                    vcore::str_of(shots) + ")");
}

// The step through the inverse, the log line, and the record with the
// loss at the unshifted parameters.
nb::object finish_step(nb::handle self, double start, nb::handle gradient, nb::handle grad_executions,
                       nb::handle record, nb::handle parameters, nb::handle loss_fn) {
    // The inverse is reached through the _invert_qfim method row, with the record's matrix.
    nb::object inverse = vcore::call(m_invert_qfim, self, getattr(record, VANTOR_ID(qfim)));
    nb::object step = own(PyNumber_MatrixMultiply(inverse.ptr(), gradient.ptr()));
    // The total time counts from the start of estimate_natural_gradient, including both awaited
    // steps.
    double total_ms = (vcore::time_time() - start) * 1000.0;
    // Gradient executions plus the record's count. Example n = 3: 6 + 3 = 9 on a miss, and 6 + 0 =
    // 6 on a hit.
    nb::object executions =
        own(PyNumber_Add(grad_executions.ptr(), getattr(record, VANTOR_ID(n_circuit_executions)).ptr()));
    if (S.log.enabled(vcore::DEBUG))
        S.log.debug("Natural gradient computed: " + vcore::str_of(executions) + " circuit executions, " +
                    vcore::fixed(total_ms, 2) + "ms, QFIM cache_hit=" +
                    vcore::str_of(getattr(record, VANTOR_ID(cache_hit))));
    // loss_fn is called once more at the caller's unshifted parameters, synchronously and after
    // the step is computed.
    nb::object value = own(PyObject_CallOneArg(loss_fn.ptr(), parameters.ptr()));
    nb::object ms = pyfloat(total_ms);
    return call_kw(global(VANTOR_ID(GradientResult)), {step, value, executions, ms}, S.kw_gradient);
}

Co estimate_natural_gradient_body(nb::handle self, nb::handle circuit_fn, nb::handle parameters, nb::handle loss_fn,
                                  nb::handle shots) {
    double start = vcore::time_time();
    log_step_start(parameters, shots);
    vcore::Ref gradient, executions;
    {
        nb::object pair =
            co_await call_async(m_parameter_shift_gradient, self, circuit_fn, parameters, loss_fn, shots);
        nb::object parts[2];
        // The result must unpack into exactly two parts.
        vcore::unpack(pair, parts, 2);
        gradient = std::move(parts[0]);
        executions = std::move(parts[1]);
    }
    vcore::Ref record = co_await call_async(m_compute_qfim, self, circuit_fn, parameters, shots);
    co_return finish_step(self, start, gradient, executions, record, parameters, loss_fn);
}

// ------------------------------------------------------------------ entries
// `shots` is checked when a method is called, before its coroutine exists.

void init(nb::handle self, nb::handle backend, nb::handle regularization, nb::handle cache_size,
          nb::handle parameter_shift_delta, nb::handle use_qfim_cache) {
    // Every argument is converted before any attribute is set, so a bad argument leaves the
    // instance without any of these fields.
    double reg = vcore::arg_double(regularization);
    nb::object size = vcore::arg_int(cache_size, "cache_size");
    double delta = vcore::arg_double(parameter_shift_delta);
    bool use = truthy(use_qfim_cache);
    nb::object zero = pyint(0);
    setattr(self, VANTOR_ID(backend), backend);
    setattr(self, VANTOR_ID(regularization), pyfloat(reg));
    setattr(self, VANTOR_ID(cache_size), size);
    setattr(self, VANTOR_ID(parameter_shift_delta), pyfloat(delta));
    setattr(self, VANTOR_ID(use_qfim_cache), nb::bool_(use));
    // Each instance gets its own new cache dict.
    setattr(self, VANTOR_ID(qfim_cache), nb::dict());
    setattr(self, VANTOR_ID(cache_hits), zero);
    setattr(self, VANTOR_ID(cache_misses), zero);
    if (S.log.enabled(vcore::INFO))
        S.log.info("Initialized curvestep: regularization=" + vcore::float_repr(reg) +
                   ", cache_size=" + vcore::str_of(size));
}

Co estimate_natural_gradient(nb::handle self, nb::handle circuit_fn, nb::handle parameters, nb::handle loss_fn,
                             nb::handle shots, nb::handle, nb::handle) {
    // batch_x and batch_y are accepted and never read.
    return estimate_natural_gradient_body(self, circuit_fn, parameters, loss_fn, vcore::arg_int(shots, "shots"));
}

Co parameter_shift_gradient(nb::handle self, nb::handle circuit_fn, nb::handle parameters, nb::handle loss_fn,
                            nb::handle shots) {
    return parameter_shift_gradient_body(self, circuit_fn, parameters, loss_fn, vcore::arg_int(shots, "shots"));
}

Co evaluate_loss(nb::handle self, nb::handle circuit_fn, nb::handle parameters, nb::handle loss_fn,
                 nb::handle shots) {
    return evaluate_loss_body(self, circuit_fn, parameters, loss_fn, vcore::arg_int(shots, "shots"));
}

Co compute_qfim(nb::handle self, nb::handle circuit_fn, nb::handle parameters, nb::handle shots) {
    return compute_qfim_body(self, circuit_fn, parameters, vcore::arg_int(shots, "shots"));
}

// (qfim + regularization * I)^-1, or its pseudo-inverse when singular.
nb::object invert_qfim(nb::handle self, nb::handle qfim) {
    Py_ssize_t n = vcore::length(qfim);
    nb::object numpy = np();
    // Example: with regularization 0.01 and n = 2, r is qfim + 0.01 * I.
    nb::object eye = numpy.attr("eye")(n);
    nb::object reg = getattr(self, VANTOR_ID(regularization));
    // regularization is read from the attribute, so a caller's replacement value applies on the
    // next inversion.
    nb::object shift = own(PyNumber_Multiply(reg.ptr(), eye.ptr()));
    nb::object r = own(PyNumber_Add(qfim.ptr(), shift.ptr()));
    nb::object failure;
    try {
        return np().attr("linalg").attr("inv")(r);
    } catch (nb::python_error &e) {
        nb::object singular = np().attr("linalg").attr("LinAlgError");
        // Only numpy's LinAlgError falls back to the pseudo-inverse; any other error propagates
        // unchanged.
        if (!e.matches(singular)) throw;
        failure = nb::borrow(e.value());
    }
    // As in an except block: what fails from here on carries the inversion's error as its context.
    vcore::Handling handling(failure);
    if (S.log.enabled(vcore::WARNING)) S.log.warning("QFIM inversion failed, using pseudo-inverse");
    // The pseudo-inverse is taken of the same regularised matrix r.
    return np().attr("linalg").attr("pinv")(r);
}

// md5 of "<circuit_fn.__name__>_<len(parameters)>", hashlib looked up when used.
nb::object get_cache_key(nb::handle, nb::handle circuit_fn, nb::handle parameters) {
    nb::object name = getattr(circuit_fn, VANTOR_ID(__name__));
    // format() of __name__ gives its text. Example: "ansatz" with 4 parameters gives "ansatz_4",
    // which is UTF-8 encoded and hashed.
    nb::object text = own(PyObject_Format(name.ptr(), nullptr));
    Py_ssize_t n = vcore::length(parameters);
    nb::object key = own(PyUnicode_FromFormat("%U_%zd", text.ptr(), n));
    nb::object bytes = own(PyUnicode_AsUTF8String(key.ptr()));
    // hashlib is imported on each call.
    nb::object digest = vcore::import_attr("hashlib", "md5")(bytes);
    return call_method(digest, VANTOR_ID(hexdigest));
}

nb::object get_statistics(nb::handle self) {
    nb::object hits = getattr(self, VANTOR_ID(cache_hits));
    nb::object misses = getattr(self, VANTOR_ID(cache_misses));
    nb::object total = own(PyNumber_Add(hits.ptr(), misses.ptr()));
    // The hit rate is hits over total, or 0.0 when the total is not above 0. Example: 3 hits and 1
    // miss give 0.75.
    nb::object rate = greater(total, pyint(0)) ? own(PyNumber_TrueDivide(hits.ptr(), total.ptr())) : pyfloat(0.0);
    nb::dict d;
    // This entry is the current number of cached matrices, not the configured cache_size limit.
    d["cache_size"] = pyint(vcore::length(getattr(self, VANTOR_ID(qfim_cache))));
    d["cache_hits"] = hits;
    d["cache_misses"] = misses;
    d["cache_hit_rate"] = rate;
    d["regularization"] = getattr(self, VANTOR_ID(regularization));
    return d;
}

void clear_cache(nb::handle self) {
    // The cache is cleared in place, so the dict object held in qfim_cache stays the same.
    call_method(getattr(self, VANTOR_ID(qfim_cache)), VANTOR_ID(clear));
    nb::object zero = pyint(0);
    setattr(self, VANTOR_ID(cache_hits), zero);
    setattr(self, VANTOR_ID(cache_misses), zero);
}

// ------------------------------------------------------------------ rows

#define CIRCUIT_FN "circuit_fn: Callable[[np.ndarray], Dict[str, Any]]"
#define LOSS_FN "loss_fn: Callable[[np.ndarray], float]"

// Every default written in this signature goes through the conversions in init.
constinit vcore::Method m_init = vcore::method<init>(
    "__init__",
    "(self, backend: QuantumBackend, regularization: float = 0.01, cache_size: int = 100, "
    "parameter_shift_delta: float = 1.5707963267948966, use_qfim_cache: bool = True) -> None",
    "A natural-gradient estimator running its circuits on `backend`.");
constinit vcore::Method m_estimate_natural_gradient = vcore::method<estimate_natural_gradient>(
    "estimate_natural_gradient",
    "(self, " CIRCUIT_FN ", parameters: np.ndarray, " LOSS_FN ", shots: int = 1000, batch_x: Any = None, "
    "batch_y: Any = None) -> GradientResult",
    "One natural-gradient step: shift-rule gradient, metric matrix, regularised inverse times gradient.");
// This row and the other rows named by the extern declaration are the ones the bodies call on
// self.
constinit vcore::Method m_parameter_shift_gradient = vcore::method<parameter_shift_gradient>(
    "_parameter_shift_gradient",
    "(self, " CIRCUIT_FN ", parameters: np.ndarray, " LOSS_FN ", shots: int) -> Tuple[np.ndarray, int]",
    "The shift-rule gradient, all 2n evaluations at once, and the execution count 2n.");
constinit vcore::Method m_evaluate_loss = vcore::method<evaluate_loss>(
    "_evaluate_loss", "(self, " CIRCUIT_FN ", parameters: np.ndarray, " LOSS_FN ", shots: int) -> float",
    "Runs the circuit for `parameters` on the backend, then returns the loss at them.");
constinit vcore::Method m_compute_qfim = vcore::method<compute_qfim>(
    "_compute_qfim", "(self, " CIRCUIT_FN ", parameters: np.ndarray, shots: int) -> QFIMResult",
    "The metric matrix for `parameters`, from the cache when it holds one.");
constinit vcore::Method m_invert_qfim = vcore::method<invert_qfim>(
    "_invert_qfim", "(self, qfim: np.ndarray) -> np.ndarray",
    "The inverse of qfim plus regularization times the identity (pseudo-inverse when singular).");
constinit vcore::Method m_get_cache_key = vcore::method<get_cache_key>(
    "_get_cache_key", "(self, circuit_fn: Callable[..., Any], parameters: np.ndarray) -> str",
    "The cache key: MD5 of the circuit function's name and the parameter count.");
constinit vcore::Method m_get_statistics = vcore::method<get_statistics>(
    "get_statistics", "(self) -> Dict[str, Any]", "Cache size, hits, misses, hit rate and regularization.");
constinit vcore::Method m_clear_cache = vcore::method<clear_cache>(
    "clear_cache", "(self) -> None", "Empties the metric cache and resets its counters.");

// The docstring states the approximation and the cache-key rule, which make cached matrices reused
// across parameter values.
vcore::ClassDef Curvestep{
    "Curvestep",
    "Quantum natural-gradient steps on a backend.\n\n"
    "Each step takes the shift-rule gradient of the caller's loss (all 2n shifted evaluations run\n"
    "at once), a metric matrix F, and returns inv(F + regularization * I) @ gradient.\n\n"
    "The metric is a deliberate approximation, not the quantum Fisher information of the circuit:\n"
    "its diagonal is 1 + 0.1 * |parameter| and its off-diagonal entries 0.1 * exp(-|i - j| / n);\n"
    "no circuit is run for it. Matrices are cached first-in-first-out under a key made of the\n"
    "circuit function's __name__ and the parameter count alone, so later steps with other\n"
    "parameter values, or another function of the same name and size, reuse the stored matrix.",
    {&m_init, &m_estimate_natural_gradient, &m_parameter_shift_gradient, &m_evaluate_loss, &m_compute_qfim,
     &m_invert_qfim, &m_get_cache_key, &m_get_statistics, &m_clear_cache}};

} // namespace

VANTOR_MODULE(curvestep, m) {
    vcore::Module mod(m, "vantor.ml.curvestep",
                      "Quantum natural gradient: shift-rule gradients and a cached metric matrix.");
    S.dict = mod.dict();
    // numpy is bound as np in the namespace, where np() finds it on each call.
    mod.add("np", nb::module_::import_("numpy"));
    vcore::import_numpy();
    // The backend interface and the gradient record are required: without
    // them the module does not load.
    mod.add("QuantumBackend", vcore::import_name("vantor.backends.quantum_backend", "QuantumBackend"));
    mod.add("GradientResult", vcore::import_name("vantor.ml.gradients", "GradientResult"));
    // Each tuple's order must match the positions of the values passed with call_kw in finish_step
    // and make_qfim_result.
    S.kw_gradient = vcore::kw_names({"gradients", "function_value", "n_circuit_executions", "computation_time_ms"});
    S.kw_qfim = vcore::kw_names({"qfim", "computation_time_ms", "n_circuit_executions", "cache_hit"});
    S.log = mod.add_logger();
    using F = vcore::Field;
    // cache_hit defaults to False; make_qfim_result always passes it explicitly.
    mod.add_record("QFIMResult", {F{"qfim", "np.ndarray"},
                                  F{"computation_time_ms", "float"},
                                  F{"n_circuit_executions", "int"},
                                  F{"cache_hit", "bool", F::Value, nb::bool_(false)}});
    mod.add_class(Curvestep);
}
