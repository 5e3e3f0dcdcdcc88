#include "io/atomic_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ondavex {

namespace {

std::string folder_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return "";
    return path.substr(0, slash + 1);
}

std::string name_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string system_error_text(int error) { return std::strerror(error); }

}  // namespace

namespace {

// Writing to a symbolic link replaces the file it points to, as an
// in-place write would, not the link itself.
std::string resolve_link(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return path;
    std::string result(resolved);
    std::free(resolved);
    return result;
}

}  // namespace

atomic_file::atomic_file(std::string target, std::string context)
    : target_(resolve_link(target)), context_(std::move(context)) {
    // O_EXCL with a random name instead of mkstemp: the file is created with
    // mode 0666 filtered by the process umask, like any new file.
    std::random_device entropy;
    std::mt19937_64 rng((static_cast<std::uint64_t>(entropy()) << 32) ^ entropy() ^ getpid());
    int error = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(rng()));
        std::string candidate = folder_of(target_) + "." + name_of(target_) + suffix;
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            temp_ = std::move(candidate);
            return;
        }
        error = errno;
        if (error != EEXIST) break;
    }
    throw std::runtime_error(context_ + ": cannot create a temporary file next to the target: " +
                             system_error_text(error));
}

atomic_file::~atomic_file() {
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void atomic_file::commit() {
    struct stat existing {};
    if (::stat(target_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        ::chmod(temp_.c_str(), existing.st_mode & 07777);
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        const int error = errno;
        throw std::runtime_error(context_ + ": cannot replace the target file: " + system_error_text(error));
    }
    committed_ = true;
}

}  // namespace ondavex
