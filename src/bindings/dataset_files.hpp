// The file members of SAMDataset (.h5samd reading and writing, conversion
// from .h5sam files), registered at their places among the class members.
#pragma once

#include <nanobind/nanobind.h>

#include "bindings/busy_objects.hpp"
#include "dataset/sam_dataset.hpp"

namespace ondavex::bindings {

// A dataset being saved: its matrices are compressed without the interpreter
// lock, so another thread's change to X, Z, V or the labels is refused
// meanwhile (the call that would make it checks require_idle).
class saving_dataset : public busy_object {
public:
    explicit saving_dataset(const sam_dataset& ds) : busy_object(&ds, message) {}
    static void require_idle(const sam_dataset& ds) { busy_object::require_idle(&ds, message); }

private:
    static constexpr const char* message = "the dataset is being saved in another thread";
};

// load (static) and save.
void add_load_save_members(nanobind::class_<sam_dataset>& cls);
// convert_from_paths (static).
void add_conversion_member(nanobind::class_<sam_dataset>& cls);

}  // namespace ondavex::bindings
