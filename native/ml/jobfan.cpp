// Concurrent IonQ job client: one pooled aiohttp session per client, every
// submission, poll and cancellation of a call started at once.
#include "common/coro.hpp"
#include "common/vcore.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace {

using vcore::Co;

constexpr const char *kModule = "vantor.ml.jobfan";
constexpr const char *kDefaultBaseUrl = "https://api.ionq.co/v0.4";

// Module state; leaked on purpose so nothing is released after finalisation.
struct State {
    vcore::Logger *log = nullptr;
    PyObject *aiohttp = nullptr;
    PyObject *asyncio = nullptr;
    PyObject *yarl_url = nullptr;
    PyObject *job_status = nullptr;
    PyObject *completed = nullptr, *failed = nullptr, *canceled = nullptr;
    PyObject *record = nullptr;   // BatchJobResult
    PyObject *cls = nullptr;      // Jobfan
};
State S;

// Interned attribute names used on hot paths.
struct Names {
    PyObject *session, *closed, *base_url, *api_key, *timeout, *max_connections, *retry_attempts,
        *total_api_calls, *total_circuits_submitted, *api_calls_saved, *post, *get, *delete_,
        *aenter, *aexit, *raise_for_status, *json, *close, *ensure_session, *submit_concurrent,
        *submit_single_with_retry, *submit_single, *poll_single_job, *get_job_status,
        *get_job_result, *cancel_single_job, *sleep, *gather, *id, *status, *data, *histogram,
        *execution_time, *failure, *error;
};
Names N;

PyObject *intern(const char *s) { return PyUnicode_InternFromString(s); }

vcore::Logger &log() { return *S.log; }

nb::object attr(nb::handle o, PyObject *name) {
    PyObject *r = PyObject_GetAttr(o.ptr(), name);
    if (!r) vcore::raise_current();
    return nb::steal(r);
}

void set_attr(nb::handle o, const char *name, nb::handle v) {
    if (PyObject_SetAttrString(o.ptr(), name, v.ptr()) < 0) vcore::raise_current();
}

nb::object call_method(nb::handle o, PyObject *name) {
    PyObject *r = PyObject_CallMethodNoArgs(o.ptr(), name);
    if (!r) vcore::raise_current();
    return nb::steal(r);
}

bool truthy(nb::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) vcore::raise_current();
    return r == 1;
}

bool equals(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) vcore::raise_current();
    return r == 1;
}

[[noreturn]] void reraise(nb::handle exc) {
    PyErr_SetRaisedException(Py_NewRef(exc.ptr()));
    throw nb::python_error();
}

// asyncio.sleep looked up at call time, so callers can replace it.
nb::object sleep_call(nb::handle seconds) {
    return attr(S.asyncio, N.sleep)(seconds);
}

nb::object gather_all(const std::vector<nb::object> &coros) {
    nb::object gather = attr(S.asyncio, N.gather);
    PyObject *args = PyTuple_New((Py_ssize_t) coros.size());
    if (!args) vcore::raise_current();
    nb::object targs = nb::steal(args);
    for (size_t i = 0; i < coros.size(); ++i)
        PyTuple_SET_ITEM(args, (Py_ssize_t) i, Py_NewRef(coros[i].ptr()));
    nb::dict kw;
    kw["return_exceptions"] = true;
    PyObject *r = PyObject_Call(gather.ptr(), args, kw.ptr());
    if (!r) vcore::raise_current();
    return nb::steal(r);
}

// Coroutines created but never run (an argument check failed part-way) are
// closed so they do not warn.
void close_all(std::vector<nb::object> &coros) {
    for (nb::object &c : coros) {
        PyObject *r = PyObject_CallMethodNoArgs(c.ptr(), N.close);
        if (r) Py_DECREF(r);
        else PyErr_Clear();
    }
    coros.clear();
}

// Job ids enter the path as one percent-encoded segment: ordinary ids stay
// as they are, "/", "?", "#" or a dot segment cannot redirect the request.
nb::object job_url(nb::handle self, nb::handle job_id) {
    std::string url = vcore::str_of(attr(self, N.base_url));
    url += "/jobs/";
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(job_id.ptr(), &n);
    if (!s) vcore::raise_current();
    bool plain = n > 0;
    for (Py_ssize_t i = 0; i < n && plain; ++i) {
        unsigned char c = (unsigned char) s[i];
        plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
    }
    bool dots = (n == 1 && s[0] == '.') || (n == 2 && s[0] == '.' && s[1] == '.');
    if (plain && !dots) {
        url.append(s, (size_t) n);
        return nb::str(url.data(), url.size());
    }
    if (dots) {
        for (Py_ssize_t i = 0; i < n; ++i) url += "%2E";
    } else {
        nb::dict kw;
        kw["safe"] = "";
        nb::object q = vcore::import_attr("urllib.parse", "quote")(job_id, **kw);
        url += nb::cast<std::string>(q);
    }
    nb::dict kw;
    kw["encoded"] = true;
    return nb::borrow(S.yarl_url)(nb::str(url.data(), url.size()), **kw);
}

nb::object jobs_url(nb::handle self) {
    std::string url = vcore::str_of(attr(self, N.base_url));
    url += "/jobs";
    return nb::str(url.data(), url.size());
}

nb::object add_to(nb::handle self, PyObject *name, nb::handle n) {
    nb::object cur = attr(self, name);
    PyObject *r = PyNumber_InPlaceAdd(cur.ptr(), n.ptr());
    if (!r) vcore::raise_current();
    nb::object v = nb::steal(r);
    if (PyObject_SetAttr(self.ptr(), name, v.ptr()) < 0) vcore::raise_current();
    return v;
}

