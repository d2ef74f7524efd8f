// Concurrent IonQ job client: one pooled aiohttp session per client, every
// submission, poll and cancellation of a call started at once.
#include "common/coro.hpp"
#include "common/vcore.hpp"

#include <string>
#include <vector>

namespace {

using vcore::call_method;
using vcore::check;
using vcore::Co;
using vcore::getattr;
using vcore::own;
using vcore::pystr;
using vcore::reraise;
using vcore::setattr;
using vcore::truthy;
using Args = PyObject *const *;

constexpr const char *kModule = "vantor.ml.jobfan";

// Module state; leaked on purpose so nothing is released after finalisation.
struct State {
    vcore::Logger *log = nullptr;
    PyObject *aiohttp, *asyncio, *yarl_url, *quote;
    PyObject *job_status, *completed, *failed, *canceled;
    PyObject *record;     // BatchJobResult
    PyObject *cls;        // Jobfan
    PyObject *bearer;     // "Bearer "
    // keyword names of the calls made with keywords on hot paths
    PyObject *kw_json, *kw_encoded, *kw_return_exceptions, *kw_record;
};
State S;

vcore::Logger &log() { return *S.log; }

bool equals(nb::handle a, nb::handle b) { return check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ)) != 0; }

// asyncio.sleep looked up at call time, so callers can replace it.
nb::object sleep_call(double seconds) {
    nb::object s = vcore::pyfloat(seconds);
    return call_method(S.asyncio, VANTOR_ID(sleep), {s});
}

// asyncio.gather(make(0, items[0]), make(1, items[1]), ..., return_exceptions=True)
// for a list `items` (its length read anew at each step). Coroutines made
// before a failure are closed unrun, so they do not warn.
template <class F> nb::object gather_each(PyObject *items, F &&make) {
    std::vector<nb::object> coros;
    coros.reserve((size_t) PyList_GET_SIZE(items));
    try {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i)
            coros.push_back(make(i, nb::handle(PyList_GET_ITEM(items, i))));
        nb::object gather = getattr(S.asyncio, VANTOR_ID(gather));
        std::vector<PyObject *> a;
        a.reserve(coros.size() + 1);
        for (const nb::object &c : coros) a.push_back(c.ptr());
        a.push_back(Py_True);
        return own(PyObject_Vectorcall(gather.ptr(), a.data(), coros.size(), S.kw_return_exceptions));
    } catch (...) {
        for (nb::object &c : coros) {
            PyObject *r = PyObject_CallMethodNoArgs(c.ptr(), VANTOR_ID(close));
            if (r) Py_DECREF(r);
            else PyErr_Clear();
        }
        throw;
    }
}

// The gathered results as a list: the very list when asyncio.gather (looked
// up when used) gave one, else a list made from what it gave.
nb::object as_list(nb::object v) {
    if (PyList_CheckExact(v.ptr())) return v;
    return own(PySequence_List(v.ptr()));
}

// fn(*args), with fn taken from the caller, so that the awaiting body keeps
// no reference to it meanwhile.
template <typename... A> nb::object call_taken(nb::object &&fn, const A &...args) {
    nb::object f = std::move(fn);
    PyObject *a[] = {nb::handle(args).ptr()..., nullptr};
    return own(PyObject_Vectorcall(f.ptr(), a, sizeof...(A), nullptr));
}

// Job ids enter the path as one percent-encoded segment: ordinary ids stay
// as they are, "/", "?", "#" or a dot segment cannot redirect the request.
nb::object job_url(nb::handle self, nb::handle job_id) {
    std::string url = vcore::str_of(getattr(self, VANTOR_ID(base_url)));
    url += "/jobs/";
    std::string_view id = vcore::utf8(job_id);
    bool plain = !id.empty();
    for (size_t i = 0; i < id.size() && plain; ++i) {
        unsigned char c = (unsigned char) id[i];
        plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
    }
    bool dots = id == "." || id == "..";
    if (plain && !dots) {
        url += id;
        return pystr(url);
    }
    if (dots) {
        for (size_t i = 0; i < id.size(); ++i) url += "%2E";
    } else {
        nb::object safe = own(PyUnicode_FromStringAndSize("", 0)); // nothing kept unencoded
        url += vcore::utf8(own(PyObject_CallFunctionObjArgs(S.quote, job_id.ptr(), safe.ptr(), nullptr)));
    }
    nb::object text = pystr(url);
    PyObject *a[] = {text.ptr(), Py_True};
    return own(PyObject_Vectorcall(S.yarl_url, a, 1, S.kw_encoded));
}

nb::object jobs_url(nb::handle self) {
    std::string url = vcore::str_of(getattr(self, VANTOR_ID(base_url)));
    url += "/jobs";
    return pystr(url);
}

void add_to(nb::handle self, PyObject *name, nb::handle n) {
    nb::object cur = getattr(self, name);
    setattr(self, name, own(PyNumber_InPlaceAdd(cur.ptr(), n.ptr())));
}

