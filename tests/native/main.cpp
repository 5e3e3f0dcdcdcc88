/*
 * Runs every test case that the static registrars put in the registry and prints each failure with
 * its message. A native_tests::failure or any std::exception counts as a failure, and the exit
 * status is 1 when any test failed.
 */
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "check.hpp"

namespace native_tests {
// A function-local static is built on first call, so registrars in other translation units can
// push into it during static initialisation in any order.
std::vector<test_case>& registry() {
    static std::vector<test_case> cases;
    return cases;
}
}  // namespace native_tests

int main() {
    // Thread counts under test must not depend on what else the machine runs.
    setenv("OMP_DYNAMIC", "false", 1);
    int failed = 0, passed = 0;
    for (const auto& c : native_tests::registry()) {
        try {
            c.body();
            ++passed;
        } catch (const native_tests::failure& f) {
            ++failed;
            std::printf("FAILED %s: %s\n", c.name, f.what.c_str());
        } catch (const std::exception& e) {
            ++failed;
            std::printf("FAILED %s: unexpected exception: %s\n", c.name, e.what());
        }
    }
    std::printf("native: %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
