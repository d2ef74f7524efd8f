// Trainer of vantor: training configuration, epoch record, the quantum model
// and the training loop (`Fitloop`). The classes are plain Python classes
// whose methods are C++ functions, so attributes stay ordinary instance
// attributes the caller can read and replace; the numeric hot paths (optimiser
// steps, clipping, gradient sums) work on the arrays' buffers directly.
#include "common/coro.hpp"
#include "common/vcore.hpp"

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// The optimiser steps must round exactly like numpy's element-wise ops.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

using namespace nb::literals;

namespace {

using vcore::Field;

// Builds the module's training classes as ordinary Python types: a configuration record, an
// epoch-metrics record, a model class wrapping a quantum layer, and the Fitloop trainer, whose
// methods are C++ functions and coroutines. Module load caches numpy callables in process globals,
// imports the collaborating components, then builds the classes. Fitloop's overridable methods are
// installed as C method descriptors, so each internal call first asks override_of whether a
// subclass or the instance replaced the method, and otherwise runs the C++ body in place. Control
// runs from train to train_epoch to train_batch, then to the gradient estimator, the optimiser
// step and the layer update, with validation, checkpoints and optional vector storage hooked into
// the epoch loop. The optimiser arithmetic reads float64 buffers directly when the operands are
// exact float64 arrays and plain numbers, and otherwise uses the operands' own Python arithmetic.
constexpr const char *MODNAME = "vantor.ml.fitloop";

// ------------------------------------------------------------ process state
// Leaked on purpose: nothing here may be torn down after the interpreter.
struct Globals {
    // Owned reference to the module's __dict__, read by module_global, so names resolve at call
    // time and assigning a module attribute swaps the class that gets used.
    PyObject *module_dict = nullptr;
    PyObject *np = nullptr;
    PyObject *ndarray = nullptr;
    PyObject *zeros_like = nullptr;
    PyObject *empty_like = nullptr;
    PyObject *sqrt = nullptr;
    PyObject *mean = nullptr;
    PyObject *norm = nullptr;
    PyObject *array = nullptr;
    PyObject *float64 = nullptr;
    PyObject *pad = nullptr;
    PyObject *training_metrics = nullptr;
    PyObject *position = nullptr; // context variable: the batch being trained by train_epoch
    PyObject *one = nullptr; // the int 1
    PyObject *dtype_kwnames = nullptr; // ("dtype",)
    // Created at module load from the module dict, after the module-level `logger` attribute is
    // set; all logging in this file goes through it.
    vcore::Logger *log = nullptr;
};
// The single process-wide instance. Every callable and tuple in it is set once during module init
// and never released.
Globals G;

using vcore::call_method;
using vcore::check;
using vcore::getattr;
using vcore::own;
using vcore::pyfloat;
using vcore::pyint;
using vcore::pystr;
using vcore::raise_current;
using vcore::setattr;
using vcore::truthy;

// Subscript through the generic protocol, so any mapping a caller stores as optimiser state works,
// not only exact dicts.
nb::object item(nb::handle o, PyObject *key) { return own(PyObject_GetItem(o.ptr(), key)); }

// Assignment `o[key] = v`; check raises the pending Python error when the call reports failure.
void set_item(nb::handle o, PyObject *key, nb::handle v) {
    check(PyObject_SetItem(o.ptr(), key, v.ptr()));
}

// Operator wrappers that dispatch exactly as the Python operators do, including numpy broadcasting
// and reflected methods. They serve every path where the float64 loops do not apply.
nb::object add(nb::handle a, nb::handle b) { return own(PyNumber_Add(a.ptr(), b.ptr())); }
nb::object sub(nb::handle a, nb::handle b) { return own(PyNumber_Subtract(a.ptr(), b.ptr())); }
nb::object mul(nb::handle a, nb::handle b) { return own(PyNumber_Multiply(a.ptr(), b.ptr())); }
nb::object tdiv(nb::handle a, nb::handle b) { return own(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
// Three-argument power with None as the modulus, which is the form `a ** b` takes.
nb::object power(nb::handle a, nb::handle b) { return own(PyNumber_Power(a.ptr(), b.ptr(), Py_None)); }
nb::object call1(PyObject *f, nb::handle a) { return own(PyObject_CallOneArg(f, a.ptr())); }

// len(o); check turns a -1 result with a pending error into a raised exception.
Py_ssize_t length(nb::handle o) {
    Py_ssize_t n = check(PyObject_Length(o.ptr()));
    return n;
}

// Equality of v with an ASCII text. An exact str is compared directly without building an object,
// while str subclasses and other types go through `==`, so a custom __eq__ still runs.
bool str_is(nb::handle v, const char *text) {
    if (PyUnicode_CheckExact(v.ptr())) return PyUnicode_CompareWithASCIIString(v.ptr(), text) == 0;
    nb::object t = pystr(text);
    int r = check(PyObject_RichCompareBool(v.ptr(), t.ptr(), Py_EQ));
    return r != 0;
}

// A global of this module, looked up when used (as a Python function would).
nb::object module_global(const char *name) {
    PyObject *v = nullptr;
    // PyDict_GetItemStringRef gives 1 and a new reference when the name is found, 0 when it is
    // absent and -1 on error. An absent name becomes NameError with the interpreter's own wording.
    int r = check(PyDict_GetItemStringRef(G.module_dict, name, &v));
    if (r == 0) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        raise_current();
    }
    // v is the new reference from the lookup, so it is stolen rather than borrowed.
    return nb::steal(v);
}

// The trainer's methods that it also calls on itself, as C method entries
// (defined with the class below).
using Args = PyObject *const *;
// Forward declarations: override_of needs these entry addresses to recognise the trainer's own
// bound methods, and their definitions come after the bodies that call it.
PyObject *train_batch_entry(PyObject *, Args, Py_ssize_t, PyObject *);
PyObject *train_epoch_entry(PyObject *, Args, Py_ssize_t, PyObject *);
PyObject *validate_entry(PyObject *, Args, Py_ssize_t, PyObject *);
PyObject *save_checkpoint_entry(PyObject *, Args, Py_ssize_t, PyObject *);
PyObject *init_pinecone_entry(PyObject *, Args, Py_ssize_t, PyObject *);
PyObject *store_batch_entry(PyObject *, Args, Py_ssize_t, PyObject *);
PyObject *optimizer_step_entry(PyObject *, Args, Py_ssize_t, PyObject *);
PyObject *adam_step_entry(PyObject *, Args, Py_ssize_t, PyObject *);
PyObject *sgd_step_entry(PyObject *, Args, Py_ssize_t, PyObject *);

// self.<name> when it overrides the trainer's own C method `fn` (a
// subclass's method, or one assigned on the class or the instance); no
// object when it is `fn` itself, whose body the caller then runs in place.
// A plain subclass keeps that path.
nb::object override_of(nb::handle self, PyObject *name, vcore::FastMethod fn) {
    // Normal attribute resolution applies (instance dict, then the class MRO), so an instance
    // attribute or a subclass method is found before the C method.
    nb::object m = getattr(self, name);
    // An empty object tells the caller to run the C++ body directly, with no Python-level call for
    // an unmodified trainer.
    if (vcore::is_bound_c_method(m, self, fn)) return nb::object();
    return m;
}

using vcore::call_taken;

// ------------------------------------------------------------ numeric views
// A number that numpy would combine with float64 arrays exactly as a double.
bool plain_double(PyObject *o, double &d) {
    // Only exact float and int qualify. Float subclasses and numpy scalars take the slow path,
    // where numpy's own promotion decides the result.
    if (PyFloat_CheckExact(o)) {
        d = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        // An int too large for long long is not an error here, only not a plain double. The
        // overflow error is cleared so the caller can take the Python path.
        if (overflow || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        // Only ints a double holds exactly are accepted: 2^53 passes, while 2^53 + 1 is left to
        // numpy.
        if (v > (1LL << 53) || v < -(1LL << 53)) return false;
        d = (double) v;
        return true;
    }
    return false;
}

// Accepts the buffer format 'd' on its own or after an '@', '=' or '<' prefix. Any other prefix or
// code makes the buffer unusable for the fast paths.
bool is_f64_format(const char *f) {
    if (!f) return false;
    if (*f == '@' || *f == '=' || *f == '<') ++f;
    return f[0] == 'd' && f[1] == '\0';
}

// C-ordered float64 buffer of an exact numpy array; `ok` false otherwise.
struct F64 {
    // Filled by PyObject_GetBuffer and meaningful only while ok is true; release() hands it back
    // exactly once.
    Py_buffer view{};
    bool ok = false;

    F64() = default;
    explicit F64(PyObject *o, bool writable = false) { open(o, writable); }
    F64(const F64 &) = delete;
    F64 &operator=(const F64 &) = delete;
    ~F64() { release(); }

    bool open(PyObject *o, bool writable = false) {
        release();
        // Only the exact numpy.ndarray type is accepted. Subclasses such as masked arrays keep
        // their own arithmetic on the slow path.
        if (!o || (PyObject *) Py_TYPE(o) != G.ndarray) return false;
        // Requesting C-contiguity makes the export fail for strided views, which then take the
        // slow path instead of being read with the wrong layout.
        int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
        // A failed export is not an error for callers: the error is cleared and ok stays false.
        if (PyObject_GetBuffer(o, &view, flags) != 0) {
            PyErr_Clear();
            return false;
        }
        // Both checks are needed, because an item size of 8 alone would also admit int64 or
        // complex64 buffers.
        if (view.itemsize != 8 || !is_f64_format(view.format)) {
            PyBuffer_Release(&view);
            return false;
        }
        ok = true;
        return true;
    }
    void release() {
        if (ok) PyBuffer_Release(&view);
        ok = false;
    }
    double *data() const { return (double *) view.buf; }
    // Element count from the byte length: a (3, 4) array has 96 bytes, and 96 / 8 = 12.
    Py_ssize_t size() const { return view.len / 8; }
    // Shapes must match exactly. Broadcasting cases, such as a scalar gradient against a vector of
    // parameters, go to numpy.
    bool same_shape(const F64 &o) const {
        if (!ok || !o.ok || view.ndim != o.view.ndim) return false;
        for (int i = 0; i < view.ndim; ++i)
            if (view.shape[i] != o.view.shape[i]) return false;
        return true;
    }
};

// A new float64 array shaped like the float64 array `like`, writable.
nb::object new_like(nb::handle like, F64 &out) {
    // empty_like keeps the dtype and shape of `like`. The result is opened writable so the loops
    // can fill it, and any result that is not float64 is treated as an internal error.
    nb::object a = call1(G.empty_like, like);
    if (!out.open(a.ptr(), true)) vcore::raise(PyExc_RuntimeError, "numpy.empty_like gave no float64 buffer");
    return a;
}

// Euclidean norm as numpy.linalg.norm computes it (sqrt of x.dot(x) for a
// float vector); other inputs go to numpy itself.
double grad_norm(nb::handle g) {
    F64 v(g.ptr());
    if (v.ok && v.view.ndim == 1) {
        // The view is released before dot runs, so no buffer export is held during the Python
        // call.
        v.release();
        // Calling dot, rather than summing here, keeps numpy's own summation order and rounding.
        nb::object d = own(PyObject_CallMethodOneArg(g.ptr(), VANTOR_ID(dot), g.ptr()));
        double s = PyFloat_AsDouble(d.ptr());
        if (s == -1.0 && PyErr_Occurred()) raise_current();
        return std::sqrt(s);
    }
    // Other shapes, dtypes or types (matrices, lists, scalars) go to numpy.linalg.norm; a result
    // that cannot be converted to float raises.
    nb::object n = call1(G.norm, g);
    double s = PyFloat_AsDouble(n.ptr());
    if (s == -1.0 && PyErr_Occurred()) raise_current();
    return s;
}

// ------------------------------------------------------------ records
nb::object make_training_config() {
    // TrainingConfig is made by make_record from one field list of names, annotation texts, kinds
    // and defaults, plus a __post_init__ placed in the class namespace that normalises related
    // switches.
    nb::object none = nb::none();
    auto s = [](const char *v) { return nb::object(nb::str(v)); };
    auto f = [](double v) { return nb::object(nb::float_(v)); };
    auto i = [](long long v) { return pyint(v); };
    nb::object T = nb::borrow(Py_True), F = nb::borrow(Py_False);
    using K = Field::Kind;
    nb::dict ns;
    ns["__post_init__"] = nb::cpp_function(
        [](nb::handle self) {
            // The older switch is honoured by forcing the newer one on. When the newer one is
            // already on, nothing is logged or changed.
            if (truthy(getattr(self, VANTOR_ID(use_batch_api))) &&
                !truthy(getattr(self, VANTOR_ID(use_concurrent_submission)))) {
                G.log->warning("use_batch_api is deprecated, use use_concurrent_submission instead. "
                               "Setting use_concurrent_submission=True");
                setattr(self, VANTOR_ID(use_concurrent_submission), Py_True);
            }
            // The v3.4 switches; v3.5 turns on five more.
            PyObject *v34[] = {VANTOR_ID(use_concurrent_submission), VANTOR_ID(use_native_gates),
                               VANTOR_ID(enable_smart_caching),      VANTOR_ID(adaptive_batch_sizing),
                               VANTOR_ID(enable_circuit_cache),      VANTOR_ID(enable_batch_execution),
                               VANTOR_ID(hardware_efficient_ansatz)};
            PyObject *v35[] = {VANTOR_ID(enable_multi_backend), VANTOR_ID(adaptive_circuit_depth),
                               VANTOR_ID(adaptive_shot_allocation), VANTOR_ID(use_natural_gradient),
                               VANTOR_ID(enable_circuit_optimization)};
            // The wider flag implies the narrower group: with enable_all_v35_features set, both
            // lists are switched on even when enable_all_v34_features is false.
            bool all35 = truthy(getattr(self, VANTOR_ID(enable_all_v35_features)));
            if (all35 || truthy(getattr(self, VANTOR_ID(enable_all_v34_features)))) {
                for (PyObject *n : v34) setattr(self, n, Py_True);
                if (all35)
                    for (PyObject *n : v35) setattr(self, n, Py_True);
                G.log->info(all35 ? "All v3.5 features enabled for maximum performance" : "All v3.4 features enabled");
            }
            // None means "follow another field": max_circuit_depth takes circuit_depth and
            // base_shots takes shots_per_circuit. They are read once here, so later changes to
            // those fields do not carry over.
            if (getattr(self, VANTOR_ID(max_circuit_depth)).is_none())
                setattr(self, VANTOR_ID(max_circuit_depth), getattr(self, VANTOR_ID(circuit_depth)));
            if (getattr(self, VANTOR_ID(base_shots)).is_none())
                setattr(self, VANTOR_ID(base_shots), getattr(self, VANTOR_ID(shots_per_circuit)));
        },
        nb::is_method(), nb::name("__post_init__"));

    // pinecone_api_key is the only Required field and has no default, so it must be supplied when
    // the record is constructed; every other field has a default.
    return vcore::make_record(
        MODNAME, "TrainingConfig",
        {
            {"pinecone_api_key", "str", K::Required, none, false},
            {"pinecone_environment", "str", K::Value, s("us-east-1")},
            {"pinecone_index_name", "str", K::Value, s("quantum-ml-training")},
            {"quantum_sdk", "str", K::Value, s("mock")},
            {"quantum_api_key", "Optional[str]", K::Value, none, false},
            {"quantum_target", "str", K::Value, s("simulator")},
            {"learning_rate", "float", K::Value, f(0.01)},
            {"batch_size", "int", K::Value, i(32)},
            {"epochs", "int", K::Value, i(100)},
            {"n_qubits", "int", K::Value, i(10)},
            {"circuit_depth", "int", K::Value, i(4)},
            {"entanglement", "str", K::Value, s("linear")},
            {"optimizer", "str", K::Value, s("adam")},
            {"gradient_method", "str", K::Value, s("spsa_subsampled")},
            {"momentum", "float", K::Value, f(0.9)},
            {"weight_decay", "float", K::Value, f(0.0)},
            {"shots_per_circuit", "int", K::Value, i(1000)},
            {"max_concurrent_circuits", "int", K::Value, i(5)},
            {"use_gradient_clipping", "bool", K::Value, T},
            {"gradient_clip_value", "float", K::Value, f(1.0)},
            {"checkpoint_interval", "int", K::Value, i(10)},
            {"checkpoint_directory", "str", K::Value, s("./checkpoints")},
            {"log_interval", "int", K::Value, i(10)},
            {"track_gradients", "bool", K::Value, T},
            {"enable_circuit_cache", "bool", K::Value, T},
            {"enable_batch_execution", "bool", K::Value, T},
            {"enable_circuit_batching", "bool", K::Value, T},
            {"cache_size", "int", K::Value, i(1000)},
            {"batch_timeout", "float", K::Value, f(60.0)},
            {"max_parallel_circuits", "int", K::Value, i(50)},
            {"hardware_efficient_ansatz", "bool", K::Value, T},
            {"spsa_c_initial", "float", K::Value, f(0.1)},
            {"spsa_a_initial", "float", K::Value, f(0.01)},
            {"gradient_subsample_size", "int", K::Value, i(5)},
            {"batch_submission_timeout", "float", K::Value, f(60.0)},
            {"enable_performance_tracking", "bool", K::Value, T},
            {"performance_log_dir", "Optional[str]", K::Value, none},
            {"use_concurrent_submission", "bool", K::Value, T},
            {"use_batch_api", "bool", K::Value, T},
            {"use_native_gates", "bool", K::Value, T},
            {"enable_smart_caching", "bool", K::Value, T},
            {"adaptive_batch_sizing", "bool", K::Value, F},
            {"connection_pool_size", "int", K::Value, i(5)},
            {"max_queue_wait_time", "float", K::Value, f(120.0)},
            {"enable_all_v34_features", "bool", K::Value, F},
            {"enable_multi_backend", "bool", K::Value, F},
            {"backend_configs", "Optional[List[Dict]]", K::Value, none},
            {"adaptive_circuit_depth", "bool", K::Value, F},
            {"circuit_depth_schedule", "str", K::Value, s("exponential")},
            {"min_circuit_depth", "int", K::Value, i(2)},
            {"max_circuit_depth", "Optional[int]", K::Value, none},
            {"adaptive_shot_allocation", "bool", K::Value, F},
            {"min_shots", "int", K::Value, i(500)},
            {"max_shots", "int", K::Value, i(2000)},
            {"base_shots", "Optional[int]", K::Value, none},
            {"use_natural_gradient", "bool", K::Value, F},
            {"natural_gradient_regularization", "float", K::Value, f(0.01)},
            {"qfim_cache_size", "int", K::Value, i(100)},
            {"enable_circuit_optimization", "bool", K::Value, F},
            {"gate_merging", "bool", K::Value, T},
            {"identity_removal", "bool", K::Value, T},
            {"entanglement_pruning", "bool", K::Value, T},
            {"enable_all_v35_features", "bool", K::Value, F},
        },
        ns);
}

nb::object make_training_metrics() {
    using K = Field::Kind;
    nb::object none = nb::none();
    // epoch and loss have no kind or default, so they are required; the other fields default to
    // zero or None.
    return vcore::make_record(MODNAME, "TrainingMetrics",
                              {
                                  {"epoch", "int"},
                                  {"loss", "float"},
                                  {"accuracy", "Optional[float]", K::Value, none},
                                  {"gradient_norm", "float", K::Value, nb::float_(0.0)},
                                  {"learning_rate", "float", K::Value, nb::float_(0.0)},
                                  {"circuit_execution_time_ms", "float", K::Value, nb::float_(0.0)},
                                  {"epoch_time_ms", "float", K::Value, nb::float_(0.0)},
                                  {"n_circuit_executions", "int", K::Value, pyint(0)},
                              });
}

// A Python class made with type(), its methods C++ functions.
nb::object make_class(const char *name, nb::dict ns) {
    // Setting __module__ and __qualname__ makes reprs, error messages and lookups by qualified
    // name treat the class as one defined in this module.
    ns["__module__"] = MODNAME;
    ns["__qualname__"] = name;
    // Calling type(name, (), ns) creates an ordinary heap type whose only base is object.
    // Instances get a normal __dict__, so everything set in __init__ is a plain instance
    // attribute.
    return nb::borrow((PyObject *) &PyType_Type)(name, nb::make_tuple(), ns);
}

template <typename Fn, typename... Extra>
void method(nb::dict &ns, const char *name, Fn &&fn, const Extra &...extra) {
    // Each function is wrapped as a method so that it binds self on attribute access; `extra`
    // carries argument names and defaults.
    ns[name] = nb::cpp_function(std::forward<Fn>(fn), nb::is_method(), nb::name(name), extra...);
}

// ------------------------------------------------------------ QuantumModel
void model_init(nb::handle self, nb::handle input_dim, nb::handle n_qubits, nb::handle output_dim,
                nb::handle backend, nb::handle depth, nb::handle hardware_efficient) {
    // All integer arguments are converted first, so a bad value fails before any attribute is set.
    nb::object in = vcore::arg_int(input_dim, "input_dim");
    nb::object nq = vcore::arg_int(n_qubits, "n_qubits");
    nb::object out = vcore::arg_int(output_dim, "output_dim");
    nb::object dp = vcore::arg_int(depth, "depth");
    bool he = truthy(hardware_efficient);
    setattr(self, VANTOR_ID(input_dim), in);
    setattr(self, VANTOR_ID(n_qubits), nq);
    setattr(self, VANTOR_ID(output_dim), out);
    setattr(self, VANTOR_ID(backend), backend);
    setattr(self, VANTOR_ID(depth), dp);
    setattr(self, VANTOR_ID(hardware_efficient), he ? Py_True : Py_False);
    nb::object layer;
    // The layer classes are looked up in the module globals at call time, so patching the module
    // attribute changes the layer that gets built.
    if (he) {
        layer = module_global("HardwareEfficientQuantumLayer")("n_qubits"_a = nq, "depth"_a = dp,
                                                                "backend"_a = backend);
        setattr(self, VANTOR_ID(quantum_layer), layer);
        // n_parameters is read even when INFO is off; only building the message is skipped.
        nb::object n = getattr(layer, VANTOR_ID(n_parameters));
        if (G.log->enabled(vcore::INFO))
            G.log->info("Using hardware-efficient layer with " + vcore::str_of(n) + " parameters");
    } else {
        layer = module_global("QuantumLayer")("n_qubits"_a = nq, "depth"_a = dp, "backend"_a = backend);
        setattr(self, VANTOR_ID(quantum_layer), layer);
    }
    // The model's parameters attribute is copied from the layer here and again in load_state.
    // Nothing else in this file refreshes it.
    setattr(self, VANTOR_ID(parameters), getattr(layer, VANTOR_ID(parameters)));
}

// The layer output cut to `output_dim` entries (the object itself when its
// length already matches).
nb::object cut_output(nb::handle out, nb::handle output_dim) {
    Py_ssize_t n = length(out);
    PyObject *od = output_dim.ptr();
    bool same;
    // Fast path for an exact int, compared as a C integer. An int beyond long long can never equal
    // a length, so it counts as a mismatch.
    if (PyLong_CheckExact(od)) {
        long long want = PyLong_AsLongLong(od);
        if (want == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            same = false;
        } else {
            same = want == (long long) n;
        }
    } else {
        // Other types, such as numpy integers or bools, are compared with `==` through Python, so
        // int-like values still match.
        nb::object len_o = pyint(n);
        int eq = check(PyObject_RichCompareBool(len_o.ptr(), od, Py_EQ));
        same = eq != 0;
    }
    if (same) return nb::borrow(out);
    // Slicing with output_dim as the stop keeps Python's semantics: with length 8, output_dim 3
    // gives out[:3], a larger output_dim returns everything, and a negative one drops entries from
    // the end.
    nb::object sl = own(PySlice_New(nullptr, od, nullptr));
    return own(PyObject_GetItem(out.ptr(), sl.ptr()));
}

nb::object model_save_state(nb::handle self) {
    // The config keeps only the four size values; backend and hardware_efficient are not recorded.
    nb::dict cfg;
    cfg["input_dim"] = getattr(self, VANTOR_ID(input_dim));
    cfg["n_qubits"] = getattr(self, VANTOR_ID(n_qubits));
    cfg["output_dim"] = getattr(self, VANTOR_ID(output_dim));
    cfg["depth"] = getattr(self, VANTOR_ID(depth));
    // The layer supplies its own state, which is stored under quantum_layer beside the config.
    nb::object layer_state = own(PyObject_CallMethodNoArgs(getattr(self, VANTOR_ID(quantum_layer)).ptr(), VANTOR_ID(save_state)));
    nb::dict st;
    st["config"] = cfg;
    st["quantum_layer"] = layer_state;
    return st;
}

void model_load_state(nb::handle self, nb::handle state) {
    // state must be a dict, as arg_dict requires. Only its quantum_layer member is used; the
    // stored config is not read on load.
    nb::dict st = vcore::arg_dict(state, "state");
    PyObject *ls = PyDict_GetItemWithError(st.ptr(), VANTOR_ID(quantum_layer));
    if (!ls) {
        // A null result without an error means the key is missing, and it is reported as KeyError,
        // as state['quantum_layer'] would.
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, VANTOR_ID(quantum_layer));
        raise_current();
    }
    // The borrowed value is held while load_state runs, since that call could change the dict and
    // drop its last reference.
    nb::object hold = nb::borrow(ls);
    nb::object layer = getattr(self, VANTOR_ID(quantum_layer));
    own(PyObject_CallMethodOneArg(layer.ptr(), VANTOR_ID(load_state), ls));
    // Re-read after loading so the model's parameters follow whatever object the layer now holds.
    setattr(self, VANTOR_ID(parameters), getattr(layer, VANTOR_ID(parameters)));
}

// ------------------------------------------------------------ optimiser steps
nb::object state_map(nb::handle self) { return getattr(self, VANTOR_ID(optimizer_state)); }

// self.config.learning_rate, read where the Python rule reads it: a property
// may run code, even code that replaces the optimiser state's values.
nb::object learning_rate(nb::handle self) {
    return getattr(getattr(self, VANTOR_ID(config)), VANTOR_ID(learning_rate));
}

// A value of an exact dict as an owned reference; not valid when absent.
nb::object dict_value(PyObject *d, PyObject *key) {
    // Gives an empty object when the key is absent, because GetItemRef returns 0 and leaves v
    // null. Callers check is_valid before using it.
    PyObject *v = nullptr;
    check(PyDict_GetItemRef(d, key, &v));
    return nb::steal(v);
}

// Plain gradient descent p - lr * g, used for any optimiser name other than adam and sgd. It never
// reads optimizer_state. Example: lr 0.01, p 1.0 and g 2.0 give 0.98.
nb::object plain_step(nb::handle self, nb::handle p, nb::handle g) {
    nb::object lr_obj = learning_rate(self);
    double lr;
    if (plain_double(lr_obj.ptr(), lr)) {
        F64 P(p.ptr()), Gd(g.ptr());
        if (P.same_shape(Gd)) {
            F64 R;
            nb::object r = new_like(p, R);
            const double *pp = P.data(), *gg = Gd.data();
            double *rr = R.data();
            // Same operation order as numpy's `p - lr * g`: the product is rounded before the
            // subtraction, which is why floating-point contraction is switched off for this file.
            for (Py_ssize_t i = 0, n = P.size(); i < n; ++i) rr[i] = pp[i] - lr * gg[i];
            return r;
        }
    }
    // The slow path keeps the Python expression's evaluation order: multiply first, then subtract.
    return sub(p, mul(lr_obj, g));
}

nb::object adam_step(nb::handle self, nb::handle p, nb::handle g) {
    nb::object S = state_map(self);
    nb::handle one(G.one);
    if (PyDict_CheckExact(S.ptr())) {
        // Reading an exact dict runs no code, so the state is read up front;
        // the learning rate and epsilon come after the updates, as in the rule.
        PyObject *d = S.ptr();
        nb::object m = dict_value(d, VANTOR_ID(m));
        // v is looked up only when m exists. A missing m sends the step to the general path, which
        // raises KeyError as the Python rule would.
        nb::object v = m.is_valid() ? dict_value(d, VANTOR_ID(v)) : nb::object();
        nb::object t = dict_value(d, VANTOR_ID(t));
        nb::object b1o = dict_value(d, VANTOR_ID(beta1));
        nb::object b2o = dict_value(d, VANTOR_ID(beta2));
        long long tv = 0;
        // The fast path needs every key present, float betas and an int step count. Anything else,
        // such as numpy scalars or missing keys, goes through the general arithmetic below.
        bool fast = m.is_valid() && t.is_valid() && b1o.is_valid() && b2o.is_valid() &&
                    PyFloat_CheckExact(b1o.ptr()) && PyFloat_CheckExact(b2o.ptr()) && PyLong_CheckExact(t.ptr());
        if (fast) {
            int overflow = 0;
            tv = PyLong_AsLongLongAndOverflow(t.ptr(), &overflow);
            // A count beyond 2^53 in either direction would not convert exactly, and tv + 1 must
            // stay representable, so such counts take the general path.
            if (overflow || tv >= (1LL << 53) || tv < -(1LL << 53)) fast = false;
        }
        F64 P, Gd, M, V;
        if (fast) {
            P.open(p.ptr());
            Gd.open(g.ptr());
            fast = P.same_shape(Gd);
            // A None m means the first step: m and v count as zeros without being allocated.
            // Otherwise both must be float64 arrays shaped like p.
            if (fast && !m.is_none())
                fast = v.is_valid() && M.open(m.ptr()) && V.open(v.ptr()) && P.same_shape(M) && P.same_shape(V);
        }
        if (fast) {
            // The scalar terms are the interpreter's float arithmetic.
            nb::object t_new = pyint(tv + 1);
            double c1 = PyFloat_AsDouble(sub(one, b1o).ptr());
            double c2 = PyFloat_AsDouble(sub(one, b2o).ptr());
            nb::object bc1_o = sub(one, power(b1o, t_new)), bc2_o = sub(one, power(b2o, t_new));
            double bc1 = PyFloat_AsDouble(bc1_o.ptr()), bc2 = PyFloat_AsDouble(bc2_o.ptr());
            // One check after the four conversions, since any failing conversion leaves an error
            // set.
            if (PyErr_Occurred()) raise_current();
            double b1 = PyFloat_AS_DOUBLE(b1o.ptr()), b2 = PyFloat_AS_DOUBLE(b2o.ptr());
            F64 Mn, Vn;
            nb::object m_new = new_like(p, Mn), v_new = new_like(p, Vn);
            const double *gg = Gd.data();
            const double *mm = M.ok ? M.data() : nullptr, *vv = V.ok ? V.data() : nullptr;
            double *mo = Mn.data(), *vo = Vn.data();
            for (Py_ssize_t i = 0, n = P.size(); i < n; ++i) {
                double gi = gg[i];
                // When mm is null (the first step), the previous moment contributes 0.0. That
                // gives b1*0 + c1*g, the same result the rule's zeros_like produces.
                mo[i] = b1 * (mm ? mm[i] : 0.0) + c1 * gi;
                vo[i] = b2 * (vv ? vv[i] : 0.0) + c2 * (gi * gi);
            }
            // The buffers of the old m and v are released before the state replaces them, so no
            // export is held when the dict drops them.
            M.release();
            V.release();
            // The state is written in the rule's order (t, m, v) before the learning rate and
            // epsilon are read, because reading the rate can run code that looks at the state.
            set_item(S, VANTOR_ID(t), t_new);
            set_item(S, VANTOR_ID(m), m_new);
            set_item(S, VANTOR_ID(v), v_new);
            nb::object lr_obj = learning_rate(self);
            nb::object eps_obj = item(S, VANTOR_ID(epsilon));
            double lr, eps;
            // Epsilon is read by subscript after the writes. If the rate or epsilon is not a plain
            // number, numpy computes the final step from the stored m and v.
            if (plain_double(lr_obj.ptr(), lr) && plain_double(eps_obj.ptr(), eps)) {
                F64 R;
                nb::object r = new_like(p, R);
                const double *pp = P.data();
                double *rr = R.data();
                for (Py_ssize_t i = 0, n = P.size(); i < n; ++i) {
                    // Each moment is divided by its correction before the step, so every term is
                    // rounded as numpy's separate array operations round it.
                    double mh = mo[i] / bc1, vh = vo[i] / bc2;
                    rr[i] = pp[i] - (lr * mh) / (std::sqrt(vh) + eps);
                }
                return r;
            }
            // The Python objects bc1_o and bc2_o are reused, so numpy divides by the same scalars
            // the rule would.
            nb::object m_hat = tdiv(m_new, bc1_o), v_hat = tdiv(v_new, bc2_o);
            return sub(p, tdiv(mul(lr_obj, m_hat), add(call1(G.sqrt, v_hat), eps_obj)));
        }
    }
    // Any other value: the same steps through the operands' own arithmetic.
    if (item(S, VANTOR_ID(m)).is_none()) {
        // Both moments are initialised together, keyed on m alone.
        set_item(S, VANTOR_ID(m), call1(G.zeros_like, p));
        set_item(S, VANTOR_ID(v), call1(G.zeros_like, p));
    }
    set_item(S, VANTOR_ID(t), add(item(S, VANTOR_ID(t)), one));
    nb::object b1 = item(S, VANTOR_ID(beta1));
    set_item(S, VANTOR_ID(m), add(mul(b1, item(S, VANTOR_ID(m))), mul(sub(one, b1), g)));
    nb::object b2 = item(S, VANTOR_ID(beta2));
    // g ** 2 goes through the operand's own power, matching the rule's `gradients ** 2`.
    nb::object g2 = power(g, nb::int_(2));
    set_item(S, VANTOR_ID(v), add(mul(b2, item(S, VANTOR_ID(v))), mul(sub(one, b2), g2)));
    nb::object t = item(S, VANTOR_ID(t));
    nb::object m_hat = tdiv(item(S, VANTOR_ID(m)), sub(one, power(item(S, VANTOR_ID(beta1)), t)));
    nb::object v_hat = tdiv(item(S, VANTOR_ID(v)), sub(one, power(item(S, VANTOR_ID(beta2)), t)));
    nb::object lr = learning_rate(self);
    return sub(p, tdiv(mul(lr, m_hat), add(call1(G.sqrt, v_hat), item(S, VANTOR_ID(epsilon)))));
}

// Momentum SGD: velocity = momentum*velocity + lr*g, then p - velocity. Example: momentum 0.9,
// velocity 0.5, lr 0.01 and g 2.0 give velocity 0.47, and p falls by 0.47.
nb::object sgd_step(nb::handle self, nb::handle p, nb::handle g) {
    // The rule's reads in its order, each value owned: the learning rate,
    // read last, may run code that replaces the state's values.
    nb::object S = state_map(self);
    // velocity starts as None and becomes zeros shaped like p on first use.
    if (item(S, VANTOR_ID(velocity)).is_none()) set_item(S, VANTOR_ID(velocity), call1(G.zeros_like, p));
    nb::object mo = item(S, VANTOR_ID(momentum));
    nb::object vel = item(S, VANTOR_ID(velocity));
    nb::object lr_obj = learning_rate(self);
    double lr, mom;
    if (plain_double(mo.ptr(), mom) && plain_double(lr_obj.ptr(), lr)) {
        // All three must be float64 arrays with p's exact shape. Any mismatch, including a
        // velocity left over from differently shaped parameters, goes to numpy broadcasting
        // instead.
        F64 P(p.ptr()), Gd(g.ptr()), Vv(vel.ptr());
        if (P.same_shape(Gd) && P.same_shape(Vv)) {
            F64 Vn, R;
            nb::object v_new = new_like(p, Vn), r = new_like(p, R);
            const double *pp = P.data(), *gg = Gd.data(), *vv = Vv.data();
            double *vo = Vn.data(), *rr = R.data();
            for (Py_ssize_t i = 0, n = P.size(); i < n; ++i) {
                // momentum * velocity and lr * g are each rounded before the sum, as the rule's
                // two numpy products are.
                double vi = mom * vv[i] + lr * gg[i];
                vo[i] = vi;
                rr[i] = pp[i] - vi;
            }
            // The old velocity's buffer is released before the state replaces it.
            Vv.release();
            set_item(S, VANTOR_ID(velocity), v_new);
            return r;
        }
    }
    set_item(S, VANTOR_ID(velocity), add(mul(mo, vel), mul(lr_obj, g)));
    // velocity is read back from the state, as the rule does, rather than reusing the value just
    // computed.
    return sub(p, item(S, VANTOR_ID(velocity)));
}

// Dispatches on config.optimizer, read at every step. 'adam' and 'sgd' run their rule, through an
// override of _adam_step or _sgd_step when one exists; any other name uses plain descent.
nb::object optimizer_step(nb::handle self, nb::handle p, nb::handle g) {
    nb::object opt = getattr(getattr(self, VANTOR_ID(config)), VANTOR_ID(optimizer));
    bool adam = str_is(opt, "adam");
    // str_is also accepts str subclasses and objects with their own equality, so such a value
    // equal to 'adam' still selects Adam.
    if (!adam && !str_is(opt, "sgd")) return plain_step(self, p, g);
    nb::object rule = override_of(self, adam ? VANTOR_ID(_adam_step) : VANTOR_ID(_sgd_step),
                                  adam ? adam_step_entry : sgd_step_entry);
    // An override receives p and g, and its result becomes the new parameters.
    if (rule.is_valid()) return call_taken(std::move(rule), p, g);
    return adam ? adam_step(self, p, g) : sgd_step(self, p, g);
}

// The trainer's optimiser step, through an override when there is one.
nb::object call_optimizer_step(nb::handle self, nb::handle p, nb::handle g) {
    nb::object step = override_of(self, VANTOR_ID(_optimizer_step), optimizer_step_entry);
    // An override of _optimizer_step replaces the whole dispatch, including the choice between
    // Adam and SGD.
    if (step.is_valid()) return call_taken(std::move(step), p, g);
    return optimizer_step(self, p, g);
}

// Builds fresh state for the configured optimiser; an unknown name gives an empty dict. SGD's
// momentum is copied from the config here, so changing config.momentum later does not alter this
// state.
nb::object initialize_optimizer(nb::handle self) {
    nb::object cfg = getattr(self, VANTOR_ID(config));
    nb::object opt = getattr(cfg, VANTOR_ID(optimizer));
    nb::dict st;
    if (str_is(opt, "adam")) {
        st["m"] = nb::none();
        st["v"] = nb::none();
        // t counts completed Adam steps. adam_step increments it before computing the bias
        // corrections, so the first step uses t = 1.
        st["t"] = pyint(0);
        st["beta1"] = nb::float_(0.9);
        st["beta2"] = nb::float_(0.999);
        st["epsilon"] = nb::float_(1e-08);
    } else if (str_is(opt, "sgd")) {
        st["velocity"] = nb::none();
        st["momentum"] = getattr(cfg, VANTOR_ID(momentum));
    }
    return st;
}

// Mean of the squared differences through numpy, with broadcasting: [1, 2] against [1, 4] gives
// mean([0, 4]) = 2.0.
nb::object default_loss(nb::handle predictions, nb::handle targets) {
    nb::object d = sub(predictions, targets);
    return call1(G.mean, power(d, nb::int_(2)));
}

// ------------------------------------------------------------ Fitloop set-up
void fitloop_init(nb::handle self, nb::handle config, nb::handle backend_manager) {
    // Order matters: the backend comes from the manager first, because the batch manager, gradient
    // estimator and caches built below depend on it.
    setattr(self, VANTOR_ID(config), config);
    setattr(self, VANTOR_ID(backend_manager), backend_manager);
    nb::object backend = own(PyObject_CallMethodNoArgs(backend_manager.ptr(), VANTOR_ID(get_backend)));
    setattr(self, VANTOR_ID(backend), backend);

    nb::object batch_manager = nb::none();
    // The batch manager stays None unless batching is enabled; estimators that take one then
    // receive None.
    if (truthy(getattr(config, VANTOR_ID(enable_circuit_batching)))) {
        batch_manager = module_global("CircuitBatchManager")(
            backend, "max_batch_size"_a = getattr(config, VANTOR_ID(max_parallel_circuits)),
            "timeout"_a = getattr(config, VANTOR_ID(batch_submission_timeout)));
    }
    setattr(self, VANTOR_ID(batch_manager), batch_manager);

    // The estimator is chosen by gradient_method. Any name not matched below falls back to the
    // parameter-shift computer rather than raising.
    nb::object method = getattr(config, VANTOR_ID(gradient_method));
    nb::object est;
    std::string msg;
    if (str_is(method, "spsa_parallel")) {
        // The parallel estimators are imported from their module only when selected, so failing to
        // import that module matters only for these two choices.
        nb::object cls = vcore::import_name("vantor.ml.parallel_spsa", "ParallelSPSAEstimator");
        est = cls("backend"_a = backend, "batch_manager"_a = batch_manager,
                  "c_initial"_a = getattr(config, VANTOR_ID(spsa_c_initial)),
                  "a_initial"_a = getattr(config, VANTOR_ID(spsa_a_initial)));
        msg = "Using parallel SPSA gradient estimator (v3.3.1)";
    } else if (str_is(method, "spsa_subsampled")) {
        nb::object cls = vcore::import_name("vantor.ml.parallel_spsa", "SubsampledSPSAEstimator");
        nb::object n = getattr(config, VANTOR_ID(gradient_subsample_size));
        est = cls("backend"_a = backend, "batch_manager"_a = batch_manager, "subsample_size"_a = n,
                  "c_initial"_a = getattr(config, VANTOR_ID(spsa_c_initial)),
                  "a_initial"_a = getattr(config, VANTOR_ID(spsa_a_initial)));
        msg = "Using subsampled SPSA gradient estimator (v3.3.1, subsample=" + vcore::str_of(n) + ")";
    } else if (str_is(method, "adaptive")) {
        est = module_global("AdaptiveGradientOptimizer")(backend, "enable_adaptation"_a = true);
        msg = "Using adaptive gradient optimizer (v3.3)";
    } else if (str_is(method, "spsa")) {
        est = module_global("SPSAGradientEstimator")(backend, "c_initial"_a = getattr(config, VANTOR_ID(spsa_c_initial)),
                                                      "a_initial"_a = getattr(config, VANTOR_ID(spsa_a_initial)));
        msg = "Using SPSA gradient estimator (v3.3)";
    } else {
        est = module_global("QuantumGradientComputer")(backend);
        msg = "Using parameter shift gradient computation";
    }
    setattr(self, VANTOR_ID(gradient_computer), est);
    G.log->info(msg);

    nb::object cache = nb::none();
    if (truthy(getattr(config, VANTOR_ID(enable_circuit_cache)))) {
        nb::object size = getattr(config, VANTOR_ID(cache_size));
        // The result cache holds five times the compiled-circuit limit, multiplied through Python
        // so a non-int cache_size is multiplied as Python would.
        cache = module_global("QuantumCircuitCache")("max_compiled_circuits"_a = size,
                                                     "max_results"_a = mul(nb::int_(5), size));
    }
    setattr(self, VANTOR_ID(circuit_cache), cache);

    nb::object ledger = nb::none();
    if (truthy(getattr(config, VANTOR_ID(enable_performance_tracking)))) {
        ledger = module_global("Statledger")("log_dir"_a = getattr(config, VANTOR_ID(performance_log_dir)),
                                             "save_interval"_a = getattr(config, VANTOR_ID(log_interval)));
    }
    setattr(self, VANTOR_ID(statledger), ledger);
    setattr(self, VANTOR_ID(data_encoder), module_global("QuantumDataEncoder")());
    // Called through normal attribute lookup, so a subclass can override _initialize_optimizer and
    // supply its own state.
    setattr(self, VANTOR_ID(optimizer_state), own(PyObject_CallMethodNoArgs(self.ptr(), VANTOR_ID(_initialize_optimizer))));
    setattr(self, VANTOR_ID(current_epoch), pyint(0));
    setattr(self, VANTOR_ID(training_history), nb::list());
    // Stores the bound default method. set_loss_function replaces it, and every loss evaluation
    // reads loss_function afresh.
    setattr(self, VANTOR_ID(loss_function), getattr(self, VANTOR_ID(_default_loss_function)));
    setattr(self, VANTOR_ID(_pinecone_client), Py_None);
    setattr(self, VANTOR_ID(_pinecone_index), Py_None);
    setattr(self, VANTOR_ID(_pinecone_initialized), Py_False);
    setattr(self, VANTOR_ID(_training_vectors_stored), pyint(0));
    setattr(self, VANTOR_ID(_enable_vector_storage), Py_False);
    // Counter of stand-alone train_batch calls, which serves as their batch index in the ledger
    // report.
    setattr(self, VANTOR_ID(_standalone_batches), pyint(0));
}

// A snapshot of vector-storage state; index_name is reported only once initialisation has
// succeeded.
nb::object pinecone_stats(nb::handle self) {
    nb::dict d;
    nb::object init = getattr(self, VANTOR_ID(_pinecone_initialized));
    d["enabled"] = getattr(self, VANTOR_ID(_enable_vector_storage));
    d["initialized"] = init;
    d["vectors_stored"] = getattr(self, VANTOR_ID(_training_vectors_stored));
    d["index_name"] = truthy(init) ? getattr(getattr(self, VANTOR_ID(config)), VANTOR_ID(pinecone_index_name)) : nb::none();
    return d;
}

// ------------------------------------------------------------ small Python forms
// The two values of a loader item, unpacked as `a, b = item` would.
std::pair<nb::object, nb::object> unpack2(nb::handle item) {
    PyObject *o = item.ptr();
    // Exact tuples and lists are unpacked without an iterator, using the interpreter's error texts
    // for wrong lengths; a 3-tuple, for example, gives "too many values to unpack (expected 2)".
    if (PyTuple_CheckExact(o) || PyList_CheckExact(o)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        if (n == 2)
            return {nb::borrow(PySequence_Fast_GET_ITEM(o, 0)), nb::borrow(PySequence_Fast_GET_ITEM(o, 1))};
        if (n < 2) PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
        else PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        raise_current();
    }
    // Other iterables are consumed as Python's unpacking consumes them: exactly two items, then
    // one more next() to prove the iterator is exhausted.
    PyObject *it = PyObject_GetIter(o);
    if (!it) {
        // Only a TypeError from iter() is reworded to the interpreter's unpacking message; other
        // errors pass through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object", Py_TYPE(o)->tp_name);
        }
        raise_current();
    }
    nb::object iter = nb::steal(it);
    nb::object vals[2];
    for (int i = 0; i < 2; ++i) {
        PyObject *v = PyIter_Next(it);
        if (!v) {
            if (PyErr_Occurred()) raise_current();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            raise_current();
        }
        vals[i] = nb::steal(v);
    }
    // A third item is released at once and reported as too many values. An error raised while
    // fetching it is raised just below.
    PyObject *extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        raise_current();
    }
    if (PyErr_Occurred()) raise_current();
    return {vals[0], vals[1]};
}

