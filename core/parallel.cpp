/*
 * Finds out how many threads the process can have and starts the OpenMP team at that size, once.
 * start_thread_team measures with plain threads that end again, runs a first parallel region and
 * keeps the size in team_size, which later calls return unchanged. The remaining functions deal
 * with a limit on address space.
 */
#include "core/parallel.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <vector>

namespace quenfix {

namespace {

int team_size = 0; // 0: not started

// Plain threads that wait until released: how many the system gives.
struct Probe {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t released = PTHREAD_COND_INITIALIZER;
    bool done = false;
};

extern "C" void* probe_wait(void* arg) {
    auto* probe = static_cast<Probe*>(arg);
    pthread_mutex_lock(&probe->lock);
    // A wait can end without a signal, so done is tested again; a thread that arrives after the
    // broadcast sees it set and does not wait.
    while (!probe->done)
        pthread_cond_wait(&probe->released, &probe->lock);
    pthread_mutex_unlock(&probe->lock);
    return nullptr;
}

} // namespace

int threads_available(int wanted) {
    Probe probe;
    std::vector<pthread_t> started;
    try {
        // Reserved before any thread starts, so that push_back cannot throw while threads still
        // use the probe on this stack.
        started.reserve(std::size_t(wanted));
    } catch (...) {
        return 1;
    }
    // Default attributes, as the OpenMP run time uses for its own threads.
    for (int i = 1; i < wanted; ++i) {
        pthread_t id;
        if (pthread_create(&id, nullptr, probe_wait, &probe) != 0) break;
        started.push_back(id);
    }
    pthread_mutex_lock(&probe.lock);
    probe.done = true;
    pthread_cond_broadcast(&probe.released);
    pthread_mutex_unlock(&probe.lock);
    // Every thread must have ended before probe goes out of scope.
    for (pthread_t id : started)
        pthread_join(id, nullptr);
    // With 8 wanted and the sixth creation failing, five were started and the result is 6.
    return int(started.size()) + 1;
}

namespace {
bool address_space_limited() {
    rlimit limit{};
    return ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}
} // namespace

void fit_address_space_limit() {
    if (address_space_limited()) ::mallopt(M_ARENA_MAX, 1);
}

bool address_space_room(std::uint64_t bytes) {
    if (!address_space_limited()) return true;
    if (bytes > SIZE_MAX) return false;
    // PROT_NONE with MAP_NORESERVE claims addresses but no memory, which is what the limit counts.
    void* p = ::mmap(nullptr, std::size_t(bytes), PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    ::munmap(p, std::size_t(bytes));
    return true;
}

int start_thread_team(int wanted) {
    if (team_size > 0) return team_size;
    if (wanted < 1) wanted = 1;
    int n = threads_available(wanted);
    if (n > 1) {
        // The run time keeps these threads for every later team of this size.
#pragma omp parallel num_threads(n)
        {
#pragma omp single
            // The run time may grant fewer threads than asked for, so the size kept is the one
            // that ran.
            n = omp_get_num_threads();
        }
    }
    team_size = n;
    return team_size;
}

int thread_team_size() {
    if (team_size == 0) start_thread_team(omp_get_num_procs());
    return team_size;
}

} // namespace quenfix
