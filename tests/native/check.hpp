// A minimal check harness for the native unit tests: no framework needed.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace native_tests {

struct test_case {
    const char* name;
    std::function<void()> body;
};

std::vector<test_case>& registry();

struct registrar {
    registrar(const char* name, std::function<void()> body) { registry().push_back({name, std::move(body)}); }
};

struct failure {
    std::string what;
};

inline void check(bool ok, const std::string& what) {
    if (!ok) throw failure{what};
}

// Runs body and checks that it throws E whose what() equals message.
template <class E, class Body>
void check_throws(Body&& body, const std::string& message) {
    try {
        body();
    } catch (const E& e) {
        check(message == e.what(), "wrong message: '" + std::string(e.what()) + "', expected '" + message + "'");
        return;
    }
    throw failure{"expected an exception: " + message};
}

}  // namespace native_tests
