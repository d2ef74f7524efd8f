// Concurrent IonQ job client: one pooled aiohttp session per client, every
// submission, poll and cancellation of a call started at once.
#include "common/classdef.hpp"
#include "common/demo.hpp"

#include <string>
#include <vector>

namespace {

using vcore::call_async;
using vcore::call_method;
using vcore::check;
using vcore::Co;
using vcore::getattr;
using vcore::own;
using vcore::pystr;
using vcore::reraise;
using vcore::setattr;
using vcore::truthy;

// Module state; leaked on purpose so nothing is released after finalisation.
// The module's own classes are found in its namespace when used.
struct State {
    PyObject *dict;
    vcore::KeyedLogger log; // every line masked with the client's keys
    PyObject *aiohttp, *yarl_url, *quote;
    PyObject *bearer;     // "Bearer "
    // keyword names of the calls made with keywords on hot paths
    PyObject *kw_json, *kw_encoded, *kw_record, *kw_limit, *kw_session, *kw_headers, *kw_total, *kw_demo,
        *kw_demo_at, *kw_demo_batch;
};
State S;

nb::object global(PyObject *name) { return vcore::global(S.dict, name); }
nb::object status(PyObject *member) { return getattr(global(VANTOR_ID(JobStatus)), member); }

// Job ids enter the path as one percent-encoded segment, so that "/", "?",
// "#" or a dot segment cannot redirect the request; the base address is read
// as aiohttp reads any address it is given.
nb::object job_url(nb::handle self, nb::handle job_id) {
    std::string base = vcore::str_of(getattr(self, VANTOR_ID(base_url)));
    base += "/jobs/";
    nb::object parsed = own(PyObject_CallOneArg(S.yarl_url, pystr(base).ptr()));
    std::string url = vcore::str_of(parsed);
    std::string_view id = vcore::utf8(job_id);
    if (id == "." || id == "..") {
        for (size_t i = 0; i < id.size(); ++i) url += "%2E";
    } else {
        nb::object safe = own(PyUnicode_FromStringAndSize("", 0)); // nothing kept unencoded
        url += vcore::utf8(own(PyObject_CallFunctionObjArgs(S.quote, job_id.ptr(), safe.ptr(), nullptr)));
    }
    nb::object text = pystr(url);
    return vcore::call_kw(S.yarl_url, {text}, {Py_True}, S.kw_encoded);
}

nb::object jobs_url(nb::handle self) {
    std::string url = vcore::str_of(getattr(self, VANTOR_ID(base_url)));
    url += "/jobs";
    return pystr(url);
}

nb::object make_result(nb::handle job_id, nb::handle st, nb::handle measurements,
                       nb::handle error, nb::handle exec_ms) {
    nb::object record = global(VANTOR_ID(BatchJobResult));
    return vcore::call_kw(record, {job_id, st, measurements, error, exec_ms}, S.kw_record);
}

nb::object failed_result(nb::handle job_id, const std::string &error) {
    return make_result(job_id, status(VANTOR_ID(FAILED)), nb::none(), pystr(error), nb::none());
}

// The methods that bodies call on self (rows below).
extern vcore::Method m_ensure_session, m_close, m_submit_concurrent, m_submit_single_with_retry, m_submit_single,
    m_get_job_status, m_get_job_result;

// ------------------------------------------------------------------ session

Co ensure_session(nb::handle self) {
    nb::object session = getattr(self, VANTOR_ID(session));
    if (session.is_none() || truthy(getattr(session, VANTOR_ID(closed)))) {
        nb::object aiohttp = nb::borrow(S.aiohttp);
        nb::object limit = getattr(self, VANTOR_ID(max_connections));
        nb::object connector = vcore::call_kw(getattr(aiohttp, VANTOR_ID(TCPConnector)), {limit}, S.kw_limit);
        nb::object key = own(PyObject_Str(getattr(self, VANTOR_ID(api_key)).ptr()));
        vcore::note_key(self, key); // the session's errors may quote it after api_key changes
        nb::dict headers;
        headers["Authorization"] = own(PyUnicode_Concat(S.bearer, key.ptr()));
        headers["Content-Type"] = "application/json";
        nb::object timeout = getattr(self, VANTOR_ID(timeout));
        nb::object make = getattr(aiohttp, VANTOR_ID(ClientSession));
        setattr(self, VANTOR_ID(session), vcore::call_kw(make, {connector, timeout, headers}, S.kw_session));
    }
    co_return nb::none();
}

// session.close(), started, when the client holds an open session.
nb::object closing(nb::handle self) {
    nb::object session = getattr(self, VANTOR_ID(session));
    if (session.is_none() || truthy(getattr(session, VANTOR_ID(closed)))) return nb::object();
    return call_method(session, VANTOR_ID(close));
}

Co close(nb::handle self) {
    if (nb::object c = closing(self); c.is_valid()) co_await std::move(c);
    co_return nb::none();
}

Co aenter(nb::handle self) {
    co_await call_async(m_ensure_session, self);
    co_return nb::borrow(self);
}

Co aexit(nb::handle self, nb::handle, nb::handle, nb::handle) {
    co_await call_async(m_close, self);
    co_return nb::none();
}

// ------------------------------------------------------------------ the key in errors
// aiohttp's errors carry the request's details, bearer key included, in
// their request_info, their args and the responses of a redirect kept in
// their history; a server may quote the key back (a gateway echoing the
// header in a reason phrase, a body or a reply). The details get the masked
// header; then the core's masker masks every key of the client in
// whatever else the error holds, along its cause and context.

// The client's keys: each one a session of it was made with, and `api_key`
// as it is now.
vcore::KeyMasker keys_of(nb::handle self) { return vcore::KeyMasker::of(self, VANTOR_ID(api_key)); }
constexpr const char *kRequest = "a request"; // what the client's errors are, for the masker's messages

// A redirect's response whose details cannot be masked: the request then
// fails with a RuntimeError saying so, never with an error that keeps the key.
struct Unmaskable {
    const char *why;
};

// The request's details with the bearer key masked, or no object when its
// headers carry no key. Details that carry the key but cannot be copied
// with other headers (aiohttp's RequestInfo is a named tuple, copied by its
// _replace) are Unmaskable: the key would otherwise stay in them.
nb::object masked_info(nb::handle info) {
    nb::object headers = info.attr("headers");
    if (!headers.attr("__contains__")("Authorization").is(nb::handle(Py_True))) return nb::object();
    try {
        nb::object copy = vcore::import_attr("multidict", "CIMultiDict")(headers);
        copy["Authorization"] = pystr("Bearer " + std::string(vcore::KeyMasker::mask));
        nb::object proxy = vcore::import_attr("multidict", "CIMultiDictProxy")(copy);
        return vcore::call_method_kw(info, VANTOR_ID(_replace), {proxy}, S.kw_headers);
    } catch (nb::python_error &e) {
        if (!vcore::is_error(e)) throw;
        throw Unmaskable{"a request's details can no longer be copied by their _replace"};
    }
}

// A response shows its request's details through a cached, read-only
// property (aiohttp's reify over `_request_info`, cached in `_cache`); no
// public route sets them, so the field is replaced and the cache entry let
// go, and the property is read back. Anything unexpected on the way is
// Unmaskable, so that a change of aiohttp's fields cannot leave the key.
void mask_response(nb::handle response) {
    try {
        nb::object m = masked_info(response.attr("request_info"));
        if (!m.is_valid()) return;
        PyObject *field = nullptr, *cache = nullptr;
        int has_field = check(PyObject_GetOptionalAttr(response.ptr(), VANTOR_ID(_request_info), &field));
        nb::object hold_field = nb::steal(field);
        int has_cache = check(PyObject_GetOptionalAttr(response.ptr(), VANTOR_ID(_cache), &cache));
        nb::object hold_cache = nb::steal(cache);
        if (!has_field || !has_cache || !PyDict_CheckExact(cache))
            throw Unmaskable{"aiohttp's responses no longer keep their request details in _request_info and _cache"};
        setattr(response, VANTOR_ID(_request_info), m);
        check(PyDict_PopString(cache, "request_info", nullptr));
        if (!response.attr("request_info").is(m))
            throw Unmaskable{"aiohttp's responses no longer read their request details from _request_info"};
    } catch (nb::python_error &e) {
        if (!vcore::is_error(e)) throw;
        throw Unmaskable{"a response of the redirect's history could not be read"};
    }
}

// One error: its request_info, the same details among its args, and the
// responses of its history. An ordinary error reading the error's own
// details leaves it as it is: masking never replaces the request's own error.
void redact_one(nb::handle exc) {
    PyObject *ri = nullptr;
    int found = PyObject_GetOptionalAttr(exc.ptr(), VANTOR_ID(request_info), &ri);
    if (found < 0) vcore::clear_ordinary_error();
    if (found <= 0) return;
    nb::object info = nb::steal(ri), history;
    try {
        if (nb::object m = masked_info(info); m.is_valid()) {
            setattr(exc, VANTOR_ID(request_info), m);
            nb::object args = own(PySequence_Tuple(getattr(exc, VANTOR_ID(args)).ptr()));
            Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
            nb::object fresh = own(PyTuple_New(n));
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject *a = PyTuple_GET_ITEM(args.ptr(), i); // the tuple is ours: nothing else changes it
                PyTuple_SET_ITEM(fresh.ptr(), i, Py_NewRef(a == info.ptr() ? m.ptr() : a));
            }
            setattr(exc, VANTOR_ID(args), fresh);
        }
        PyObject *h = nullptr;
        if (PyObject_GetOptionalAttr(exc.ptr(), VANTOR_ID(history), &h) < 0) vcore::raise_current();
        history = nb::steal(h);
    } catch (nb::python_error &e) {
        if (!vcore::is_error(e)) throw;
        return;
    }
    if (!history.is_valid() || history.is_none()) return;
    nb::object it;
    try {
        it = own(PyObject_GetIter(history.ptr()));
    } catch (nb::python_error &e) {
        if (!vcore::is_error(e)) throw;
        throw Unmaskable{"the redirect's history could not be read"};
    }
    for (;;) {
        nb::object response = nb::steal(PyIter_Next(it.ptr()));
        if (!response.is_valid()) break;
        mask_response(response);
    }
    if (PyErr_Occurred()) {
        vcore::clear_ordinary_error();
        throw Unmaskable{"the redirect's history could not be read"};
    }
}

