// Training metrics recorder: one record per batch, optional epoch records,
// statistics, analyses and the three JSON metric files.
//
// The recorder's state lives in the instance __dict__ (as plain attributes a
// caller may read or replace), so every operation reads it back through
// attribute access and applies the interpreter's own number protocol to it.
// Only the per-record loops, which dominate a save, take C++ fast paths.
#include "common/classdef.hpp"
#include "kernels.hpp"

#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

namespace {

namespace kern = statledger::kern;

using vcore::call_method;
using vcore::getattr;
using vcore::own;
using vcore::pyfloat;
using vcore::pyint;
using vcore::setattr;
using vcore::truthy;

void seq_append(nb::handle seq, nb::handle item) { call_method(seq, VANTOR_ID(append), {item}); }

void seq_clear(nb::handle seq) { call_method(seq, VANTOR_ID(clear)); }

// A list to walk: the attribute itself when it is a list, else a list made
// from it (as a for loop over it would see it).
nb::list as_list(nb::handle seq) {
    if (PyList_Check(seq.ptr())) return nb::borrow<nb::list>(seq);
    return nb::steal<nb::list>(own(PySequence_List(seq.ptr())).release());
}

// Walks a list by index, re-reading its length, as the interpreter's list
// iterator does; each item is held while the callback runs.
template <class F> void each(const nb::list &l, F &&f) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(l.ptr()); ++i) {
        nb::object it = nb::borrow(PyList_GET_ITEM(l.ptr(), i));
        f(it);
    }
}

void set_item(nb::dict &d, const char *key, nb::handle v) {
    vcore::check(PyDict_SetItemString(d.ptr(), key, v.ptr()));
}

// ---------------------------------------------------------------- record fields

// Field names of a record class in order, with what the fast paths need.
struct RecordLayout {
    PyObject *cls = nullptr;
    unsigned int version = 0; // the class's type version when the module loaded
    std::vector<PyObject *> names;
    vcore::JsonRecordShape shape; // as items of a file's top-level list

    // `c` is kept for the process (an address compared later must stay its own).
    void init(PyObject *c, std::initializer_list<PyObject *> fields) {
        cls = c;
        if (PyUnstable_Type_AssignVersionTag((PyTypeObject *) c))
            version = ((PyTypeObject *) c)->tp_version_tag;
        names.assign(fields.begin(), fields.end());
        shape = vcore::JsonRecordShape(names, 2);
    }
};

// Module state, kept for the process (nothing in it is released after the
// interpreter has finalised). The module's names (its records, Path, asdict,
// logger) are found in its namespace when used.
struct State {
    PyObject *dict;
    vcore::Logger log;
    PyObject *zero;            // the int 0
    PyObject *kw_mkdir;        // ("parents", "exist_ok")
    PyObject *kw_sort_slowest; // ("key", "reverse")
    RecordLayout batch, epoch;
};
State S;

nb::object global(PyObject *name) { return vcore::global(S.dict, name); }

// Fields [0, count) of `rec` read straight from its instance dict, for a
// record of the exact class whose class is unchanged since load and whose
// dict holds the fields first and in order: nothing on the class can shadow
// them then, so the result is what attribute access gives, without a lookup
// per field. The references are borrowed from the dict (valid until Python
// code runs). False, with out undefined, for any other record.
bool dict_fields(PyObject *rec, const RecordLayout &lay, size_t count, PyObject **out) {
    PyTypeObject *tp = Py_TYPE(rec);
    if (tp != (PyTypeObject *) lay.cls || lay.version == 0 || tp->tp_version_tag != lay.version) return false;
    PyObject *d = PyObject_GenericGetDict(rec, nullptr);
    if (!d) {
        vcore::clear_ordinary_error();
        return false;
    }
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    size_t j = 0;
    while (j < count && PyDict_Next(d, &pos, &k, &v) && k == lay.names[j]) out[j++] = v;
    Py_DECREF(d); // the record keeps its dict
    return j == count;
}