nb::object make_result(nb::handle job_id, nb::handle status, nb::handle measurements,
                       nb::handle error, nb::handle exec_ms) {
    nb::dict kw;
    kw["job_id"] = job_id;
    kw["status"] = status;
    kw["measurements"] = measurements;
    kw["error"] = error;
    kw["execution_time_ms"] = exec_ms;
    return nb::borrow(S.record)(**kw);
}

// ------------------------------------------------------------------ arguments
// Methods parse their arguments as a Python function would, with its texts.

struct Param {
    const char *name;
    PyObject *dflt; // nullptr: required
};

std::string quoted_list(const std::vector<const char *> &names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}

void parse_args(const char *fname, const std::vector<Param> &params, bool method,
                PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                std::vector<PyObject *> &out) {
    size_t np = params.size();
    out.assign(np, nullptr);
    int self = method ? 1 : 0;
    size_t required = 0;
    for (const Param &p : params) required += p.dflt == nullptr;
    if ((size_t) nargs > np) {
        std::string msg = std::string(fname) + "() takes ";
        size_t lo = required + self, hi = np + self;
        if (lo == hi) msg += std::to_string(hi);
        else msg += "from " + std::to_string(lo) + " to " + std::to_string(hi);
        msg += hi == 1 && lo == hi ? " positional argument but " : " positional arguments but ";
        size_t given = (size_t) nargs + self;
        msg += std::to_string(given) + (given == 1 ? " was given" : " were given");
        vcore::raise(PyExc_TypeError, msg);
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[(size_t) i] = args[i];
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        const char *ks = PyUnicode_AsUTF8(key);
        if (!ks) vcore::raise_current();
        size_t j = 0;
        for (; j < np; ++j)
            if (std::strcmp(params[j].name, ks) == 0) break;
        if (j == np)
            vcore::raise(PyExc_TypeError,
                         std::string(fname) + "() got an unexpected keyword argument '" + ks + "'");
        if (out[j])
            vcore::raise(PyExc_TypeError,
                         std::string(fname) + "() got multiple values for argument '" + ks + "'");
        out[j] = args[nargs + k];
    }
    std::vector<const char *> missing;
    for (size_t j = 0; j < np; ++j)
        if (!out[j] && !params[j].dflt) missing.push_back(params[j].name);
    if (!missing.empty()) {
        std::string msg = std::string(fname) + "() missing " + std::to_string(missing.size()) +
                          " required positional argument" + (missing.size() == 1 ? "" : "s") +
                          ": " + quoted_list(missing);
        vcore::raise(PyExc_TypeError, msg);
    }
    for (size_t j = 0; j < np; ++j)
        if (!out[j]) out[j] = params[j].dflt;
}

