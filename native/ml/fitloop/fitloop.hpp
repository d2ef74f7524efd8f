// The trainer's shared pieces: process state, small forms of the host's
// language, float64 array views, and the rows that bodies call on self.
#pragma once

#include "common/classdef.hpp"

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace fitloop {

using vcore::call_method;
using vcore::check;
using vcore::Field;
using vcore::getattr;
using vcore::own;
using vcore::pyfloat;
using vcore::pyint;
using vcore::pystr;
using vcore::raise_current;
using vcore::setattr;
using vcore::truthy;

inline constexpr const char *MODNAME = "vantor.ml.fitloop";

// The module's state, kept for the process (leaked on purpose: nothing here
// may be torn down after the interpreter). The module's own names (records,
// layers, estimators, Statledger) are found in `dict` when used; numpy's
// functions are taken once.
struct State {
    PyObject *dict = nullptr;
    vcore::KeyedLogger log; // every line masked with the trainer's keys
    PyObject *ndarray = nullptr;
    PyObject *zeros_like = nullptr;
    PyObject *sqrt = nullptr;
    PyObject *mean = nullptr;
    PyObject *norm = nullptr;
    PyObject *array = nullptr;
    PyObject *float64 = nullptr;
    PyObject *pad = nullptr;
    PyObject *position = nullptr;         // context variable: the batch being trained by train_epoch
    PyObject *one = nullptr;              // the int 1
    PyObject *partial = nullptr;          // functools.partial
    PyObject *circuit_builder = nullptr;  // the per-sample functions' module-level bodies
    PyObject *loss_from_result = nullptr;
    // Keyword names of the calls the trainer makes.
    PyObject *kw_dtype = nullptr;             // ("dtype",)
    PyObject *kw_report = nullptr;            // log_batch's
    PyObject *kw_estimate_batch = nullptr;    // estimate_batch_gradient's
    PyObject *kw_estimate_sample = nullptr;   // estimate_gradient's
    PyObject *kw_compute_gradients = nullptr; // compute_gradients'
    PyObject *kw_batch_manager = nullptr;     // CircuitBatchManager's, after the backend
    PyObject *kw_parallel_spsa = nullptr;     // ParallelSPSAEstimator's
    PyObject *kw_subsampled_spsa = nullptr;   // SubsampledSPSAEstimator's
    PyObject *kw_adaptive = nullptr;          // AdaptiveGradientOptimizer's, after the backend
    PyObject *kw_spsa = nullptr;              // SPSAGradientEstimator's, after the backend
    PyObject *kw_circuit_cache = nullptr;     // QuantumCircuitCache's
    PyObject *kw_statledger = nullptr;        // Statledger's
    PyObject *kw_layer = nullptr;             // the quantum layers'
    PyObject *kw_metrics = nullptr;           // TrainingMetrics'
    PyObject *kw_shots = nullptr;             // ("shots",): the model's forward
    PyObject *kw_mkdir = nullptr;             // ("parents", "exist_ok")
    PyObject *kw_api_key = nullptr;           // Pinecone's client's
    PyObject *kw_spec = nullptr;              // ServerlessSpec's
    PyObject *kw_create_index = nullptr;      // the Pinecone client's create_index
    PyObject *kw_vectors = nullptr;           // an index's upsert
    PyObject *stub_token = nullptr;           // "stub-tok": the configuration's key of no vector storage
};
extern State S;

// ------------------------------------------------------------ small forms
inline nb::object item(nb::handle o, PyObject *key) { return own(PyObject_GetItem(o.ptr(), key)); }
inline void set_item(nb::handle o, PyObject *key, nb::handle v) { check(PyObject_SetItem(o.ptr(), key, v.ptr())); }
inline nb::object add(nb::handle a, nb::handle b) { return own(PyNumber_Add(a.ptr(), b.ptr())); }
inline nb::object sub(nb::handle a, nb::handle b) { return own(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline nb::object mul(nb::handle a, nb::handle b) { return own(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline nb::object tdiv(nb::handle a, nb::handle b) { return own(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
inline nb::object power(nb::handle a, nb::handle b) { return own(PyNumber_Power(a.ptr(), b.ptr(), Py_None)); }
inline nb::object call1(PyObject *f, nb::handle a) { return own(PyObject_CallOneArg(f, a.ptr())); }
using vcore::length;

// `v == text`, by the operands' own comparison.
bool str_is(nb::handle v, PyObject *text);
// A global of this module, looked up when used (as a Python function would).
inline nb::object module_global(PyObject *name) { return vcore::global(S.dict, name); }

// The trainer's Pinecone keys, to keep out of its log lines: the configured
// one and each one a client was made with. A configuration that cannot be
// read makes the masker fail closed.
vcore::KeyMasker keys_of(nb::handle self);

// `count % interval == 0`, an interval of 0 meaning never.
bool due(long long count, nb::handle interval);
inline std::string fmt(nb::handle v, const char *spec) { return vcore::format_obj(v, spec); }

// `for x, y in zip(xs, ys)`: pairs until either side runs out.
struct Zip2 {
    vcore::Ref ix, iy;

    Zip2(nb::handle xs, nb::handle ys)
        : ix(own(PyObject_GetIter(xs.ptr()))), iy(own(PyObject_GetIter(ys.ptr()))) {}
    bool next(vcore::Ref &x, vcore::Ref &y) {
        x = step(ix);
        if (!x.is_valid()) return false;
        y = step(iy);
        return y.is_valid();
    }
    static nb::object step(nb::handle it) {
        PyObject *v = PyIter_Next(it.ptr());
        if (!v && PyErr_Occurred()) raise_current();
        return nb::steal(v);
    }
};

// ------------------------------------------------------------ float64 views
// A number that numpy would combine with float64 arrays exactly as a double.
bool plain_double(PyObject *o, double &d);

// The float64 view of an exact numpy array (a subclass may change the
// arithmetic, so it takes the general path); `ok()` false otherwise. As
// for every view: nothing that can run Python code (a call into Python, an
// allocation) between opening it and its last use.
struct F64 : vcore::ArrayView {
    F64() = default;
    explicit F64(nb::handle o, bool writable = false) { open(o, writable); }
    bool open(nb::handle o, bool writable = false);
};

// The dimensions of a float64 array, as read once, to make arrays like it.
struct Dims {
    static constexpr int kMax = 8;
    int ndim = -1; // -1: none read
    Py_ssize_t d[kMax];
    Py_ssize_t size() const;
    // Read from an open view; false (and none read) beyond kMax dimensions.
    bool read(const F64 &v);
    // `v` open with these dimensions.
    bool fit(const F64 &v) const;
};
// The dimensions of `o` when it is an exact float64 array (F64), else false.
bool dims_of(nb::handle o, Dims &out);
// A new float64 array of those dimensions, its contents unspecified: the
// caller writes every element. Treated as a call that may run Python code.
nb::object new_f64(const Dims &d);
// Euclidean norm as numpy.linalg.norm computes it.
double grad_norm(nb::handle g);

// ------------------------------------------------------------ model
// The layer output cut to `output_dim` entries.
nb::object cut_output(nb::handle out, nb::handle output_dim);

// ------------------------------------------------------------ records
void add_records(vcore::Module &mod);

// ------------------------------------------------------------ rows
// The methods that bodies call on self.
extern vcore::Method m_initialize_optimizer, m_default_loss_function, m_optimizer_step, m_adam_step, m_sgd_step,
    m_train_batch, m_train_epoch, m_validate, m_save_checkpoint, m_init_pinecone, m_store_training_batch_to_pinecone;
extern vcore::ClassDef QuantumModel, Fitloop;

// ------------------------------------------------------------ bodies
void init(nb::handle self, nb::handle config, nb::handle backend_manager);
nb::object get_pinecone_stats(nb::handle self);
nb::object initialize_optimizer(nb::handle self);
nb::object default_loss_function(nb::handle self, nb::handle predictions, nb::handle targets);
nb::object optimizer_step(nb::handle self, nb::handle p, nb::handle g);
nb::object adam_step(nb::handle self, nb::handle p, nb::handle g);
nb::object sgd_step(nb::handle self, nb::handle p, nb::handle g);
// The batch's place as train_epoch gave it to an overriding train_batch:
// (epoch, index), or false when the batch is trained on its own.
bool batch_position(nb::handle self, nb::object &epoch, nb::object &index);
vcore::Co train_batch_body(nb::handle self, nb::handle model, nb::handle bx, nb::handle by, nb::handle epoch,
                     nb::handle index);
vcore::Co train_epoch_body(nb::handle self, nb::handle model, nb::handle loader, nb::handle epoch);
vcore::Co validate(nb::handle self, nb::handle model, nb::handle loader);
vcore::Co train_body(nb::handle self, nb::handle model, nb::handle train_loader, nb::handle val_loader,
                     nb::handle epochs);
vcore::Co save_checkpoint_body(nb::handle self, nb::handle model, nb::handle epoch, nb::handle metrics);
vcore::Co load_checkpoint_body(nb::handle self, nb::handle path, nb::handle model);
vcore::Co init_pinecone(nb::handle self);
vcore::Co store_training_batch_to_pinecone_body(nb::handle self, nb::handle bx, nb::handle by, nb::handle epoch, nb::handle batch_num);
// The per-sample functions' bodies (module-level, wrapped in functools.partial).
nb::object circuit_builder(nb::handle layer, nb::handle x, nb::handle params);
nb::object loss_from_result(nb::handle trainer, nb::handle model, nb::handle layer, nb::handle y,
                            nb::handle result);

} // namespace fitloop