// Reads the fields of `rec` set in `want` (positions below `count`) into
// out, each owned by `hold`: from its dict as above, else through attribute
// access; the others null.
void read_fields(PyObject *rec, const RecordLayout &lay, size_t count, uint32_t want, PyObject **out,
                 nb::object *hold) {
    if (dict_fields(rec, lay, count, out)) {
        for (size_t j = 0; j < count; ++j) {
            if (want & (1u << j)) hold[j] = nb::borrow(out[j]);
            else out[j] = nullptr;
        }
        return;
    }
    for (size_t j = 0; j < count; ++j) {
        out[j] = nullptr;
        if (want & (1u << j)) {
            hold[j] = getattr(rec, lay.names[j]);
            out[j] = hold[j].ptr();
        }
    }
}

constexpr uint32_t bit(int i) { return 1u << i; }
// Field positions in BatchMetrics.
enum { B_LOSS = 2, B_GRAD = 3, B_CIRCUITS = 4, B_TIME = 5, B_HIT = 8, B_COUNT = 11 };
constexpr uint32_t STAT_FIELDS = bit(B_LOSS) | bit(B_TIME) | bit(B_CIRCUITS) | bit(B_HIT);

// ---------------------------------------------------------------- JSON text

// One record as the object dataclasses.asdict() gives. Records of the
// module's own class holding only scalars are written field by field;
// anything else goes through asdict().
void put_record(vcore::JsonWriter &w, const RecordLayout &lay, PyObject *rec) {
    if (Py_TYPE(rec) == (PyTypeObject *) lay.cls) {
        PyObject *vals[16];
        nb::object hold[16];
        read_fields(rec, lay, lay.names.size(), ~0u, vals, hold);
        if (w.record(lay.shape, vals)) return;
    }
    w.value(own(PyObject_CallOneArg(global(VANTOR_ID(asdict)).ptr(), rec)));
}

// Text handed to the file in pieces of about this size, so the buffer stays
// small and in cache however many records there are.
constexpr size_t CHUNK = 256 * 1024;

// The records of `seq` as a JSON array, written to `file` as the text grows.
void write_records(vcore::AtomicFile &file, nb::handle seq, const RecordLayout &lay) {
    nb::list l = as_list(seq);
    vcore::JsonWriter w;
    w.out.reserve(CHUNK + 4096);
    w.begin_array();
    each(l, [&](nb::handle rec) {
        put_record(w, lay, rec.ptr());
        if (w.out.size() >= CHUNK) { // between items: no mark of the writer is live
            file.write(w.out.view());
            w.out.truncate(0);
        }
    });
    w.end_array();
    file.write(w.out.view());
}

// dir / name, as the host's `/` joins them (a path-like object).
nb::object file_path(nb::handle dir, const char *name) {
    return own(PyNumber_TrueDivide(dir.ptr(), nb::str(name).ptr()));
}

// ---------------------------------------------------------------- the recorder

using Self = nb::handle;

extern vcore::Method m_save_metrics, m_get_statistics;

