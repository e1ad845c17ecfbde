/*
 * Moves jobs, records and thread counts between a batch process and its workers, and runs the
 * worker's loop. run_worker reads the options once, answers that it is ready, then takes one job
 * at a time; while process_file works, the message sink and the stage hook send texts and stages
 * back, and the outcome and a status byte close the file. Beside the pipes, a shared word lets the
 * batch change a worker's thread count between stages. Values cross as raw bytes in host order, so
 * both ends need the same struct layouts.
 */
#include "frontend/worker.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <type_traits>
#include <unistd.h>
#include <utility>

#include "core/image_state.h"
#include "core/messages.h"
#include "core/parallel.h"
#include "core/paths.h"
#include "core/run_options.h"
#include "core/stage_hook.h"
#include "core/status.h"
#include "frontend/output_name.h"
#include "frontend/pipeline.h"
#include "frontend/record.h"
#include "frontend/report.h"
#include "imageio/safe_write.h"

namespace quenfix {

// A member such as std::string would send a pointer that means nothing in the other process; this
// stops the build instead.
static_assert(std::is_trivially_copyable_v<RunOptions>, "the options travel to workers as bytes");
static_assert(std::is_trivially_copyable_v<Decisions>, "so do a file's applied decisions");

// A pipe may take only part of the data, so the loop goes on from where the last write stopped. A
// signal (EINTR) only repeats the call; size 0 succeeds without one.
bool write_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

// End of file before the last byte counts as failure, and the buffer may then be partly filled.
bool read_all(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

// Builds the record in one buffer so that header and body go out together. A stage record is 6
// bytes: the type, the length 1 in four bytes, the code. memcpy is used because the length starts
// at the odd offset 1.
bool send_record(int fd, RecordType type, const char* data, std::uint32_t size) {
    std::string record(5 + std::size_t(size), '\0');
    record[0] = type;
    std::memcpy(&record[1], &size, 4);
    if (size) std::memcpy(&record[5], data, size);
    return write_all(fd, record.data(), record.size());
}

// The order of the fields is the protocol: receive_job reads the same sequence, so a change here
// needs the same change there. Decisions and gains are sent even when absent; the flag word tells
// which count, for example 2 for gains alone.
bool send_job(int fd, const Job& j) {
    const std::uint32_t size = std::uint32_t(j.name.size());
    const std::uint32_t owner_size = std::uint32_t(j.owner.size());
    const std::uint32_t has = (j.has_decisions ? 1 : 0) | (j.has_gains ? 2 : 0);
    return write_all(fd, &j.threads, 4) && write_all(fd, &j.index, 4) &&
           write_all(fd, &j.offset, 4) && write_all(fd, &size, 4) &&
           write_all(fd, j.name.data(), size) && write_all(fd, &owner_size, 4) &&
           write_all(fd, j.owner.data(), owner_size) && write_all(fd, &has, 4) &&
           write_all(fd, &j.decisions, sizeof(Decisions)) && write_all(fd, j.gains, sizeof j.gains);
}

// Each length is checked before memory is taken for it: up to 1,048,576 bytes pass. On false the
// job may be half filled and must not be used.
bool receive_job(int fd, Job* j) {
    std::uint32_t size = 0, owner_size = 0, has = 0;
    if (!read_all(fd, &j->threads, 4) || !read_all(fd, &j->index, 4) ||
        !read_all(fd, &j->offset, 4) || !read_all(fd, &size, 4) || size > (1u << 20))
        return false;
    j->name.assign(size, '\0');
    if (!read_all(fd, j->name.data(), size) || !read_all(fd, &owner_size, 4) ||
        owner_size > (1u << 20))
        return false;
    j->owner.assign(owner_size, '\0');
    if (!read_all(fd, j->owner.data(), owner_size) || !read_all(fd, &has, 4) ||
        !read_all(fd, &j->decisions, sizeof(Decisions)) || !read_all(fd, j->gains, sizeof j->gains))
        return false;
    j->has_decisions = (has & 1) != 0;
    j->has_gains = (has & 2) != 0;
    return true;
}

namespace {

constexpr std::size_t grant_bytes = 4096;

} // namespace

ThreadGrant::ThreadGrant(ThreadGrant&& other) noexcept : fd(other.fd), word(other.word) {
    other.fd = -1;
    other.word = nullptr;
}

ThreadGrant& ThreadGrant::operator=(ThreadGrant&& other) noexcept {
    if (this != &other) {
        release();
        fd = std::exchange(other.fd, -1);
        word = std::exchange(other.word, nullptr);
    }
    return *this;
}

// A mapping stays valid after its descriptor is closed, so set still reaches the worker.
void ThreadGrant::drop_descriptor() noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Resets both members, so a second call, such as the destructor's after an explicit one, does
// nothing.
void ThreadGrant::release() noexcept {
    if (word) ::munmap(word, grant_bytes);
    if (fd >= 0) ::close(fd);
    word = nullptr;
    fd = -1;
}

// Relaxed order is enough, since no other data is published through this word. Without a mapping
// the call does nothing.
void ThreadGrant::set(std::uint32_t threads) const {
    if (word) std::atomic_ref<std::uint32_t>(*word).store(threads, std::memory_order_relaxed);
}

ThreadGrant make_thread_grant() {
    ThreadGrant g;
    g.fd = ::memfd_create("quenfix-threads", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (g.fd < 0) return g;
    // Sealed at its size: the worker's mapping can never lose its page.
    void* p = MAP_FAILED;
    // The size comes before the seals, because F_SEAL_GROW would refuse to enlarge the empty file.
    // Its fresh page reads as 0, which the worker takes as no grant until set is called.
    if (::ftruncate(g.fd, off_t(grant_bytes)) == 0 &&
        ::fcntl(g.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
        p = ::mmap(nullptr, grant_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, g.fd, 0);
    // The destructor of g closes the descriptor on this path.
    if (p == MAP_FAILED) return ThreadGrant{};
    g.word = static_cast<std::uint32_t*>(p);
    return g;
}

namespace {

std::uint32_t* grant = nullptr; // the worker's mapping of its grant
int team = 1;                   // the worker's team: no grant goes beyond it

// The batch's grant, when descriptor grant_fd is one (sealed against
// shrinking, which no other descriptor a worker inherits is).
void map_grant() {
    const int seals = ::fcntl(grant_fd, F_GET_SEALS);
    if (seals >= 0 && (seals & F_SEAL_SHRINK)) {
        void* p = ::mmap(nullptr, grant_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, grant_fd, 0);
        if (p != MAP_FAILED) grant = static_cast<std::uint32_t*>(p);
    }
    ::close(grant_fd);
}

// Limits the grant to the team: with a team of 4, a grant of 6 gives 4. A grant of 0 leaves the
// job's share in place.
void take_grant() {
    if (const int g = worker_thread_grant(); g > 0) run_options.threads = std::min(g, team);
}

void (*test_stage_hook)(Stage stage, const char* name) = nullptr;

void send_text(MessageStream stream, const char* text) {
    send_record(result_fd, stream == message_error ? record_error : record_out, text,
                std::uint32_t(std::strlen(text)));
}

// Each stage is told before it runs, so that the batch knows what a dying
// worker was doing; it runs on the threads granted now.
void send_stage(Stage stage, const char* name) {
    take_grant();
    const char code = char(stage);
    send_record(result_fd, record_stage, &code, 1);
    if (test_stage_hook) test_stage_hook(stage, name);
}

} // namespace

int worker_thread_grant() {
    return grant ? int(std::atomic_ref<std::uint32_t>(*grant).load(std::memory_order_relaxed)) : 0;
}

int run_worker() {
    RunOptions options;
    if (!read_all(job_fd, &options, sizeof options)) return 1;
    run_options = options;
    if (!send_record(result_fd, record_ready, nullptr, 0)) return 1;
    image_state.resolution_x = image_state.resolution_y = 2835.0;
    image_state.resolution_known = 1;
    install_write_guard();
    defer_interrupts_after_commits();
    start_thread_team(run_options.threads);
    map_grant();
    set_message_sink(send_text);
    // The earlier hook is saved before its place is taken; in the opposite order send_stage would
    // call itself without end.
    test_stage_hook = stage_hook;
    stage_hook = send_stage;
    team = run_options.threads;
    for (;;) {
        Job job;
        // A closed pipe and a broken job look the same here, and both end the worker with status
        // 0.
        if (!receive_job(job_fd, &job)) return 0; // the batch is over
        const std::string& name = job.name;
        set_output_owner(name, job.owner);
        if (run_options.apply[0] || run_options.deflicker_pass == 2)
            apply_take_job(job.has_decisions ? &job.decisions : nullptr,
                           job.has_gains ? job.gains : nullptr);
        set_tree_offset(name, job.offset);
        // Set anew for each job, since a grant during the previous file may have changed the
        // count.
        run_options.threads = int(job.threads) < team ? int(job.threads) : team;
        report_start_file(job.index, name.c_str());
        const char status = process_file(name.c_str()) == 0 ? 0 : 1;
        if (const FileOutcome* r = report_current()) {
            const std::string row = outcome_line(*r, true);
            if (!send_record(result_fd, record_report, row.data(), std::uint32_t(row.size())))
                return 1;
        }
        // Sent after the outcome record, so the batch already holds the row when it learns that
        // the file is done.
        if (!send_record(result_fd, record_done, &status, 1)) return 1;
        end_interrupt_deferral();
    }
}

} // namespace quenfix