// `x % interval == 0` for a progress or checkpoint cadence; an interval of
// 0 switches the cadence off.
bool due(long long count, nb::handle interval) {
    // Example: count 20 with interval 10 is due, count 15 is not. With a negative interval, C's
    // remainder differs in sign from Python's but is zero in exactly the same cases, so the test
    // agrees.
    PyObject *iv = interval.ptr();
    if (PyLong_CheckExact(iv)) {
        int overflow = 0;
        long long d = PyLong_AsLongLongAndOverflow(iv, &overflow);
        if (!overflow && !(d == -1 && PyErr_Occurred())) {
            // Tested before dividing, so an interval of 0 never divides by zero.
            if (d == 0) return false;
            long long r = count % d;
            return r == 0;
        }
        PyErr_Clear();
    }
    // Non-int intervals (floats, numpy integers, huge ints) use Python's `==` and `%`; an interval
    // of 2.5 makes count 5 due.
    nb::object zero = pyint(0);
    int off = check(PyObject_RichCompareBool(iv, zero.ptr(), Py_EQ));
    if (off) return false;
    nb::object c = pyint(count);
    nb::object rem = own(PyNumber_Remainder(c.ptr(), iv));
    int eq = check(PyObject_RichCompareBool(rem.ptr(), zero.ptr(), Py_EQ));
    return eq != 0;
}

