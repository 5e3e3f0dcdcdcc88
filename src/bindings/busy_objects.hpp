// Objects busy in a call that runs partly without the interpreter lock
// (io/hdf5/chunk_io.hpp, block_observer::decode): another thread's call
// that would change one meanwhile is refused instead of freeing buffers
// under the busy call. Touched only with the lock held.
#pragma once

#include <stdexcept>
#include <string>
#include <unordered_set>

namespace ondavex::bindings {

class busy_object {
public:
    // Throws std::runtime_error(message) when the object is busy already.
    busy_object(const void* object, const char* message) : object_(object) {
        if (!busy().insert(object_).second) throw std::runtime_error(message);
    }
    ~busy_object() { busy().erase(object_); }
    busy_object(const busy_object&) = delete;
    busy_object& operator=(const busy_object&) = delete;

    // Throws std::runtime_error(message) while the object is busy.
    static void require_idle(const void* object, const char* message) {
        if (busy().count(object) != 0) throw std::runtime_error(message);
    }

private:
    static std::unordered_set<const void*>& busy() {
        static std::unordered_set<const void*> objects;
        return objects;
    }
    const void* object_;
};

}  // namespace ondavex::bindings
