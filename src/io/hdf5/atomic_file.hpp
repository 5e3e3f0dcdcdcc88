// Replacing a file atomically: the content is written to a temporary file in
// the target's folder, which is renamed over the target only once complete.
// A failed write therefore leaves the old file untouched, and a reader that
// still has the old file open keeps reading the old content. The new file is
// flushed to disk before the rename and the folder after it, so a crash
// leaves the old file or the new one. A temporary left by a killed process
// is removed by the next write of the same target.
#pragma once

#include <string>

namespace ondavex {

class atomic_file {
public:
    // Removes the temporaries of `target` whose process is gone, then
    // creates an empty temporary file next to it. `context` prefixes
    // the messages of the runtime errors raised on failure.
    atomic_file(std::string target, std::string context);
    // Removes the temporary file unless commit() succeeded.
    ~atomic_file();
    atomic_file(const atomic_file&) = delete;
    atomic_file& operator=(const atomic_file&) = delete;

    const std::string& temp_path() const { return temp_; }

    // Gives the temporary file the permissions the target has (or would get
    // when newly created), flushes it and renames it over the target.
    void commit();

private:
    std::string target_;
    std::string context_;
    std::string temp_;
    bool committed_ = false;
};

}  // namespace ondavex