// Formats a number for the log lines with a format spec such as ".4f" or ".2f".
std::string fmt(nb::handle v, const char *spec) { return vcore::format_obj(v, spec); }

// ------------------------------------------------------------ per-sample functions
// Both are functools.partial objects over module-level C++ functions, so
// whatever an estimator keeps of them stays visible to the collector.
PyObject *builder_fn = nullptr;
// Set at module load; partial() binds the layer, the sample and the trainer to these per call.
PyObject *sample_loss_fn = nullptr;
// functools.partial, cached at module load.
PyObject *partial_type = nullptr;

// Builds one sample's circuit with trial parameters. The layer's parameters are swapped for params
// during build_circuit and then restored, so estimators can evaluate shifted parameters without
// leaving the layer changed. The saved value is a copy taken before the swap.
nb::object circuit_builder_call(nb::handle layer, nb::handle x, nb::handle params) {
    nb::object saved = own(PyObject_CallMethodNoArgs(getattr(layer, VANTOR_ID(parameters)).ptr(), VANTOR_ID(copy)));
    setattr(layer, VANTOR_ID(parameters), params);
    PyObject *c = PyObject_CallMethodOneArg(layer.ptr(), VANTOR_ID(build_circuit), x.ptr());
    if (!c) {
        // The layer gets its parameters back even when building fails.
        PyObject *exc = PyErr_GetRaisedException();
        if (PyObject_SetAttr(layer.ptr(), VANTOR_ID(parameters), saved.ptr()) != 0) PyErr_Clear();
        PyErr_SetRaisedException(exc);
        raise_current();
    }
    nb::object circuit = nb::steal(c);
    // Restored on success as well, after the circuit has been built with params.
    setattr(layer, VANTOR_ID(parameters), saved);
    return circuit;
}