nb::dict get_statistics(Self self) {
    nb::dict stats;
    nb::object bm = getattr(self, VANTOR_ID(batch_metrics));
    if (!truthy(bm)) return stats;
    nb::list l = as_list(bm);

    std::vector<double> losses, times, circuits, hits;
    size_t n = (size_t) PyList_GET_SIZE(l.ptr());
    losses.reserve(n);
    times.reserve(n);
    circuits.reserve(n);
    hits.reserve(n);
    nb::object last_loss;
    each(l, [&](nb::handle rec) {
        PyObject *v[B_COUNT];
        nb::object hold[B_COUNT];
        read_fields(rec.ptr(), S.batch, B_HIT + 1, STAT_FIELDS, v, hold);
        losses.push_back(vcore::arg_double(v[B_LOSS]));
        times.push_back(vcore::arg_double(v[B_TIME]));
        circuits.push_back(vcore::arg_double(v[B_CIRCUITS]));
        if (v[B_HIT] != Py_None) hits.push_back(vcore::arg_double(v[B_HIT]));
        last_loss = std::move(hold[B_LOSS]);
    });
    if (losses.empty()) return stats; // emptied while being read

    nb::object runtime = own(
        PyNumber_Subtract(pyfloat(vcore::time_time()).ptr(), getattr(self, VANTOR_ID(start_time)).ptr()));
    nb::object tc = getattr(self, VANTOR_ID(total_circuits_executed));
    nb::object tt = getattr(self, VANTOR_ID(total_time_ms));
    nb::object em = getattr(self, VANTOR_ID(epoch_metrics));
    Py_ssize_t n_epochs = vcore::check(PyObject_Size(em.ptr()));

    set_item(stats, "total_batches", pyint((Py_ssize_t) losses.size()));
    set_item(stats, "total_epochs", pyint(n_epochs));
    set_item(stats, "total_circuits", tc);
    set_item(stats, "total_time_ms", tt);
    set_item(stats, "total_runtime_s", runtime);
    set_item(stats, "final_loss", last_loss);
    set_item(stats, "min_loss", pyfloat(kern::min(losses)));
    set_item(stats, "max_loss", pyfloat(kern::max(losses)));
    set_item(stats, "avg_loss", pyfloat(kern::mean(losses)));
    set_item(stats, "avg_batch_time_ms", pyfloat(kern::mean(times)));
    set_item(stats, "total_batch_time_s", pyfloat(kern::sum(times) / 1000.0));
    set_item(stats, "avg_circuits_per_batch", pyfloat(kern::mean(circuits)));

    int pos = vcore::check(PyObject_RichCompareBool(runtime.ptr(), S.zero, Py_GT));
    set_item(stats, "circuits_per_second",
             pos ? own(PyNumber_TrueDivide(tc.ptr(), runtime.ptr())) : nb::borrow(S.zero));
    pos = PyObject_RichCompareBool(tc.ptr(), S.zero, Py_GT);
    if (pos < 0) vcore::raise_current();
    set_item(stats, "ms_per_circuit",
             pos ? own(PyNumber_TrueDivide(tt.ptr(), tc.ptr())) : nb::borrow(S.zero));
    if (!hits.empty()) set_item(stats, "avg_cache_hit_rate", pyfloat(kern::mean(hits)));
    return stats;
}

void save_metrics(Self self) {
    nb::object dir = getattr(self, VANTOR_ID(log_dir));
    if (dir.is_none()) return;
    try {
        // Each file is opened, filled and closed in turn; it replaces the
        // old one only once whole.
        {
            vcore::AtomicFile f(file_path(dir, "batch_metrics.json"));
            write_records(f, getattr(self, VANTOR_ID(batch_metrics)), S.batch);
            f.commit();
        }
        {
            vcore::AtomicFile f(file_path(dir, "epoch_metrics.json"));
            write_records(f, getattr(self, VANTOR_ID(epoch_metrics)), S.epoch);
            f.commit();
        }
        {
            vcore::AtomicFile f(file_path(dir, "statistics.json"));
            nb::object stats = vcore::call(m_get_statistics, self);
            f.write(vcore::json_dumps(stats));
            f.commit();
        }
        if (S.log.enabled(vcore::DEBUG)) S.log.debug("Saved metrics to " + vcore::str_of(dir));
    } catch (nb::python_error &e) {
        // Ordinary errors only; KeyboardInterrupt and SystemExit go on up.
        if (!vcore::is_error(e)) throw;
        std::string msg = "Error saving metrics: " + vcore::str_of(e.value());
        S.log.error(msg);
    } catch (const std::bad_alloc &) {
        S.log.error("Error saving metrics: ");
    }
}

