// The optimiser steps: Adam, SGD with momentum and the plain step. float64
// arrays go to the core's kernels, which round as numpy's element-wise
// operations do; other values go through the operands' own arithmetic.
#include "fitloop.hpp"

#include "common/optim.hpp"

namespace fitloop {

namespace {

nb::object state_map(nb::handle self) { return getattr(self, VANTOR_ID(optimizer_state)); }

// self.config.learning_rate, read where the Python rule reads it: a property
// may run code, even code that replaces the optimiser state's values.
nb::object learning_rate(nb::handle self) {
    return getattr(getattr(self, VANTOR_ID(config)), VANTOR_ID(learning_rate));
}

// A value of an exact dict as an owned reference; not valid when absent.
nb::object dict_value(PyObject *d, PyObject *key) {
    PyObject *v = nullptr;
    check(PyDict_GetItemRef(d, key, &v));
    return nb::steal(v);
}

// Room for one step's values, on the stack for short vectors.
class Scratch {
public:
    double *get(size_t n) {
        if (n <= kInline) return inline_;
        heap_.resize(n);
        return heap_.data();
    }

private:
    static constexpr size_t kInline = 128;
    double inline_[kInline];
    std::vector<double> heap_;
};

// A new float64 array of `dims` holding `values` (dims.size() of them).
nb::object array_of(const Dims &dims, const double *values) {
    nb::object a = new_f64(dims);
    F64 A(a, true);
    if (!dims.fit(A)) vcore::raise(PyExc_RuntimeError, "numpy.empty gave no float64 array");
    std::memcpy(A.data(), values, (size_t) dims.size() * sizeof(double));
    return a;
}

nb::object plain_step(nb::handle self, nb::handle p, nb::handle g) {
    nb::object lr_obj = learning_rate(self);
    double lr;
    Dims dims;
    if (plain_double(lr_obj.ptr(), lr) && dims_of(p, dims)) {
        nb::object r = new_f64(dims);
        F64 P(p), Gd(g), R(r, true);
        if (dims.fit(P) && dims.fit(Gd) && dims.fit(R)) {
            vcore::optim::plain_step((size_t) dims.size(), P.data(), Gd.data(), lr, R.data());
            return r;
        }
    }
    return sub(p, mul(lr_obj, g));
}

} // namespace

// The rule's reads in its order: the moments are computed, the state
// written, and only then are the learning rate and epsilon read (a property
// may run code, even code that changes the state's arrays or `p`); the bias
// corrected moments are the values computed before, `p` is read after.
nb::object adam_step(nb::handle self, nb::handle p, nb::handle g) {
    nb::object st = state_map(self);
    nb::handle one(S.one);
    Dims dims;
    if (PyDict_CheckExact(st.ptr()) && dims_of(p, dims)) {
        PyObject *d = st.ptr();
        nb::object m = dict_value(d, VANTOR_ID(m));
        nb::object v = m.is_valid() ? dict_value(d, VANTOR_ID(v)) : nb::object();
        nb::object t = dict_value(d, VANTOR_ID(t));
        nb::object b1o = dict_value(d, VANTOR_ID(beta1));
        nb::object b2o = dict_value(d, VANTOR_ID(beta2));
        long long tv = 0;
        bool fast = m.is_valid() && t.is_valid() && b1o.is_valid() && b2o.is_valid() &&
                    PyFloat_CheckExact(b1o.ptr()) && PyFloat_CheckExact(b2o.ptr()) && PyLong_CheckExact(t.ptr());
        if (fast) {
            int overflow = 0;
            tv = PyLong_AsLongLongAndOverflow(t.ptr(), &overflow);
            if (overflow || tv >= (1LL << 53) || tv < -(1LL << 53)) fast = false;
        }
        size_t n = (size_t) dims.size();
        Scratch scratch;
        double *moments = nullptr; // the new m, then the new v
        nb::object m_new, v_new;
        if (fast) {
            m_new = new_f64(dims);
            v_new = new_f64(dims);
            F64 P(p), Gd(g), M, V, Mn(m_new, true), Vn(v_new, true);
            bool first = m.is_none();
            if (dims.fit(P) && dims.fit(Gd) && dims.fit(Mn) && dims.fit(Vn) &&
                (first || (v.is_valid() && M.open(m) && V.open(v) && dims.fit(M) && dims.fit(V)))) {
                moments = scratch.get(2 * n);
                double b1 = PyFloat_AS_DOUBLE(b1o.ptr()), b2 = PyFloat_AS_DOUBLE(b2o.ptr());
                vcore::optim::adam_moments(n, Gd.data(), first ? nullptr : M.data(), first ? nullptr : V.data(), b1,
                                           b2, 1.0 - b1, 1.0 - b2, moments, moments + n);
                std::memcpy(Mn.data(), moments, n * sizeof(double));
                std::memcpy(Vn.data(), moments + n, n * sizeof(double));
            }
        }
        if (moments) {
            nb::object t_new = pyint(tv + 1);
            set_item(st, VANTOR_ID(t), t_new);
            set_item(st, VANTOR_ID(m), m_new);
            m = nb::object();
            set_item(st, VANTOR_ID(v), v_new);
            v = nb::object();
            // 1 - beta ** t, as the interpreter's float arithmetic gives it.
            nb::object bc1_o = sub(one, power(b1o, t_new)), bc2_o = sub(one, power(b2o, t_new));
            double bc1 = PyFloat_AsDouble(bc1_o.ptr()), bc2 = PyFloat_AsDouble(bc2_o.ptr());
            if (PyErr_Occurred()) raise_current();
            nb::object lr_obj = learning_rate(self);
            nb::object eps_obj = item(st, VANTOR_ID(epsilon));
            double lr, eps;
            if (plain_double(lr_obj.ptr(), lr) && plain_double(eps_obj.ptr(), eps)) {
                nb::object r = new_f64(dims);
                F64 P(p), R(r, true);
                if (dims.fit(P) && dims.fit(R)) {
                    vcore::optim::adam_update(n, P.data(), moments, moments + n, bc1, bc2, lr, eps, R.data());
                    return r;
                }
            }
            nb::object m_hat = tdiv(array_of(dims, moments), bc1_o);
            nb::object v_hat = tdiv(array_of(dims, moments + n), bc2_o);
            return sub(p, tdiv(mul(lr_obj, m_hat), add(call1(S.sqrt, v_hat), eps_obj)));
        }
    }
    // Any other value: the same steps through the operands' own arithmetic.
    if (item(st, VANTOR_ID(m)).is_none()) {
        set_item(st, VANTOR_ID(m), call1(S.zeros_like, p));
        set_item(st, VANTOR_ID(v), call1(S.zeros_like, p));
    }
    set_item(st, VANTOR_ID(t), add(item(st, VANTOR_ID(t)), one));
    nb::object b1 = item(st, VANTOR_ID(beta1));
    set_item(st, VANTOR_ID(m), add(mul(b1, item(st, VANTOR_ID(m))), mul(sub(one, b1), g)));
    nb::object b2 = item(st, VANTOR_ID(beta2));
    nb::object g2 = power(g, nb::int_(2));
    set_item(st, VANTOR_ID(v), add(mul(b2, item(st, VANTOR_ID(v))), mul(sub(one, b2), g2)));
    nb::object t = item(st, VANTOR_ID(t));
    nb::object m_hat = tdiv(item(st, VANTOR_ID(m)), sub(one, power(item(st, VANTOR_ID(beta1)), t)));
    nb::object v_hat = tdiv(item(st, VANTOR_ID(v)), sub(one, power(item(st, VANTOR_ID(beta2)), t)));
    nb::object lr = learning_rate(self);
    return sub(p, tdiv(mul(lr, m_hat), add(call1(S.sqrt, v_hat), item(st, VANTOR_ID(epsilon)))));
}

// The rule's reads in its order: `momentum * velocity` is formed before the
// learning rate is read (a property may run code that changes the velocity
// in place), `p` after; each value owned.
nb::object sgd_step(nb::handle self, nb::handle p, nb::handle g) {
    nb::object st = state_map(self);
    if (item(st, VANTOR_ID(velocity)).is_none()) set_item(st, VANTOR_ID(velocity), call1(S.zeros_like, p));
    nb::object mo = item(st, VANTOR_ID(momentum));
    nb::object vel = item(st, VANTOR_ID(velocity));
    double mom;
    Dims dims;
    Scratch scratch;
    double *mv = nullptr; // momentum * velocity, as numpy forms it
    nb::object mv_obj;
    if (plain_double(mo.ptr(), mom) && dims_of(vel, dims)) {
        F64 Vv(vel);
        if (dims.fit(Vv)) {
            mv = scratch.get((size_t) dims.size());
            const double *vv = Vv.data();
            for (Py_ssize_t i = 0, n = dims.size(); i < n; ++i) mv[i] = mom * vv[i];
        }
    }
    if (!mv) mv_obj = mul(mo, vel);
    nb::object lr_obj = learning_rate(self);
    double lr;
    if (mv && plain_double(lr_obj.ptr(), lr)) {
        nb::object v_new = new_f64(dims), r = new_f64(dims);
        bool done = false;
        {
            F64 P(p), Gd(g), Vn(v_new, true), R(r, true);
            if (dims.fit(P) && dims.fit(Gd) && dims.fit(Vn) && dims.fit(R)) {
                // 1.0 * x is x: the kernel adds lr * g to the product formed above.
                vcore::optim::sgd_step((size_t) dims.size(), P.data(), Gd.data(), mv, 1.0, lr, Vn.data(), R.data());
                done = true;
            }
        }
        if (done) {
            set_item(st, VANTOR_ID(velocity), v_new);
            vel = nb::object();
            // `p - state["velocity"]`: the velocity as read back.
            if (item(st, VANTOR_ID(velocity)).ptr() == v_new.ptr()) return r;
            return sub(p, item(st, VANTOR_ID(velocity)));
        }
    }
    if (mv) mv_obj = array_of(dims, mv);
    set_item(st, VANTOR_ID(velocity), add(mv_obj, mul(lr_obj, g)));
    return sub(p, item(st, VANTOR_ID(velocity)));
}

nb::object optimizer_step(nb::handle self, nb::handle p, nb::handle g) {
    nb::object opt = getattr(getattr(self, VANTOR_ID(config)), VANTOR_ID(optimizer));
    if (str_is(opt, VANTOR_ID(adam))) return vcore::call(m_adam_step, self, p, g);
    if (str_is(opt, VANTOR_ID(sgd))) return vcore::call(m_sgd_step, self, p, g);
    return plain_step(self, p, g);
}

nb::object initialize_optimizer(nb::handle self) {
    nb::object cfg = getattr(self, VANTOR_ID(config));
    nb::object opt = getattr(cfg, VANTOR_ID(optimizer));
    nb::dict st;
    if (str_is(opt, VANTOR_ID(adam))) {
        st["m"] = nb::none();
        st["v"] = nb::none();
        st["t"] = pyint(0);
        st["beta1"] = nb::float_(0.9);
        st["beta2"] = nb::float_(0.999);
        st["epsilon"] = nb::float_(1e-08);
    } else if (str_is(opt, VANTOR_ID(sgd))) {
        st["velocity"] = nb::none();
        st["momentum"] = getattr(cfg, VANTOR_ID(momentum));
    }
    return st;
}

nb::object default_loss_function(nb::handle, nb::handle predictions, nb::handle targets) {
    nb::object d = sub(predictions, targets);
    return call1(S.mean, power(d, nb::int_(2)));
}

} // namespace fitloop