// Turns one circuit result into a loss: the layer's measurement processing gives predictions,
// which are cut to output_dim and passed with y to the trainer's current loss_function.
nb::object sample_loss_call(nb::handle trainer, nb::handle model, nb::handle layer, nb::handle y,
                            nb::handle result) {
    nb::object pred = own(PyObject_CallMethodOneArg(layer.ptr(), VANTOR_ID(_process_measurements), result.ptr()));
    pred = cut_output(pred, getattr(model, VANTOR_ID(output_dim)));
    nb::object fn = getattr(trainer, VANTOR_ID(loss_function));
    PyObject *args[] = {pred.ptr(), y.ptr()};
    // loss_function is read on every call, so set_loss_function takes effect even inside a running
    // estimate.
    return own(PyObject_Vectorcall(fn.ptr(), args, 2, nullptr));
}

// Builds partial(fn, *bound) with a tuple call. Each tuple slot gets a new reference, which the
// tuple then owns.
nb::object partial(PyObject *fn, std::initializer_list<nb::handle> bound) {
    nb::object args = own(PyTuple_New((Py_ssize_t) bound.size() + 1));
    PyTuple_SET_ITEM(args.ptr(), 0, Py_NewRef(fn));
    Py_ssize_t i = 1;
    for (nb::handle h : bound) PyTuple_SET_ITEM(args.ptr(), i++, Py_NewRef(h.ptr()));
    return own(PyObject_Call(partial_type, args.ptr(), nullptr));
}

// `for x, y in zip(xs, ys)`: pairs until either side runs out.
struct Zip2 {
    // Both iterators are created in the constructor, so a non-iterable ys fails before any sample
    // is processed.
    vcore::Ref ix, iy;

    Zip2(nb::handle xs, nb::handle ys)
        : ix(own(PyObject_GetIter(xs.ptr()))), iy(own(PyObject_GetIter(ys.ptr()))) {}
    bool next(vcore::Ref &x, vcore::Ref &y) {
        // x is fetched before y, so when xs runs out first, one fewer item is taken from ys, as
        // zip does.
        x = step(ix);
        if (!x.is_valid()) return false;
        y = step(iy);
        return y.is_valid();
    }
    static nb::object step(nb::handle it) {
        PyObject *v = PyIter_Next(it.ptr());
        // The end of iteration gives an empty object, while a raised error propagates.
        if (!v && PyErr_Occurred()) raise_current();
        return nb::steal(v);
    }
};

// ------------------------------------------------------------ gradient arithmetic
// Sum of per-sample gradients in an array of its own (float64), so the
// estimator's arrays are never written.
struct GradSum {
    // Empty until the first gradient arrives; afterwards it is a float64 array that only this sum
    // writes to.
    vcore::Ref acc;

    void add(nb::handle g) {
        if (!acc.is_valid()) {
            // The first gradient is copied into a new float64 array (numpy.array copies by
            // default), so later in-place additions never change the estimator's arrays.
            acc = G_array_f64(g);
            return;
        }
        {
            F64 A(acc.ptr(), true), B(g.ptr());
            // Same-shaped float64 addends are summed in place, element by element. Other addends
            // use in-place `+=`, which may broadcast or rebind acc.
            if (A.same_shape(B)) {
                double *a = A.data();
                const double *b = B.data();
                for (Py_ssize_t i = 0, n = A.size(); i < n; ++i) a[i] += b[i];
                return;
            }
        }
        acc = own(PyNumber_InPlaceAdd(acc.ptr(), g.ptr()));
    }

    // Divides the sum by n in place: gradients [2, 4] and [4, 8] with n 2 give [3, 6].
    nb::object mean(Py_ssize_t n) {
        {
            F64 A(acc.ptr(), true);
            if (A.ok) {
                double *a = A.data();
                double d = (double) n;
                for (Py_ssize_t i = 0, k = A.size(); i < k; ++i) a[i] /= d;
                return acc.get();
            }
        }
        // No sample gave a gradient: the sum is still none, and dividing it
        // fails as the interpreter's `None /= n` does.
        nb::object nn = pyint(n);
        nb::object sum = acc ? acc.get() : nb::none();
        return own(PyNumber_InPlaceTrueDivide(sum.ptr(), nn.ptr()));
    }

    static nb::object G_array_f64(nb::handle g) {
        // numpy.array(g, dtype=float64) by vectorcall, with one positional argument and one
        // keyword whose value is the trailing slot.
        PyObject *args[] = {g.ptr(), G.float64};
        return own(PyObject_Vectorcall(G.array, args, 1, G.dtype_kwnames));
    }
};

// The gradient scaled by limit / norm, as a new array.
nb::object scaled(nb::handle g, nb::handle limit, double norm) {
    // A plain limit gives q = limit / norm once, and every element is multiplied by it; for
    // example, limit 1.0 and norm 4.0 scale by 0.25.
    double lim;
    if (plain_double(limit.ptr(), lim)) {
        double q = lim / norm;
        F64 A(g.ptr());
        if (A.ok) {
            F64 R;
            nb::object r = new_like(g, R);
            const double *a = A.data();
            double *o = R.data();
            for (Py_ssize_t i = 0, n = A.size(); i < n; ++i) o[i] = a[i] * q;
            return r;
        }
        // A gradient that is not a float64 array is multiplied by the same Python float.
        return mul(g, pyfloat(q));
    }
    // A limit that is not a plain number is divided by the norm as a numpy float64, leaving the
    // promotion to numpy.
    nb::object n = call1(G.float64, pyfloat(norm));
    return mul(g, tdiv(limit, n));
}