// The error, and every error along its causes and contexts, each once.
void redact_key(nb::handle exc) {
    vcore::ErrorChain chain(exc);
    while (nb::object e = chain.next()) redact_one(e);
}

// The error `exc` as it leaves the client: itself with every key of `keys`
// masked, or what stands in for it where a key cannot be masked.
// An error other than an ordinary one, raised while masking, goes on.
nb::object masked(const vcore::KeyMasker &keys, nb::handle exc) {
    try {
        redact_key(exc);
        return keys.error(exc, kRequest);
    } catch (nb::python_error &e) {
        if (!vcore::is_error(e)) throw;
        return keys.refuse(exc, kRequest, "masking raised " + vcore::py_type_name(e.value()));
    } catch (const Unmaskable &u) {
        return keys.refuse(exc, kRequest, u.why);
    }
}

nb::object masked(nb::handle self, nb::handle exc) { return masked(keys_of(self), exc); }

// The same for an error leaving a response scope, which is left all the
// same: what masking let through (KeyboardInterrupt, ...) stands in for it.
nb::object leaving(nb::handle self, nb::handle exc) {
    try {
        return masked(self, exc);
    } catch (nb::python_error &e) {
        return nb::borrow(e.value());
    }
}

// A log line quoting a failure, one masker for the failure and the line.
void log_failure(int level, nb::handle self, const std::string &prefix, nb::handle failure) {
    vcore::KeyMasker keys = keys_of(self);
    S.log.log(level, keys, prefix + vcore::str_of(masked(keys, failure)));
}

