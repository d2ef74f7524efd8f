// The optimiser steps: Adam, SGD with momentum and the plain step, with
// exact float64 fast paths that round as numpy's element-wise operations do.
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

nb::object plain_step(nb::handle self, nb::handle p, nb::handle g) {
    nb::object lr_obj = learning_rate(self);
    double lr;
    if (plain_double(lr_obj.ptr(), lr)) {
        F64 P(p.ptr()), Gd(g.ptr());
        if (P.same_shape(Gd)) {
            F64 R;
            nb::object r = new_like(p, P, R);
            const double *pp = P.data(), *gg = Gd.data();
            double *rr = R.data();
            vcore::optim::plain_step((size_t) P.size(), pp, gg, lr, rr);
            return r;
        }
    }
    return sub(p, mul(lr_obj, g));
}

} // namespace

nb::object adam_step(nb::handle self, nb::handle p, nb::handle g) {
    nb::object S = state_map(self);
    nb::handle one(G.one);
    if (PyDict_CheckExact(S.ptr())) {
        // Reading an exact dict runs no code, so the state is read up front;
        // the learning rate and epsilon come after the updates, as in the rule.
        PyObject *d = S.ptr();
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
        F64 P, Gd, M, V;
        if (fast) {
            P.open(p.ptr());
            Gd.open(g.ptr());
            fast = P.same_shape(Gd);
            if (fast && !m.is_none())
                fast = v.is_valid() && M.open(m.ptr()) && V.open(v.ptr()) && P.same_shape(M) && P.same_shape(V);
        }
        if (fast) {
            // The scalar terms are the interpreter's float arithmetic: done
            // here for betas strictly between 0 and 1 and a count from 0 on,
            // where float.__pow__ is the C library's pow and nothing can
            // overflow; otherwise by the interpreter itself.
            nb::object t_new = pyint(tv + 1);
            double b1 = PyFloat_AS_DOUBLE(b1o.ptr()), b2 = PyFloat_AS_DOUBLE(b2o.ptr());
            double c1, c2, bc1, bc2;
            nb::object bc1_o, bc2_o; // as objects only when the interpreter made them
            if (b1 > 0.0 && b1 < 1.0 && b2 > 0.0 && b2 < 1.0 && tv + 1 >= 0) {
                c1 = 1.0 - b1;
                c2 = 1.0 - b2;
                bc1 = 1.0 - std::pow(b1, (double) (tv + 1));
                bc2 = 1.0 - std::pow(b2, (double) (tv + 1));
            } else {
                c1 = PyFloat_AsDouble(sub(one, b1o).ptr());
                c2 = PyFloat_AsDouble(sub(one, b2o).ptr());
                bc1_o = sub(one, power(b1o, t_new));
                bc2_o = sub(one, power(b2o, t_new));
                bc1 = PyFloat_AsDouble(bc1_o.ptr());
                bc2 = PyFloat_AsDouble(bc2_o.ptr());
                if (PyErr_Occurred()) raise_current();
            }
            F64 Mn, Vn;
            nb::object m_new = new_like(p, P, Mn), v_new = new_like(p, P, Vn);
            const double *gg = Gd.data();
            const double *mm = M.ok() ? M.data() : nullptr, *vv = V.ok() ? V.data() : nullptr;
            double *mo = Mn.data(), *vo = Vn.data();
            vcore::optim::adam_moments((size_t) P.size(), gg, mm, vv, b1, b2, c1, c2, mo, vo);
            M.release();
            V.release();
            set_item(S, VANTOR_ID(t), t_new);
            set_item(S, VANTOR_ID(m), m_new);
            set_item(S, VANTOR_ID(v), v_new);
            give_back(m);
            give_back(v);
            nb::object lr_obj = learning_rate(self);
            nb::object eps_obj = item(S, VANTOR_ID(epsilon));
            double lr, eps;
            if (plain_double(lr_obj.ptr(), lr) && plain_double(eps_obj.ptr(), eps)) {
                F64 R;
                nb::object r = new_like(p, P, R);
                const double *pp = P.data();
                double *rr = R.data();
                vcore::optim::adam_update((size_t) P.size(), pp, mo, vo, bc1, bc2, lr, eps, rr);
                return r;
            }
            if (!bc1_o.is_valid()) {
                bc1_o = pyfloat(bc1);
                bc2_o = pyfloat(bc2);
            }
            nb::object m_hat = tdiv(m_new, bc1_o), v_hat = tdiv(v_new, bc2_o);
            return sub(p, tdiv(mul(lr_obj, m_hat), add(call1(G.sqrt, v_hat), eps_obj)));
        }
    }
    // Any other value: the same steps through the operands' own arithmetic.
    if (item(S, VANTOR_ID(m)).is_none()) {
        set_item(S, VANTOR_ID(m), call1(G.zeros_like, p));
        set_item(S, VANTOR_ID(v), call1(G.zeros_like, p));
    }
    set_item(S, VANTOR_ID(t), add(item(S, VANTOR_ID(t)), one));
    nb::object b1 = item(S, VANTOR_ID(beta1));
    set_item(S, VANTOR_ID(m), add(mul(b1, item(S, VANTOR_ID(m))), mul(sub(one, b1), g)));
    nb::object b2 = item(S, VANTOR_ID(beta2));
    nb::object g2 = power(g, nb::int_(2));
    set_item(S, VANTOR_ID(v), add(mul(b2, item(S, VANTOR_ID(v))), mul(sub(one, b2), g2)));
    nb::object t = item(S, VANTOR_ID(t));
    nb::object m_hat = tdiv(item(S, VANTOR_ID(m)), sub(one, power(item(S, VANTOR_ID(beta1)), t)));
    nb::object v_hat = tdiv(item(S, VANTOR_ID(v)), sub(one, power(item(S, VANTOR_ID(beta2)), t)));
    nb::object lr = learning_rate(self);
    return sub(p, tdiv(mul(lr, m_hat), add(call1(G.sqrt, v_hat), item(S, VANTOR_ID(epsilon)))));
}