nb::object make_result(nb::handle job_id, nb::handle status, nb::handle measurements,
                       nb::handle error, nb::handle exec_ms) {
    PyObject *a[] = {job_id.ptr(), status.ptr(), measurements.ptr(), error.ptr(), exec_ms.ptr()};
    return own(PyObject_Vectorcall(S.record, a, 0, S.kw_record));
}

nb::object failed_result(nb::handle job_id, const std::string &error) {
    return make_result(job_id, S.failed, nb::none(), pystr(error), nb::none());
}

// ------------------------------------------------------------------ methods
// Each method binds its arguments as a Python function would (with its
// texts, see vcore::Signature), checks them, then returns its coroutine.

struct Method {
    vcore::Signature sig;
    PyObject *name = nullptr, *qualname = nullptr; // of its coroutines
    explicit Method(const char *n) : sig(n) {}
};

struct Methods {
    Method init{"__init__"}, ensure_session{"_ensure_session"}, close{"close"}, aenter{"__aenter__"},
        aexit{"__aexit__"}, submit_batch{"submit_batch"}, submit_concurrent{"_submit_concurrent"},
        submit_retry{"_submit_single_with_retry"}, submit_single{"_submit_single"},
        results{"get_results_parallel"}, poll{"_poll_single_job"}, status{"_get_job_status"},
        result{"_get_job_result"}, cancel{"cancel_jobs"}, cancel_single{"_cancel_single_job"},
        stats{"get_stats"}, example{"example_batch_submission"}, main{"_main"};
};
Methods M;

nb::object coroutine(const Method &m, Co body) {
    return vcore::make_coroutine(m.name, m.qualname, std::move(body));
}

PyObject *jobfan_submit_single(PyObject *, Args, Py_ssize_t, PyObject *);
PyObject *jobfan_get_job_status(PyObject *, Args, Py_ssize_t, PyObject *);
PyObject *jobfan_get_job_result(PyObject *, Args, Py_ssize_t, PyObject *);

// ------------------------------------------------------------------ session

Co ensure_session_body(nb::handle self) {
    nb::object session = getattr(self, VANTOR_ID(session));
    if (session.is_none() || truthy(getattr(session, VANTOR_ID(closed)))) {
        nb::object aiohttp = nb::borrow(S.aiohttp);
        nb::dict ckw;
        ckw["limit"] = getattr(self, VANTOR_ID(max_connections));
        nb::object connector = aiohttp.attr("TCPConnector")(**ckw);
        nb::object key = own(PyObject_Str(getattr(self, VANTOR_ID(api_key)).ptr()));
        nb::dict headers;
        headers["Authorization"] = own(PyUnicode_Concat(S.bearer, key.ptr()));
        headers["Content-Type"] = "application/json";
        nb::dict kw;
        kw["connector"] = connector;
        kw["timeout"] = getattr(self, VANTOR_ID(timeout));
        kw["headers"] = headers;
        setattr(self, VANTOR_ID(session), aiohttp.attr("ClientSession")(**kw));
    }
    co_return nb::none();
}

Co close_body(nb::handle self) {
    vcore::Ref session = getattr(self, VANTOR_ID(session));
    if (!session.is_none() && !truthy(getattr(session, VANTOR_ID(closed))))
        co_await call_method(session, VANTOR_ID(close));
    co_return nb::none();
}

Co aenter_body(nb::handle self) {
    co_await call_method(self, VANTOR_ID(_ensure_session));
    co_return nb::borrow(self);
}

Co aexit_body(nb::handle self) {
    co_await call_method(self, VANTOR_ID(close));
    co_return nb::none();
}

// The request's details with the bearer key masked, or no object when its
// headers carry no key.
nb::object masked_info(nb::handle info) {
    nb::object headers = info.attr("headers");
    if (!headers.attr("__contains__")("Authorization").is(nb::handle(Py_True))) return nb::object();
    nb::object copy = vcore::import_attr("multidict", "CIMultiDict")(headers);
    copy["Authorization"] = "Bearer <redacted>";
    nb::dict kw;
    kw["headers"] = vcore::import_attr("multidict", "CIMultiDictProxy")(copy);
    return info.attr("_replace")(**kw);
}

