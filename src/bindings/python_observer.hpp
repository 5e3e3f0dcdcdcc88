// How a long native read talks to Python between its blocks: a pending
// signal (Ctrl-C) stops it with the signal's exception, and a progress
// callable hears (done, total). Blocks are decoded without the interpreter
// lock, so other Python threads run meanwhile.
#pragma once

#include <cstdint>
#include <functional>

#include <nanobind/nanobind.h>

#include "io/hdf5/chunk_io.hpp"

namespace ondavex::bindings {

// While one lives on a thread, the default observer decodes blocks without
// the interpreter lock: for calls whose buffers and file handles only the
// backend holds, so no other Python thread can reach them meanwhile.
class unlocked_blocks : public thread_scope<unlocked_blocks> {};

// The callable that hears the progress of the watched work of the calls
// made on this thread while one lives (the innermost one; not owned).
class progress_scope {
public:
    explicit progress_scope(nanobind::handle progress) : previous_(current()) { current() = progress; }
    ~progress_scope() { current() = previous_; }
    progress_scope(const progress_scope&) = delete;
    progress_scope& operator=(const progress_scope&) = delete;
    static nanobind::handle& current() {
        thread_local nanobind::handle progress;
        return progress;
    }

private:
    nanobind::handle previous_;
};

// The default observer of every read and write of the module: a pending
// signal stops the work when it runs on a thread that holds the
// interpreter lock (other threads are left alone), and the progress of
// watched work goes to the thread's progress_scope.
class interrupt_observer : public block_observer {
public:
    void between_blocks(std::uint64_t, std::uint64_t) override {
        if (Py_IsInitialized() && PyGILState_Check() && PyErr_CheckSignals() != 0) throw nanobind::python_error();
    }

    void progress(std::uint64_t done, std::uint64_t total) override {
        const nanobind::handle progress = progress_scope::current();
        if (progress.is_valid() && !progress.is_none() && Py_IsInitialized() && PyGILState_Check())
            progress(done, total);
    }

    void decode(const std::function<void()>& work) override {
        if (unlocked_blocks::active() && Py_IsInitialized() && PyGILState_Check()) {
            nanobind::gil_scoped_release unlocked;
            work();
        } else {
            work();
        }
    }
};

// For a call that runs wholly without the interpreter lock: the lock is
// taken back between blocks only, to check signals and report progress.
class unlocked_python_observer : public block_observer {
public:
    explicit unlocked_python_observer(const nanobind::object& progress) : progress_(progress) {}

    void between_blocks(std::uint64_t done, std::uint64_t total) override {
        const nanobind::gil_scoped_acquire locked;
        if (PyErr_CheckSignals() != 0) throw nanobind::python_error();
        if (!progress_.is_none()) progress_(done, total);
    }

private:
    const nanobind::object& progress_;  // owned by the caller, which holds the lock around this call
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