// Runs a method body with C++ exceptions turned into Python errors.
template <class F> PyObject *guarded(F &&f) noexcept {
    try {
        nb::object r = f();
        return r.release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (nb::builtin_exception &e) {
        PyErr_SetString(e.type() == nb::exception_type::type_error ? PyExc_TypeError
                                                                    : PyExc_RuntimeError,
                        e.what());
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

PyObject *g_float_120, *g_float_02, *g_int_5, *g_int_3, *g_int_1000, *g_default_url,
    *g_simulator, *g_batch;

// ------------------------------------------------------------------ session

Co ensure_session_body(nb::handle self) {
    nb::object session = attr(self, N.session);
    if (session.is_none() || truthy(attr(session, N.closed))) {
        nb::object aiohttp = nb::borrow(S.aiohttp);
        nb::dict ckw;
        ckw["limit"] = attr(self, N.max_connections);
        nb::object connector = aiohttp.attr("TCPConnector")(**ckw);
        nb::dict headers;
        headers["Authorization"] = nb::str(("Bearer " + vcore::str_of(attr(self, N.api_key))).c_str());
        headers["Content-Type"] = "application/json";
        nb::dict kw;
        kw["connector"] = connector;
        kw["timeout"] = attr(self, N.timeout);
        kw["headers"] = headers;
        nb::object s = aiohttp.attr("ClientSession")(**kw);
        if (PyObject_SetAttr(self.ptr(), N.session, s.ptr()) < 0) vcore::raise_current();
    }
    co_return nb::none();
}

Co close_body(nb::handle self) {
    nb::object session = attr(self, N.session);
    if (!session.is_none() && !truthy(attr(session, N.closed)))
        co_await call_method(session, N.close);
    co_return nb::none();
}

Co aenter_body(nb::handle self) {
    co_await call_method(self, N.ensure_session);
    co_return nb::borrow(self);
}

Co aexit_body(nb::handle self) {
    co_await call_method(self, N.close);
    co_return nb::none();
}

// aiohttp's response errors carry the request headers, bearer key included,
// into their repr: the key is masked before the error travels on.
void redact_key(nb::handle exc) {
    PyObject *ri = nullptr;
    if (PyObject_GetOptionalAttrString(exc.ptr(), "request_info", &ri) <= 0) {
        PyErr_Clear();
        return;
    }
    nb::object info = nb::steal(ri);
    try {
        nb::object headers = info.attr("headers");
        if (!headers.attr("__contains__")("Authorization").is(nb::handle(Py_True))) return;
        nb::object copy = vcore::import_attr("multidict", "CIMultiDict")(headers);
        copy["Authorization"] = "Bearer <redacted>";
        nb::dict kw;
        kw["headers"] = vcore::import_attr("multidict", "CIMultiDictProxy")(copy);
        exc.attr("request_info") = info.attr("_replace")(**kw);
    } catch (nb::python_error &) {
        // left as it is: masking must never replace the request's own error
    }
}

// One request inside the response scope: status test, then (for `read`)
// the body decoded as JSON. The scope is left on success and on failure.
Co request_body(nb::object cm, bool read) {
    nb::object resp, caught;
    try {
        resp = co_await call_method(cm, N.aenter);
    } catch (nb::python_error &e) {
        caught = nb::borrow(e.value());
    }
    if (caught.is_valid()) {
        redact_key(caught);
        reraise(caught);
    }
    nb::object data = nb::none();
    try {
        call_method(resp, N.raise_for_status);
        if (read) data = co_await call_method(resp, N.json);
    } catch (nb::python_error &e) {
        caught = nb::borrow(e.value());
    }
    nb::object aexit = attr(cm, N.aexit);
    if (caught.is_valid()) {
        redact_key(caught);
        nb::object type = nb::borrow((PyObject *) Py_TYPE(caught.ptr()));
        nb::object tb = nb::none();
        if (PyObject *t = PyException_GetTraceback(caught.ptr())) tb = nb::steal(t);
        co_await aexit(type, caught, tb);
        reraise(caught);
    }
    co_await aexit(nb::none(), nb::none(), nb::none());
    co_return data;
}

// ------------------------------------------------------------------ submission

#define VANTOR_METHOD(fn)                                                                        \
    PyObject *fn(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)

VANTOR_METHOD(jobfan_submit_single);
VANTOR_METHOD(jobfan_get_job_status);
VANTOR_METHOD(jobfan_get_job_result);

// True when `bound` is this module's own method bound to `self` (nothing
// overrides it): its body can then be awaited in place, without a coroutine
// object of its own. Overrides are still called through Python.
bool own_method(nb::handle bound, nb::handle self, VANTOR_METHOD((*fn))) {
    PyObject *b = bound.ptr();
    return PyCFunction_Check(b) && PyCFunction_GET_SELF(b) == self.ptr() &&
           (void *) PyCFunction_GET_FUNCTION(b) == (void *) fn;
}

Co submit_single_body(nb::handle self, nb::handle circuit, nb::handle target, nb::handle shots,
                      nb::handle name) {
    nb::dict body;
    body["target"] = target;
    body["shots"] = shots;
    body["name"] = name;
    body["input"] = circuit;
    nb::object session = attr(self, N.session);
    nb::dict kw;
    kw["json"] = body;
    nb::object cm = attr(session, N.post)(jobs_url(self), **kw);
    nb::object data = co_await request_body(std::move(cm), true);
    PyObject *id = PyObject_GetItem(data.ptr(), N.id);
    if (!id) vcore::raise_current();
    nb::object job_id = nb::steal(id);
    if (!PyUnicode_Check(id))
        vcore::raise(PyExc_TypeError, "Expected str, got " + vcore::py_type_name(job_id));
    co_return job_id;
}

Co submit_retry_body(nb::handle self, nb::handle circuit, nb::handle target, nb::handle shots,
                     nb::handle name) {
    nb::object r_obj = attr(self, N.retry_attempts);
    long long attempts = vcore::arg_ll(r_obj, "retry_attempts");
    if (attempts < 1) vcore::raise(PyExc_ValueError, "retry_attempts must be at least 1");
    for (long long k = 0;; ++k) {
        nb::object failure;
        try {
            nb::object single = attr(self, N.submit_single);
            nb::object id;
            if (own_method(single, self, jobfan_submit_single)) {
                single = nb::object();
                id = co_await submit_single_body(self, circuit, target, shots, name);
            } else {
                id = co_await single(circuit, target, shots, name);
            }
            co_return id;
        } catch (nb::python_error &e) {
            if (!vcore::is_error(e)) throw;
            failure = nb::borrow(e.value());
        }
        if (k >= attempts - 1) {
            if (log().enabled(vcore::ERROR))
                log().error("Submission failed after " + vcore::str_of(r_obj) + " attempts");
            reraise(failure);
        }
        nb::object wait = nb::int_(1);
        if (k < 62) wait = nb::int_(1LL << k);
        else wait = nb::steal(PyNumber_Power(nb::int_(2).ptr(), nb::int_(k).ptr(), Py_None));
        if (log().enabled(vcore::WARNING))
            log().warning("Submission failed (attempt " + std::to_string(k + 1) + "), retrying in " +
                          vcore::str_of(wait) + "s: " + vcore::str_of(failure));
        failure = nb::object();
        co_await sleep_call(wait);
    }
}

Co submit_concurrent_body(nb::handle self, nb::handle circuits, nb::handle target,
                          nb::handle shots, nb::handle prefix) {
    nb::list items = nb::borrow<nb::list>(circuits);
    std::string pre = vcore::str_of(prefix) + "_";
    std::vector<nb::object> coros;
    size_t n = (size_t) PyList_GET_SIZE(items.ptr());
    coros.reserve(n);
    nb::object method = attr(self, N.submit_single_with_retry);
    try {
        for (size_t i = 0; i < (size_t) PyList_GET_SIZE(items.ptr()); ++i) {
            std::string name = pre + std::to_string(i);
            coros.push_back(method(nb::borrow(PyList_GET_ITEM(items.ptr(), (Py_ssize_t) i)), target,
                                   shots, nb::str(name.data(), name.size())));
        }
    } catch (...) {
        close_all(coros);
        throw;
    }
    nb::object results = co_await gather_all(coros);
    coros.clear();
    Py_ssize_t m = PyList_GET_SIZE(results.ptr());
    for (Py_ssize_t i = 0; i < m; ++i) {
        PyObject *r = PyList_GET_ITEM(results.ptr(), i);
        if (PyExceptionInstance_Check(r)) {
            if (log().enabled(vcore::ERROR))
                log().error("Circuit " + std::to_string(i) + " submission failed: " +
                            vcore::str_of(r));
            reraise(r);
        }
    }
    co_return results;
}

Co submit_batch_body(nb::handle self, nb::handle circuits, nb::handle target, nb::handle shots,
                     nb::handle prefix) {
    co_await call_method(self, N.ensure_session);
    double start = vcore::now_s();
    Py_ssize_t n = PyList_GET_SIZE(circuits.ptr());
    if (log().enabled(vcore::INFO))
        log().info("Submitting batch of " + std::to_string(n) + " circuits to " +
                   vcore::str_of(target) + " (shots=" + vcore::str_of(shots) + ")");
    nb::object ids =
        co_await attr(self, N.submit_concurrent)(circuits, target, shots, prefix);
    double t = (vcore::now_s() - start) * 1000.0;
    nb::object nn = nb::int_(n);
    add_to(self, N.total_circuits_submitted, nn);
    add_to(self, N.total_api_calls, nn);
    if (log().enabled(vcore::INFO))
        log().info("Batch submission complete: " + std::to_string(n) + " circuits, " +
                   vcore::fixed(t, 2) + "ms total, " + vcore::fixed(n ? t / (double) n : 0.0, 2) +
                   "ms per circuit");
    co_return ids;
}

// ------------------------------------------------------------------ polling

Co get_status_body(nb::handle self, nb::handle job_id) {
    nb::object cm = attr(attr(self, N.session), N.get)(job_url(self, job_id));
    nb::object data = co_await request_body(std::move(cm), true);
    PyObject *s = PyObject_GetItem(data.ptr(), N.status);
    if (!s) vcore::raise_current();
    co_return nb::borrow(S.job_status)(nb::steal(s));
}

Co get_result_body(nb::handle self, nb::handle job_id, nb::handle status) {
    nb::object cm = attr(attr(self, N.session), N.get)(job_url(self, job_id));
    nb::object reply = co_await request_body(std::move(cm), true);
    nb::object measurements = nb::none(), exec_time = nb::none(), error = nb::none();
    if (equals(status, S.completed)) {
        int has = PySequence_Contains(reply.ptr(), N.data);
        if (has < 0) vcore::raise_current();
        if (has) {
            nb::object data = reply[nb::handle(N.data)];
            measurements = data.attr("get")(nb::handle(N.histogram), nb::dict());
            exec_time = reply.attr("get")(nb::handle(N.execution_time));
        }
    }
    if (equals(status, S.failed))
        error = reply.attr("get")(nb::handle(N.failure), nb::dict()).attr("get")(nb::handle(N.error));
    co_return make_result(job_id, status, measurements, error, exec_time);
}

Co poll_body(nb::handle self, nb::handle job_id, nb::handle interval_obj, nb::handle timeout_obj) {
    double start = vcore::now_s();
    double interval = PyFloat_AsDouble(interval_obj.ptr());
    double limit = PyFloat_AsDouble(timeout_obj.ptr());
    for (;;) {
        double elapsed = vcore::now_s() - start;
        if (elapsed > limit) {
            std::string msg = "Timeout after " + vcore::float_repr(limit) + "s";
            co_return make_result(job_id, S.failed, nb::none(), nb::str(msg.data(), msg.size()),
                                  nb::none());
        }
        nb::object failure;
        try {
            nb::object status, rec;
            nb::object step = attr(self, N.get_job_status);
            if (own_method(step, self, jobfan_get_job_status)) {
                step = nb::object();
                status = co_await get_status_body(self, job_id);
            } else {
                status = co_await step(job_id);
            }
            if (equals(status, S.completed) || equals(status, S.failed) ||
                equals(status, S.canceled)) {
                step = attr(self, N.get_job_result);
                if (own_method(step, self, jobfan_get_job_result)) {
                    step = nb::object();
                    rec = co_await get_result_body(self, job_id, status);
                } else {
                    rec = co_await step(job_id, status);
                }
                co_return rec;
            }
            co_await sleep_call(nb::float_(interval));
            double grown = interval * 1.5;
            interval = 5.0 < grown ? 5.0 : grown;
        } catch (nb::python_error &e) {
            if (!vcore::is_error(e)) throw;
            failure = nb::borrow(e.value());
        }
        if (!failure.is_valid()) continue;
        if (log().enabled(vcore::ERROR))
            log().error("Error polling job " + vcore::str_of(job_id) + ": " + vcore::str_of(failure));
        failure = nb::object();
        co_await sleep_call(nb::float_(interval));
    }
}

Co results_body(nb::handle self, nb::handle job_ids, nb::handle interval, nb::handle timeout) {
    co_await call_method(self, N.ensure_session);
    double start = vcore::now_s();
    nb::list ids = nb::borrow<nb::list>(job_ids);
    Py_ssize_t n = PyList_GET_SIZE(ids.ptr());
    if (log().enabled(vcore::INFO))
        log().info("Polling for " + std::to_string(n) + " job results...");
    std::vector<nb::object> coros;
    std::vector<nb::object> taken; // the ids as polled, for the failure records
    coros.reserve((size_t) n);
    taken.reserve((size_t) n);
    nb::object method = attr(self, N.poll_single_job);
    try {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ids.ptr()); ++i) {
            nb::object id = nb::borrow(PyList_GET_ITEM(ids.ptr(), i));
            coros.push_back(method(id, interval, timeout));
            taken.push_back(id);
        }
    } catch (...) {
        close_all(coros);
        throw;
    }
    nb::object results = co_await gather_all(coros);
    coros.clear();
    Py_ssize_t m = PyList_GET_SIZE(results.ptr());
    long long completed = 0;
    for (Py_ssize_t i = 0; i < m; ++i) {
        PyObject *r = PyList_GET_ITEM(results.ptr(), i);
        if (PyObject_IsInstance(r, PyExc_Exception) == 1) {
            std::string text = vcore::str_of(r);
            if (log().enabled(vcore::ERROR))
                log().error("Job " + vcore::str_of(taken[(size_t) i]) + " polling failed: " + text);
            nb::object rec = make_result(taken[(size_t) i], S.failed, nb::none(),
                                         nb::str(text.data(), text.size()), nb::none());
            PyList_SetItem(results.ptr(), i, rec.release().ptr());
            continue;
        }
        PyObject *st = PyObject_GetAttr(r, N.status);
        if (!st) { PyErr_Clear(); continue; }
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
    nb::object cm = attr(attr(self, N.session), N.delete_)(job_url(self, job_id));
    co_await request_body(std::move(cm), false);
    co_return nb::none();
}

Co cancel_body(nb::handle self, nb::handle job_ids) {
    co_await call_method(self, N.ensure_session);
    nb::list ids = nb::borrow<nb::list>(job_ids);
    Py_ssize_t n = PyList_GET_SIZE(ids.ptr());
    std::vector<nb::object> coros;
    nb::object method = attr(self, N.cancel_single_job);
    try {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ids.ptr()); ++i)
            coros.push_back(method(nb::borrow(PyList_GET_ITEM(ids.ptr(), i))));
    } catch (...) {
        close_all(coros);
        throw;
    }
    co_await gather_all(coros);
    coros.clear();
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

Co demo_body() {
    nb::list circuits;
    for (int i = 0; i < 20; ++i) circuits.append(demo_circuit());
    nb::object environ = vcore::import_attr("os", "environ");
    nb::object key = environ.attr("get")("IONQ_API_KEY", "sample_token");
    nb::object base = environ.attr("get")("IONQ_BASE_URL", kDefaultBaseUrl);
    nb::dict kw;
    kw["max_connections"] = 5;
    kw["base_url"] = base;
    nb::object client = nb::borrow(S.cls)(key, **kw);
    co_await call_method(client, N.aenter);
    nb::object caught;
    try {
        nb::dict skw;
        skw["target"] = "simulator";
        skw["shots"] = 1000;
        nb::object ids = co_await client.attr("submit_batch")(circuits, **skw);
        nb::object results = co_await client.attr("get_results_parallel")(ids);
        long long k = 0;
        for (nb::handle r : results)
            if (equals(r.attr("status"), S.completed)) ++k;
        if (log().enabled(vcore::INFO)) log().info("Completed " + std::to_string(k) + " circuits");
    } catch (nb::python_error &e) {
        caught = nb::borrow(e.value());
    }
    nb::object aexit = attr(client, N.aexit);
    if (caught.is_valid()) {
        nb::object type = nb::borrow((PyObject *) Py_TYPE(caught.ptr()));
        nb::object tb = nb::none();
        if (PyObject *t = PyException_GetTraceback(caught.ptr())) tb = nb::steal(t);
        co_await aexit(type, caught, tb);
        reraise(caught);
    }
    co_await aexit(nb::none(), nb::none(), nb::none());
    co_return nb::none();
}

// ------------------------------------------------------------------ methods

VANTOR_METHOD(jobfan_init) {
    return guarded([&]() -> nb::object {
        std::vector<PyObject *> a;
        parse_args("Jobfan.__init__",
                   {{"api_key", nullptr},
                    {"max_connections", g_int_5},
                    {"timeout", g_float_120},
                    {"retry_attempts", g_int_3},
                    {"base_url", g_default_url}},
                   true, args, nargs, kwnames, a);
        nb::str key = vcore::arg_str(a[0], "api_key");
        nb::object maxc = vcore::arg_int(a[1], "max_connections");
        double timeout = vcore::arg_double(a[2]);
        nb::object retries = vcore::arg_int(a[3], "retry_attempts");
        nb::str base = vcore::arg_str(a[4], "base_url");
        // Fewer than one attempt would leave a circuit with neither an id nor a failure.
        int low = PyObject_RichCompareBool(retries.ptr(), nb::int_(1).ptr(), Py_LT);
        if (low < 0) vcore::raise_current();
        if (low) vcore::raise(PyExc_ValueError, "retry_attempts must be at least 1");
        nb::dict tkw;
        tkw["total"] = nb::float_(timeout);
        nb::object ctimeout = nb::borrow(S.aiohttp).attr("ClientTimeout")(**tkw);
        nb::handle s(self);
        set_attr(s, "api_key", key);
        set_attr(s, "base_url", base);
        set_attr(s, "timeout", ctimeout);
        set_attr(s, "retry_attempts", retries);
        set_attr(s, "session", nb::none());
        set_attr(s, "max_connections", maxc);
        set_attr(s, "total_api_calls", nb::int_(0));
        set_attr(s, "total_circuits_submitted", nb::int_(0));
        set_attr(s, "api_calls_saved", nb::int_(0));
        return nb::none();
    });
}

VANTOR_METHOD(jobfan_ensure_session) {
    return guarded([&]() -> nb::object {
        std::vector<PyObject *> a;
        parse_args("Jobfan._ensure_session", {}, true, args, nargs, kwnames, a);
        return vcore::make_coroutine("_ensure_session", "Jobfan._ensure_session",
                                     ensure_session_body(self), {self});
    });
}

VANTOR_METHOD(jobfan_close) {
    return guarded([&]() -> nb::object {
        std::vector<PyObject *> a;
        parse_args("Jobfan.close", {}, true, args, nargs, kwnames, a);
        return vcore::make_coroutine("close", "Jobfan.close", close_body(self), {self});
    });
}

VANTOR_METHOD(jobfan_aenter) {
    return guarded([&]() -> nb::object {
        std::vector<PyObject *> a;
        parse_args("Jobfan.__aenter__", {}, true, args, nargs, kwnames, a);
        return vcore::make_coroutine("__aenter__", "Jobfan.__aenter__", aenter_body(self), {self});
    });
}

VANTOR_METHOD(jobfan_aexit) {
    return guarded([&]() -> nb::object {
        std::vector<PyObject *> a;
        parse_args("Jobfan.__aexit__",
                   {{"exc_type", nullptr}, {"exc_val", nullptr}, {"exc_tb", nullptr}}, true, args,
                   nargs, kwnames, a);
        return vcore::make_coroutine("__aexit__", "Jobfan.__aexit__", aexit_body(self), {self});
    });
}

VANTOR_METHOD(jobfan_submit_batch) {
    return guarded([&]() -> nb::object {
        std::vector<PyObject *> a;
        parse_args("Jobfan.submit_batch",
                   {{"circuits", nullptr},
                    {"target", g_simulator},
                    {"shots", g_int_1000},
                    {"name_prefix", g_batch}},
                   true, args, nargs, kwnames, a);
        nb::list circuits = vcore::arg_list(a[0], "circuits");
        nb::str target = vcore::arg_str(a[1], "target");
        nb::object shots = vcore::arg_int(a[2], "shots");
        nb::str prefix = vcore::arg_str(a[3], "name_prefix");
        return vcore::make_coroutine("submit_batch", "Jobfan.submit_batch",
                                     submit_batch_body(self, circuits, target, shots, prefix),
                                     {self, circuits, target, shots, prefix});
    });
}

VANTOR_METHOD(jobfan_submit_concurrent) {
    return guarded([&]() -> nb::object {
        std::vector<PyObject *> a;
        parse_args("Jobfan._submit_concurrent",
                   {{"circuits", nullptr}, {"target", nullptr}, {"shots", nullptr},
                    {"name_prefix", nullptr}},
                   true, args, nargs, kwnames, a);
        nb::list circuits = vcore::arg_list(a[0], "circuits");
        nb::str target = vcore::arg_str(a[1], "target");
        nb::object shots = vcore::arg_int(a[2], "shots");
        nb::str prefix = vcore::arg_str(a[3], "name_prefix");
        return vcore::make_coroutine("_submit_concurrent", "Jobfan._submit_concurrent",
                                     submit_concurrent_body(self, circuits, target, shots, prefix),
                                     {self, circuits, target, shots, prefix});
    });
}

template <Co (*Body)(nb::handle, nb::handle, nb::handle, nb::handle, nb::handle)>
PyObject *single_submit(const char *fname, const char *name, PyObject *self,
                        PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return guarded([&]() -> nb::object {
        std::vector<PyObject *> a;
        parse_args(fname,
                   {{"circuit", nullptr}, {"target", nullptr}, {"shots", nullptr}, {"name", nullptr}},
                   true, args, nargs, kwnames, a);
        nb::dict circuit = vcore::arg_dict(a[0], "circuit");
        nb::str target = vcore::arg_str(a[1], "target");
        nb::object shots = vcore::arg_int(a[2], "shots");
        nb::str name_ = vcore::arg_str(a[3], "name");
        return vcore::make_coroutine(name, fname, Body(self, circuit, target, shots, name_),
                                     {self, circuit, target, shots, name_});
    });
}

VANTOR_METHOD(jobfan_submit_retry) {
    return single_submit<submit_retry_body>("Jobfan._submit_single_with_retry",
                                            "_submit_single_with_retry", self, args, nargs, kwnames);
}

VANTOR_METHOD(jobfan_submit_single) {
    return single_submit<submit_single_body>("Jobfan._submit_single", "_submit_single", self, args,
                                             nargs, kwnames);
}

VANTOR_METHOD(jobfan_get_results_parallel) {
    return guarded([&]() -> nb::object {
        std::vector<PyObject *> a;
        parse_args("Jobfan.get_results_parallel",
                   {{"job_ids", nullptr}, {"polling_interval", g_float_02}, {"timeout", g_float_120}},
                   true, args, nargs, kwnames, a);
        nb::list ids = vcore::arg_list(a[0], "job_ids");
        nb::object interval = nb::float_(vcore::arg_double(a[1]));
        nb::object timeout = nb::float_(vcore::arg_double(a[2]));
        return vcore::make_coroutine("get_results_parallel", "Jobfan.get_results_parallel",
                                     results_body(self, ids, interval, timeout),
                                     {self, ids, interval, timeout});
    });
}

VANTOR_METHOD(jobfan_poll_single_job) {
    return guarded([&]() -> nb::object {
        std::vector<PyObject *> a;
        parse_args("Jobfan._poll_single_job",
                   {{"job_id", nullptr}, {"polling_interval", nullptr}, {"timeout", nullptr}}, true,
                   args, nargs, kwnames, a);
        nb::str id = vcore::arg_str(a[0], "job_id");
        nb::object interval = nb::float_(vcore::arg_double(a[1]));
        nb::object timeout = nb::float_(vcore::arg_double(a[2]));
        return vcore::make_coroutine("_poll_single_job", "Jobfan._poll_single_job",
                                     poll_body(self, id, interval, timeout),
                                     {self, id, interval, timeout});
    });
}

VANTOR_METHOD(jobfan_get_job_status) {
    return guarded([&]() -> nb::object {
        std::vector<PyObject *> a;
        parse_args("Jobfan._get_job_status", {{"job_id", nullptr}}, true, args, nargs, kwnames, a);
        nb::str id = vcore::arg_str(a[0], "job_id");
        return vcore::make_coroutine("_get_job_status", "Jobfan._get_job_status",
                                     get_status_body(self, id), {self, id});
    });
}

VANTOR_METHOD(jobfan_get_job_result) {
    return guarded([&]() -> nb::object {
        std::vector<PyObject *> a;
        parse_args("Jobfan._get_job_result", {{"job_id", nullptr}, {"status", nullptr}}, true, args,
                   nargs, kwnames, a);
        nb::str id = vcore::arg_str(a[0], "job_id");
        nb::handle status(a[1]);
        return vcore::make_coroutine("_get_job_result", "Jobfan._get_job_result",
                                     get_result_body(self, id, status), {self, id, status});
    });
}

VANTOR_METHOD(jobfan_cancel_jobs) {
    return guarded([&]() -> nb::object {
        std::vector<PyObject *> a;
        parse_args("Jobfan.cancel_jobs", {{"job_ids", nullptr}}, true, args, nargs, kwnames, a);
        nb::list ids = vcore::arg_list(a[0], "job_ids");
        return vcore::make_coroutine("cancel_jobs", "Jobfan.cancel_jobs", cancel_body(self, ids),
                                     {self, ids});
    });
}

VANTOR_METHOD(jobfan_cancel_single_job) {
    return guarded([&]() -> nb::object {
        std::vector<PyObject *> a;
        parse_args("Jobfan._cancel_single_job", {{"job_id", nullptr}}, true, args, nargs, kwnames, a);
        nb::str id = vcore::arg_str(a[0], "job_id");
        return vcore::make_coroutine("_cancel_single_job", "Jobfan._cancel_single_job",
                                     cancel_single_body(self, id), {self, id});
    });
}

VANTOR_METHOD(jobfan_get_stats) {
    return guarded([&]() -> nb::object {
        std::vector<PyObject *> a;
        parse_args("Jobfan.get_stats", {}, true, args, nargs, kwnames, a);
        nb::handle s(self);
        nb::object calls = attr(s, N.total_api_calls);
        nb::object circuits = attr(s, N.total_circuits_submitted);
        nb::object saved = attr(s, N.api_calls_saved);
        nb::dict d;
        d["total_api_calls"] = calls;
        d["total_circuits_submitted"] = circuits;
        d["api_calls_saved"] = saved;
        int pos = PyObject_RichCompareBool(calls.ptr(), nb::int_(0).ptr(), Py_GT);
        if (pos < 0) vcore::raise_current();
        if (pos) {
            double num = PyFloat_AsDouble(circuits.ptr());
            if (num == -1.0 && PyErr_Occurred()) vcore::raise_current();
            double den = PyFloat_AsDouble(calls.ptr());
            if (den == -1.0 && PyErr_Occurred()) vcore::raise_current();
            d["avg_circuits_per_call"] = nb::float_(num / den);
        } else {
            d["avg_circuits_per_call"] = nb::int_(0);
        }
        return d;
    });
}

PyObject *example_batch_submission(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames) {
    return guarded([&]() -> nb::object {
        std::vector<PyObject *> a;
        parse_args("example_batch_submission", {}, false, args, nargs, kwnames, a);
        return vcore::make_coroutine("example_batch_submission", "example_batch_submission",
                                     demo_body(), {});
    });
}

// Runs the demonstration as the module would as a program: its log lines go
// to "__main__".
PyObject *run_main(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return guarded([&]() -> nb::object {
        std::vector<PyObject *> a;
        parse_args("_main", {}, false, args, nargs, kwnames, a);
        S.log = new vcore::Logger("__main__");
        nb::object coro =
            vcore::make_coroutine("example_batch_submission", "example_batch_submission", demo_body(), {});
        vcore::import_attr("asyncio", "run")(coro);
        return nb::none();
    });
}

#define SIG(text) text "\n--\n\n"

PyMethodDef g_methods[] = {
    {"__init__", (PyCFunction) (void (*)(void)) jobfan_init, METH_FASTCALL | METH_KEYWORDS,
     SIG("__init__($self, api_key, max_connections=5, timeout=120.0, retry_attempts=3, "
         "base_url='https://api.ionq.co/v0.4')")},
    {"_ensure_session", (PyCFunction) (void (*)(void)) jobfan_ensure_session,
     METH_FASTCALL | METH_KEYWORDS, SIG("_ensure_session($self)")},
    {"close", (PyCFunction) (void (*)(void)) jobfan_close, METH_FASTCALL | METH_KEYWORDS,
     SIG("close($self)")},
    {"__aenter__", (PyCFunction) (void (*)(void)) jobfan_aenter, METH_FASTCALL | METH_KEYWORDS,
     SIG("__aenter__($self)")},
    {"__aexit__", (PyCFunction) (void (*)(void)) jobfan_aexit, METH_FASTCALL | METH_KEYWORDS,
     SIG("__aexit__($self, exc_type, exc_val, exc_tb)")},
    {"submit_batch", (PyCFunction) (void (*)(void)) jobfan_submit_batch,
     METH_FASTCALL | METH_KEYWORDS,
     SIG("submit_batch($self, circuits, target='simulator', shots=1000, name_prefix='batch')")},
    {"_submit_concurrent", (PyCFunction) (void (*)(void)) jobfan_submit_concurrent,
     METH_FASTCALL | METH_KEYWORDS, SIG("_submit_concurrent($self, circuits, target, shots, name_prefix)")},
    {"_submit_single_with_retry", (PyCFunction) (void (*)(void)) jobfan_submit_retry,
     METH_FASTCALL | METH_KEYWORDS, SIG("_submit_single_with_retry($self, circuit, target, shots, name)")},
    {"_submit_single", (PyCFunction) (void (*)(void)) jobfan_submit_single,
     METH_FASTCALL | METH_KEYWORDS, SIG("_submit_single($self, circuit, target, shots, name)")},
    {"get_results_parallel", (PyCFunction) (void (*)(void)) jobfan_get_results_parallel,
     METH_FASTCALL | METH_KEYWORDS,
     SIG("get_results_parallel($self, job_ids, polling_interval=0.2, timeout=120.0)")},
    {"_poll_single_job", (PyCFunction) (void (*)(void)) jobfan_poll_single_job,
     METH_FASTCALL | METH_KEYWORDS, SIG("_poll_single_job($self, job_id, polling_interval, timeout)")},
    {"_get_job_status", (PyCFunction) (void (*)(void)) jobfan_get_job_status,
     METH_FASTCALL | METH_KEYWORDS, SIG("_get_job_status($self, job_id)")},
    {"_get_job_result", (PyCFunction) (void (*)(void)) jobfan_get_job_result,
     METH_FASTCALL | METH_KEYWORDS, SIG("_get_job_result($self, job_id, status)")},
    {"cancel_jobs", (PyCFunction) (void (*)(void)) jobfan_cancel_jobs, METH_FASTCALL | METH_KEYWORDS,
     SIG("cancel_jobs($self, job_ids)")},
    {"_cancel_single_job", (PyCFunction) (void (*)(void)) jobfan_cancel_single_job,
     METH_FASTCALL | METH_KEYWORDS, SIG("_cancel_single_job($self, job_id)")},
    {"get_stats", (PyCFunction) (void (*)(void)) jobfan_get_stats, METH_FASTCALL | METH_KEYWORDS,
     SIG("get_stats($self)")},
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef g_module_functions[] = {
    {"example_batch_submission", (PyCFunction) (void (*)(void)) example_batch_submission,
     METH_FASTCALL | METH_KEYWORDS, SIG("example_batch_submission()")},
    {"_main", (PyCFunction) (void (*)(void)) run_main, METH_FASTCALL | METH_KEYWORDS, SIG("_main()")},
    {nullptr, nullptr, 0, nullptr}};

void init_names() {
    N.session = intern("session");
    N.closed = intern("closed");
    N.base_url = intern("base_url");
    N.api_key = intern("api_key");
    N.timeout = intern("timeout");
    N.max_connections = intern("max_connections");
    N.retry_attempts = intern("retry_attempts");
    N.total_api_calls = intern("total_api_calls");
    N.total_circuits_submitted = intern("total_circuits_submitted");
    N.api_calls_saved = intern("api_calls_saved");
    N.post = intern("post");
    N.get = intern("get");
    N.delete_ = intern("delete");
    N.aenter = intern("__aenter__");
    N.aexit = intern("__aexit__");
    N.raise_for_status = intern("raise_for_status");
    N.json = intern("json");
    N.close = intern("close");
    N.ensure_session = intern("_ensure_session");
    N.submit_concurrent = intern("_submit_concurrent");
    N.submit_single_with_retry = intern("_submit_single_with_retry");
    N.submit_single = intern("_submit_single");
    N.poll_single_job = intern("_poll_single_job");
    N.get_job_status = intern("_get_job_status");
    N.get_job_result = intern("_get_job_result");
    N.cancel_single_job = intern("_cancel_single_job");
    N.sleep = intern("sleep");
    N.gather = intern("gather");
    N.id = intern("id");
    N.status = intern("status");
    N.data = intern("data");
    N.histogram = intern("histogram");
    N.execution_time = intern("execution_time");
    N.failure = intern("failure");
    N.error = intern("error");
}

} // namespace

NB_MODULE(jobfan, m) {
    // aiohttp is required: without it the module does not load.
    S.aiohttp = nb::module_::import_("aiohttp").release().ptr();
    S.asyncio = nb::module_::import_("asyncio").release().ptr();
    S.yarl_url = vcore::import_attr("yarl", "URL").release().ptr();
    S.log = new vcore::Logger(kModule);
    init_names();

    g_float_120 = PyFloat_FromDouble(120.0);
    g_float_02 = PyFloat_FromDouble(0.2);
    g_int_5 = PyLong_FromLong(5);
    g_int_3 = PyLong_FromLong(3);
    g_int_1000 = PyLong_FromLong(1000);
    g_default_url = PyUnicode_FromString(kDefaultBaseUrl);
    g_simulator = PyUnicode_FromString("simulator");
    g_batch = PyUnicode_FromString("batch");

    nb::object status = vcore::make_str_enum(kModule, "JobStatus",
                                             {{"READY", "ready"},
                                              {"SUBMITTED", "submitted"},
                                              {"RUNNING", "running"},
                                              {"COMPLETED", "completed"},
                                              {"CANCELED", "canceled"},
                                              {"FAILED", "failed"}});
    m.attr("JobStatus") = status;
    S.job_status = status.inc_ref().ptr();
    S.completed = nb::object(status.attr("COMPLETED")).release().ptr();
    S.failed = nb::object(status.attr("FAILED")).release().ptr();
    S.canceled = nb::object(status.attr("CANCELED")).release().ptr();

    nb::object record = vcore::make_record(
        kModule, "BatchJobResult",
        {{"job_id", "str"},
         {"status", "JobStatus"},
         {"measurements", "Optional[Dict[str, int]]", vcore::Field::Value},
         {"error", "Optional[str]", vcore::Field::Value},
         {"execution_time_ms", "Optional[float]", vcore::Field::Value}});
    m.attr("BatchJobResult") = record;
    S.record = record.inc_ref().ptr();

    nb::dict ns;
    ns["__module__"] = kModule;
    ns["__qualname__"] = "Jobfan";
    ns["__doc__"] = "Asynchronous client of the IonQ job API over one pooled HTTP session.";
    nb::object cls = nb::borrow((PyObject *) &PyType_Type)("Jobfan", nb::tuple(), ns);
    for (PyMethodDef *d = g_methods; d->ml_name; ++d) {
        PyObject *descr = PyDescr_NewMethod((PyTypeObject *) cls.ptr(), d);
        if (!descr) vcore::raise_current();
        int rc = PyObject_SetAttrString(cls.ptr(), d->ml_name, descr);
        Py_DECREF(descr);
        if (rc < 0) vcore::raise_current();
    }
    m.attr("Jobfan") = cls;
    S.cls = cls.inc_ref().ptr();

    for (PyMethodDef *d = g_module_functions; d->ml_name; ++d) {
        PyObject *f = PyCFunction_NewEx(d, nullptr, m.attr("__name__").ptr());
        if (!f) vcore::raise_current();
        int rc = PyModule_AddObjectRef(m.ptr(), d->ml_name, f);
        Py_DECREF(f);
        if (rc < 0) vcore::raise_current();
    }
}