// Takes the instance as a plain handle, so that calling `__init__` again on a
// live recorder re-runs these steps, as it would for a class of the host.
void init(Self self, nb::handle log_dir, nb::handle save_interval) {
    nb::object text = vcore::arg_opt_str(log_dir, "log_dir");
    nb::object interval = vcore::arg_int(save_interval, "save_interval");

    nb::object dir = nb::none();
    if (!text.is_none() && PyUnicode_GET_LENGTH(text.ptr()) > 0)
        dir = own(PyObject_CallOneArg(global(VANTOR_ID(Path)).ptr(), text.ptr()));
    setattr(self, VANTOR_ID(log_dir), dir);
    setattr(self, VANTOR_ID(save_interval), interval);
    setattr(self, VANTOR_ID(batch_metrics), nb::list());
    setattr(self, VANTOR_ID(epoch_metrics), nb::list());
    setattr(self, VANTOR_ID(total_circuits_executed), S.zero);
    setattr(self, VANTOR_ID(total_time_ms), pyfloat(0.0));
    setattr(self, VANTOR_ID(start_time), pyfloat(vcore::time_time()));
    setattr(self, VANTOR_ID(current_epoch_batches), nb::list());
    if (!dir.is_none()) {
        vcore::call_method_kw(dir, VANTOR_ID(mkdir), {Py_True, Py_True}, S.kw_mkdir);
        S.log.info("Performance metrics will be saved to: " + vcore::str_of(dir));
    }
}

void log_batch(Self self, nb::handle batch_idx, nb::handle epoch, nb::handle loss,
               nb::handle gradient_norm, nb::handle n_circuits, nb::handle time_ms,
               nb::handle learning_rate, nb::handle cache_stats, nb::handle method_used) {
    nb::object bi = vcore::arg_int(batch_idx, "batch_idx");
    nb::object ep = vcore::arg_int(epoch, "epoch");
    double loss_d = vcore::arg_double(loss);
    double grad_d = vcore::arg_double(gradient_norm);
    nb::object nc = vcore::arg_int(n_circuits, "n_circuits");
    double time_d = vcore::arg_double(time_ms);
    double lr_d = vcore::arg_double(learning_rate);
    nb::object cs = vcore::arg_opt_dict(cache_stats, "cache_stats");
    nb::object method = vcore::arg_opt_str(method_used, "method_used");

    nb::object hit = nb::none();
    if (!cs.is_none() && PyDict_GET_SIZE(cs.ptr()) > 0) {
        PyObject *h = PyDict_GetItemWithError(cs.ptr(), VANTOR_ID(hit_rate));
        if (h) hit = nb::borrow(h);
        else if (PyErr_Occurred()) vcore::raise_current();
    }

    // float(x) of an exact float is x itself.
    auto as_float = [](nb::handle given, double d) {
        return PyFloat_CheckExact(given.ptr()) ? nb::borrow(given) : pyfloat(d);
    };
    nb::object loss_o = as_float(loss, loss_d), grad_o = as_float(gradient_norm, grad_d),
               time_o = as_float(time_ms, time_d), lr_o = as_float(learning_rate, lr_d),
               ts_o = pyfloat(vcore::time_time());
    PyObject *args[] = {bi.ptr(), ep.ptr(), loss_o.ptr(), grad_o.ptr(), nc.ptr(),
                        time_o.ptr(), lr_o.ptr(), ts_o.ptr(), hit.ptr(), method.ptr()};
    nb::object rec = own(PyObject_Vectorcall(global(VANTOR_ID(BatchMetrics)).ptr(), args, 10, nullptr));

    seq_append(getattr(self, VANTOR_ID(batch_metrics)), rec);
    seq_append(getattr(self, VANTOR_ID(current_epoch_batches)), rec);
    setattr(self, VANTOR_ID(total_circuits_executed),
            own(PyNumber_InPlaceAdd(getattr(self, VANTOR_ID(total_circuits_executed)).ptr(), nc.ptr())));
    setattr(self, VANTOR_ID(total_time_ms),
            own(PyNumber_InPlaceAdd(getattr(self, VANTOR_ID(total_time_ms)).ptr(), time_o.ptr())));

    // A save interval of 0 means no periodic save.
    nb::object interval = getattr(self, VANTOR_ID(save_interval));
    if (truthy(interval)) {
        Py_ssize_t count = vcore::check(PyObject_Size(getattr(self, VANTOR_ID(batch_metrics)).ptr()));
        nb::object rem = own(PyNumber_Remainder(pyint(count).ptr(), interval.ptr()));
        int due = vcore::check(PyObject_RichCompareBool(rem.ptr(), S.zero, Py_EQ));
        if (due) vcore::call(m_save_metrics, self);
    }

    if (S.log.enabled(vcore::DEBUG)) {
        std::string m = "Batch " + vcore::str_of(bi) + " epoch " + vcore::str_of(ep) +
                        ": loss=" + vcore::fixed(loss_d, 4) +
                        ", ||\xe2\x88\x87||=" + vcore::fixed(grad_d, 4) +
                        ", circuits=" + vcore::str_of(nc) + ", time=" + vcore::fixed(time_d, 2) + "ms";
        S.log.debug(m);
    }
}

