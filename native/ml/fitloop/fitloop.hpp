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

using namespace nb::literals;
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

// Leaked on purpose: nothing here may be torn down after the interpreter.
// The module's own names (records, layers, estimators, Statledger) are found
// in `module_dict` when used; numpy's functions are taken once.
struct Globals {
    PyObject *module_dict = nullptr;
    PyObject *ndarray = nullptr;
    PyObject *zeros_like = nullptr;
    PyObject *ndarray_copy = nullptr; // the method ndarray.copy
    PyObject *float64_dtype = nullptr; // numpy's own float64 descriptor
    PyObject *sqrt = nullptr;
    PyObject *mean = nullptr;
    PyObject *norm = nullptr;
    PyObject *array = nullptr;
    PyObject *float64 = nullptr;
    PyObject *pad = nullptr;
    PyObject *position = nullptr;      // context variable: the batch being trained by train_epoch
    PyObject *one = nullptr;           // the int 1
    PyObject *dtype_kwnames = nullptr; // ("dtype",)
    PyObject *report_kwnames = nullptr;   // log_batch's keywords
    PyObject *estimate_kwnames = nullptr; // estimate_batch_gradient's keywords
    PyObject *partial = nullptr;       // functools.partial
    PyObject *builder_fn = nullptr;    // the per-sample functions' module-level bodies
    PyObject *sample_loss_fn = nullptr;
    vcore::Logger *log = nullptr;
};
extern Globals G;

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
bool str_is(nb::handle v, const char *text);
// A global of this module, looked up when used (as a Python function would).
inline nb::object module_global(PyObject *name) { return vcore::global(G.module_dict, name); }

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

// The float64 buffer of an exact numpy array (a subclass may change the
// arithmetic, so it takes the general path); `ok()` false otherwise. An
// array of numpy's own float64 descriptor, C-ordered and aligned, is read
// from its fields: numpy's buffer export describes the array anew at every
// request and costs more than a small step's arithmetic.
struct F64 : vcore::F64Buffer {
    F64() = default;
    explicit F64(PyObject *o, bool writable = false) { open(o, writable); }
    bool open(PyObject *o, bool writable = false);
};

// True when `o` is an exact numpy array of numpy's own float64 descriptor
// that owns its memory (no base, its own data) and is C-ordered, aligned and
// writable.
bool own_f64_array(PyObject *o);

// A new float64 array shaped like `like` (open in `shape`), writable, its
// contents unspecified: the caller writes every element.
nb::object new_like(nb::handle like, const F64 &shape, F64 &out);
// Hands an array back for new_like to reuse when nothing else can see it
// any more; `a` is left empty either way.
void give_back(nb::object &a);
// Euclidean norm as numpy.linalg.norm computes it.
double grad_norm(nb::handle g);

// ------------------------------------------------------------ model
// The layer output cut to `output_dim` entries.
nb::object cut_output(nb::handle out, nb::handle output_dim);

// ------------------------------------------------------------ records
void add_records(vcore::Module &mod);

// ------------------------------------------------------------ rows
// The methods that bodies call on self.
extern vcore::Method m_initialize_optimizer, m_default_loss, m_optimizer_step, m_adam_step, m_sgd_step,
    m_train_batch, m_train_epoch, m_validate, m_save_checkpoint, m_init_pinecone, m_store_batch;
extern vcore::ClassDef QuantumModel, Fitloop;

// ------------------------------------------------------------ bodies
void fitloop_init(nb::handle self, nb::handle config, nb::handle backend_manager);
nb::object pinecone_stats(nb::handle self);
nb::object initialize_optimizer(nb::handle self);
nb::object default_loss(nb::handle self, nb::handle predictions, nb::handle targets);
nb::object optimizer_step(nb::handle self, nb::handle p, nb::handle g);
nb::object adam_step(nb::handle self, nb::handle p, nb::handle g);
nb::object sgd_step(nb::handle self, nb::handle p, nb::handle g);
// The batch's place as train_epoch gave it to an overriding train_batch:
// (epoch, index), or false when the batch is trained on its own.
bool batch_position(nb::handle self, nb::object &epoch, nb::object &index);
vcore::Co batch_body(nb::handle self, nb::handle model, nb::handle bx, nb::handle by, nb::handle epoch,
                     nb::handle index);
vcore::Co epoch_body(nb::handle self, nb::handle model, nb::handle loader, nb::handle epoch);
vcore::Co validate_body(nb::handle self, nb::handle model, nb::handle loader);
vcore::Co train_body(nb::handle self, nb::handle model, nb::handle train_loader, nb::handle val_loader,
                     nb::handle epochs);
vcore::Co save_checkpoint_body(nb::handle self, nb::handle model, nb::handle epoch, nb::handle metrics);
vcore::Co load_checkpoint_body(nb::handle self, nb::handle path, nb::handle model);
vcore::Co init_pinecone_body(nb::handle self);
vcore::Co store_batch_body(nb::handle self, nb::handle bx, nb::handle by, nb::handle epoch, nb::handle batch_num);
// The per-sample functions' bodies (module-level, wrapped in functools.partial).
nb::object circuit_builder_call(nb::handle layer, nb::handle x, nb::handle params);
nb::object sample_loss_call(nb::handle trainer, nb::handle model, nb::handle layer, nb::handle y,
                            nb::handle result);

} // namespace fitloop
