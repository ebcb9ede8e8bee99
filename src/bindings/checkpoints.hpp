// Checkpoints that connect a running segmentation to the interpreter: a
// pending Ctrl-C (or any signal whose handler raises) stops the run, and a
// progress callable, when given, hears how far it has got.
//
// The interpreter runs signal handlers on its main thread only, and only
// when asked; the engine asks through these checkpoints every few million
// steps of work.
#pragma once

#include <Python.h>

#include <vek_srm/checkpoint.hpp>

namespace vek_srm::bindings {

// For work that holds the interpreter lock: runs pending signal handlers.
// When one raises (KeyboardInterrupt), the error stays set for the caller
// to raise once the engine has unwound.
inline bool signalsQuiet(void*, double)
{
    return PyErr_CheckSignals() == 0;
}

inline Checkpoint signalCheckpoint()
{
    return Checkpoint(&signalsQuiet, nullptr);
}

// For work that runs with the interpreter lock released: takes the lock for
// the moment of the check. `progress` is a callable of one float or None.
struct ReleasedCheckpoint {
    PyObject* progress = nullptr;  // borrowed; kept alive by the caller

    static bool check(void* context, double done)
    {
        auto* self = static_cast<ReleasedCheckpoint*>(context);
        const PyGILState_STATE state = PyGILState_Ensure();
        bool goOn = PyErr_CheckSignals() == 0;
        if (goOn && self->progress != nullptr && self->progress != Py_None) {
            PyObject* value = PyFloat_FromDouble(done);
            PyObject* result = value ? PyObject_CallOneArg(self->progress, value) : nullptr;
            Py_XDECREF(value);
            goOn = result != nullptr;
            Py_XDECREF(result);
        }
        PyGILState_Release(state);
        return goOn;
    }

    Checkpoint checkpoint() { return Checkpoint(&check, this); }
};

} // namespace vek_srm::bindings