void log_epoch(Self self, nb::handle epoch) {
    nb::object ep = vcore::arg_int(epoch, "epoch");
    nb::object cur = getattr(self, VANTOR_ID(current_epoch_batches));
    if (!truthy(cur)) {
        S.log.warning("No batches recorded for epoch " + vcore::str_of(ep));
        return;
    }
    nb::list l = as_list(cur);
    std::vector<double> losses, grads, times, hits;
    nb::object circuits = nb::borrow(S.zero);
    each(l, [&](nb::handle rec) {
        PyObject *v[B_COUNT];
        nb::object hold[B_COUNT];
        read_fields(rec.ptr(), S.batch, B_HIT + 1, STAT_FIELDS | bit(B_GRAD), v, hold);
        losses.push_back(vcore::arg_double(v[B_LOSS]));
        grads.push_back(vcore::arg_double(v[B_GRAD]));
        times.push_back(vcore::arg_double(v[B_TIME]));
        circuits = own(PyNumber_Add(circuits.ptr(), v[B_CIRCUITS]));
        if (v[B_HIT] != Py_None) hits.push_back(vcore::arg_double(v[B_HIT]));
    });
    if (losses.empty()) {
        S.log.warning("No batches recorded for epoch " + vcore::str_of(ep));
        return;
    }
    double avg = kern::mean(losses), lo = kern::min(losses), hi = kern::max(losses), total_ms = kern::sum(times);
    double grad = kern::mean(grads);
    nb::object hit = hits.empty() ? nb::none() : pyfloat(kern::mean(hits));
    double stamp = vcore::time_time(); // taken after the aggregates
    nb::object rec = global(VANTOR_ID(EpochMetrics))(ep, avg, lo, hi, total_ms, circuits, grad, stamp, hit);
    seq_append(getattr(self, VANTOR_ID(epoch_metrics)), rec);
    if (S.log.enabled(vcore::INFO))
        S.log.info("Epoch " + vcore::str_of(ep) + " completed: avg_loss=" + vcore::fixed(avg, 4) +
                    ", time=" + vcore::fixed(total_ms / 1000.0, 2) + "s, circuits=" +
                    vcore::str_of(circuits));
    seq_clear(getattr(self, VANTOR_ID(current_epoch_batches)));
    call_method(self, VANTOR_ID(_save_metrics));
}

void reset(Self self) {
    seq_clear(getattr(self, VANTOR_ID(batch_metrics)));
    seq_clear(getattr(self, VANTOR_ID(epoch_metrics)));
    seq_clear(getattr(self, VANTOR_ID(current_epoch_batches)));
    setattr(self, VANTOR_ID(total_circuits_executed), S.zero);
    setattr(self, VANTOR_ID(total_time_ms), pyfloat(0.0));
    setattr(self, VANTOR_ID(start_time), pyfloat(vcore::time_time()));
    S.log.info("Reset statledger");
}

