#include "io/atomic_file.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ondavex {

namespace {

// Temporaries are named ".TARGET.ondavex-tmp.HOST.PID.RANDOM": the next
// write of TARGET recognises those of a process that is gone and removes
// them.
constexpr const char* temp_marker = ".ondavex-tmp.";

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

std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    std::string host(name);
    for (char& c : host)
        if (c == '/') c = '_';
    return host;
}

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

// The process that wrote `suffix` (HOST.PID.RANDOM) is known to be gone:
// same host, and no process of that id.
bool left_by_dead_process(const std::string& suffix, const std::string& host) {
    const auto last = suffix.rfind('.');
    if (last == std::string::npos || last == 0) return false;
    const auto before = suffix.rfind('.', last - 1);
    if (before == std::string::npos || suffix.compare(0, before, host) != 0 || before != host.size()) return false;
    const std::string pid_text = suffix.substr(before + 1, last - before - 1);
    if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos || pid_text.size() > 9)
        return false;
    const long pid = std::strtol(pid_text.c_str(), nullptr, 10);
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Removes the temporaries of `target` that a killed process left behind.
void remove_stale_temporaries(const std::string& target, const std::string& host) {
    const std::string folder = folder_of(target);
    const std::string prefix = "." + name_of(target) + temp_marker;
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            left_by_dead_process(name.substr(prefix.size()), host))
            ::unlink((folder + name).c_str());
    }
    ::closedir(dir);
}

// Flushes a file (or folder) to the storage device; false with errno set.
bool sync_path(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    errno = error;
    return synced;
}

}  // namespace

atomic_file::atomic_file(std::string target, std::string context)
    : target_(resolve_link(target)), context_(std::move(context)) {
    const std::string host = host_name();
    remove_stale_temporaries(target_, host);
    // O_EXCL with a random name instead of mkstemp: the file is created with
    // mode 0666 filtered by the process umask, like any new file.
    std::random_device entropy;
    std::mt19937_64 rng((static_cast<std::uint64_t>(entropy()) << 32) ^ entropy() ^ getpid());
    const std::string stem = folder_of(target_) + "." + name_of(target_) + temp_marker + host + "." +
                             std::to_string(::getpid()) + ".";
    int error = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
        std::string candidate = stem + suffix;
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
    // The content reaches the disk before the name does: after a crash the
    // target is the old file or the whole new one, never a partial one.
    if (!sync_path(temp_, O_RDONLY)) {
        const int error = errno;
        throw std::runtime_error(context_ + ": cannot flush the new file to disk: " + system_error_text(error));
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        const int error = errno;
        throw std::runtime_error(context_ + ": cannot replace the target file: " + system_error_text(error));
    }
    committed_ = true;
    // The rename itself is durable once the folder is.
    const std::string folder = folder_of(target_);
    // Some file systems cannot sync a folder (EINVAL); only a failed write
    // of it is an error.
    if (!sync_path(folder.empty() ? "." : folder, O_RDONLY | O_DIRECTORY) && errno == EIO) {
        const int error = errno;
        throw std::runtime_error(context_ + ": cannot flush the folder of the new file to disk: " +
                                 system_error_text(error));
    }
}

}  // namespace ondavex
