// One optimisation step: the batch's gradient, clipping, the optimiser
// step and the report to the metrics recorder.
#include "fitloop.hpp"

namespace fitloop {

// Both are functools.partial objects over module-level functions, so
// whatever an estimator keeps of them stays visible to the collector.

nb::object circuit_builder(nb::handle layer, nb::handle x, nb::handle params) {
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
    setattr(layer, VANTOR_ID(parameters), saved);
    return circuit;
}

nb::object loss_from_result(nb::handle trainer, nb::handle model, nb::handle layer, nb::handle y,
                            nb::handle result) {
    nb::object pred = own(PyObject_CallMethodOneArg(layer.ptr(), VANTOR_ID(_process_measurements), result.ptr()));
    pred = cut_output(pred, getattr(model, VANTOR_ID(output_dim)));
    nb::object fn = getattr(trainer, VANTOR_ID(loss_function));
    PyObject *args[] = {pred.ptr(), y.ptr()};
    return own(PyObject_Vectorcall(fn.ptr(), args, 2, nullptr));
}

namespace {

nb::object partial(PyObject *fn, std::initializer_list<nb::handle> bound) {
    nb::object args = own(PyTuple_New((Py_ssize_t) bound.size() + 1));
    PyTuple_SET_ITEM(args.ptr(), 0, Py_NewRef(fn));
    Py_ssize_t i = 1;
    for (nb::handle h : bound) PyTuple_SET_ITEM(args.ptr(), i++, Py_NewRef(h.ptr()));
    return own(PyObject_Call(S.partial, args.ptr(), nullptr));
}


// Sum of per-sample gradients in an array of its own (float64), so the
// estimator's arrays are never written.
struct GradSum {
    vcore::Ref acc;

    void add(nb::handle g) {
        if (!acc.is_valid()) {
            acc = array_f64(g);
            return;
        }
        {
            F64 A(acc, true), B(g);
            if (A.same_shape(B)) {
                double *a = A.data();
                const double *b = B.data();
                for (Py_ssize_t i = 0, n = A.size(); i < n; ++i) a[i] += b[i];
                return;
            }
        }
        acc = own(PyNumber_InPlaceAdd(acc.ptr(), g.ptr()));
    }