// aiohttp's response errors carry the request headers, bearer key included,
// into their repr, and so do the responses of a redirect kept in their
// history: the key is masked in all of them before the error travels on.
// Only ordinary errors are passed over; KeyboardInterrupt and the like go on.
void redact_key(nb::handle exc) {
    PyObject *ri = nullptr;
    int found = PyObject_GetOptionalAttrString(exc.ptr(), "request_info", &ri);
    if (found < 0) vcore::clear_ordinary_error();
    if (found <= 0) return;
    nb::object info = nb::steal(ri);
    try {
        if (nb::object m = masked_info(info); m.is_valid()) exc.attr("request_info") = m;
        PyObject *h = nullptr;
        if (PyObject_GetOptionalAttrString(exc.ptr(), "history", &h) < 0) vcore::raise_current();
        nb::object history = nb::steal(h);
        if (!history.is_valid() || history.is_none()) return;
        for (nb::handle response : history) {
            nb::object m = masked_info(response.attr("request_info"));
            if (!m.is_valid()) continue;
            // A response shows its request's details through a cached,
            // read-only property: its field is replaced and the cache let go.
            response.attr("_request_info") = m;
            PyObject *cache = nullptr;
            if (PyObject_GetOptionalAttrString(response.ptr(), "_cache", &cache) < 0) vcore::raise_current();
            nb::object hold = nb::steal(cache);
            if (cache && PyDict_Check(cache) && PyDict_PopString(cache, "request_info", nullptr) < 0)
                vcore::raise_current();
        }
    } catch (nb::python_error &e) {
        // left as it is: masking must never replace the request's own error
        if (!vcore::is_error(e)) throw;
    }
}

// The error that leaves the response scope: `exc`, masked, or whatever
// masking let through (KeyboardInterrupt, ...) in its place, so that the
// scope is still left.
nb::object masked(nb::handle exc) {
    try {
        redact_key(exc);
    } catch (nb::python_error &e) {
        return nb::borrow(e.value());
    }
    return nb::borrow(exc);
}

// `await cm.__aexit__(type(exc), exc, exc.__traceback__)` for a scope left by
// `exc`, or with three Nones when `exc` is not valid.
nb::object scope_exit(nb::handle cm, nb::handle exc) {
    if (!exc.is_valid()) return call_method(cm, VANTOR_ID(__aexit__), {Py_None, Py_None, Py_None});
    nb::handle type((PyObject *) Py_TYPE(exc.ptr()));
    nb::object tb = nb::none();
    if (PyObject *t = PyException_GetTraceback(exc.ptr())) tb = nb::steal(t);
    return call_method(cm, VANTOR_ID(__aexit__), {type, exc, tb});
}

// One request inside the response scope: status test, then (for `read`)
// the body decoded as JSON. The scope is left on success and on failure.
Co request_body(nb::object cm, bool read) {
    vcore::Ref v, caught; // v: the response, then what it gave (few locals: a small frame)
    try {
        v = co_await call_method(cm, VANTOR_ID(__aenter__));
    } catch (nb::python_error &e) {
        caught = nb::borrow(e.value());
    }
    if (caught.is_valid()) reraise(masked(caught));
    try {
        call_method(v, VANTOR_ID(raise_for_status));
        if (read) v = co_await call_method(v, VANTOR_ID(json));
        else v = nb::none();
    } catch (nb::python_error &e) {
        caught = nb::borrow(e.value());
    }
    if (caught.is_valid()) caught = masked(caught);
    co_await scope_exit(cm, caught);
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
    PyObject *a[] = {session.ptr(), url.ptr(), body.ptr()};
    return own(PyObject_VectorcallMethod(VANTOR_ID(post), a, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, S.kw_json));
}

nb::object job_id_of(nb::handle reply) {
    nb::object job_id = own(PyObject_GetItem(reply.ptr(), VANTOR_ID(id)));
    if (!PyUnicode_Check(job_id.ptr()))
        vcore::raise(PyExc_TypeError, "Expected str, got " + vcore::py_type_name(job_id));
    return job_id;
}

Co submit_single_body(nb::handle self, nb::handle circuit, nb::handle target, nb::handle shots,
                      nb::handle name) {
    nb::object reply = co_await request_body(post_job(self, circuit, target, shots, name), true);
    co_return job_id_of(reply);
}

// Message work stays out of coroutine bodies: GCC keeps every local of a
// body in its frame, message temporaries included, for the frame's life.

// The wait before attempt k + 2 (2**k seconds), logged.
nb::object retry_wait(long long k, nb::handle failure) {
    nb::object wait = k < 62 ? vcore::pyint(1LL << k)
                             : own(PyNumber_Power(vcore::pyint(2).ptr(), vcore::pyint(k).ptr(), Py_None));
    if (log().enabled(vcore::WARNING))
        log().warning("Submission failed (attempt " + std::to_string(k + 1) + "), retrying in " +
                      vcore::str_of(wait) + "s: " + vcore::str_of(failure));
    return call_method(S.asyncio, VANTOR_ID(sleep), {wait});
}

[[noreturn]] void give_up(nb::handle attempts, nb::handle failure) {
    if (log().enabled(vcore::ERROR)) log().error("Submission failed after " + vcore::str_of(attempts) + " attempts");
    reraise(failure);
}