// What `parse` makes of a reply; an error it raises (a reply quoting the
// key where an id or a status should be) leaves masked.
template <typename F> nb::object parsed(nb::handle self, F parse) {
    try {
        return parse();
    } catch (nb::python_error &e) {
        if (nb::object m = masked(self, e.value()); !m.is(e.value())) reraise(m);
        throw;
    }
}

// One request inside the response scope: status test, then (for `read`)
// the body decoded as JSON. The scope is left on success and on failure.
Co exchange(nb::handle self, nb::object cm, bool read) {
    vcore::Ref v, caught; // v: the response, then what it gave (few locals: a small frame)
    try {
        v = co_await call_method(cm, VANTOR_ID(__aenter__));
    } catch (nb::python_error &e) {
        caught = nb::borrow(e.value());
    }
    if (caught.is_valid()) reraise(leaving(self, caught));
    try {
        call_method(v, VANTOR_ID(raise_for_status));
        if (read) v = co_await call_method(v, VANTOR_ID(json));
        else v = nb::none();
    } catch (nb::python_error &e) {
        caught = nb::borrow(e.value());
    }
    if (caught.is_valid()) caught = leaving(self, caught);
    co_await vcore::scope_exit(cm, caught);
    if (caught.is_valid()) reraise(caught);
    co_return v;
}

// A GET or DELETE of the job's URL, as a response scope.
nb::object job_request(nb::handle self, PyObject *method, nb::handle job_id) {
    nb::object session = getattr(self, VANTOR_ID(session));
    return call_method(session, method, {job_url(self, job_id)});
}

// ------------------------------------------------------------------ submission

// The POST of one circuit, as a response scope.
nb::object post_job(nb::handle self, nb::handle circuit, nb::handle target, nb::handle shots,
                    nb::handle name) {
    nb::dict body;
    body["target"] = target;
    body["shots"] = shots;
    body["name"] = name;
    body["input"] = circuit;
    nb::object session = getattr(self, VANTOR_ID(session));
    nb::object url = jobs_url(self);
    return vcore::call_method_kw(session, VANTOR_ID(post), {url}, {body}, S.kw_json);
}

nb::object job_id_of(nb::handle reply) {
    nb::object job_id = own(PyObject_GetItem(reply.ptr(), VANTOR_ID(id)));
    if (!PyUnicode_Check(job_id.ptr()))
        vcore::raise(PyExc_TypeError, "Expected str, got " + vcore::py_type_name(job_id));
    return job_id;
}

Co submit_single_body(nb::handle self, nb::handle circuit, nb::handle target, nb::handle shots,
                      nb::handle name) {
    nb::object reply = co_await exchange(self, post_job(self, circuit, target, shots, name), true);
    co_return parsed(self, [&] { return job_id_of(reply); });
}

// Message work stays out of coroutine bodies: GCC keeps every local of a
// body in its frame, message temporaries included, for the frame's life.

// The wait before attempt k + 2 (2**k seconds), logged.
nb::object retry_wait(nb::handle self, long long k, nb::handle failure) {
    nb::object wait = own(PyNumber_Power(vcore::pyint(2).ptr(), vcore::pyint(k).ptr(), Py_None));
    if (S.log.enabled(vcore::WARNING))
        log_failure(vcore::WARNING, self, "Submission failed (attempt " + std::to_string(k + 1) + "), retrying in " +
                                              vcore::str_of(wait) + "s: ", failure);
    return vcore::sleep(wait);
}