nb::object repr(Self self) {
    nb::object stats = vcore::call(m_get_statistics, self);
    auto get = [&](const char *k) -> nb::object {
        nb::object v = own(PyObject_CallMethod(stats.ptr(), "get", "sO", k, S.zero));
        return v;
    };
    return vcore::pystr("Statledger(batches=" + vcore::str_of(get("total_batches")) +
                        ", epochs=" + vcore::str_of(get("total_epochs")) +
                        ", circuits=" + vcore::str_of(get("total_circuits")) +
                        ", time=" + vcore::format_obj(get("total_runtime_s"), ".1f") + "s)");
}

nb::dict get_convergence_data(Self self) {
    struct Col {
        const char *key;
        PyObject *field;
        bool epochs;
    };
    const Col cols[] = {{"batch_losses", VANTOR_ID(loss), false},          {"batch_times", VANTOR_ID(time_ms), false},
                        {"batch_circuits", VANTOR_ID(n_circuits), false},  {"gradient_norms", VANTOR_ID(gradient_norm), false},
                        {"epoch_avg_losses", VANTOR_ID(avg_loss), true},   {"epoch_times", VANTOR_ID(total_time_ms), true}};
    nb::list batches = as_list(getattr(self, VANTOR_ID(batch_metrics)));
    nb::list epochs = as_list(getattr(self, VANTOR_ID(epoch_metrics)));
    nb::dict out;
    for (const Col &c : cols) {
        nb::list vals;
        each(c.epochs ? epochs : batches, [&](nb::handle rec) { vals.append(getattr(rec, c.field)); });
        set_item(out, c.key, vals);
    }
    return out;
}

// Milliseconds per circuit of one batch: a double, or the integer 0 for a
// batch without circuits.
struct PerCircuit {
    double value;
    bool has_circuits;
};

nb::dict identify_bottlenecks(Self self) {
    nb::dict out;
    nb::object bm = getattr(self, VANTOR_ID(batch_metrics));
    if (!truthy(bm)) return out;
    nb::list l = as_list(bm);

    std::vector<nb::object> time_objs, circuit_objs;
    std::vector<double> times;
    std::vector<PerCircuit> per;
    bool plain = true; // every time a float that orders totally
    each(l, [&](nb::handle rec) {
        nb::object t = getattr(rec, VANTOR_ID(time_ms)), c = getattr(rec, VANTOR_ID(n_circuits));
        double td = vcore::arg_double(t);
        if (!PyFloat_CheckExact(t.ptr()) || std::isnan(td)) plain = false;
        int pos = vcore::check(PyObject_RichCompareBool(c.ptr(), S.zero, Py_GT));
        per.push_back(pos ? PerCircuit{td / vcore::arg_double(c), true} : PerCircuit{0.0, false});
        times.push_back(td);
        time_objs.push_back(std::move(t));
        circuit_objs.push_back(std::move(c));
    });
    size_t n = times.size();
    if (n == 0) return out;

    // The five slowest, largest time first; equal times keep recording order.
    std::vector<size_t> order;
    if (plain) {
        order = kern::largest(times, 5);
    } else {
        // NaN or non-float times: let the interpreter's sort decide, as
        // sorted(..., reverse=True) would.
        nb::list tl;
        for (size_t i = 0; i < n; ++i) tl.append(time_objs[i]);
        nb::list idx;
        for (size_t i = 0; i < n; ++i) idx.append(pyint((long long) i));
        vcore::call_method_kw(idx, VANTOR_ID(sort), {getattr(tl, VANTOR_ID(__getitem__)), Py_True}, S.kw_sort_slowest);
        for (size_t i = 0; i < n && i < 5; ++i)
            order.push_back((size_t) PyLong_AsSsize_t(PyList_GET_ITEM(idx.ptr(), (Py_ssize_t) i)));
    }

    auto per_obj = [&](const PerCircuit &p) { return p.has_circuits ? pyfloat(p.value) : nb::borrow(S.zero); };
    nb::list slowest;
    for (size_t i : order) {
        nb::dict e;
        set_item(e, "batch_idx", pyint((long long) i));
        set_item(e, "time_ms", time_objs[i]);
        set_item(e, "circuits", circuit_objs[i]);
        set_item(e, "efficiency_ms_per_circuit", per_obj(per[i]));
        slowest.append(e);
    }
    std::vector<double> vals;
    bool any = false;
    for (const PerCircuit &p : per) {
        vals.push_back(p.value);
        any = any || p.has_circuits;
    }
    set_item(out, "slowest_batches", slowest);
    set_item(out, "avg_ms_per_circuit", pyfloat(kern::mean(vals)));
    set_item(out, "max_ms_per_circuit", any ? pyfloat(kern::max(vals)) : nb::borrow(S.zero));
    set_item(out, "min_ms_per_circuit", any ? pyfloat(kern::min(vals)) : nb::borrow(S.zero));
    return out;
}