Co submit_retry_body(nb::handle self, nb::handle circuit, nb::handle target, nb::handle shots,
                     nb::handle name) {
    vcore::Ref r_obj = getattr(self, VANTOR_ID(retry_attempts));
    long long attempts = vcore::arg_ll(r_obj, "retry_attempts");
    if (attempts < 1) vcore::raise(PyExc_ValueError, "retry_attempts must be at least 1");
    for (long long k = 0;; ++k) {
        vcore::Ref failure;
        try {
            nb::object step = getattr(self, VANTOR_ID(_submit_single));
            if (vcore::is_bound_c_method(step, self, jobfan_submit_single)) {
                // _submit_single's body in place, without a frame of its own
                step = post_job(self, circuit, target, shots, name);
                step = co_await request_body(std::move(step), true);
                co_return job_id_of(step);
            }
            step = step(circuit, target, shots, name);
            co_return co_await std::move(step);
        } catch (nb::python_error &e) {
            if (!vcore::is_error(e)) throw;
            failure = nb::borrow(e.value());
        }
        if (k >= attempts - 1) give_up(r_obj, failure);
        nb::object pause = retry_wait(k, failure);
        failure.clear();
        co_await std::move(pause);
    }
}

Co submit_concurrent_body(nb::handle self, nb::handle circuits, nb::handle target,
                          nb::handle shots, nb::handle prefix) {
    nb::object gathering;
    {
        std::string pre = vcore::str_of(prefix) + "_";
        nb::object method = getattr(self, VANTOR_ID(_submit_single_with_retry));
        gathering = gather_each(circuits.ptr(), [&](Py_ssize_t i, nb::handle circuit) {
            nb::object name = pystr(pre + std::to_string(i));
            return method(circuit, target, shots, name);
        });
    }
    nb::object results = as_list(co_await std::move(gathering));
    Py_ssize_t m = PyList_GET_SIZE(results.ptr());
    for (Py_ssize_t i = 0; i < m; ++i) {
        PyObject *r = PyList_GET_ITEM(results.ptr(), i);
        if (PyExceptionInstance_Check(r)) {
            if (log().enabled(vcore::ERROR))
                log().error("Circuit " + std::to_string(i) + " submission failed: " + vcore::str_of(r));
            reraise(r);
        }
    }
    co_return results;
}

Co submit_batch_body(nb::handle self, nb::handle circuits, nb::handle target, nb::handle shots,
                     nb::handle prefix) {
    co_await call_method(self, VANTOR_ID(_ensure_session));
    double start = vcore::now_s();
    Py_ssize_t n = PyList_GET_SIZE(circuits.ptr());
    if (log().enabled(vcore::INFO))
        log().info("Submitting batch of " + std::to_string(n) + " circuits to " +
                   vcore::str_of(target) + " (shots=" + vcore::str_of(shots) + ")");
    nb::object submitting = call_method(self, VANTOR_ID(_submit_concurrent), {circuits, target, shots, prefix});
    nb::object ids = co_await std::move(submitting);
    double t = (vcore::now_s() - start) * 1000.0;
    nb::object nn = vcore::pyint(n);
    add_to(self, VANTOR_ID(total_circuits_submitted), nn);
    add_to(self, VANTOR_ID(total_api_calls), nn);
    if (log().enabled(vcore::INFO))
        log().info("Batch submission complete: " + std::to_string(n) + " circuits, " +
                   vcore::fixed(t, 2) + "ms total, " + vcore::fixed(n ? t / (double) n : 0.0, 2) +
                   "ms per circuit");
    co_return ids;
}

// ------------------------------------------------------------------ polling

nb::object status_of(nb::handle reply) {
    nb::object s = own(PyObject_GetItem(reply.ptr(), VANTOR_ID(status)));
    return own(PyObject_CallOneArg(S.job_status, s.ptr()));
}

nb::object result_of(nb::handle job_id, nb::handle status, nb::handle reply) {
    nb::object measurements = nb::none(), exec_time = nb::none(), error = nb::none();
    if (equals(status, S.completed)) {
        if (check(PySequence_Contains(reply.ptr(), VANTOR_ID(data)))) {
            nb::object data = own(PyObject_GetItem(reply.ptr(), VANTOR_ID(data)));
            nb::object empty = nb::dict();
            measurements = call_method(data, VANTOR_ID(get), {VANTOR_ID(histogram), empty});
            exec_time = call_method(reply, VANTOR_ID(get), {VANTOR_ID(execution_time)});
        }
    }
    if (equals(status, S.failed)) {
        nb::object empty = nb::dict();
        nb::object failure = call_method(reply, VANTOR_ID(get), {VANTOR_ID(failure), empty});
        error = call_method(failure, VANTOR_ID(get), {VANTOR_ID(error)});
    }
    return make_result(job_id, status, measurements, error, exec_time);
}

Co get_status_body(nb::handle self, nb::handle job_id) {
    nb::object reply = co_await request_body(job_request(self, VANTOR_ID(get), job_id), true);
    co_return status_of(reply);
}