// ------------------------------------------------------------ batch step
PyObject *report_kwnames = nullptr;

// The estimator's calls start in these functions rather than in the batch
// body: what a call takes (the loss function and the per-sample functions
// hold the trainer) lives only in the call, and the body awaits the result
// as a temporary, so it keeps nothing the collector cannot see.

// est.estimate_batch_gradient(...) started, or no object when the estimator
// has no such method.
nb::object start_batch_estimate(nb::handle self, nb::handle est, nb::handle model, nb::handle bx, nb::handle by) {
    PyObject *fn = nullptr;
    // GetOptionalAttr leaves fn null without an error when the attribute is absent, so only real
    // lookup errors raise.
    check(PyObject_GetOptionalAttr(est.ptr(), VANTOR_ID(estimate_batch_gradient), &fn));
    if (!fn) return nb::object();
    nb::object call = nb::steal(fn);
    nb::object cfg = getattr(self, VANTOR_ID(config));
    // The whole batch goes to the estimator in one call, with shots read from the config each
    // time.
    return call("model"_a = model, "batch_x"_a = bx, "batch_y"_a = by,
                "loss_function"_a = getattr(self, VANTOR_ID(loss_function)),
                "shots"_a = getattr(cfg, VANTOR_ID(shots_per_circuit)));
}

// The estimator's gradient for one sample, started: estimate_gradient when
// it has one, else compute_gradients.
nb::object start_sample_estimate(nb::handle self, nb::handle est, nb::handle model, nb::handle layer, nb::handle x,
                                 nb::handle y) {
    // New partials for each sample bind the layer, this sample's x and y, and the trainer; the
    // estimator calls them with trial parameters and circuit results.
    nb::object builder = partial(builder_fn, {layer, x});
    nb::object sample_loss = partial(sample_loss_fn, {self, model, layer, y});
    nb::object cfg = getattr(self, VANTOR_ID(config));
    PyObject *fn = nullptr;
    check(PyObject_GetOptionalAttr(est.ptr(), VANTOR_ID(estimate_gradient), &fn));
    if (fn) {
        nb::object call = nb::steal(fn);
        return call("circuit_builder"_a = builder, "loss_function"_a = sample_loss,
                    "parameters"_a = getattr(layer, VANTOR_ID(parameters)),
                    "frozen_indices"_a = getattr(layer, VANTOR_ID(_frozen_params)),
                    "shots"_a = getattr(cfg, VANTOR_ID(shots_per_circuit)));
    }
    // compute_gradients receives the frozen indices as a new list, while estimate_gradient
    // receives the layer's own object.
    nb::object frozen = own(PySequence_List(getattr(layer, VANTOR_ID(_frozen_params)).ptr()));
    return getattr(est, VANTOR_ID(compute_gradients))("circuit_builder"_a = builder, "loss_function"_a = sample_loss,
                                                      "parameters"_a = getattr(layer, VANTOR_ID(parameters)),
                                                      "frozen_indices"_a = frozen);
}

// One optimisation step. `epoch`/`index` None: a call of its own, which
// reports `current_epoch` and the trainer's running batch count.
vcore::Co batch_body(nb::handle self, nb::handle model, nb::handle bx, nb::handle by, nb::handle epoch,
                     nb::handle index) {
    // The measured time covers estimation and the parameter update, not the ledger report.
    double start = vcore::now_s();
    Py_ssize_t n = length(bx);
    // An empty batch is refused before any estimator runs, since the loss and the mean gradient
    // divide by n.
    if (n == 0) vcore::raise(PyExc_ValueError, "cannot train on an empty batch");
    vcore::Ref est = getattr(self, VANTOR_ID(gradient_computer));
    vcore::Ref layer = getattr(model, VANTOR_ID(quantum_layer));
    vcore::Ref grads, loss_sum, n_circ, last;

    // A batch estimate carries the summed loss, the gradients and the circuit count. Its gradients
    // are used as given, while the per-sample path averages them.
    if (nb::object started = start_batch_estimate(self, est, model, bx, by); started.is_valid()) {
        last = co_await std::move(started);
        grads = getattr(last, VANTOR_ID(gradients));
        loss_sum = getattr(last, VANTOR_ID(function_value));
        n_circ = getattr(last, VANTOR_ID(n_circuit_executions));
    } else {
        Py_ssize_t ny = length(by);
        // On the per-sample path, mismatched lengths are refused up front; otherwise zip would
        // drop the extra samples without notice.
        if (ny != n) {
            vcore::raise(PyExc_ValueError, "batch_x holds " + std::to_string(n) + " samples but batch_y holds " +
                                               std::to_string(ny));
        }
        loss_sum = pyfloat(0.0);
        n_circ = pyint(0);
        GradSum sum;
        Zip2 samples(bx, by);
        for (vcore::Ref x, y; samples.next(x, y);) {
            // Each sample's estimate is awaited in turn, so the estimates within a batch run one
            // after another.
            last = co_await start_sample_estimate(self, est, model, layer, x, y);
            loss_sum = add(loss_sum, getattr(last, VANTOR_ID(function_value)));
            n_circ = add(n_circ, getattr(last, VANTOR_ID(n_circuit_executions)));
            sum.add(getattr(last, VANTOR_ID(gradients)));
        }
        // The mean divides by n, the batch length checked above.
        grads = sum.mean(n);
    }

    nb::object cfg = getattr(self, VANTOR_ID(config));
    double norm;
    // With clipping on, a norm above gradient_clip_value rescales the gradients to that norm, and
    // the reported norm is recomputed from the scaled array: norm 4.0 with limit 1.0 reports about
    // 1.0. A norm equal to the limit is not clipped.
    if (truthy(getattr(cfg, VANTOR_ID(use_gradient_clipping)))) {
        norm = grad_norm(grads);
        nb::object limit = getattr(cfg, VANTOR_ID(gradient_clip_value));
        nb::object norm_o = pyfloat(norm);
        int over = check(PyObject_RichCompareBool(norm_o.ptr(), limit.ptr(), Py_GT));
        if (over) {
            grads = scaled(grads, limit, norm);
            norm = grad_norm(grads);
        }
    } else {
        // Without clipping the norm is still computed, for the report.
        norm = grad_norm(grads);
    }

    // The optimiser step receives the layer's current parameters and returns new ones, which the
    // layer's update_parameters applies.
    nb::object new_params = call_optimizer_step(self, getattr(layer, VANTOR_ID(parameters)), grads);
    own(PyObject_CallMethodOneArg(layer.ptr(), VANTOR_ID(update_parameters), new_params.ptr()));
    double time_ms = (vcore::now_s() - start) * 1000.0;

    nb::object n_o = pyint(n);
    // The loss is the summed loss over the batch length on both paths; a sum of 3.0 over 4 samples
    // gives 0.75.
    nb::object loss = tdiv(loss_sum, n_o);
    nb::object norm_o = pyfloat(norm);
    nb::object time_o = pyfloat(time_ms);

    bool standalone = epoch.is_none();
    nb::object ep, idx;
    // Stand-alone calls report current_epoch and a counter kept per trainer. The counter is
    // incremented after it is read, so the first stand-alone batch has index 0.
    if (standalone) {
        ep = getattr(self, VANTOR_ID(current_epoch));
        PyObject *count = nullptr;
        // The counter is read as an optional attribute, so an instance that never set it starts at
        // 0.
        check(PyObject_GetOptionalAttr(self.ptr(), VANTOR_ID(_standalone_batches), &count));
        idx = count ? nb::steal(count) : pyint(0);
        setattr(self, VANTOR_ID(_standalone_batches), add(idx, nb::handle(G.one)));
    } else {
        ep = nb::borrow(epoch);
        idx = nb::borrow(index);
    }

    nb::object ledger = getattr(self, VANTOR_ID(statledger));
    // The ledger gets one report per batch while tracking is enabled. method_used is None when the
    // last estimate has no method attribute.
    if (truthy(ledger)) {
        nb::object cache = getattr(self, VANTOR_ID(circuit_cache));
        nb::object stats = truthy(cache) ? own(PyObject_CallMethodNoArgs(cache.ptr(), VANTOR_ID(get_stats))) : nb::none();
        PyObject *m = nullptr;
        check(PyObject_GetOptionalAttr(last.ptr(), VANTOR_ID(method), &m));
        nb::object method_used = m ? nb::steal(m) : nb::none();
        nb::object lr = getattr(cfg, VANTOR_ID(learning_rate));
        // args[0] is the ledger itself, the method's self; the nine values after it pair in order
        // with report_kwnames and are all passed by keyword.
        PyObject *args[] = {ledger.ptr(), idx.ptr(),  ep.ptr(),    loss.ptr(),  norm_o.ptr(),
                            n_circ.ptr(), time_o.ptr(), lr.ptr(), stats.ptr(), method_used.ptr()};
        own(PyObject_VectorcallMethod(VANTOR_ID(log_batch), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, report_kwnames));
    }

    // train_epoch reads these four keys from whatever train_batch returns, whether an override or
    // not.
    nb::dict r;
    r["loss"] = loss;
    r["gradient_norm"] = norm_o;
    r["n_circuits"] = n_circ;
    r["circuit_time_ms"] = time_o;
    co_return r;
}

// ------------------------------------------------------------ checkpoints
// A new dict holding f(value) for each value of the dict `d`. f may run
// Python code (an array's tolist) that changes `d`: key and value are held
// while it runs, and a change of size fails as iterating the dict would.
template <typename F> nb::dict map_values(PyObject *d, F f) {
    nb::dict out;
    PyObject *k, *v;
    Py_ssize_t pos = 0, size = PyDict_GET_SIZE(d);
    while (PyDict_Next(d, &pos, &k, &v)) {
        // PyDict_Next yields borrowed pointers, which are held here before f runs, since f may
        // drop the dict's own references.
        nb::object key = nb::borrow(k), value = nb::borrow(v);
        nb::object converted = f(value);
        if (PyDict_GET_SIZE(d) != size) vcore::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        out[key] = converted;
    }
    return out;
}

// Containers being converted, outermost first: a container met again inside
// itself is refused as json.dumps refuses it, and nesting deeper than the
// interpreter's limit raises RecursionError, instead of exhausting the stack.
struct ConvertGuard {
    std::vector<PyObject *> &path;
    // The path is searched linearly and holds only ancestors, so a container shared by two sibling
    // branches is converted twice rather than refused.
    ConvertGuard(std::vector<PyObject *> &p, PyObject *o, const char *where) : path(p) {
        for (PyObject *q : path)
            if (q == o) vcore::raise(PyExc_ValueError, "Circular reference detected");
        if (Py_EnterRecursiveCall(where)) raise_current();
        path.push_back(o);
    }
    ConvertGuard(const ConvertGuard &) = delete;
    // The destructor runs only for a fully constructed guard, so pop_back and
    // Py_LeaveRecursiveCall pair with the push and enter done in the constructor.
    ~ConvertGuard() {
        path.pop_back();
        Py_LeaveRecursiveCall();
    }
};

nb::object convert_arrays(nb::handle o, std::vector<PyObject *> &path) {
    PyObject *p = o.ptr();
    // Any ndarray, subclasses included, becomes nested lists of Python scalars through tolist,
    // which JSON can hold.
    if (PyObject_TypeCheck(p, (PyTypeObject *) G.ndarray)) return own(PyObject_CallMethodNoArgs(p, VANTOR_ID(tolist)));
    // Values other than arrays, dicts and lists pass through unchanged, for json_dumps to accept
    // or refuse.
    if (!PyDict_Check(p) && !PyList_Check(p)) return nb::borrow(o);
    ConvertGuard guard(path, p, " while converting a checkpoint");
    if (PyDict_Check(p)) return map_values(p, [&](nb::handle v) { return convert_arrays(v, path); });
    nb::list l;
    // The size is re-read at each step, so a list shrunk by a conversion ends the loop early
    // instead of reading past its end.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(p); ++i) {
        nb::object entry = nb::borrow(PyList_GET_ITEM(p, i)); // held: converting may change the list
        l.append(convert_arrays(entry, path));
    }
    return l;
}

nb::object convert_arrays(nb::handle o) {
    std::vector<PyObject *> path;
    return convert_arrays(o, path);
}

// Inverse of convert_arrays for the optimiser state. Every list becomes a numpy array, nested
// lists giving multi-dimensional ones, and dicts are rebuilt; other values, such as the step
// count, the betas or None, stay as loaded.
nb::object convert_to_arrays(nb::handle o) {
    PyObject *p = o.ptr();
    if (PyDict_Check(p)) {
        if (Py_EnterRecursiveCall(" while restoring a checkpoint")) raise_current();
        // Leave pairs the recursion count on every exit, including exceptions.
        struct Leave { ~Leave() { Py_LeaveRecursiveCall(); } } leave;
        return map_values(p, convert_to_arrays);
    }
    if (PyList_Check(p)) return call1(G.array, o);
    return nb::borrow(o);
}

