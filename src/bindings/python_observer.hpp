// How a long native read talks to Python between its blocks: a pending
// signal (Ctrl-C) stops it with the signal's exception, and a progress
// callable hears (done, total). Blocks are decoded without the interpreter
// lock, so other Python threads run meanwhile.
#pragma once

#include <cstdint>
#include <functional>

#include <nanobind/nanobind.h>

#include "io/chunk_io.hpp"

namespace ondavex::bindings {

// The default observer of every read and write of the module: a pending
// signal stops the work when it runs on a thread that holds the
// interpreter lock (other threads are left alone).
class interrupt_observer : public block_observer {
public:
    void between_blocks(std::uint64_t, std::uint64_t) override {
        if (Py_IsInitialized() && PyGILState_Check() && PyErr_CheckSignals() != 0) throw nanobind::python_error();
    }
};

class python_observer : public block_observer {
public:
    explicit python_observer(nanobind::object progress = nanobind::none()) : progress_(std::move(progress)) {}

    void between_blocks(std::uint64_t done, std::uint64_t total) override {
        if (PyErr_CheckSignals() != 0) throw nanobind::python_error();
        if (!progress_.is_none()) progress_(done, total);
    }

    void decode(const std::function<void()>& work) override {
        nanobind::gil_scoped_release unlocked;
        work();
    }

private:
    nanobind::object progress_;
};

}  // namespace ondavex::bindings