// The last failure, masked: it may come from an overridden step.
[[noreturn]] void give_up(nb::handle self, nb::handle attempts, nb::handle failure) {
    if (S.log.enabled(vcore::ERROR)) S.log.error(self, "Submission failed after " + vcore::str_of(attempts) + " attempts");
    reraise(masked(self, failure));
}

Co submit_single_with_retry_body(nb::handle self, nb::handle circuit, nb::handle target, nb::handle shots,
                                 nb::handle name) {
    vcore::Ref r_obj = getattr(self, VANTOR_ID(retry_attempts));
    long long attempts = vcore::arg_ll(r_obj, "retry_attempts");
    if (attempts < 1) vcore::raise(PyExc_ValueError, "retry_attempts must be at least 1");
    for (long long k = 0;; ++k) {
        vcore::Ref failure;
        try {
            co_return co_await call_async(m_submit_single, self, circuit, target, shots, name);
        } catch (nb::python_error &e) {
            if (!vcore::is_error(e)) throw;
            failure = nb::borrow(e.value());
        }
        if (k >= attempts - 1) give_up(self, r_obj, failure);
        nb::object pause = retry_wait(self, k, failure);
        failure.clear();
        co_await std::move(pause);
    }
}

// The first failure in circuit order, logged and raised, masked: it may
// come from an overridden step.
[[noreturn]] void circuit_failed(nb::handle self, Py_ssize_t i, nb::handle failure) {
    vcore::KeyMasker keys = keys_of(self);
    nb::object shown = masked(keys, failure);
    if (S.log.enabled(vcore::ERROR))
        S.log.error(keys, "Circuit " + std::to_string(i) + " submission failed: " + vcore::str_of(shown));
    reraise(shown);
}

Co submit_concurrent_body(nb::handle self, nb::handle circuits, nb::handle target,
                          nb::handle shots, nb::handle prefix) {
    nb::object gathering;
    {
        std::string pre = vcore::str_of(prefix) + "_";
        nb::object method = getattr(self, VANTOR_ID(_submit_single_with_retry));
        gathering = vcore::gather_each(circuits, [&](Py_ssize_t i, nb::handle item) {
            nb::object circuit = nb::borrow(item); // held across the allocation of its name
            nb::object name = pystr(pre + std::to_string(i));
            return method(circuit, target, shots, name);
        });
    }
    // Logging a failure runs its __str__ and the logger, which may change the
    // list of outcomes: an outcome is held while used, the length read anew.
    nb::object results = vcore::as_list(co_await std::move(gathering));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(results.ptr()); ++i) {
        nb::object r = nb::borrow(PyList_GET_ITEM(results.ptr(), i));
        if (PyExceptionInstance_Check(r.ptr())) circuit_failed(self, i, r);
    }
    co_return results;
}

Co submit_batch_body(nb::handle self, nb::handle circuits, nb::handle target, nb::handle shots,
                     nb::handle prefix) {
    co_await call_async(m_ensure_session, self);
    double start = vcore::time_time();
    Py_ssize_t n = PyList_GET_SIZE(circuits.ptr());
    if (S.log.enabled(vcore::INFO))
        S.log.info(self, "Submitting batch of " + std::to_string(n) + " circuits to " +
                   vcore::str_of(target) + " (shots=" + vcore::str_of(shots) + ")");
    nb::object ids = co_await call_async(m_submit_concurrent, self, circuits, target, shots, prefix);
    double t = (vcore::time_time() - start) * 1000.0;
    nb::object nn = vcore::pyint(n);
    vcore::add_to(self, VANTOR_ID(total_circuits_submitted), nn);
    vcore::add_to(self, VANTOR_ID(total_api_calls), nn);
    if (S.log.enabled(vcore::INFO))
        S.log.info(self, "Batch submission complete: " + std::to_string(n) + " circuits, " +
                   vcore::fixed(t, 2) + "ms total, " + vcore::fixed(n ? t / (double) n : 0.0, 2) +
                   "ms per circuit");
    co_return ids;
}

// ------------------------------------------------------------------ polling

nb::object status_of(nb::handle reply) {
    nb::object s = own(PyObject_GetItem(reply.ptr(), VANTOR_ID(status)));
    return own(PyObject_CallOneArg(global(VANTOR_ID(JobStatus)).ptr(), s.ptr()));
}

nb::object result_of(nb::handle job_id, nb::handle st, nb::handle reply) {
    nb::object measurements = nb::none(), exec_time = nb::none(), error = nb::none();
    if (vcore::equal(st, status(VANTOR_ID(COMPLETED)))) {
        if (check(PySequence_Contains(reply.ptr(), VANTOR_ID(data)))) {
            nb::object data = own(PyObject_GetItem(reply.ptr(), VANTOR_ID(data)));
            nb::object empty = nb::dict();
            measurements = call_method(data, VANTOR_ID(get), {VANTOR_ID(histogram), empty});
            exec_time = call_method(reply, VANTOR_ID(get), {VANTOR_ID(execution_time)});
        }
    }
    if (vcore::equal(st, status(VANTOR_ID(FAILED)))) {
        nb::object empty = nb::dict();
        nb::object failure = call_method(reply, VANTOR_ID(get), {VANTOR_ID(failure), empty});
        error = call_method(failure, VANTOR_ID(get), {VANTOR_ID(error)});
    }
    return make_result(job_id, st, measurements, error, exec_time);
}