vcore::Co save_checkpoint_body(nb::handle self, nb::handle model, nb::handle epoch, nb::handle metrics) {
    nb::object cfg = getattr(self, VANTOR_ID(config));
    // The directory and its parents are created on each save; an existing directory is accepted.
    nb::object dir = vcore::import_attr("pathlib", "Path")(getattr(cfg, VANTOR_ID(checkpoint_directory)));
    dir.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    // The file name uses the epoch's str, so epoch 9 writes checkpoint_epoch_9.json.
    nb::object path = dir.attr("joinpath")(pystr("checkpoint_epoch_" + vcore::str_of(epoch) + ".json"));

    nb::dict doc;
    doc["epoch"] = epoch;
    doc["model_state"] = own(PyObject_CallMethodNoArgs(model.ptr(), VANTOR_ID(save_state)));
    // The live optimiser state goes into the document, and convert_arrays builds new dicts and
    // lists from it, so the trainer's state is left as it is.
    doc["optimizer_state"] = getattr(self, VANTOR_ID(optimizer_state));
    nb::dict mx;
    mx["loss"] = getattr(metrics, VANTOR_ID(loss));
    mx["gradient_norm"] = getattr(metrics, VANTOR_ID(gradient_norm));
    mx["learning_rate"] = getattr(metrics, VANTOR_ID(learning_rate));
    doc["metrics"] = mx;
    nb::dict cx;
    cx["learning_rate"] = getattr(cfg, VANTOR_ID(learning_rate));
    cx["optimizer"] = getattr(cfg, VANTOR_ID(optimizer));
    cx["batch_size"] = getattr(cfg, VANTOR_ID(batch_size));
    doc["config"] = cx;

    // Serialised in full before the file is touched, then written whole.
    std::string text = vcore::json_dumps(convert_arrays(doc));
    vcore::write_file_atomic(path, text);
    if (G.log->enabled(vcore::INFO)) {
        // A str message: a name the file system decoded with surrogates
        // logs as the interpreter's f-string shows it.
        nb::object msg = own(PyUnicode_FromFormat("Saved checkpoint to %S", path.ptr()));
        call_method(G.log->object(), VANTOR_ID(info), {msg});
    }
    co_return nb::none();
}

// All or nothing: the document is read and its three members found before
// anything changes; the optimiser state is converted (which changes
// nothing) before the model loads, so that a state the model refuses, or
// one numpy cannot turn into arrays, leaves the trainer as it was.
vcore::Co load_checkpoint_body(nb::handle self, nb::handle path, nb::handle model) {
    nb::object file = vcore::import_attr("pathlib", "Path")(path);
    // read_text and json.loads both run before anything in the trainer changes, so an unreadable
    // or malformed file changes nothing.
    nb::object text = own(PyObject_CallMethodNoArgs(file.ptr(), VANTOR_ID(read_text)));
    nb::object doc = vcore::import_attr("json", "loads")(text);
    // Anything but a JSON object, such as a list or a number, is refused with its type named.
    if (!PyDict_Check(doc.ptr()))
        vcore::raise(PyExc_TypeError, "checkpoint " + vcore::str_of(path) + " holds " + vcore::py_type_name(doc) +
                                          ", not a JSON object");
    // A missing member raises KeyError(key), as the lookup `doc[key]` would.
    auto part = [&](PyObject *key) -> nb::object {
        PyObject *v = PyDict_GetItemWithError(doc.ptr(), key);
        if (!v) {
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
            raise_current();
        }
        return nb::borrow(v);
    };
    nb::object model_state = part(VANTOR_ID(model_state));
    nb::object opt_state = part(VANTOR_ID(optimizer_state));
    nb::object epoch = part(VANTOR_ID(epoch));
    // Converted before the model loads, so a failure here leaves both the model and the trainer
    // untouched.
    nb::object restored = convert_to_arrays(opt_state);

    own(PyObject_CallMethodOneArg(model.ptr(), VANTOR_ID(load_state), model_state.ptr()));
    // Only after the model accepts its state are the trainer's state and epoch replaced.
    // current_epoch takes the stored value as it is, without int conversion.
    setattr(self, VANTOR_ID(optimizer_state), restored);
    setattr(self, VANTOR_ID(current_epoch), epoch);
    if (G.log->enabled(vcore::INFO)) G.log->info("Loaded checkpoint from epoch " + vcore::str_of(epoch));
    co_return nb::none();
}

// ------------------------------------------------------------ vector storage
// The error's text with the configured API key blanked out, should a client
// quote it. `cfg` may be null (the configuration could not be read).
std::string redacted_text(const nb::python_error &e, nb::handle cfg) {
    nb::object key;
    // Reading the key may fail; that failure is cleared below, so the error being reported stays
    // the one described.
    if (cfg.is_valid()) key = nb::steal(PyObject_GetAttr(cfg.ptr(), VANTOR_ID(pinecone_api_key)));
    if (!key.is_valid()) PyErr_Clear();
    std::string text = vcore::str_of(e.value());
    if (!key.is_valid() || !PyUnicode_Check(key.ptr())) return text;
    std::string k = vcore::str_of(key);
    // An empty key is not searched for, since find would match it at every position.
    if (k.empty()) return text;
    // Each search resumes after the inserted "***", so replacement text is never searched again;
    // key "abc" in "x abc abc" gives "x *** ***".
    for (size_t pos = text.find(k); pos != std::string::npos; pos = text.find(k, pos + 3))
        text.replace(pos, k.size(), "***");
    return text;
}

vcore::Co init_pinecone_body(nb::handle self) {
    // Once initialised, later calls return at once.
    if (truthy(getattr(self, VANTOR_ID(_pinecone_initialized)))) co_return nb::none();
    nb::object cfg = getattr(self, VANTOR_ID(config));
    try {
        // Both imports come first, inside the try, so an absent package reaches the ImportError
        // branch and training continues without storage.
        nb::object spec_type = vcore::import_name("pinecone", "ServerlessSpec");
        nb::object client_type = vcore::import_name("pinecone.grpc", "PineconeGRPC");
        nb::object key = getattr(cfg, VANTOR_ID(pinecone_api_key));
        // A false key, or one equal to this fixed text, skips the setup and leaves storage
        // switched off.
        if (!truthy(key) || str_is(key, "stub-tok")) {
            G.log->info("Skipping Pinecone initialization (mock mode or no API key)");
            co_return nb::none();
        }
        nb::object client = client_type("api_key"_a = key);
        nb::object names = own(PySet_New(nullptr));
        nb::object listed = own(PyObject_CallMethodNoArgs(client.ptr(), VANTOR_ID(list_indexes)));
        nb::object it = own(PyObject_GetIter(listed.ptr()));
        // Only the index names are collected. The loop ends on exhaustion or on an error, which
        // PyErr_Occurred tells apart just after.
        while (PyObject *entry = PyIter_Next(it.ptr())) {
            nb::object e = nb::steal(entry);
            check(PySet_Add(names.ptr(), getattr(e, VANTOR_ID(name)).ptr()));
        }
        if (PyErr_Occurred()) raise_current();
        nb::object name = getattr(cfg, VANTOR_ID(pinecone_index_name));
        int exists = check(PySequence_Contains(names.ptr(), name.ptr()));
        std::string shown = vcore::str_of(name);
        if (!exists) {
            G.log->info("Creating Pinecone index: " + shown);
            nb::object spec = spec_type("cloud"_a = "aws", "region"_a = getattr(cfg, VANTOR_ID(pinecone_environment)));
            // New indexes use dimension 768, the length to which sample_values pads or cuts each
            // sample.
            client.attr("create_index")("name"_a = name, "dimension"_a = 768, "metric"_a = "cosine",
                                        "spec"_a = spec);
            G.log->info("Pinecone index '" + shown + "' created successfully");
        } else {
            G.log->info("Using existing Pinecone index: " + shown);
        }
        // The state flags are set only after the index handle is obtained, so a failure before
        // this point leaves the trainer uninitialised and a later call tries again.
        setattr(self, VANTOR_ID(_pinecone_index), own(PyObject_CallMethodOneArg(client.ptr(), VANTOR_ID(Index), name.ptr())));
        setattr(self, VANTOR_ID(_pinecone_client), client);
        setattr(self, VANTOR_ID(_pinecone_initialized), Py_True);
        setattr(self, VANTOR_ID(_enable_vector_storage), Py_True);
        G.log->info("Pinecone connection established for model checkpointing and vector storage");
    } catch (nb::python_error &e) {
        // Exceptions for which is_error is false are rethrown unchanged.
        if (!vcore::is_error(e)) throw;
        if (e.matches(PyExc_ImportError)) {
            G.log->warning("Pinecone package not installed. Checkpointing to Pinecone disabled.");
        } else {
            // The failure is logged with the configured key blanked out, and training goes on.
            G.log->warning("Failed to initialize Pinecone: " + redacted_text(e, cfg) + ". Continuing without Pinecone.");
        }
    }
    co_return nb::none();
}

// Flattens a sample to exactly 768 values: shorter ones are padded with zeros at the end and
// longer ones cut, so a 4x4 sample gives 16 values followed by 752 zeros.
nb::object sample_values(nb::handle x) {
    nb::object flat = own(PyObject_CallMethodNoArgs(x.ptr(), VANTOR_ID(flatten)));
    Py_ssize_t n = length(flat);
    if (n < 768) {
        nb::object widths = nb::make_tuple(0, 768 - n);
        flat = nb::borrow(G.pad)(flat, widths);
    } else if (n > 768) {
        nb::object sl = own(PySlice_New(nullptr, pyint(768).ptr(), nullptr));
        flat = own(PyObject_GetItem(flat.ptr(), sl.ptr()));
    }
    return own(PyObject_CallMethodNoArgs(flat.ptr(), VANTOR_ID(tolist)));
}

// An array is labelled by the str of its list form, so array([1, 0]) gives "[1, 0]". A str passes
// as it is; anything else goes through str().
nb::object label_of(nb::handle y) {
    if (PyObject_TypeCheck(y.ptr(), (PyTypeObject *) G.ndarray))
        return own(PyObject_Str(own(PyObject_CallMethodNoArgs(y.ptr(), VANTOR_ID(tolist))).ptr()));
    if (PyUnicode_Check(y.ptr())) return nb::borrow(y);
    return own(PyObject_Str(y.ptr()));
}

vcore::Co store_batch_body(nb::handle self, nb::handle bx, nb::handle by, nb::handle epoch, nb::handle batch_num) {
    try {
        nb::list vectors;
        Zip2 samples(bx, by);
        // Ids take the form train_e<epoch>_b<batch>_s<sample>, for example train_e2_b5_s0;
        // train_epoch passes batch numbers counting from 1.
        std::string prefix = "train_e" + vcore::str_of(epoch) + "_b" + vcore::str_of(batch_num) + "_s";
        vcore::Ref x, y;
        for (long long i = 0; samples.next(x, y); ++i) {
            nb::dict meta;
            meta["epoch"] = epoch;
            meta["batch"] = batch_num;
            meta["sample_idx"] = pyint(i);
            meta["label"] = label_of(y);
            meta["type"] = "training_data";
            nb::dict rec;
            rec["id"] = pystr(prefix + std::to_string(i));
            rec["values"] = sample_values(x);
            rec["metadata"] = meta;
            vectors.append(rec);
        }
        // An empty batch sends nothing and leaves the counter unchanged.
        if (vectors.size() == 0) co_return nb::none();
        nb::object index = getattr(self, VANTOR_ID(_pinecone_index));
        index.attr("upsert")("vectors"_a = vectors);
        // The counter grows only after a successful upsert.
        setattr(self, VANTOR_ID(_training_vectors_stored),
            add(getattr(self, VANTOR_ID(_training_vectors_stored)), pyint((long long) vectors.size())));
        if (G.log->enabled(vcore::DEBUG))
            G.log->debug("Stored " + std::to_string(vectors.size()) + " training vectors to Pinecone");
    } catch (nb::python_error &e) {
        if (!vcore::is_error(e)) throw;
        // A failed read of config gives an empty cfg, and redacted_text clears the pending error
        // it leaves.
        nb::object cfg = nb::steal(PyObject_GetAttr(self.ptr(), VANTOR_ID(config)));
        // Storage failures are logged and swallowed, so the epoch goes on.
        G.log->warning("Failed to store training vectors to Pinecone: " + redacted_text(e, cfg));
    }
    co_return nb::none();
}

// ------------------------------------------------------------ epochs, run, validation
// Each `await self.<name>(...)` runs the C++ body in place when the method is
// the trainer's own; an override's call is awaited as the expression itself
// (see override_of and call_taken), never through a local.

// The batch that train_epoch hands to an overriding `train_batch`, held in a
// context variable for the length of that await, so that the override's
// `super().train_batch(...)` reports the epoch and the batch's place in it.
// Per task, so concurrent epochs of one trainer cannot mix their positions;
// keyed by the trainer's address, so another trainer's batches stay
// stand-alone. Restored only while still ours: a frame destroyed elsewhere
// never disturbs a context that is not its own.
struct BatchPosition {
    // mine is the tuple this frame set; prev is the value before it, or None when the variable had
    // none.
    nb::object mine, prev;

    BatchPosition(nb::handle self, nb::handle epoch, nb::handle index) {
        // The key is the trainer's address as an int, which batch_position compares with self.
        nb::object key = own(PyLong_FromVoidPtr(self.ptr()));
        mine = nb::make_tuple(key, epoch, index);
        PyObject *p = nullptr;
        check(PyContextVar_Get(G.position, nullptr, &p));
        prev = p ? nb::steal(p) : nb::none();
        own(PyContextVar_Set(G.position, mine.ptr()));
    }
    BatchPosition(const BatchPosition &) = delete;
    BatchPosition &operator=(const BatchPosition &) = delete;
    ~BatchPosition() {
        // The exception in flight is saved first, because the destructor can run during unwinding
        // and the context calls below must not clobber it.
        PyObject *exc = PyErr_GetRaisedException();
        PyObject *cur = nullptr;
        // mine is compared by identity, so a value that other code set in the meantime is left in
        // place.
        if (PyContextVar_Get(G.position, nullptr, &cur) == 0 && cur == mine.ptr())
            Py_XDECREF(PyContextVar_Set(G.position, prev.ptr()));
        Py_XDECREF(cur);
        PyErr_Clear();
        PyErr_SetRaisedException(exc);
    }
};