nb::object sgd_step(nb::handle self, nb::handle p, nb::handle g) {
    // The rule's reads in its order, each value owned: the learning rate,
    // read last, may run code that replaces the state's values.
    nb::object S = state_map(self);
    if (item(S, VANTOR_ID(velocity)).is_none()) set_item(S, VANTOR_ID(velocity), call1(G.zeros_like, p));
    nb::object mo = item(S, VANTOR_ID(momentum));
    nb::object vel = item(S, VANTOR_ID(velocity));
    nb::object lr_obj = learning_rate(self);
    double lr, mom;
    if (plain_double(mo.ptr(), mom) && plain_double(lr_obj.ptr(), lr)) {
        F64 P(p.ptr()), Gd(g.ptr()), Vv(vel.ptr());
        if (P.same_shape(Gd) && P.same_shape(Vv)) {
            F64 Vn, R;
            nb::object v_new = new_like(p, P, Vn), r = new_like(p, P, R);
            const double *pp = P.data(), *gg = Gd.data(), *vv = Vv.data();
            double *vo = Vn.data(), *rr = R.data();
            vcore::optim::sgd_step((size_t) P.size(), pp, gg, vv, mom, lr, vo, rr);
            Vv.release();
            set_item(S, VANTOR_ID(velocity), v_new);
            give_back(vel);
            return r;
        }
    }
    set_item(S, VANTOR_ID(velocity), add(mul(mo, vel), mul(lr_obj, g)));
    return sub(p, item(S, VANTOR_ID(velocity)));
}

nb::object optimizer_step(nb::handle self, nb::handle p, nb::handle g) {
    nb::object opt = getattr(getattr(self, VANTOR_ID(config)), VANTOR_ID(optimizer));
    if (str_is(opt, "adam")) return vcore::call(m_adam_step, self, p, g);
    if (str_is(opt, "sgd")) return vcore::call(m_sgd_step, self, p, g);
    return plain_step(self, p, g);
}

nb::object initialize_optimizer(nb::handle self) {
    nb::object cfg = getattr(self, VANTOR_ID(config));
    nb::object opt = getattr(cfg, VANTOR_ID(optimizer));
    nb::dict st;
    if (str_is(opt, "adam")) {
        st["m"] = nb::none();
        st["v"] = nb::none();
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

nb::object default_loss(nb::handle, nb::handle predictions, nb::handle targets) {
    nb::object d = sub(predictions, targets);
    return call1(G.mean, power(d, nb::int_(2)));
}

} // namespace fitloop
