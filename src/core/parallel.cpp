#include "core/parallel.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Extensions of LLVM's OpenMP runtime, which the core links (its omp.h is
// not on the compiler's path when building with gcc).
extern "C" void kmp_set_blocktime(int milliseconds);
extern "C" std::size_t kmp_get_stacksize_s(void);

namespace ondavex {

namespace {

// Appends the decimal digits of `value` at `at`; returns the new end.
char* append_decimal(char* at, unsigned long value) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) *at++ = digits[--n];
    return at;
}

// The OpenMP runtime registers every process that uses it in a file
// /dev/shm/__KMP_REGISTERED_LIB_<pid>_<uid>, removed only at normal exit,
// and its fork handler registers each forked child anew. Workers mostly end
// in _exit (multiprocessing's fork and forkserver workers) or are killed, so
// each left its file behind for good. The file only serves to detect a
// second OpenMP runtime loaded into the same process, so it is removed as
// soon as it is made. Only async-signal-safe calls: it runs in forked
// children.
// The largest team started in this process: the runtime keeps its threads
// for later regions. A forked child starts with none.
std::atomic<std::size_t> started_team{1};

void forget_runtime_registration() {
    char name[80] = "/__KMP_REGISTERED_LIB_";
    char* end = name + sizeof("/__KMP_REGISTERED_LIB_") - 1;
    end = append_decimal(end, static_cast<unsigned long>(getpid()));
    *end++ = '_';
    end = append_decimal(end, static_cast<unsigned long>(getuid()));
    *end = '\0';
    shm_unlink(name);
}

// Whole cores the process's cgroup may use (cgroup v2 cpu.max: quota and
// period), read once; no limit when there is none or it cannot be read.
std::size_t cpu_quota_cores() {
    static const std::size_t cores = [] {
        std::size_t limit = SIZE_MAX;
        std::ifstream membership("/proc/self/cgroup");
        std::string line, group;
        while (std::getline(membership, line))
            if (line.rfind("0::", 0) == 0) group = line.substr(3);
        for (const std::string& dir : {std::string("/sys/fs/cgroup") + group, std::string("/sys/fs/cgroup")}) {
            std::ifstream file(dir + "/cpu.max");
            std::string quota;
            double period = 0.0;
            if (!(file >> quota >> period) || quota == "max" || !(period > 0.0)) continue;
            const double q = std::strtod(quota.c_str(), nullptr);
            if (q > 0.0) limit = std::min(limit, static_cast<std::size_t>(std::max(1.0, std::floor(q / period))));
        }
        return limit;
    }();
    return cores;
}

// OMP_DYNAMIC=false asks for a team of fixed size: no thread is given up
// for the load of the machine.
bool follows_load() {
    static const bool follows = [] {
        const char* value = std::getenv("OMP_DYNAMIC");
        if (value == nullptr) return true;
        std::string v(value);
        for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return !(v == "false" || v == "0" || v == "no" || v == "off");
    }();
    return follows;
}

// Tasks other than the calling thread that the kernel counts as running or
// ready to run right now (the fourth field of /proc/loadavg, "running/
// total"). A thread woken on a core another task holds waits for its time
// slice, and the whole region waits for it; 0 when it cannot be read.
std::size_t other_runnable_tasks() {
    const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return 0;
    text[got] = '\0';
    const char* slash = std::strchr(text, '/');
    if (slash == nullptr) return 0;
    const char* digits = slash;
    while (digits > text && std::isdigit(static_cast<unsigned char>(digits[-1]))) --digits;
    const unsigned long running = std::strtoul(digits, nullptr, 10);
    return running > 1 ? running - 1 : 0;
}

// Cores that tasks of normal priority other than this process kept busy,
// on average since the previous sample: the machine's CPU time without the
// time of niced tasks (the first line of /proc/stat), less this process's
// own. A niced task yields its core to us at once, so it holds none. NaN
// until two samples at least 50 ms apart exist; a sample is reused for
// 50 ms, so /proc/stat is read at most 20 times a second.
double other_busy_cores() {
    struct sample {
        std::chrono::steady_clock::time_point time;
        std::uint64_t busy = 0, total = 0;
        double own_seconds = 0.0;
    };
    static std::mutex guard;
    static std::optional<sample> last;
    static double estimate = std::numeric_limits<double>::quiet_NaN();
    constexpr auto window = std::chrono::milliseconds(50);
    const auto now = std::chrono::steady_clock::now();
    // Never waits: another thread is sampling (or held the lock when this
    // process was forked from it).
    const std::unique_lock<std::mutex> lock(guard, std::try_to_lock);
    if (!lock.owns_lock()) return std::numeric_limits<double>::quiet_NaN();
    if (last && now - last->time < window) return estimate;

    sample current;
    current.time = now;
    std::ifstream stat("/proc/stat");
    std::string label;
    std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    if (!(stat >> label >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal) || label != "cpu")
        return std::numeric_limits<double>::quiet_NaN();
    current.busy = user + system + irq + softirq + steal;
    current.total = current.busy + nice + idle + iowait;
    timespec own{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own);
    current.own_seconds = static_cast<double>(own.tv_sec) + 1e-9 * static_cast<double>(own.tv_nsec);

    estimate = std::numeric_limits<double>::quiet_NaN();
    if (last && current.total > last->total && current.busy >= last->busy) {
        const double seconds = std::chrono::duration<double>(now - last->time).count();
        const double cores = static_cast<double>(get_nprocs());
        const double busy = cores * static_cast<double>(current.busy - last->busy) /
                            static_cast<double>(current.total - last->total);
        estimate = std::max(0.0, busy - (current.own_seconds - last->own_seconds) / seconds);
    }
    last = current;
    return estimate;
}

}  // namespace

