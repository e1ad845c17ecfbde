// A batch worker and the pipes between it and the batch: the run's options,
// then one job (a file) after another down one pipe; records (its console
// texts, its stage, its outcome, its status) back up the other.
#pragma once

#include <cstdint>
#include <string>

#include "engine/qxrgb.h"

namespace quenfix {

// The worker's end of its two pipes.
constexpr int job_fd = 3;    // options, then one job after another
constexpr int result_fd = 4; // records, each a type byte, a 32-bit length and the bytes
constexpr int grant_fd = 5;  // a word shared with the batch: the threads its file may use now

enum RecordType : char {
    record_out = 'o',    // a text for standard output
    record_error = 'e',  // a text for standard error
    record_stage = 's',  // the stage the file has reached
    record_done = 'd',   // the file's status (one byte)
    record_ready = 'r',  // the worker runs and has the options
    record_report = 'R', // the file's outcome, a record line (frontend/outcome.h)
};

bool write_all(int fd, const void* data, std::size_t size);
bool read_all(int fd, void* data, std::size_t size);
bool send_record(int fd, RecordType type, const char* data, std::uint32_t size);

// One file for a worker: what it needs that only the batch knows.
struct Job {
    std::uint32_t threads = 1; // its share of the run's threads
    std::uint32_t index = 0;   // its place in the source list
    std::uint32_t offset = 0;  // where a tree's file's path below its folder begins, or 0
    std::string name;
    std::string owner;          // the source whose output name it takes, or ""
    bool has_decisions = false; // with --apply: the record's line had decisions
    Decisions decisions;        // those decisions
    bool has_gains = false;     // a series' gains (ln, per channel) after them
    double gains[3] = {0, 0, 0};
};
bool send_job(int fd, const Job& job);
bool receive_job(int fd, Job* job);

// The batch's side of a worker's thread grant: a word of memory shared with
// the worker (a sealed memfd), which the worker reads before each stage of
// its file. When fewer files are left than workers, the batch raises the
// grants of those still running, so that cores left idle serve them from
// their next stage on; every stage gives the same bytes on any thread
// count, so the outputs do not change. Without a memfd (fd -1) the worker
// keeps its job's share.
struct ThreadGrant {
    int fd = -1;
    std::uint32_t* word = nullptr;
    ThreadGrant() = default;
    ThreadGrant(ThreadGrant&& other) noexcept;
    ThreadGrant& operator=(ThreadGrant&& other) noexcept;
    ThreadGrant(const ThreadGrant&) = delete;
    ThreadGrant& operator=(const ThreadGrant&) = delete;
    ~ThreadGrant() { release(); }
    void set(std::uint32_t threads) const;
    // Once the worker has its copy: the mapping stays, the descriptor goes.
    void drop_descriptor() noexcept;
    void release() noexcept;
};
ThreadGrant make_thread_grant();

// The worker's side: the threads the batch grants its file now, or 0 when
// it has no grant (outside a worker, or without a memfd).
int worker_thread_grant();

// A worker's whole life: the run's options, then one file after another
// from the batch process. Returns its exit status.
int run_worker();

} // namespace quenfix