Co get_job_status_body(nb::handle self, nb::handle job_id) {
    nb::object reply = co_await exchange(self, job_request(self, VANTOR_ID(get), job_id), true);
    co_return parsed(self, [&] { return status_of(reply); });
}

Co get_job_result_body(nb::handle self, nb::handle job_id, nb::handle status) {
    nb::object reply = co_await exchange(self, job_request(self, VANTOR_ID(get), job_id), true);
    co_return parsed(self, [&] { return result_of(job_id, status, reply); });
}

bool finished(nb::handle st) {
    return vcore::equal(st, status(VANTOR_ID(COMPLETED))) || vcore::equal(st, status(VANTOR_ID(FAILED))) ||
           vcore::equal(st, status(VANTOR_ID(CANCELED)));
}

nb::object timed_out(nb::handle job_id, double limit) {
    return failed_result(job_id, "Timeout after " + vcore::float_repr(limit) + "s");
}

void log_poll_error(nb::handle self, nb::handle job_id, nb::handle failure) {
    if (S.log.enabled(vcore::ERROR)) log_failure(vcore::ERROR, self, "Error polling job " + vcore::str_of(job_id) + ": ", failure);
}

// The record of a job whose polling raised, its error masked, and its line.
nb::object poll_failed(nb::handle self, nb::handle job_id, nb::handle failure) {
    vcore::KeyMasker keys = keys_of(self);
    std::string text = keys.str_of(masked(keys, failure)); // returned data: masked on its own
    if (S.log.enabled(vcore::ERROR)) S.log.error(keys, "Job " + vcore::str_of(job_id) + " polling failed: " + text);
    return failed_result(job_id, text);
}

Co poll_single_job_body(nb::handle self, nb::handle job_id, double interval, double limit) {
    double start = vcore::time_time();
    for (;;) {
        if (vcore::time_time() - start > limit) co_return timed_out(job_id, limit);
        vcore::Ref st, failure;
        try {
            st = co_await call_async(m_get_job_status, self, job_id);
            if (finished(st)) co_return co_await call_async(m_get_job_result, self, job_id, st);
            co_await vcore::sleep(interval);
            interval = 5.0 < interval * 1.5 ? 5.0 : interval * 1.5;
            continue;
        } catch (nb::python_error &e) {
            if (!vcore::is_error(e)) throw;
            failure = nb::borrow(e.value());
        }
        log_poll_error(self, job_id, failure);
        failure.clear();
        co_await vcore::sleep(interval);
    }
}

Co get_results_parallel_body(nb::handle self, nb::handle job_ids, double interval, double timeout) {
    co_await call_async(m_ensure_session, self);
    double start = vcore::time_time();
    PyObject *ids = job_ids.ptr();
    Py_ssize_t n = PyList_GET_SIZE(ids);
    if (S.log.enabled(vcore::INFO)) S.log.info(self, "Polling for " + std::to_string(n) + " job results...");
    vcore::Ref taken = own(PyList_New(0)); // the ids as polled, for the failure records
    nb::object gathering;
    {
        nb::object method = getattr(self, VANTOR_ID(_poll_single_job));
        nb::object interval_o = vcore::pyfloat(interval), timeout_o = vcore::pyfloat(timeout);
        gathering = vcore::gather_each(ids, [&](Py_ssize_t, nb::handle id) {
            check(PyList_Append(taken.ptr(), id.ptr()));
            return method(id, interval_o, timeout_o);
        });
    }
    // Reading an outcome (its type, status and text) and logging may run code
    // that changes the list: the length is read anew at every step. The ids
    // are read from `taken`, which nothing else sees.
    nb::object results = vcore::as_list(co_await std::move(gathering));
    long long completed = 0;
    nb::object done = status(VANTOR_ID(COMPLETED));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(results.ptr()); ++i) {
        nb::object r = nb::borrow(PyList_GET_ITEM(results.ptr(), i));
        if (check(PyObject_IsInstance(r.ptr(), PyExc_Exception))) {
            nb::handle id = i < PyList_GET_SIZE(taken.ptr()) ? PyList_GET_ITEM(taken.ptr(), i) : Py_None;
            check(PyList_SetItem(results.ptr(), i, poll_failed(self, id, r).release().ptr()));
            continue;
        }
        PyObject *st = PyObject_GetAttr(r.ptr(), VANTOR_ID(status));
        if (!st) {
            vcore::clear_ordinary_error();
            continue;
        }
        if (vcore::equal(nb::steal(st), done)) ++completed;
    }
    double elapsed = (vcore::time_time() - start) * 1000.0;
    if (S.log.enabled(vcore::INFO))
        S.log.info(self, "Polling complete: " + std::to_string(completed) + "/" + std::to_string(n) +
                   " successful, " + vcore::fixed(elapsed, 2) + "ms total");
    co_return results;
}

// ------------------------------------------------------------------ cancellation