Co get_result_body(nb::handle self, nb::handle job_id, nb::handle status) {
    nb::object reply = co_await request_body(job_request(self, VANTOR_ID(get), job_id), true);
    co_return result_of(job_id, status, reply);
}

bool finished(nb::handle status) {
    return equals(status, S.completed) || equals(status, S.failed) || equals(status, S.canceled);
}

nb::object timed_out(nb::handle job_id, double limit) {
    return failed_result(job_id, "Timeout after " + vcore::float_repr(limit) + "s");
}

void log_poll_error(nb::handle job_id, nb::handle failure) {
    if (log().enabled(vcore::ERROR))
        log().error("Error polling job " + vcore::str_of(job_id) + ": " + vcore::str_of(failure));
}

// The status and result steps run in place unless overridden (see
// submit_retry_body).
Co poll_body(nb::handle self, nb::handle job_id, double interval, double limit) {
    double start = vcore::now_s();
    for (;;) {
        if (vcore::now_s() - start > limit) co_return timed_out(job_id, limit);
        vcore::Ref step, status, failure; // step: the method, its awaitable, then what it gave
        try {
            step = getattr(self, VANTOR_ID(_get_job_status));
            if (vcore::is_bound_c_method(step, self, jobfan_get_job_status)) {
                step = co_await request_body(job_request(self, VANTOR_ID(get), job_id), true);
                status = status_of(step);
            } else {
                status = co_await call_taken(step.take(), job_id);
            }
            if (finished(status)) {
                step = getattr(self, VANTOR_ID(_get_job_result));
                if (vcore::is_bound_c_method(step, self, jobfan_get_job_result)) {
                    step = co_await request_body(job_request(self, VANTOR_ID(get), job_id), true);
                    co_return result_of(job_id, status, step);
                }
                co_return co_await call_taken(step.take(), job_id, status);
            }
            co_await sleep_call(interval);
            interval = 5.0 < interval * 1.5 ? 5.0 : interval * 1.5;
            continue;
        } catch (nb::python_error &e) {
            if (!vcore::is_error(e)) throw;
            failure = nb::borrow(e.value());
        }
        log_poll_error(job_id, failure);
        failure.clear();
        co_await sleep_call(interval);
    }
}

Co results_body(nb::handle self, nb::handle job_ids, double interval, double timeout) {
    co_await call_method(self, VANTOR_ID(_ensure_session));
    double start = vcore::now_s();
    PyObject *ids = job_ids.ptr();
    Py_ssize_t n = PyList_GET_SIZE(ids);
    if (log().enabled(vcore::INFO)) log().info("Polling for " + std::to_string(n) + " job results...");
    vcore::Ref taken = own(PyList_New(0)); // the ids as polled, for the failure records
    nb::object gathering;
    {
        nb::object method = getattr(self, VANTOR_ID(_poll_single_job));
        nb::object interval_o = vcore::pyfloat(interval), timeout_o = vcore::pyfloat(timeout);
        gathering = gather_each(ids, [&](Py_ssize_t, nb::handle id) {
            check(PyList_Append(taken.ptr(), id.ptr()));
            return method(id, interval_o, timeout_o);
        });
    }
    nb::object results = as_list(co_await std::move(gathering));
    Py_ssize_t m = PyList_GET_SIZE(results.ptr());
    long long completed = 0;
    for (Py_ssize_t i = 0; i < m; ++i) {
        nb::object r = nb::borrow(PyList_GET_ITEM(results.ptr(), i));
        if (check(PyObject_IsInstance(r.ptr(), PyExc_Exception))) {
            nb::handle id = i < PyList_GET_SIZE(taken.ptr()) ? PyList_GET_ITEM(taken.ptr(), i) : Py_None;
            std::string text = vcore::str_of(r);
            if (log().enabled(vcore::ERROR))
                log().error("Job " + vcore::str_of(id) + " polling failed: " + text);
            check(PyList_SetItem(results.ptr(), i, failed_result(id, text).release().ptr()));
            continue;
        }
        PyObject *st = PyObject_GetAttr(r.ptr(), VANTOR_ID(status));
        if (!st) {
            vcore::clear_ordinary_error();
            continue;
        }
        nb::object status = nb::steal(st);
        if (equals(status, S.completed)) ++completed;
    }
    double elapsed = (vcore::now_s() - start) * 1000.0;
    if (log().enabled(vcore::INFO))
        log().info("Polling complete: " + std::to_string(completed) + "/" + std::to_string(n) +
                   " successful, " + vcore::fixed(elapsed, 2) + "ms total");
    co_return results;
}

// ------------------------------------------------------------------ cancellation

Co cancel_single_body(nb::handle self, nb::handle job_id) {
    co_await request_body(job_request(self, VANTOR_ID(delete), job_id), false);
    co_return nb::none();
}