nb::dict estimate_speedup(Self self, nb::handle baseline_circuits_per_batch) {
    nb::object baseline = vcore::arg_int(baseline_circuits_per_batch, "baseline_circuits_per_batch");
    nb::dict out;
    nb::object bm = getattr(self, VANTOR_ID(batch_metrics));
    if (!truthy(bm)) return out;
    std::vector<double> circuits, times;
    each(as_list(bm), [&](nb::handle rec) {
        circuits.push_back(vcore::arg_double(getattr(rec, VANTOR_ID(n_circuits))));
        times.push_back(vcore::arg_double(getattr(rec, VANTOR_ID(time_ms))));
    });
    if (circuits.empty()) return out;
    double base = PyLong_AsDouble(baseline.ptr());
    if (base == -1.0 && PyErr_Occurred()) vcore::raise_current();
    double mean_c = kern::mean(circuits), mean_t = kern::mean(times);
    double factor = base / mean_c;
    set_item(out, "circuit_reduction_factor", pyfloat(factor));
    set_item(out, "estimated_time_speedup", pyfloat(mean_t * factor / mean_t));
    set_item(out, "avg_circuits_actual", pyfloat(mean_c));
    set_item(out, "avg_circuits_baseline", baseline);
    set_item(out, "circuits_saved_per_batch", pyfloat(base - mean_c));
    return out;
}

constinit vcore::Method m_init = vcore::method<init>(
    "__init__", "(self, log_dir: Optional[str] = None, save_interval: int = 10)",
    "A recorder writing its metric files into `log_dir` (none: no files).");
constinit vcore::Method m_log_batch = vcore::method<log_batch>(
    "log_batch",
    "(self, batch_idx: int, epoch: int, loss: float, gradient_norm: float, n_circuits: int, time_ms: float, "
    "learning_rate: float, cache_stats: Optional[dict[str, Any]] = None, method_used: Optional[str] = None) -> None",
    "Records one training batch; every `save_interval` batches the files are rewritten.");
constinit vcore::Method m_log_epoch = vcore::method<log_epoch>(
    "log_epoch", "(self, epoch: int) -> None", "Records the epoch from the batches since the last one.");
constinit vcore::Method m_save_metrics = vcore::method<save_metrics>(
    "_save_metrics", "(self) -> None", "Rewrites the three metric files; a failure is logged.");
constinit vcore::Method m_get_statistics = vcore::method<get_statistics>(
    "get_statistics", "(self) -> dict[str, Any]", "Totals, loss figures and rates over the recorded batches.");