void start_parallel_runtime() {
    static std::once_flag once;
    std::call_once(once, [] {
        omp_get_max_threads();
        forget_runtime_registration();
        // After the runtime's own handler, which registers the child.
        pthread_atfork(nullptr, nullptr, [] {
            forget_runtime_registration();
            started_team.store(1, std::memory_order_relaxed);
        });
    });
}

std::size_t available_threads() {
    start_parallel_runtime();
    const int limit = omp_get_max_threads();
    std::size_t threads = limit > 0 ? static_cast<std::size_t>(limit) : 1;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    const int cores = sched_getaffinity(0, sizeof mask, &mask) == 0 ? CPU_COUNT(&mask) : 0;
    if (cores > 0) threads = std::min(threads, static_cast<std::size_t>(cores));
    threads = std::min(threads, cpu_quota_cores());
    // The load of the whole machine says something about our cores only
    // when the process may run on all of them.
    if (threads > 1 && follows_load() && cores > 0 && cores == get_nprocs()) {
        // Tasks running now hold cores; but only as many as tasks of normal
        // priority kept at least three quarters busy of late, when known.
        const std::size_t all = static_cast<std::size_t>(cores);
        std::size_t busy = other_runnable_tasks();
        if (busy > 0) {
            const double recent = other_busy_cores();
            if (!std::isnan(recent)) busy = std::min(busy, static_cast<std::size_t>(std::floor(recent + 0.25)));
        }
        threads = std::min(threads, all > busy ? all - busy : 1);
    }
    return std::max<std::size_t>(threads, 1);
}

std::size_t threads_for(std::size_t n, row_cost cost) {
    const double total = static_cast<double>(n) * cost.units;
    // Also catches a NaN or negative estimate.
    if (!(total >= 2.0 * grain_units)) return 1;
    const double grains = std::floor(total / grain_units);
    const std::size_t threads = available_threads();
    if (grains >= static_cast<double>(threads)) return std::min(threads, n);
    return std::min(static_cast<std::size_t>(grains), n);
}

std::size_t rows_per_block(std::size_t n, std::size_t threads, row_cost cost) {
    if (threads <= 1 || n == 0) return std::max<std::size_t>(n, 1);
    const std::size_t per_thread = (n - 1) / threads + 1;
    std::size_t rows = std::max(n / (threads * blocks_per_thread), std::min(group_rows, per_thread));
    if (cost.units > 0.0) {
        const double floor_rows = std::ceil(min_block_units / cost.units);
        if (floor_rows >= static_cast<double>(n)) return n;
        rows = std::max(rows, static_cast<std::size_t>(floor_rows));
    }
    if (rows > group_rows) rows = (rows + group_rows - 1) / group_rows * group_rows;
    return std::min(rows, n);
}

std::size_t startable_team(std::size_t threads) {
    const std::size_t started = started_team.load(std::memory_order_relaxed);
    if (threads <= started) return threads;
    // The runtime aborts the process when it cannot create a thread (an
    // address-space, task or memory limit). Threads of its stack size, with
    // room for its own bookkeeping, are created and ended here first: the
    // team is as large as they could be.
    constexpr std::size_t bookkeeping = std::size_t{1} << 20;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return started;
    pthread_attr_setstacksize(&attributes, kmp_get_stacksize_s() + bookkeeping);
    std::vector<pthread_t> probes;
    for (std::size_t t = started; t < threads; ++t) {
        pthread_t probe;
        if (pthread_create(&probe, &attributes, [](void*) -> void* { return nullptr; }, nullptr) != 0) break;
        probes.push_back(probe);
    }
    for (const pthread_t probe : probes) pthread_join(probe, nullptr);
    pthread_attr_destroy(&attributes);
    return started + probes.size();
}

void team_started(std::size_t threads) {
    std::size_t started = started_team.load(std::memory_order_relaxed);
    while (threads > started && !started_team.compare_exchange_weak(started, threads, std::memory_order_relaxed)) {
    }
}

void prepare_team() {
    // Per call, not once: the setting belongs to the calling thread, and a
    // forked child starts the runtime afresh.
    start_parallel_runtime();
    kmp_set_blocktime(0);
}

}  // namespace ondavex