// The position train_epoch set for this trainer, if any: (epoch, index).
bool batch_position(nb::handle self, nb::object &epoch, nb::object &index) {
    PyObject *v = nullptr;
    check(PyContextVar_Get(G.position, nullptr, &v));
    nb::object hold = nb::steal(v);
    // No value, or one not shaped like (key, epoch, index), counts as stand-alone.
    if (!v || !PyTuple_CheckExact(v) || PyTuple_GET_SIZE(v) != 3) return false;
    void *key = PyLong_AsVoidPtr(PyTuple_GET_ITEM(v, 0));
    if (!key && PyErr_Occurred()) raise_current();
    if (key != self.ptr()) return false;
    epoch = nb::borrow(PyTuple_GET_ITEM(v, 1));
    index = nb::borrow(PyTuple_GET_ITEM(v, 2));
    return true;
}

// Per-batch loss, norm and time are summed as C doubles, while circuit counts stay Python numbers,
// so any numeric type an estimator reports is added as Python adds it.
vcore::Co epoch_body(nb::handle self, nb::handle model, nb::handle loader, nb::handle epoch) {
    double start = vcore::now_s();
    double loss_sum = 0.0, norm_sum = 0.0, time_sum = 0.0;
    vcore::Ref circuits = pyint(0);
    long long count = 0;
    // The loader is iterated asynchronously; async_next_item sets done at the end.
    vcore::Ref it = vcore::async_iter(loader);
    for (bool done = false;;) {
        vcore::Ref bx, by;
        {
            // The raw entry lives only in this block, so across the awaits below only the two
            // halves of the batch stay held.
            nb::object entry = co_await vcore::async_next_item(it, done);
            if (done) break;
            auto [x, y] = unpack2(entry);
            bx = std::move(x);
            by = std::move(y);
        }
        // The batch index counts from 0 for the ledger, while the storage call below passes the
        // count after its increment, starting at 1.
        vcore::Ref idx = pyint(count);
        vcore::Ref r;
        // An overriding train_batch is awaited with the position set, so its super() call reports
        // the epoch and index; the trainer's own body gets them as arguments.
        if (nb::object over = override_of(self, VANTOR_ID(train_batch), train_batch_entry); over.is_valid()) {
            BatchPosition at(self, epoch, idx);
            r = co_await call_taken(std::move(over), model, bx, by);
        } else {
            r = co_await batch_body(self, model, bx, by, epoch, idx);
        }
        // Results are read by subscript and converted to float, so a train_batch result without
        // these keys, or with non-numeric values, makes the epoch fail.
        vcore::Ref loss = item(r, VANTOR_ID(loss)), norm = item(r, VANTOR_ID(gradient_norm));
        loss_sum += vcore::arg_double(loss);
        norm_sum += vcore::arg_double(norm);
        circuits = add(circuits, item(r, VANTOR_ID(n_circuits)));
        time_sum += vcore::arg_double(item(r, VANTOR_ID(circuit_time_ms)));
        ++count;

        // Storage runs only after initialisation has enabled it and an index exists.
        if (truthy(getattr(self, VANTOR_ID(_enable_vector_storage))) && !getattr(self, VANTOR_ID(_pinecone_index)).is_none()) {
            vcore::Ref num = pyint(count);
            nb::object over = override_of(self, VANTOR_ID(_store_training_batch_to_pinecone), store_batch_entry);
            if (over.is_valid()) co_await call_taken(std::move(over), bx, by, epoch, num);
            else co_await store_batch_body(self, bx, by, epoch, num);
        }
        nb::object cfg = getattr(self, VANTOR_ID(config));
        // The log cadence uses the 1-based batch count: log_interval 10 logs batches 10, 20, 30.
        // The config is re-read for every batch.
        if (due(count, getattr(cfg, VANTOR_ID(log_interval))) && G.log->enabled(vcore::INFO)) {
            G.log->info("Epoch " + vcore::str_of(epoch) + ", Batch " + std::to_string(count) + ": Loss=" +
                        fmt(loss, ".4f") + ", Grad Norm=" + fmt(norm, ".4f"));
        }
    }
    double epoch_ms = (vcore::now_s() - start) * 1000.0;
    double d = (double) count;
    nb::object cfg = getattr(self, VANTOR_ID(config));
    // An empty loader gives zeros rather than dividing by zero. learning_rate is the config's
    // value at the end of the epoch.
    nb::object metrics = nb::borrow(G.training_metrics)(
        "epoch"_a = epoch, "loss"_a = count ? loss_sum / d : 0.0, "gradient_norm"_a = count ? norm_sum / d : 0.0,
        "learning_rate"_a = getattr(cfg, VANTOR_ID(learning_rate)),
        "circuit_execution_time_ms"_a = count ? time_sum / d : 0.0, "epoch_time_ms"_a = epoch_ms,
        "n_circuit_executions"_a = circuits);
    nb::object history = getattr(self, VANTOR_ID(training_history));
    // append is looked up on the current attribute, so a replaced training_history receives the
    // record.
    own(PyObject_CallMethodOneArg(history.ptr(), VANTOR_ID(append), metrics.ptr()));
    co_return metrics;
}

// model.forward(x, shots=shots), started (its bound method lives only here).
nb::object start_forward(nb::handle model, nb::handle x, nb::handle shots) {
    // Returns the awaitable from model.forward for validate_body to await.
    return getattr(model, VANTOR_ID(forward))(x, "shots"_a = shots);
}

vcore::Co validate_body(nb::handle self, nb::handle model, nb::handle loader) {
    // The total stays a Python object, so the loss function's results (numpy scalars or floats)
    // are summed as Python would sum them.
    vcore::Ref total = pyfloat(0.0);
    long long count = 0;
    vcore::Ref it = vcore::async_iter(loader);
    for (bool done = false;;) {
        nb::object entry = co_await vcore::async_next_item(it, done);
        if (done) break;
        auto [bx, by] = unpack2(entry);
        // The entry, and then the two batch halves, are dropped once the iterators exist, so only
        // the current sample is held across the awaits.
        entry = nb::object();
        Zip2 samples(bx, by);
        bx = by = nb::object();
        for (vcore::Ref x, y; samples.next(x, y);) {
            // The model's own forward is called, not the layer's, so overriding forward on the
            // model changes validation. shots is re-read for every sample.
            nb::object pred = co_await start_forward(model, x, getattr(getattr(self, VANTOR_ID(config)), VANTOR_ID(shots_per_circuit)));
            nb::object fn = getattr(self, VANTOR_ID(loss_function));
            PyObject *args[] = {pred.ptr(), y.ptr()};
            total = add(total, own(PyObject_Vectorcall(fn.ptr(), args, 2, nullptr)));
            ++count;
        }
    }
    nb::dict r;
    // The mean runs over every sample of every batch: losses 1.0, 2.0 and 3.0 give 2.0. An empty
    // loader reports 0.0 and count 0.
    r["loss"] = count ? tdiv(total, pyint(count)) : pyfloat(0.0);
    r["count"] = pyint(count);
    co_return r;
}

vcore::Co train_body(nb::handle self, nb::handle model, nb::handle train_loader, nb::handle val_loader,
                     nb::handle epochs) {
    vcore::Ref cfg = getattr(self, VANTOR_ID(config));
    vcore::Ref n;
    // A false epochs value (None or 0) means config.epochs is used, so epochs=0 trains for the
    // configured count.
    if (truthy(epochs)) {
        n = nb::borrow(epochs);
    } else {
        nb::object configured = getattr(cfg, VANTOR_ID(epochs));
        // A None in the config is kept through the start-up logging and refused with TypeError
        // afterwards.
        n = configured.is_none() ? configured : vcore::arg_int(configured, "epochs");
    }
    // Vector storage is set up once before the first epoch, through an override when one exists.
    if (nb::object over = override_of(self, VANTOR_ID(_init_pinecone), init_pinecone_entry); over.is_valid())
        co_await call_taken(std::move(over));
    else
        co_await init_pinecone_body(self);
    // The values are read (and the backend asked) whatever the log level.
    G.log->info("Starting training for " + vcore::str_of(n) + " epochs");
    nb::object n_qubits = getattr(model, VANTOR_ID(n_qubits));
    nb::object depth = getattr(model, VANTOR_ID(depth));
    if (G.log->enabled(vcore::INFO))
        G.log->info("Model: " + vcore::str_of(n_qubits) + " qubits, depth " + vcore::str_of(depth));
    nb::object info = own(PyObject_CallMethodNoArgs(getattr(self, VANTOR_ID(backend)).ptr(), VANTOR_ID(get_backend_info)));
    std::string info_text = vcore::str_of(info);
    G.log->info("Backend: " + info_text);
    // Raised only after the start-up messages and the backend query.
    if (n.is_none()) vcore::raise(PyExc_TypeError, "'NoneType' object cannot be interpreted as an integer");
    // Converted to a C count once. The loop runs epochs 0 to total-1, and a negative count runs
    // none.
    long long total = PyLong_AsLongLong(n.ptr());
    if (total == -1 && PyErr_Occurred()) raise_current();
    std::string of = "/" + vcore::str_of(n);

    for (long long e = 0; e < total; ++e) {
        vcore::Ref epoch = pyint(e);
        vcore::Ref metrics;
        if (nb::object over = override_of(self, VANTOR_ID(train_epoch), train_epoch_entry); over.is_valid())
            metrics = co_await call_taken(std::move(over), model, train_loader, epoch);
        else
            metrics = co_await epoch_body(self, model, train_loader, epoch);
        nb::object loss = getattr(metrics, VANTOR_ID(loss));
        nb::object norm = getattr(metrics, VANTOR_ID(gradient_norm));
        // Epoch time in seconds by true division: 2500 ms gives 2.5.
        nb::object secs = tdiv(getattr(metrics, VANTOR_ID(epoch_time_ms)), pyint(1000));
        if (G.log->enabled(vcore::INFO))
            G.log->info("Epoch " + std::to_string(e) + of + ": Loss=" + fmt(loss, ".4f") + ", Grad Norm=" +
                        fmt(norm, ".4f") + ", Time=" + fmt(secs, ".2f") + "s");
        if (!val_loader.is_none()) {
            vcore::Ref v;
            if (nb::object over = override_of(self, VANTOR_ID(validate), validate_entry); over.is_valid())
                v = co_await call_taken(std::move(over), model, val_loader);
            else
                v = co_await validate_body(self, model, val_loader);
            nb::object val_loss = item(v, VANTOR_ID(loss));
            if (G.log->enabled(vcore::INFO)) G.log->info("Validation Loss: " + fmt(val_loss, ".4f"));
        }
        // Checkpoints use the 1-based epoch number: with interval 10, saves follow epochs 9, 19
        // and so on, under the 0-based name. An interval of 0 never saves.
        if (due(e + 1, getattr(getattr(self, VANTOR_ID(config)), VANTOR_ID(checkpoint_interval)))) {
            nb::object over = override_of(self, VANTOR_ID(save_checkpoint), save_checkpoint_entry);
            if (over.is_valid()) co_await call_taken(std::move(over), model, epoch, metrics);
            else co_await save_checkpoint_body(self, model, epoch, metrics);
        }
        // current_epoch records the last finished epoch, 0-based, set after validation and the
        // checkpoint; a failure before it leaves the previous value.
        setattr(self, VANTOR_ID(current_epoch), epoch);
    }
    G.log->info("Training complete!");
    co_return nb::none();
}

vcore::Co forward_body(nb::handle self, nb::handle x, nb::handle shots) {
    // The layer's forward is called positionally with x and shots, and its awaitable is awaited;
    // the output is then cut to output_dim.
    nb::object out = co_await own(PyObject_CallMethodObjArgs(getattr(self, VANTOR_ID(quantum_layer)).ptr(),
                                                             VANTOR_ID(forward), x.ptr(), shots.ptr(), nullptr));
    co_return cut_output(out, getattr(self, VANTOR_ID(output_dim)));
}

// ------------------------------------------------------------ C methods
// The methods the trainer also calls on itself are method descriptors of the
// interpreter's own kind: the bound method alone tells an override from the
// original (vcore::is_bound_c_method), and `_default_loss_function` stored as
// `loss_function` compares equal to a fresh `trainer._default_loss_function`,
// as a Python method would. Arguments bind by the stubs below, with the
// interpreter's own texts.
struct Method {
    // Parsed from the stub class, it gives each method its argument binding and error texts.
    vcore::Signature sig;
    PyObject *name = nullptr, *qualname = nullptr; // of its coroutines
    explicit Method(const char *n) : sig(n) {}
};

struct Methods {
    Method default_loss{"_default_loss_function"}, train_batch{"train_batch"}, train_epoch{"train_epoch"},
        validate{"validate"}, save_checkpoint{"save_checkpoint"}, init_pinecone{"_init_pinecone"},
        store_batch{"_store_training_batch_to_pinecone"}, optimizer_step{"_optimizer_step"},
        adam_step{"_adam_step"}, sgd_step{"_sgd_step"};
};
// Process-wide. Names and signatures are filled during module load, before any method can be
// called.
Methods M;

// Only the parameter names and their order matter here: they define how each C method binds its
// arguments.
const char *method_stubs = R"(
class Fitloop:
    def _default_loss_function(self, predictions, targets): pass
    def _optimizer_step(self, parameters, gradients): pass
    def _adam_step(self, parameters, gradients): pass
    def _sgd_step(self, parameters, gradients): pass
    def train_batch(self, model, batch_x, batch_y): pass
    def train_epoch(self, model, data_loader, epoch): pass
    def validate(self, model, val_loader): pass
    def save_checkpoint(self, model, epoch, metrics): pass
    def _init_pinecone(self): pass
    def _store_training_batch_to_pinecone(self, batch_x, batch_y, epoch, batch_num): pass
)";

// Wraps a C++ body as a Python coroutine object carrying the method's name and qualname, such as
// Fitloop.validate.
nb::object coroutine(const Method &m, vcore::Co body) {
    return vcore::make_coroutine(m.name, m.qualname, std::move(body));
}

