// The IonQ service handle and the job calls. Every call into cirq-ionq is
// synchronous: once initialised, a job call runs to its end without
// suspending.
#include "gatebridge.hpp"
#include "kernels.hpp"

#include <string>

namespace gatebridge {
namespace {

// Notes every key the service may be made with. Given none (or an empty
// one), cirq-ionq takes one from the environment, CIRQ_IONQ_API_KEY before
// IONQ_API_KEY, as it reads them when the service is made: both are noted.
void note_service_keys(nb::handle self, nb::handle key) {
    vcore::note_key(self, key); // its errors may quote it after api_key changes
    // A truthy key is what the service will use, so the environment is not read.
    if (truthy(key)) return;
    nb::object get = vcore::import_attr("os", "environ").attr("get");
    for (const char *name : {"CIRQ_IONQ_API_KEY", "IONQ_API_KEY"}) vcore::note_key(self, get(name));
}

// The early return means a second call keeps the existing service. Keys are noted before the
// service is built, so errors from the constructor can be masked. _initialized is set only after
// _service, so a failed construction leaves the backend uninitialised.
void do_initialize(nb::handle self) {
    if (truthy(getattr(self, VANTOR_ID(_initialized)))) return;
    try {
        // Cirq is imported first, so a missing Cirq also yields the install message below.
        import_cirq();
        nb::object ionq = import_module(VANTOR_ID(cirq_ionq));
        nb::object service_type = getattr(ionq, VANTOR_ID(Service));
        nb::object key = getattr(self, VANTOR_ID(api_key));
        note_service_keys(self, key);
        nb::object service = call_kw(service_type, {key}, S.kw_api_key);
        setattr(self, VANTOR_ID(_service), service);
        setattr(self, VANTOR_ID(_initialized), Py_True);
        if (S.log.enabled(vcore::INFO))
            S.log.info(self, "Initialized Cirq-IonQ backend: " + vcore::str_of(getattr(self, VANTOR_ID(target))));
    } catch (nb::python_error &e) {
        // Errors that vcore::is_error rejects propagate unchanged. Any ImportError becomes the
        // install hint; everything else becomes a RuntimeError whose text has the backend's keys
        // masked.
        if (!vcore::is_error(e)) throw;
        if (e.matches(PyExc_ImportError))
            vcore::reraise(vcore::unchained_error(PyExc_ImportError, "cirq-ionq not installed. Install it with: pip install cirq-ionq"));
        vcore::reraise(vcore::unchained_error(PyExc_RuntimeError, "Failed to initialize Cirq-IonQ backend: " +
                                                                       error_text(self, e.value())));
    }
}

} // namespace

Co initialize(nb::handle self) {
    do_initialize(self);
    co_return nb::none();
}

// After close, the next job call initialises again through ensure_initialized and builds a new
// service.
Co close(nb::handle self) {
    setattr(self, VANTOR_ID(_service), Py_None);
    setattr(self, VANTOR_ID(_initialized), Py_False);
    if (S.log.enabled(vcore::INFO)) S.log.info("Closed Cirq-IonQ backend");
    co_return nb::none();
}

// Reports the flag only; no request is made to the service.
nb::object is_available(nb::handle self) { return getattr(self, VANTOR_ID(_initialized)); }

namespace {

// The translated circuit with one measurement of every qubit under "result".
nb::object prepare(nb::handle self, nb::handle circuit) {
    nb::object cirq = import_cirq();
    // Translation goes through the m_convert_to_cirq row, and the measurement is appended to the
    // circuit it returns, which is then handed back.
    nb::object translated = vcore::call(m_convert_to_cirq, self, circuit);
    nb::object qubits = line_qubits(cirq, circuit);
    // cirq.measure takes the qubits as positional arguments, hence the tuple and the star call,
    // with key="result".
    nb::object args = own(PySequence_Tuple(qubits.ptr()));
    nb::object measure = vcore::call_star_kw(getattr(cirq, VANTOR_ID(measure)), args, {S.result_key}, S.kw_key);
    vcore::call_method(translated, VANTOR_ID(append), {measure});
    return translated;
}

nb::object service_of(nb::handle self) { return getattr(self, VANTOR_ID(_service)); }

nb::object create_job(nb::handle self, nb::handle prepared, nb::handle shots, nb::handle name) {
    nb::object service = service_of(self);
    nb::object target = getattr(self, VANTOR_ID(target));
    // The four values must follow the order of the keywords in S.kw_job.
    return call_kw(getattr(service, VANTOR_ID(create_job)), {prepared, shots, target, name}, S.kw_job);
}

// The job's result: the first of a list, or the one result given.
nb::object select_result(nb::handle job) {
    nb::object results = vcore::call_method(job, VANTOR_ID(results));
    // Any non-list value is taken as the single result; an empty list is a ValueError.
    if (!PyList_Check(results.ptr())) return results;
    if (check(PyObject_Size(results.ptr())) == 0) vcore::raise(PyExc_ValueError, "No results returned from IonQ job");
    nb::object zero = vcore::pyint(0);
    return own(PyObject_GetItem(results.ptr(), zero.ptr()));
}

// options["name"] when given (None included), else `fallback`.
nb::object job_name(nb::handle options, nb::handle fallback) {
    // A "name" key mapped to None yields None, not the fallback.
    if (check(PySequence_Contains(options.ptr(), VANTOR_ID(name))))
        return own(PyObject_GetItem(options.ptr(), VANTOR_ID(name)));
    return nb::borrow(fallback);
}

void log_error(nb::handle self, const char *prefix, const nb::python_error &e) {
    // Masking and formatting happen only when ERROR is enabled.
    if (S.log.enabled(vcore::ERROR)) log_failure(vcore::ERROR, self, prefix, e.value());
}

nb::object run_execute(nb::handle self, nb::handle circuit, nb::handle shots, nb::handle options) {
    // prepare runs outside the try, so translation errors are not logged here, though keyless
    // still masks them.
    nb::object prepared = prepare(self, circuit);
    try {
        nb::object fallback = pystr("quantum_db_query");
        nb::object name = job_name(options, fallback);
        nb::object job = create_job(self, prepared, shots, name);
        nb::object result = select_result(job);
        return vcore::call(m_convert_result, self, result, shots, circuit);
    } catch (nb::python_error &e) {
        if (!vcore::is_error(e)) throw;
        log_error(self, "Circuit execution failed: ", e);
        throw;
    }
}

nb::object run_submit(nb::handle self, nb::handle circuit, nb::handle shots, nb::handle options) {
    nb::object prepared = prepare(self, circuit);
    try {
        nb::object task = vcore::call_method(global(VANTOR_ID(asyncio)), VANTOR_ID(current_task));
        // The fallback is "quantum_ml_" plus the current asyncio task's name, for example
        // "quantum_ml_Task-3".
        nb::object fallback = pystr("quantum_ml_" + vcore::str_of(vcore::call_method(task, VANTOR_ID(get_name))));
        nb::object name = job_name(options, fallback);
        nb::object job = create_job(self, prepared, shots, name);
        nb::object job_id = vcore::call_method(job, VANTOR_ID(job_id));
        // The id is logged before the type check, so a non-str id still appears in the debug line;
        // None is accepted.
        if (S.log.enabled(vcore::DEBUG)) S.log.debug(self, "Submitted job: " + vcore::str_of(job_id));
        if (!job_id.is_none() && !PyUnicode_Check(job_id.ptr()))
            vcore::raise(PyExc_TypeError, "Expected str, got " + vcore::py_type_name(job_id));
        return job_id;
    } catch (nb::python_error &e) {
        if (!vcore::is_error(e)) throw;
        log_error(self, "Job submission failed: ", e);
        throw;
    }
}

nb::object run_status(nb::handle self, nb::handle job_id) {
    try {
        nb::object job = vcore::call_method(service_of(self), VANTOR_ID(get_job), {job_id});
        // The status is turned into text, lowercased and mapped by kern::status_word. For example,
        // "Completed" gives "completed", "canceled" gives "failed" and "ready" gives "submitted".
        nb::object text = own(PyObject_Str(vcore::call_method(job, VANTOR_ID(status)).ptr()));
        std::string lowered = vcore::text_of(vcore::call_method(text, VANTOR_ID(lower)));
        return pystr(kern::status_word(lowered));
    } catch (nb::python_error &e) {
        if (!vcore::is_error(e)) throw;
        // Unlike the other job calls, a failure here is logged and reported as "failed" instead of
        // raised.
        log_error(self, "Error checking job status: ", e);
    }
    return pystr("failed");
}

nb::object run_result(nb::handle self, nb::handle job_id, nb::handle circuit) {
    try {
        nb::object job = vcore::call_method(service_of(self), VANTOR_ID(get_job), {job_id});
        nb::object result = select_result(job);
        // The result defaults to 1000 shots when the job has no repetitions attribute; when it has
        // one, it is called.
        nb::object shots = vcore::pyint(1000);
        if (nb::object reps = attr_if_any(job, VANTOR_ID(repetitions)); reps.is_valid())
            shots = own(PyObject_CallNoArgs(reps.ptr()));
        return vcore::call(m_convert_result, self, result, shots, circuit);
    } catch (nb::python_error &e) {
        if (!vcore::is_error(e)) throw;
        log_error(self, "Error fetching job result: ", e);
        throw;
    }
}

// The first step of the four job calls, outside their own error handling.
// Nothing suspends after it.
Co ensure_initialized(nb::handle self) {
    // Only this call may suspend; everything after it runs synchronously.
    if (!truthy(getattr(self, VANTOR_ID(_initialized)))) co_await vcore::call_async(m_initialize, self);
    co_return nb::none();
}

// What a job call gives once initialised; an error it lets through leaves
// with the key masked inside it.
template <typename F> nb::object keyless(nb::handle self, F run) {
    try {
        return run();
    } catch (nb::python_error &e) {
        // The masker returns either the same exception or a masked replacement; only a replacement
        // is re-raised, otherwise the original is rethrown with its traceback.
        if (nb::object r = keys_of(self).error(e.value(), kJobCall); !r.is(e.value())) vcore::reraise(r);
        throw;
    }
}

Co execute_circuit_body(nb::handle self, nb::handle circuit, nb::handle shots, nb::handle options) {
    // Initialisation errors arise outside keyless, but do_initialize has already masked their
    // text.
    co_await ensure_initialized(self);
    co_return keyless(self, [&] { return run_execute(self, circuit, shots, options); });
}

Co submit_job_async_body(nb::handle self, nb::handle circuit, nb::handle shots, nb::handle options) {
    co_await ensure_initialized(self);
    co_return keyless(self, [&] { return run_submit(self, circuit, shots, options); });
}

Co check_job_status_body(nb::handle self, nb::handle job_id) {
    co_await ensure_initialized(self);
    co_return keyless(self, [&] { return run_status(self, job_id); });
}

Co get_job_result_body(nb::handle self, nb::handle job_id, nb::handle circuit) {
    co_await ensure_initialized(self);
    co_return keyless(self, [&] { return run_result(self, job_id, circuit); });
}

} // namespace

// Entries: arguments are checked when the call is made, before the
// coroutine exists.
Co execute_circuit(nb::handle self, nb::handle circuit, nb::handle shots, nb::handle options) {
    // The arguments are converted eagerly, so a bad shots value raises when execute_circuit is
    // called, not when it is awaited; the body receives the converted value.
    return execute_circuit_body(self, circuit, vcore::arg_int(shots, "shots"), options);
}

Co submit_job_async(nb::handle self, nb::handle circuit, nb::handle shots, nb::handle options) {
    return submit_job_async_body(self, circuit, vcore::arg_int(shots, "shots"), options);
}

Co check_job_status(nb::handle self, nb::handle job_id) {
    // job_id is checked as a str at call time, the same way shots is checked above.
    return check_job_status_body(self, vcore::arg_str(job_id, "job_id"));
}

Co get_job_result(nb::handle self, nb::handle job_id, nb::handle circuit) {
    return get_job_result_body(self, vcore::arg_str(job_id, "job_id"), circuit);
}

namespace {

// A coroutine that the loop refused before it started is closed, so it does
// not also warn that it was never awaited.
void close_if_unstarted(nb::handle coro) noexcept {
    // The pending exception is set aside so that reading cr_suspended or calling close() cannot
    // replace it; it is restored at the end.
    PyObject *saved = PyErr_GetRaisedException();
    PyObject *suspended = nullptr;
    // cr_suspended is False for a coroutine that never started and also for one that finished, and
    // close() does nothing on a finished coroutine.
    if (PyObject_GetOptionalAttr(coro.ptr(), VANTOR_ID(cr_suspended), &suspended) > 0 && suspended == Py_False) {
        PyObject *r = PyObject_CallMethodNoArgs(coro.ptr(), VANTOR_ID(close));
        Py_XDECREF(r);
    }
    Py_XDECREF(suspended);
    PyErr_Clear();
    PyErr_SetRaisedException(saved);
}

} // namespace

nb::object execute_circuit_sync(nb::handle self, nb::handle circuit, nb::handle shots_arg) {
    nb::object shots = vcore::arg_int(shots_arg, "shots");
    // Only QuantumCircuit instances run. The coroutine comes from self.execute_circuit, and any
    // exception from run_until_complete closes it if it never started, for example when the loop
    // is already running.
    nb::object loop = vcore::call_method(global(VANTOR_ID(asyncio)), VANTOR_ID(get_event_loop));
    nb::object circuit_type = global(VANTOR_ID(QuantumCircuit));
    if (check(PyObject_IsInstance(circuit.ptr(), circuit_type.ptr()))) {
        nb::object coro = vcore::call_method(self, VANTOR_ID(execute_circuit), {circuit, shots});
        try {
            return vcore::call_method(loop, VANTOR_ID(run_until_complete), {coro});
        } catch (...) {
            close_if_unstarted(coro);
            throw;
        }
    }
    if (S.log.enabled(vcore::WARNING)) S.log.warning("Sync execution with native circuit - may not work correctly");
    // Any other circuit logs a warning and raises NotImplementedError.
    vcore::raise(PyExc_NotImplementedError, "Sync execution with native circuit not fully supported");
}

} // namespace gatebridge