Co cancel_single_job_body(nb::handle self, nb::handle job_id) {
    co_await exchange(self, job_request(self, VANTOR_ID(delete), job_id), false);
    co_return nb::none();
}

Co cancel_jobs_body(nb::handle self, nb::handle job_ids) {
    co_await call_async(m_ensure_session, self);
    PyObject *ids = job_ids.ptr();
    Py_ssize_t n = PyList_GET_SIZE(ids);
    nb::object gathering;
    {
        nb::object method = getattr(self, VANTOR_ID(_cancel_single_job));
        gathering = vcore::gather_each(ids, [&](Py_ssize_t, nb::handle id) { return method(id); });
    }
    co_await std::move(gathering);
    if (S.log.enabled(vcore::INFO)) S.log.info(self, "Canceled " + std::to_string(n) + " jobs");
    co_return nb::none();
}

// ------------------------------------------------------------------ demonstration

nb::object demo_circuit() {
    nb::dict h;
    h["gate"] = "h";
    h["target"] = 0;
    nb::dict cx;
    cx["gate"] = "cnot";
    cx["control"] = 0;
    cx["target"] = 1;
    nb::list gates;
    gates.append(h);
    gates.append(cx);
    nb::dict c;
    c["qubits"] = 2;
    c["circuit"] = gates;
    return c;
}

// The demonstration's client: the key from IONQ_API_KEY ("sample_token"
// when unset); IONQ_BASE_URL, when set, points it at another address of the
// IonQ job API (a local test server).
nb::object demo_client() {
    nb::object base = vcore::demo_base_url();
    nb::object key = vcore::import_attr("os", "environ").attr("get")("IONQ_API_KEY", "sample_token");
    nb::object client = global(VANTOR_ID(Jobfan));
    nb::object five = vcore::pyint(5);
    if (base.is_none()) return vcore::call_kw(client, {key}, {five}, S.kw_demo);
    return vcore::call_kw(client, {key}, {five, base}, S.kw_demo_at);
}

nb::object demo_submit(nb::handle client) {
    nb::list circuits;
    for (int i = 0; i < 20; ++i) circuits.append(demo_circuit());
    nb::object target = pystr("simulator"), shots = vcore::pyint(1000);
    return vcore::call_method_kw(client, VANTOR_ID(submit_batch), {circuits}, {target, shots}, S.kw_demo_batch);
}

Co example_batch_submission() {
    vcore::Ref client = demo_client();
    co_await vcore::scope_enter(client);
    vcore::Ref caught;
    try {
        vcore::Ref ids = co_await demo_submit(client);
        nb::object results = co_await client.attr("get_results_parallel")(ids);
        long long k = 0;
        for (nb::handle r : results)
            if (vcore::equal(getattr(r, VANTOR_ID(status)), status(VANTOR_ID(COMPLETED)))) ++k;
        if (S.log.enabled(vcore::INFO)) S.log.info(client, "Completed " + std::to_string(k) + " circuits");
    } catch (nb::python_error &e) {
        caught = nb::borrow(e.value());
    }
    co_await vcore::scope_exit(client, caught);
    if (caught.is_valid()) reraise(caught);
    co_return nb::none();
}

// ------------------------------------------------------------------ entries
// Arguments are checked when a method is called, before its coroutine
// exists; the body then starts with the checked values.

void init(nb::handle self, nb::handle api_key, nb::handle max_connections, nb::handle timeout,
          nb::handle retry_attempts, nb::handle base_url) {
    nb::str key = vcore::arg_str(api_key, "api_key");
    nb::object maxc = vcore::arg_int(max_connections, "max_connections");
    double seconds = vcore::arg_double(timeout);
    nb::object retries = vcore::arg_int(retry_attempts, "retry_attempts");
    nb::str base = vcore::arg_str(base_url, "base_url");
    // Fewer than one attempt would leave a circuit with neither an id nor a failure.
    if (check(PyObject_RichCompareBool(retries.ptr(), vcore::pyint(1).ptr(), Py_LT)))
        vcore::raise(PyExc_ValueError, "retry_attempts must be at least 1");
    nb::object total = vcore::pyfloat(seconds);
    nb::object ctimeout = vcore::call_kw(getattr(nb::handle(S.aiohttp), VANTOR_ID(ClientTimeout)), {total}, S.kw_total);
    nb::object zero = vcore::pyint(0);
    setattr(self, VANTOR_ID(api_key), key);
    setattr(self, VANTOR_ID(base_url), base);
    setattr(self, VANTOR_ID(timeout), ctimeout);
    setattr(self, VANTOR_ID(retry_attempts), retries);
    setattr(self, VANTOR_ID(session), nb::none());
    setattr(self, VANTOR_ID(max_connections), maxc);
    setattr(self, VANTOR_ID(total_api_calls), zero);
    setattr(self, VANTOR_ID(total_circuits_submitted), zero);
    setattr(self, VANTOR_ID(api_calls_saved), zero);
}

Co submit_batch(nb::handle self, nb::handle circuits, nb::handle target, nb::handle shots, nb::handle prefix) {
    return submit_batch_body(self, vcore::arg_list(circuits, "circuits"), vcore::arg_str(target, "target"),
                             vcore::arg_int(shots, "shots"), vcore::arg_str(prefix, "name_prefix"));
}