constinit vcore::Method m_reset = vcore::method<reset>("reset", "(self) -> None", "Forgets every record.");
constinit vcore::Method m_repr = vcore::method<repr>("__repr__", "(self) -> str", "Counts and runtime at a glance.");
constinit vcore::Method m_get_convergence_data = vcore::method<get_convergence_data>(
    "get_convergence_data", "(self) -> dict[str, list[Any]]", "The recorded series, batch by batch and epoch by epoch.");
constinit vcore::Method m_identify_bottlenecks = vcore::method<identify_bottlenecks>(
    "identify_bottlenecks", "(self) -> dict[str, Any]", "Where the batches spend their time.");
constinit vcore::Method m_estimate_speedup = vcore::method<estimate_speedup>(
    "estimate_speedup", "(self, baseline_circuits_per_batch: int = 96) -> dict[str, Any]",
    "The circuit and time savings against a baseline number of circuits per batch.");

vcore::ClassDef Statledger{"Statledger",
                           "Records every training batch and epoch, derives statistics and analyses, and "
                           "rewrites three JSON metric files.",
                           {&m_init, &m_log_batch, &m_log_epoch, &m_save_metrics, &m_get_statistics, &m_reset,
                            &m_repr, &m_get_convergence_data, &m_identify_bottlenecks, &m_estimate_speedup}};

} // namespace

VANTOR_MODULE(statledger, m) {
    vcore::Module mod(m, "vantor.ml.statledger",
                      "Training metrics: per-batch and per-epoch records, statistics, analyses and metric files.");
    S.dict = mod.dict();
    mod.add("np", nb::module_::import_("numpy")); // a hard requirement of the package's metrics
    mod.add("Path", vcore::import_attr("pathlib", "Path"));
    mod.add("asdict", vcore::import_attr("dataclasses", "asdict"));
    S.zero = vcore::keep(pyint(0));
    S.kw_mkdir = vcore::kw_names({"parents", "exist_ok"});
    S.kw_sort_slowest = vcore::kw_names({"key", "reverse"});
    S.log = mod.add_logger();

    using F = vcore::Field;
    nb::object none = nb::none();
    nb::object batch = mod.add_record(
        "BatchMetrics",
        {F{"batch_idx", "int"}, F{"epoch", "int"}, F{"loss", "float"}, F{"gradient_norm", "float"},
         F{"n_circuits", "int"}, F{"time_ms", "float"}, F{"learning_rate", "float"},
         F{"timestamp", "float"}, F{"cache_hit_rate", "Optional[float]", F::Value, none},
         F{"method_used", "Optional[str]", F::Value, none},
         F{"param_variance", "Optional[float]", F::Value, none}});
    nb::object epoch = mod.add_record(
        "EpochMetrics",
        {F{"epoch", "int"}, F{"avg_loss", "float"}, F{"min_loss", "float"}, F{"max_loss", "float"},
         F{"total_time_ms", "float"}, F{"total_circuits", "int"}, F{"avg_gradient_norm", "float"},
         F{"timestamp", "float"}, F{"cache_hit_rate", "Optional[float]", F::Value, none}});
    S.batch.init(vcore::keep(batch), {VANTOR_ID(batch_idx), VANTOR_ID(epoch), VANTOR_ID(loss), VANTOR_ID(gradient_norm),
                                    VANTOR_ID(n_circuits), VANTOR_ID(time_ms), VANTOR_ID(learning_rate),
                                    VANTOR_ID(timestamp), VANTOR_ID(cache_hit_rate), VANTOR_ID(method_used),
                                    VANTOR_ID(param_variance)});
    S.epoch.init(vcore::keep(epoch), {VANTOR_ID(epoch), VANTOR_ID(avg_loss), VANTOR_ID(min_loss), VANTOR_ID(max_loss),
                                    VANTOR_ID(total_time_ms), VANTOR_ID(total_circuits), VANTOR_ID(avg_gradient_norm),
                                    VANTOR_ID(timestamp), VANTOR_ID(cache_hit_rate)});
    mod.add_class(Statledger);
}