PyObject *default_loss_entry(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    // After binding, a[0] and a[1] are the predictions and the targets; the loss itself does not
    // use self.
    return vcore::bound_call<2>(M.default_loss.sig, self, args, nargs, kwnames,
                                [](PyObject **a) { return default_loss(a[0], a[1]); });
}

PyObject *optimizer_step_entry(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    return vcore::bound_call<2>(M.optimizer_step.sig, self, args, nargs, kwnames,
                    [&](PyObject **a) { return optimizer_step(self, a[0], a[1]); });
}

PyObject *adam_step_entry(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    return vcore::bound_call<2>(M.adam_step.sig, self, args, nargs, kwnames,
                                [&](PyObject **a) { return adam_step(self, a[0], a[1]); });
}

PyObject *sgd_step_entry(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    return vcore::bound_call<2>(M.sgd_step.sig, self, args, nargs, kwnames,
                                [&](PyObject **a) { return sgd_step(self, a[0], a[1]); });
}

PyObject *train_batch_entry(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    return vcore::bound_call<3>(M.train_batch.sig, self, args, nargs, kwnames, [&](PyObject **a) {
        // Inside train_epoch (through an override) the batch's position;
        // called on its own, none (the stand-alone rule).
        nb::object ep = nb::none(), idx = nb::none();
        // The return value is not needed: without a matching position, ep and idx stay None.
        batch_position(self, ep, idx);
        return coroutine(M.train_batch, batch_body(self, a[0], a[1], a[2], ep, idx));
    });
}

PyObject *train_epoch_entry(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    return vcore::bound_call<3>(M.train_epoch.sig, self, args, nargs, kwnames, [&](PyObject **a) {
        // epoch passes through arg_int before the coroutine is built, so a bad value raises at the
        // call itself rather than on await.
        nb::object e = vcore::arg_int(a[2], "epoch");
        return coroutine(M.train_epoch, epoch_body(self, a[0], a[1], e));
    });
}

PyObject *validate_entry(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    return vcore::bound_call<2>(M.validate.sig, self, args, nargs, kwnames, [&](PyObject **a) {
        return coroutine(M.validate, validate_body(self, a[0], a[1]));
    });
}

PyObject *save_checkpoint_entry(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    return vcore::bound_call<3>(M.save_checkpoint.sig, self, args, nargs, kwnames, [&](PyObject **a) {
        nb::object e = vcore::arg_int(a[1], "epoch");
        return coroutine(M.save_checkpoint, save_checkpoint_body(self, a[0], e, a[2]));
    });
}

PyObject *init_pinecone_entry(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    return vcore::bound_call<0>(M.init_pinecone.sig, self, args, nargs, kwnames,
                    [&](PyObject **) { return coroutine(M.init_pinecone, init_pinecone_body(self)); });
}

PyObject *store_batch_entry(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    return vcore::bound_call<4>(M.store_batch.sig, self, args, nargs, kwnames, [&](PyObject **a) {
        nb::object e = vcore::arg_int(a[2], "epoch");
        nb::object b = vcore::arg_int(a[3], "batch_num");
        return coroutine(M.store_batch, store_batch_body(self, a[0], a[1], e, b));
    });
}

// These names must match the stub names and the Methods entries. Their descriptors are what
// override_of compares bound methods against.
PyMethodDef fitloop_methods[] = {
    {"_default_loss_function", VANTOR_FASTCALL(default_loss_entry),
     "Mean squared error of predictions against targets."},
    {"_optimizer_step", VANTOR_FASTCALL(optimizer_step_entry), nullptr},
    {"_adam_step", VANTOR_FASTCALL(adam_step_entry), nullptr},
    {"_sgd_step", VANTOR_FASTCALL(sgd_step_entry), nullptr},
    {"train_batch", VANTOR_FASTCALL(train_batch_entry), nullptr},
    {"train_epoch", VANTOR_FASTCALL(train_epoch_entry), nullptr},
    {"validate", VANTOR_FASTCALL(validate_entry), nullptr},
    {"save_checkpoint", VANTOR_FASTCALL(save_checkpoint_entry), nullptr},
    {"_init_pinecone", VANTOR_FASTCALL(init_pinecone_entry), nullptr},
    {"_store_training_batch_to_pinecone", VANTOR_FASTCALL(store_batch_entry), nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ------------------------------------------------------------ module load
// One optional import group: true when every import worked; an ImportError
// clears the flag with a warning, anything else fails the load.
bool import_group(nb::module_ &m,
                  std::initializer_list<std::pair<const char *, std::initializer_list<const char *>>> imports,
                  const char *warning) {
    // A failure at any import fails the whole group; names imported before it stay set on the
    // module.
    try {
        for (auto &imp : imports) vcore::from_import(m, imp.first, imp.second);
        return true;
    } catch (nb::python_error &e) {
        // Errors other than ImportError propagate and fail the module load.
        if (!e.matches(PyExc_ImportError)) throw;
    }
    G.log->warning(warning);
    return false;
}

} // namespace

VANTOR_MODULE(fitloop, m) {
    // The module dict is held for the life of the process.
    G.module_dict = m.attr("__dict__").ptr();
    Py_INCREF(G.module_dict);
    // The shared int 1, used in the Adam count, the moment arithmetic and the stand-alone counter.
    G.one = PyLong_FromLong(1);
    G.dtype_kwnames = own(PyTuple_Pack(1, VANTOR_ID(dtype))).release().ptr();
    // Created once with no default, so a context that never set it reads as having no position.
    G.position = own(PyContextVar_New("vantor.ml.fitloop.batch_position", nullptr)).release().ptr();

    // Imported and discarded; a failure here fails the module load early.
    for (const char *name : {"asyncio", "json", "logging", "os", "time", "dataclasses", "pathlib"})
        nb::module_::import_(name);
    nb::module_ np = nb::module_::import_("numpy");
    G.np = np.release().ptr();
    nb::handle hnp(G.np);
    // Each numpy callable gets a new reference that is kept for the life of the process.
    G.ndarray = hnp.attr("ndarray").inc_ref().ptr();
    G.zeros_like = hnp.attr("zeros_like").inc_ref().ptr();
    G.empty_like = hnp.attr("empty_like").inc_ref().ptr();
    G.sqrt = hnp.attr("sqrt").inc_ref().ptr();
    G.mean = hnp.attr("mean").inc_ref().ptr();
    G.norm = hnp.attr("linalg").attr("norm").inc_ref().ptr();
    G.array = hnp.attr("array").inc_ref().ptr();
    G.float64 = hnp.attr("float64").inc_ref().ptr();
    G.pad = hnp.attr("pad").inc_ref().ptr();
    // numpy is also published as the module's np attribute.
    m.attr("np") = hnp;
    partial_type = vcore::import_attr("functools", "partial").release().ptr();
    // `.none()` lets every argument be None, since estimators may pass any object.
    builder_fn = nb::cpp_function(&circuit_builder_call, nb::name("circuit_builder"), "layer"_a.none(),
                                  "x"_a.none(), "params"_a.none())
                     .release()
                     .ptr();
    sample_loss_fn = nb::cpp_function(&sample_loss_call, nb::name("loss_from_result"), "trainer"_a.none(),
                                      "model"_a.none(), "layer"_a.none(), "y"_a.none(), "result"_a.none())
                         .release()
                         .ptr();
    // Keyword names for log_batch, in the order batch_body places the values after the ledger.
    report_kwnames = nb::make_tuple("batch_idx", "epoch", "loss", "gradient_norm", "n_circuits", "time_ms",
                                    "learning_rate", "cache_stats", "method_used")
                         .release()
                         .ptr();

    // These imports are required: any failure fails the module load, unlike the optional groups
    // below.
    vcore::from_import(m, "vantor.backends.backend_manager", {"BackendManager"});
    vcore::from_import(m, "vantor.ml.adaptive_optimizer", {"AdaptiveGradientOptimizer"});
    vcore::from_import(m, "vantor.ml.circuit_batch_manager", {"CircuitBatchManager"});
    vcore::from_import(m, "vantor.ml.circuit_cache", {"QuantumCircuitCache"});
    vcore::from_import(m, "vantor.ml.data_encoder", {"QuantumDataEncoder"});
    vcore::from_import(m, "vantor.ml.gradients", {"QuantumGradientComputer", "GradientResult"});
    vcore::from_import(m, "vantor.ml.statledger", {"Statledger"});
    vcore::from_import(m, "vantor.ml.quantum_layer", {"QuantumLayer"});
    vcore::from_import(m, "vantor.ml.hardware_efficient_layer", {"HardwareEfficientQuantumLayer"});
    vcore::from_import(m, "vantor.ml.spsa", {"SPSAGradientEstimator"});

    // The module-level logger is set before G.log is created from the module dict.
    m.attr("logger") = vcore::import_attr("logging", "getLogger")(MODNAME);
    G.log = new vcore::Logger(G.module_dict);

    bool v34 = import_group(m,
                            {{"vantor.ml.lotrunner", {"Lotrunner"}},
                             {"vantor.ml.jobfan", {"Jobfan"}},
                             {"vantor.ml.native_gates", {"IonQNativeGateCompiler"}},
                             {"vantor.ml.shapememo", {"Shapememo"}}},
                            "v3.4 components not available, using v3.3.1 fallback");
    // Each availability flag is a module attribute, true only when every import of its group
    // worked.
    m.attr("V3_4_AVAILABLE") = nb::bool_(v34);
    bool v35 = import_group(m,
                            {{"vantor.ml.spreadrun", {"Spreadrun", "BackendConfig"}},
                             {"vantor.ml.depthshaper", {"Depthshaper"}},
                             {"vantor.ml.shot_allocator", {"AdaptiveShotAllocator"}},
                             {"vantor.ml.curvestep", {"Curvestep"}}},
                            "v3.5 components not available, using v3.4 fallback");
    m.attr("V3_5_AVAILABLE") = nb::bool_(v35);

    m.attr("TrainingConfig") = make_training_config();
    nb::object metrics = make_training_metrics();
    m.attr("TrainingMetrics") = metrics;
    // TrainingMetrics is also held in G for epoch_body, so replacing the module attribute does not
    // change the records that epochs build.
    G.training_metrics = metrics.inc_ref().ptr();

    {
        nb::dict ns;
        // depth defaults to 4 and hardware_efficient to False. Every argument may be None at
        // binding, and model_init does the checking.
        method(ns, "__init__", &model_init, "input_dim"_a.none(), "n_qubits"_a.none(), "output_dim"_a.none(),
               "backend"_a.none(), "depth"_a.none() = pyint(4), "hardware_efficient"_a.none() = false);
        method(ns, "save_state", &model_save_state);
        method(ns, "load_state", &model_load_state, "state"_a.none());
        method(ns, "forward",
               [](nb::handle self, nb::handle x, nb::handle shots) {
                   // shots is converted when forward is called, so a bad value raises before any
                   // coroutine exists.
                   nb::object n = vcore::arg_int(shots, "shots");
                   return vcore::make_coroutine("forward", "QuantumModel.forward", forward_body(self, x, n));
               },
               "x"_a.none(), "shots"_a.none() = pyint(1000));
        m.attr("QuantumModel") = make_class("QuantumModel", ns);
    }
    {
        nb::dict ns;
        method(ns, "__init__", &fitloop_init, "config"_a.none(), "backend_manager"_a.none());
        method(ns, "_initialize_optimizer", &initialize_optimizer);
        method(ns, "set_loss_function",
               [](nb::handle self, nb::handle fn) { setattr(self, VANTOR_ID(loss_function), fn); }, "loss_fn"_a.none());
        method(ns, "get_pinecone_stats", &pinecone_stats);
        method(ns, "train",
               [](nb::handle self, nb::handle model, nb::handle train_loader, nb::handle val_loader,
                  nb::handle epochs) {
                   // An epochs of None stays None, so train_body can fall back to config.epochs.
                   nb::object n = epochs.is_none() ? nb::none() : vcore::arg_int(epochs, "epochs");
                   return vcore::make_coroutine("train", "Fitloop.train",
                                                train_body(self, model, train_loader, val_loader, n));
               },
               "model"_a.none(), "train_loader"_a.none(), "val_loader"_a.none() = nb::none(),
               "epochs"_a.none() = nb::none());
        method(ns, "load_checkpoint",
               [](nb::handle self, nb::handle path, nb::handle model) {
                   // The path must be a str, as arg_str requires, and is converted before the
                   // coroutine is created.
                   nb::str p = vcore::arg_str(path, "checkpoint_path");
                   return vcore::make_coroutine("load_checkpoint", "Fitloop.load_checkpoint",
                                                load_checkpoint_body(self, p, model));
               },
               "checkpoint_path"_a.none(), "model"_a.none());
        method(ns, "get_training_history",
               [](nb::handle self) { return getattr(self, VANTOR_ID(training_history)); });
        // The stubs stand in the class until add_methods puts the C methods in
        // their place (taking their signatures).
        nb::object stubs = vcore::class_from_source(MODNAME, "Fitloop", method_stubs);
        for (Method *meth : {&M.default_loss, &M.optimizer_step, &M.adam_step, &M.sgd_step, &M.train_batch,
                             &M.train_epoch, &M.validate, &M.save_checkpoint, &M.init_pinecone, &M.store_batch}) {
            // Each method's signature is loaded from the stub class, and its name and qualname are
            // interned for the coroutines it makes.
            meth->sig.load(stubs);
            meth->name = vcore::intern(meth->sig.name);
            meth->qualname = vcore::intern((std::string("Fitloop.") + meth->sig.name).c_str());
            // The stub function goes into the class namespace first; add_methods then installs the
            // C method under the same name.
            ns[nb::handle(meth->name)] = getattr(stubs, meth->name);
        }
        nb::object cls = make_class("Fitloop", ns);
        vcore::add_methods(cls, fitloop_methods);
        m.attr("Fitloop") = cls;
    }
}