Co submit_concurrent(nb::handle self, nb::handle circuits, nb::handle target, nb::handle shots, nb::handle prefix) {
    return submit_concurrent_body(self, vcore::arg_list(circuits, "circuits"), vcore::arg_str(target, "target"),
                                  vcore::arg_int(shots, "shots"), vcore::arg_str(prefix, "name_prefix"));
}

Co submit_single_with_retry(nb::handle self, nb::handle circuit, nb::handle target, nb::handle shots,
                            nb::handle name) {
    return submit_single_with_retry_body(self, vcore::arg_dict(circuit, "circuit"),
                                         vcore::arg_str(target, "target"), vcore::arg_int(shots, "shots"),
                                         vcore::arg_str(name, "name"));
}

Co submit_single(nb::handle self, nb::handle circuit, nb::handle target, nb::handle shots, nb::handle name) {
    return submit_single_body(self, vcore::arg_dict(circuit, "circuit"), vcore::arg_str(target, "target"),
                              vcore::arg_int(shots, "shots"), vcore::arg_str(name, "name"));
}

Co get_results_parallel(nb::handle self, nb::handle job_ids, nb::handle interval, nb::handle timeout) {
    nb::list ids = vcore::arg_list(job_ids, "job_ids");
    return get_results_parallel_body(self, ids, vcore::arg_double(interval), vcore::arg_double(timeout));
}

Co poll_single_job(nb::handle self, nb::handle job_id, nb::handle interval, nb::handle timeout) {
    nb::str id = vcore::arg_str(job_id, "job_id");
    return poll_single_job_body(self, id, vcore::arg_double(interval), vcore::arg_double(timeout));
}

Co get_job_status(nb::handle self, nb::handle job_id) {
    return get_job_status_body(self, vcore::arg_str(job_id, "job_id"));
}

Co get_job_result(nb::handle self, nb::handle job_id, nb::handle st) {
    return get_job_result_body(self, vcore::arg_str(job_id, "job_id"), st);
}

Co cancel_jobs(nb::handle self, nb::handle job_ids) {
    return cancel_jobs_body(self, vcore::arg_list(job_ids, "job_ids"));
}

Co cancel_single_job(nb::handle self, nb::handle job_id) {
    return cancel_single_job_body(self, vcore::arg_str(job_id, "job_id"));
}

nb::object get_stats(nb::handle self) {
    nb::object calls = getattr(self, VANTOR_ID(total_api_calls));
    nb::object circuits = getattr(self, VANTOR_ID(total_circuits_submitted));
    nb::object saved = getattr(self, VANTOR_ID(api_calls_saved));
    nb::dict d;
    d["total_api_calls"] = calls;
    d["total_circuits_submitted"] = circuits;
    d["api_calls_saved"] = saved;
    if (check(PyObject_RichCompareBool(calls.ptr(), vcore::pyint(0).ptr(), Py_GT)))
        d["avg_circuits_per_call"] = vcore::pyfloat(vcore::arg_double(circuits) / vcore::arg_double(calls));
    else
        d["avg_circuits_per_call"] = vcore::pyint(0);
    return d;
}

// ------------------------------------------------------------------ rows

constinit vcore::Method m_init = vcore::method<init>(
    "__init__",
    "(self, api_key: str, max_connections: int = 5, timeout: float = 120.0, retry_attempts: int = 3, "
    "base_url: str = 'https://api.ionq.co/v0.4')",
    "A client of the IonQ job API; the session opens on first need.");
constinit vcore::Method m_ensure_session = vcore::method<ensure_session>(
    "_ensure_session", "(self) -> None", "Opens the pooled session when there is none or it is closed.");
constinit vcore::Method m_close = vcore::method<close>("close", "(self) -> None", "Closes the session, if open.");
constinit vcore::Method m_aenter = vcore::method<aenter>("__aenter__", "(self) -> 'Jobfan'", "Opens the session.");
constinit vcore::Method m_aexit = vcore::method<aexit>(
    "__aexit__", "(self, exc_type, exc_val, exc_tb) -> None", "Closes the session; exceptions pass.");
constinit vcore::Method m_submit_batch = vcore::method<submit_batch>(
    "submit_batch",
    "(self, circuits: list[dict[str, Any]], target: str = 'simulator', shots: int = 1000, "
    "name_prefix: str = 'batch') -> list[str]",
    "Submits one job per circuit, all at once, and returns their ids in circuit order.");
constinit vcore::Method m_submit_concurrent = vcore::method<submit_concurrent>(
    "_submit_concurrent",
    "(self, circuits: list[dict[str, Any]], target: str, shots: int, name_prefix: str) -> list[str]",
    "Submits every circuit at once; the first failure in circuit order is raised.");
constinit vcore::Method m_submit_single_with_retry = vcore::method<submit_single_with_retry>(
    "_submit_single_with_retry", "(self, circuit: dict[str, Any], target: str, shots: int, name: str) -> str",
    "Submits one circuit, retrying with exponential back-off.");
constinit vcore::Method m_submit_single = vcore::method<submit_single>(
    "_submit_single", "(self, circuit: dict[str, Any], target: str, shots: int, name: str) -> str",
    "Submits one circuit and returns its job id.");
