// SAMScan's methods are registered by subsystem, each group in its own
// file; register_scan (scan.cpp) creates the class and calls them in order.
#pragma once

#include <nanobind/nanobind.h>

#include "scan/sam_scan.hpp"

namespace ondavex::bindings {

using scan_class = nanobind::class_<ondavex::sam_scan>;

void add_scan_spatial_methods(scan_class& cls);     // scan_spatial.cpp
void add_scan_temporal_methods(scan_class& cls);    // scan_temporal.cpp
void add_scan_image_methods(scan_class& cls);       // scan_image.cpp
void add_scan_downsample_methods(scan_class& cls);  // scan_downsample.cpp
void add_scan_spectral_methods(scan_class& cls);    // scan_spectral.cpp

}  // namespace ondavex::bindings