Co cancel_body(nb::handle self, nb::handle job_ids) {
    co_await call_method(self, VANTOR_ID(_ensure_session));
    PyObject *ids = job_ids.ptr();
    Py_ssize_t n = PyList_GET_SIZE(ids);
    nb::object gathering;
    {
        nb::object method = getattr(self, VANTOR_ID(_cancel_single_job));
        gathering = gather_each(ids, [&](Py_ssize_t, nb::handle id) { return method(id); });
    }
    co_await std::move(gathering);
    if (log().enabled(vcore::INFO)) log().info("Canceled " + std::to_string(n) + " jobs");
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

nb::object demo_client() {
    nb::object environ = vcore::import_attr("os", "environ");
    nb::object key = environ.attr("get")("IONQ_API_KEY", "sample_token");
    nb::object base = environ.attr("get")("IONQ_BASE_URL", nb::handle(M.init.sig.defaults[4]));
    nb::dict kw;
    kw["max_connections"] = 5;
    kw["base_url"] = base;
    return nb::borrow(S.cls)(key, **kw);
}

nb::object demo_submit(nb::handle client) {
    nb::list circuits;
    for (int i = 0; i < 20; ++i) circuits.append(demo_circuit());
    nb::dict skw;
    skw["target"] = "simulator";
    skw["shots"] = 1000;
    return client.attr("submit_batch")(circuits, **skw);
}

Co demo_body() {
    vcore::Ref client = demo_client();
    co_await call_method(client, VANTOR_ID(__aenter__));
    vcore::Ref caught;
    try {
        vcore::Ref ids = co_await demo_submit(client);
        nb::object results = co_await client.attr("get_results_parallel")(ids);
        long long k = 0;
        for (nb::handle r : results)
            if (equals(getattr(r, VANTOR_ID(status)), S.completed)) ++k;
        if (log().enabled(vcore::INFO)) log().info("Completed " + std::to_string(k) + " circuits");
    } catch (nb::python_error &e) {
        caught = nb::borrow(e.value());
    }
    co_await scope_exit(client, caught);
    if (caught.is_valid()) reraise(caught);
    co_return nb::none();
}

// ------------------------------------------------------------------ method entries

PyObject *jobfan_init(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    return vcore::bound_call<5>(M.init.sig, self, args, nargs, kwnames, [&](PyObject **a) {
        nb::str key = vcore::arg_str(a[0], "api_key");
        nb::object maxc = vcore::arg_int(a[1], "max_connections");
        double timeout = vcore::arg_double(a[2]);
        nb::object retries = vcore::arg_int(a[3], "retry_attempts");
        nb::str base = vcore::arg_str(a[4], "base_url");
        // Fewer than one attempt would leave a circuit with neither an id nor a failure.
        if (check(PyObject_RichCompareBool(retries.ptr(), vcore::pyint(1).ptr(), Py_LT)))
            vcore::raise(PyExc_ValueError, "retry_attempts must be at least 1");
        nb::dict tkw;
        tkw["total"] = vcore::pyfloat(timeout);
        nb::object ctimeout = nb::borrow(S.aiohttp).attr("ClientTimeout")(**tkw);
        nb::handle s(self);
        nb::object zero = vcore::pyint(0);
        setattr(s, VANTOR_ID(api_key), key);
        setattr(s, VANTOR_ID(base_url), base);
        setattr(s, VANTOR_ID(timeout), ctimeout);
        setattr(s, VANTOR_ID(retry_attempts), retries);
        setattr(s, VANTOR_ID(session), nb::none());
        setattr(s, VANTOR_ID(max_connections), maxc);
        setattr(s, VANTOR_ID(total_api_calls), zero);
        setattr(s, VANTOR_ID(total_circuits_submitted), zero);
        setattr(s, VANTOR_ID(api_calls_saved), zero);
        return nb::none();
    });
}

// Methods without parameters whose coroutine holds only `self`.
template <Method &m, Co (*Body)(nb::handle)>
PyObject *self_only(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    return vcore::bound_call<0>(m.sig, self, args, nargs, kwnames,
                                [&](PyObject **) { return coroutine(m, Body(self)); });
}

PyObject *jobfan_aexit(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    return vcore::bound_call<3>(M.aexit.sig, self, args, nargs, kwnames,
                                [&](PyObject **) { return coroutine(M.aexit, aexit_body(self)); });
}

// submit_batch, _submit_concurrent and the two single submissions share
// their checks.
template <Method &m, Co (*Body)(nb::handle, nb::handle, nb::handle, nb::handle, nb::handle), bool one>
PyObject *submission(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    return vcore::bound_call<4>(m.sig, self, args, nargs, kwnames, [&](PyObject **a) {
        nb::object what = one ? nb::object(vcore::arg_dict(a[0], "circuit")) : nb::object(vcore::arg_list(a[0], "circuits"));
        nb::str target = vcore::arg_str(a[1], "target");
        nb::object shots = vcore::arg_int(a[2], "shots");
        nb::str name = vcore::arg_str(a[3], one ? "name" : "name_prefix");
        return coroutine(m, Body(self, what, target, shots, name));
    });
}

PyObject *jobfan_get_results_parallel(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    return vcore::bound_call<3>(M.results.sig, self, args, nargs, kwnames, [&](PyObject **a) {
        nb::list ids = vcore::arg_list(a[0], "job_ids");
        double interval = vcore::arg_double(a[1]), timeout = vcore::arg_double(a[2]);
        return coroutine(M.results, results_body(self, ids, interval, timeout));
    });
}

PyObject *jobfan_poll_single_job(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    return vcore::bound_call<3>(M.poll.sig, self, args, nargs, kwnames, [&](PyObject **a) {
        nb::str id = vcore::arg_str(a[0], "job_id");
        double interval = vcore::arg_double(a[1]), timeout = vcore::arg_double(a[2]);
        return coroutine(M.poll, poll_body(self, id, interval, timeout));
    });
}

// Methods taking one job id.
template <Method &m, Co (*Body)(nb::handle, nb::handle)>
PyObject *by_job_id(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    return vcore::bound_call<1>(m.sig, self, args, nargs, kwnames, [&](PyObject **a) {
        nb::str id = vcore::arg_str(a[0], "job_id");
        return coroutine(m, Body(self, id));
    });
}

PyObject *jobfan_get_job_status(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    return by_job_id<M.status, get_status_body>(self, args, nargs, kwnames);
}

PyObject *jobfan_get_job_result(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    return vcore::bound_call<2>(M.result.sig, self, args, nargs, kwnames, [&](PyObject **a) {
        nb::str id = vcore::arg_str(a[0], "job_id");
        nb::handle status(a[1]);
        return coroutine(M.result, get_result_body(self, id, status));
    });
}

PyObject *jobfan_cancel_jobs(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    return vcore::bound_call<1>(M.cancel.sig, self, args, nargs, kwnames, [&](PyObject **a) {
        nb::list ids = vcore::arg_list(a[0], "job_ids");
        return coroutine(M.cancel, cancel_body(self, ids));
    });
}

PyObject *jobfan_submit_single(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    return submission<M.submit_single, submit_single_body, true>(self, args, nargs, kwnames);
}

PyObject *jobfan_get_stats(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    return vcore::bound_call<0>(M.stats.sig, self, args, nargs, kwnames, [&](PyObject **) {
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
        return nb::object(d);
    });
}

PyObject *example_batch_submission(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    return vcore::bound_call<0>(M.example.sig, self, args, nargs, kwnames,
                                [&](PyObject **) { return coroutine(M.example, demo_body()); });
}

// Runs the demonstration as the module would as a program: its log lines go
// to "__main__" while it runs, and to the module's logger again afterwards.
PyObject *run_main(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    return vcore::bound_call<0>(M.main.sig, self, args, nargs, kwnames, [&](PyObject **) {
        vcore::Logger::Scope as_program(log(), "__main__");
        nb::object coro = coroutine(M.example, demo_body());
        vcore::import_attr("asyncio", "run")(coro);
        return nb::none();
    });
}

PyMethodDef g_methods[] = {
    {"__init__", VANTOR_FASTCALL(jobfan_init), nullptr},
    {"_ensure_session", VANTOR_FASTCALL((self_only<M.ensure_session, ensure_session_body>)), nullptr},
    {"close", VANTOR_FASTCALL((self_only<M.close, close_body>)), nullptr},
    {"__aenter__", VANTOR_FASTCALL((self_only<M.aenter, aenter_body>)), nullptr},
    {"__aexit__", VANTOR_FASTCALL(jobfan_aexit), nullptr},
    {"submit_batch", VANTOR_FASTCALL((submission<M.submit_batch, submit_batch_body, false>)), nullptr},
    {"_submit_concurrent", VANTOR_FASTCALL((submission<M.submit_concurrent, submit_concurrent_body, false>)),
     nullptr},
    {"_submit_single_with_retry", VANTOR_FASTCALL((submission<M.submit_retry, submit_retry_body, true>)),
     nullptr},
    {"_submit_single", VANTOR_FASTCALL(jobfan_submit_single), nullptr},
    {"get_results_parallel", VANTOR_FASTCALL(jobfan_get_results_parallel), nullptr},
    {"_poll_single_job", VANTOR_FASTCALL(jobfan_poll_single_job), nullptr},
    {"_get_job_status", VANTOR_FASTCALL(jobfan_get_job_status), nullptr},
    {"_get_job_result", VANTOR_FASTCALL(jobfan_get_job_result), nullptr},
    {"cancel_jobs", VANTOR_FASTCALL(jobfan_cancel_jobs), nullptr},
    {"_cancel_single_job", VANTOR_FASTCALL((by_job_id<M.cancel_single, cancel_single_body>)), nullptr},
    {"get_stats", VANTOR_FASTCALL(jobfan_get_stats), nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef g_functions[] = {
    {"example_batch_submission", VANTOR_FASTCALL(example_batch_submission), nullptr},
    {"_main", VANTOR_FASTCALL(run_main), nullptr},
    {nullptr, nullptr, 0, nullptr}};

// The class body and the module's functions as stubs: they give every entry
// its parameters, defaults and binding errors (see vcore::Signature).
const char *kSource = R"(
class Jobfan:
    """Asynchronous client of the IonQ job API over one pooled HTTP session."""
    def __init__(self, api_key, max_connections=5, timeout=120.0, retry_attempts=3,
                 base_url='https://api.ionq.co/v0.4'): pass
    def _ensure_session(self): pass
    def close(self): pass
    def __aenter__(self): pass
    def __aexit__(self, exc_type, exc_val, exc_tb): pass
    def submit_batch(self, circuits, target='simulator', shots=1000, name_prefix='batch'): pass
    def _submit_concurrent(self, circuits, target, shots, name_prefix): pass
    def _submit_single_with_retry(self, circuit, target, shots, name): pass
    def _submit_single(self, circuit, target, shots, name): pass
    def get_results_parallel(self, job_ids, polling_interval=0.2, timeout=120.0): pass
    def _poll_single_job(self, job_id, polling_interval, timeout): pass
    def _get_job_status(self, job_id): pass
    def _get_job_result(self, job_id, status): pass
    def cancel_jobs(self, job_ids): pass
    def _cancel_single_job(self, job_id): pass
    def get_stats(self): pass

def example_batch_submission(): pass
def _main(): pass
)";

PyObject *keep(nb::object o) { return o.release().ptr(); }

nb::object make_class(nb::handle stubs) {
    nb::object cls = nb::borrow(PyDict_GetItemString(stubs.ptr(), "Jobfan"));
    Method *methods[] = {&M.init, &M.ensure_session, &M.close, &M.aenter, &M.aexit, &M.submit_batch,
                         &M.submit_concurrent, &M.submit_retry, &M.submit_single, &M.results, &M.poll,
                         &M.status, &M.result, &M.cancel, &M.cancel_single, &M.stats};
    for (Method *m : methods) {
        m->sig.load(cls);
        m->name = vcore::intern(m->sig.name);
        m->qualname = vcore::intern((std::string("Jobfan.") + m->sig.name).c_str());
    }
    for (Method *m : {&M.example, &M.main}) {
        m->sig.load_function(nb::handle(PyDict_GetItemString(stubs.ptr(), m->sig.name)));
        m->name = m->qualname = vcore::intern(m->sig.name);
    }
    vcore::add_methods(cls, g_methods);
    return cls;
}

} // namespace

VANTOR_MODULE(jobfan, m) {
    // aiohttp is required: without it the module does not load.
    S.aiohttp = keep(nb::module_::import_("aiohttp"));
    S.asyncio = keep(nb::module_::import_("asyncio"));
    S.yarl_url = keep(vcore::import_name("yarl", "URL"));
    S.quote = keep(vcore::import_name("urllib.parse", "quote"));
    S.log = new vcore::Logger(kModule);
    S.bearer = vcore::intern("Bearer ");
    S.kw_json = keep(nb::make_tuple("json"));
    S.kw_encoded = keep(nb::make_tuple("encoded"));
    S.kw_return_exceptions = keep(nb::make_tuple("return_exceptions"));
    S.kw_record = keep(nb::make_tuple("job_id", "status", "measurements", "error", "execution_time_ms"));

    nb::object status = vcore::make_str_enum(kModule, "JobStatus",
                                             {{"READY", "ready"},
                                              {"SUBMITTED", "submitted"},
                                              {"RUNNING", "running"},
                                              {"COMPLETED", "completed"},
                                              {"CANCELED", "canceled"},
                                              {"FAILED", "failed"}});
    m.attr("JobStatus") = status;
    S.job_status = status.inc_ref().ptr();
    S.completed = keep(status.attr("COMPLETED"));
    S.failed = keep(status.attr("FAILED"));
    S.canceled = keep(status.attr("CANCELED"));

    nb::object record = vcore::make_record(
        kModule, "BatchJobResult",
        {{"job_id", "str"},
         {"status", "JobStatus"},
         {"measurements", "Optional[Dict[str, int]]", vcore::Field::Value},
         {"error", "Optional[str]", vcore::Field::Value},
         {"execution_time_ms", "Optional[float]", vcore::Field::Value}});
    m.attr("BatchJobResult") = record;
    S.record = record.inc_ref().ptr();

    nb::dict stubs = vcore::namespace_from_source(kModule, kSource);
    nb::object cls = make_class(stubs);
    m.attr("Jobfan") = cls;
    S.cls = cls.inc_ref().ptr();
    vcore::add_functions(m, g_functions, stubs);
}