constinit vcore::Method m_get_results_parallel = vcore::method<get_results_parallel>(
    "get_results_parallel",
    "(self, job_ids: list[str], polling_interval: float = 0.2, timeout: float = 120.0) -> list[BatchJobResult]",
    "Polls every job at once until it ends or times out; one record per id, in id order.");
constinit vcore::Method m_poll_single_job = vcore::method<poll_single_job>(
    "_poll_single_job", "(self, job_id: str, polling_interval: float, timeout: float) -> BatchJobResult",
    "Polls one job with a growing interval until it ends or its time limit passes.");
constinit vcore::Method m_get_job_status = vcore::method<get_job_status>(
    "_get_job_status", "(self, job_id: str) -> JobStatus", "The job's current status.");
constinit vcore::Method m_get_job_result = vcore::method<get_job_result>(
    "_get_job_result", "(self, job_id: str, status: JobStatus) -> BatchJobResult",
    "The record of a job that ended with `status`.");
constinit vcore::Method m_cancel_jobs = vcore::method<cancel_jobs>(
    "cancel_jobs", "(self, job_ids: list[str]) -> None", "Cancels every job at once; errors are dropped.");
constinit vcore::Method m_cancel_single_job = vcore::method<cancel_single_job>(
    "_cancel_single_job", "(self, job_id: str) -> None", "Cancels one job.");
constinit vcore::Method m_get_stats = vcore::method<get_stats>(
    "get_stats", "(self) -> dict[str, Any]", "The client's call counters.");

vcore::ClassDef Jobfan{"Jobfan",
                       "Asynchronous client of the IonQ job API over one pooled HTTP session.\n\n"
                       "Submits, polls and cancels many jobs at once, with retries and back-off.",
                       {&m_init, &m_ensure_session, &m_close, &m_aenter, &m_aexit, &m_submit_batch,
                        &m_submit_concurrent, &m_submit_single_with_retry, &m_submit_single, &m_get_results_parallel,
                        &m_poll_single_job, &m_get_job_status, &m_get_job_result, &m_cancel_jobs,
                        &m_cancel_single_job, &m_get_stats}};

// Runs the demonstration as the module would as a program: its log lines go
// to "__main__" while it runs, and to the module's logger again afterwards.
void main() { vcore::run_as_program(S.log.plain(), S.dict, VANTOR_ID(example_batch_submission)); }

constinit vcore::Method f_example_batch_submission = vcore::function<example_batch_submission>(
    "example_batch_submission", "() -> None",
    "Submits twenty two-qubit circuits to the simulator, polls them and logs how many completed.");
constinit vcore::Method f_main = vcore::function<main>(
    "_main", "() -> None", "Runs the demonstration as the module run as a program would.");

} // namespace

VANTOR_MODULE(jobfan, m) {
    vcore::Module mod(m, "vantor.ml.jobfan",
                      "Concurrent IonQ job submission: an asynchronous client of the IonQ REST job API.");
    S.dict = mod.dict();
    // aiohttp is required: without it the module does not load.
    S.aiohttp = vcore::keep(nb::module_::import_("aiohttp"));
    S.yarl_url = vcore::keep(vcore::import_name("yarl", "URL"));
    S.quote = vcore::keep(vcore::import_name("urllib.parse", "quote"));
    S.bearer = vcore::keep(pystr("Bearer "));
    S.kw_json = vcore::kw_names({"json"});
    S.kw_encoded = vcore::kw_names({"encoded"});
    S.kw_record = vcore::kw_names({"job_id", "status", "measurements", "error", "execution_time_ms"});
    S.kw_limit = vcore::kw_names({"limit"});
    S.kw_session = vcore::kw_names({"connector", "timeout", "headers"});
    S.kw_headers = vcore::kw_names({"headers"});
    S.kw_total = vcore::kw_names({"total"});
    S.kw_demo = vcore::kw_names({"max_connections"});
    S.kw_demo_at = vcore::kw_names({"max_connections", "base_url"});
    S.kw_demo_batch = vcore::kw_names({"target", "shots"});
    mod.add("aiohttp", nb::handle(S.aiohttp));
    mod.add("asyncio", nb::module_::import_("asyncio"));
    S.log = vcore::KeyedLogger(mod.add_logger(), keys_of);

    mod.add_enum("JobStatus", {{"READY", "ready"},
                               {"SUBMITTED", "submitted"},
                               {"RUNNING", "running"},
                               {"COMPLETED", "completed"},
                               {"CANCELED", "canceled"},
                               {"FAILED", "failed"}},
                  "The state of an IonQ job.");
    mod.add_record("BatchJobResult",
                   {{"job_id", "str"},
                    {"status", "JobStatus"},
                    {"measurements", "Optional[Dict[str, int]]", vcore::Field::Value},
                    {"error", "Optional[str]", vcore::Field::Value},
                    {"execution_time_ms", "Optional[float]", vcore::Field::Value}},
                   {}, "The outcome of one job: its status, histogram, error and execution time.");
    mod.add_class(Jobfan);
    mod.add_functions({&f_example_batch_submission, &f_main});
}