    nb::object mean(Py_ssize_t n) {
        {
            F64 A(acc, true);
            if (A.ok()) {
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

    static nb::object array_f64(nb::handle g) {
        return vcore::call_kw(S.array, {g}, {S.float64}, S.kw_dtype);
    }
};

// The gradient scaled by limit / norm, as a new array.
nb::object scaled(nb::handle g, nb::handle limit, double norm) {
    double lim;
    if (plain_double(limit.ptr(), lim)) {
        double q = lim / norm;
        if (Dims dims; dims_of(g, dims)) {
            nb::object r = new_f64(dims);
            F64 A(g), R(r, true);
            if (dims.fit(A) && dims.fit(R)) {
                const double *a = A.data();
                double *o = R.data();
                for (Py_ssize_t i = 0, n = dims.size(); i < n; ++i) o[i] = a[i] * q;
                return r;
            }
        }
        return mul(g, pyfloat(q));
    }
    nb::object n = call1(S.float64, pyfloat(norm));
    return mul(g, tdiv(limit, n));
}

// The estimator's calls start in these functions rather than in the batch
// body: what a call takes (the loss function and the per-sample functions
// hold the trainer) lives only in the call, and the body awaits the result
// as a temporary, so it keeps nothing the collector cannot see.

// est.estimate_batch_gradient(...) started, or no object when the estimator
// has no such method.
nb::object start_batch_estimate(nb::handle self, nb::handle est, nb::handle model, nb::handle bx, nb::handle by) {
    PyObject *fn = nullptr;
    check(PyObject_GetOptionalAttr(est.ptr(), VANTOR_ID(estimate_batch_gradient), &fn));
    if (!fn) return nb::object();
    nb::object call = nb::steal(fn);
    nb::object loss_fn = getattr(self, VANTOR_ID(loss_function));
    nb::object shots = getattr(getattr(self, VANTOR_ID(config)), VANTOR_ID(shots_per_circuit));
    return vcore::call_kw(call, {model, bx, by, loss_fn, shots}, S.kw_estimate_batch);
}

// The estimator's gradient for one sample, started: estimate_gradient when
// it has one, else compute_gradients.
nb::object start_sample_estimate(nb::handle self, nb::handle est, nb::handle model, nb::handle layer, nb::handle x,
                                 nb::handle y) {
    nb::object builder = partial(S.circuit_builder, {layer, x});
    nb::object sample_loss = partial(S.loss_from_result, {self, model, layer, y});
    nb::object cfg = getattr(self, VANTOR_ID(config));
    PyObject *fn = nullptr;
    check(PyObject_GetOptionalAttr(est.ptr(), VANTOR_ID(estimate_gradient), &fn));
    if (fn) {
        nb::object call = nb::steal(fn);
        return vcore::call_kw(call,
                              {builder, sample_loss, getattr(layer, VANTOR_ID(parameters)),
                               getattr(layer, VANTOR_ID(_frozen_params)), getattr(cfg, VANTOR_ID(shots_per_circuit))},
                              S.kw_estimate_sample);
    }
    nb::object frozen = own(PySequence_List(getattr(layer, VANTOR_ID(_frozen_params)).ptr()));
    nb::object compute = getattr(est, VANTOR_ID(compute_gradients));
    return vcore::call_kw(compute, {builder, sample_loss, getattr(layer, VANTOR_ID(parameters)), frozen},
                          S.kw_compute_gradients);
}

// One optimisation step. `epoch`/`index` None: a call of its own, which
// reports `current_epoch` and the trainer's running batch count.
} // namespace

vcore::Co train_batch_body(nb::handle self, nb::handle model, nb::handle bx, nb::handle by, nb::handle epoch,
                     nb::handle index) {
    double start = vcore::time_time();
    Py_ssize_t n = length(bx);
    if (n == 0) vcore::raise(PyExc_ValueError, "cannot train on an empty batch");
    vcore::Ref est = getattr(self, VANTOR_ID(gradient_computer));
    vcore::Ref layer = getattr(model, VANTOR_ID(quantum_layer));
    vcore::Ref grads, loss_sum, n_circ, last;

    if (nb::object started = start_batch_estimate(self, est, model, bx, by); started.is_valid()) {
        last = co_await std::move(started);
        grads = getattr(last, VANTOR_ID(gradients));
        loss_sum = getattr(last, VANTOR_ID(function_value));
        n_circ = getattr(last, VANTOR_ID(n_circuit_executions));
    } else {
        Py_ssize_t ny = length(by);
        if (ny != n) {
            vcore::raise(PyExc_ValueError, "batch_x holds " + std::to_string(n) + " samples but batch_y holds " +
                                               std::to_string(ny));
        }
        loss_sum = pyfloat(0.0);
        n_circ = pyint(0);
        GradSum sum;
        Zip2 samples(bx, by);
        for (vcore::Ref x, y; samples.next(x, y);) {
            last = co_await start_sample_estimate(self, est, model, layer, x, y);
            loss_sum = add(loss_sum, getattr(last, VANTOR_ID(function_value)));
            n_circ = add(n_circ, getattr(last, VANTOR_ID(n_circuit_executions)));
            sum.add(getattr(last, VANTOR_ID(gradients)));
        }
        grads = sum.mean(n);
    }

    nb::object cfg = getattr(self, VANTOR_ID(config));
    double norm;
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
        norm = grad_norm(grads);
    }

    nb::object old_params = getattr(layer, VANTOR_ID(parameters));
    nb::object new_params = vcore::call(m_optimizer_step, self, old_params, grads);
    own(PyObject_CallMethodOneArg(layer.ptr(), VANTOR_ID(update_parameters), new_params.ptr()));
    double time_ms = (vcore::time_time() - start) * 1000.0;

    nb::object n_o = pyint(n);
    nb::object loss = tdiv(loss_sum, n_o);
    nb::object norm_o = pyfloat(norm);
    nb::object time_o = pyfloat(time_ms);

    bool standalone = epoch.is_none();
    nb::object ep, idx;
    if (standalone) {
        ep = getattr(self, VANTOR_ID(current_epoch));
        PyObject *count = nullptr;
        check(PyObject_GetOptionalAttr(self.ptr(), VANTOR_ID(_standalone_batches), &count));
        idx = count ? nb::steal(count) : pyint(0);
        setattr(self, VANTOR_ID(_standalone_batches), add(idx, nb::handle(S.one)));
    } else {
        ep = nb::borrow(epoch);
        idx = nb::borrow(index);
    }

    nb::object ledger = getattr(self, VANTOR_ID(statledger));
    if (truthy(ledger)) {
        nb::object cache = getattr(self, VANTOR_ID(circuit_cache));
        nb::object stats = truthy(cache) ? own(PyObject_CallMethodNoArgs(cache.ptr(), VANTOR_ID(get_stats))) : nb::none();
        PyObject *m = nullptr;
        check(PyObject_GetOptionalAttr(last.ptr(), VANTOR_ID(method), &m));
        nb::object method_used = m ? nb::steal(m) : nb::none();
        nb::object lr = getattr(cfg, VANTOR_ID(learning_rate));
        vcore::call_method_kw(ledger, VANTOR_ID(log_batch),
                              {idx, ep, loss, norm_o, n_circ, time_o, lr, stats, method_used}, S.kw_report);
    }

    nb::dict r;
    set_item(r, VANTOR_ID(loss), loss);
    set_item(r, VANTOR_ID(gradient_norm), norm_o);
    set_item(r, VANTOR_ID(n_circuits), n_circ);
    set_item(r, VANTOR_ID(circuit_time_ms), time_o);
    co_return r;
}

} // namespace fitloop
