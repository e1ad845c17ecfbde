#include "frontend/batch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/image_state.h"
#include "core/messages.h"
#include "core/parallel.h"
#include "core/paths.h"
#include "core/run_options.h"
#include "core/stage_hook.h"
#include "core/status.h"
#include "frontend/deflicker.h"
#include "frontend/output_name.h"
#include "frontend/pipeline.h"
#include "frontend/record.h"
#include "frontend/report.h"
#include "frontend/texts.h"
#include "frontend/worker.h"
#include "imageio/registry.h"
#include "imageio/safe_write.h"

namespace quenfix {

namespace {

struct Chunk {
    MessageStream stream;
    std::string text;
};

struct FileJob {
    std::string name;
    std::string output_name;        // empty when the name is too long to build
    std::vector<std::size_t> after; // earlier files that must have finished first
    std::vector<Chunk> lines;       // what the file wrote, in order
    FileOutcome report;             // its row of the report (with --report)
    bool started = false, finished = false, failed = false;
    bool rewritten = false; // an earlier file's output is this source
    std::uint64_t memory = 0;
};

struct Worker {
    pid_t pid = -1;
    int jobs = -1;
    int results = -1;
    long file = -1; // the file it runs, or -1
    bool ready = false;
    Stage stage = Stage::none;
    std::string pending;                         // bytes of a record not yet complete
    std::chrono::steady_clock::time_point heard; // its last record, or the start of its file
    ThreadGrant grant;                           // the threads its file may use now
};

int signal_pipe[2] = {-1, -1};

extern "C" void on_batch_signal(int sig) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(signal_pipe[1], &byte, 1);
}

// The thread count of a worker: the run's threads shared among the workers
// (one each for a full batch; every one for a single file).
int worker_count(int threads, std::size_t files) {
    return int(std::size_t(threads) < files ? std::size_t(threads) : files);
}

// The passes of a --deflicker run: the first measures every file and
// prints and writes nothing; the second writes with the first's decisions
// and the series' gains.
enum class Pass { plain, measure, write };

class Batch {
  public:
    // `series`: for the write pass, each file's first-pass outcome with its
    // gains (in_series), in source order.
    explicit Batch(const std::vector<std::string>& names, Pass pass = Pass::plain,
                   const std::vector<FileOutcome>* series = nullptr);
    int run();
    // Each file's outcome (the measure pass: what it measured).
    std::vector<FileOutcome> outcomes() const;

  private:
    void plan();
    bool ready(const FileJob& f) const;
    bool dispatch_one();
    Worker* idle_worker();
    bool spawn(Worker& w);
    void read_results(Worker& w);
    void take_pending(Worker& w);
    void take_record(Worker& w, RecordType type, const std::string& data);
    void finish(Worker& w, bool failed);
    void share_threads();
    void worker_died(Worker& w);
    void print_finished();
    int watchdog_wait();
    void stop_silent_workers();
    void stop_workers();
    [[noreturn]] void interrupted(int sig);
    int write_report(bool finished_only);

    std::vector<FileJob> files_;
    std::vector<Worker> workers_;
    std::size_t max_workers_ = 1;
    int worker_threads_ = 1; // the team each worker starts: the run's threads
    std::uint64_t budget_ = 0;
    std::uint64_t in_flight_ = 0;
    int running_ = 0;
    std::size_t first_waiting_ = 0;
    std::size_t unstarted_ = 0;
    std::size_t next_print_ = 0;
    bool any_failed_ = false;
    bool spawn_broken_ = false;
    Pass pass_ = Pass::plain;
    const std::vector<FileOutcome>* series_ = nullptr;
};

Batch::Batch(const std::vector<std::string>& names, Pass pass,
             const std::vector<FileOutcome>* series)
    : pass_(pass), series_(series) {
    files_.resize(names.size());
    unstarted_ = names.size();
    for (std::size_t i = 0; i < names.size(); ++i)
        files_[i].name = names[i];
    const int threads = run_options.requested_threads > 0 ? run_options.requested_threads : 1;
    max_workers_ = std::size_t(worker_count(threads, names.size()));
    if (max_workers_ < 1) max_workers_ = 1;
    worker_threads_ = threads;
    budget_ = available_memory();
    if (budget_ == 0) budget_ = UINT64_MAX;
    plan();
}

// A file waits for every earlier one that writes what it reads, or that
// reads or writes what it writes: the order of the one-at-a-time run, for
// the files whose order can change a result or a message.
void Batch::plan() {
    std::map<std::string, std::vector<std::size_t>> touched, written;
    for (std::size_t j = 0; j < files_.size(); ++j) {
        FileJob& f = files_[j];
        char output[text_capacity];
        if (build_output_name(f.name.c_str(), output) == status_ok) f.output_name = output;
        const std::string source = path_key(f.name);
        const std::string target = f.output_name.empty() ? std::string() : path_key(output);
        for (std::size_t i : written[source])
            f.after.push_back(i);
        f.rewritten = !written[source].empty();
        if (!target.empty())
            for (std::size_t i : touched[target])
                f.after.push_back(i);
        touched[source].push_back(j);
        if (!target.empty()) {
            touched[target].push_back(j);
            written[target].push_back(j);
        }
    }
}

bool Batch::ready(const FileJob& f) const {
    for (std::size_t i : f.after)
        if (!files_[i].finished) return false;
    return true;
}

Worker* Batch::idle_worker() {
    for (Worker& w : workers_)
        if (w.pid > 0 && w.file < 0) return &w;
    if (spawn_broken_) return nullptr;
    for (Worker& w : workers_)
        if (w.pid <= 0) return spawn(w) ? &w : nullptr;
    if (workers_.size() < max_workers_) {
        workers_.emplace_back();
        if (spawn(workers_.back())) return &workers_.back();
        workers_.pop_back();
    }
    return nullptr;
}

// Starts a file, if a worker and the memory budget allow: the first ready
// one in source order, so that the console shows steady progress; towards
// the end of the batch the largest of the ready ones left (one started last
// would finish long after the others, alone). Files that wait for others
// are passed over; one that waits for memory is not, so a large file is
// never starved by smaller ones.
bool Batch::dispatch_one() {
    while (first_waiting_ < files_.size() && files_[first_waiting_].started)
        ++first_waiting_;
    const std::size_t tail = 2 * max_workers_;
    const std::size_t window = unstarted_ <= tail ? tail : 1;
    std::size_t chosen = files_.size(), seen = 0;
    for (std::size_t j = first_waiting_; j < files_.size() && seen < window; ++j) {
        FileJob& f = files_[j];
        if (f.started) continue;
        ++seen;
        if (!ready(f)) continue;
        // Measured only now, where an earlier file may have written it; else
        // as the tree's listing found it. A worker and the engine's tables
        // take some room of their own.
        if (f.memory == 0) {
            const auto listed = source_list.probes.find(f.name);
            const bool known = !f.rewritten && listed != source_list.probes.end();
            const Probe probe = known ? listed->second : probe_file(f.name.c_str());
            const char* output = f.output_name.empty() ? nullptr : f.output_name.c_str();
            f.memory = probe_memory(probe, memory_plan_for(output, probe)) + worker_overhead;
        }
        if (chosen == files_.size() || f.memory > files_[chosen].memory) chosen = j;
    }
    if (chosen == files_.size()) return false;
    {
        const std::size_t j = chosen;
        FileJob& f = files_[j];
        if (!admit(in_flight_, f.memory, budget_, running_)) return false;
        Worker* w = idle_worker();
        if (!w) return false;
        // The run's threads shared among the files that are left: one each
        // in a full batch, more for the last ones, all for a single file.
        const std::size_t left = unstarted_ + std::size_t(running_);
        const std::size_t sharing = left < max_workers_ ? left : max_workers_;
        const std::uint32_t threads =
            std::uint32_t(worker_threads_ / int(sharing) > 1 ? worker_threads_ / int(sharing) : 1);
        Job job;
        job.threads = threads;
        w->grant.set(threads);
        job.index = std::uint32_t(j);
        job.offset = std::uint32_t(tree_offset(f.name)); // a tree's file
        job.name = f.name;
        job.owner = output_owner(f.name);
        // With --apply, the file's decisions from the record, which only the
        // batch reads.
        const Decisions* applied = apply_wanted() ? apply_decisions_for(f.name) : nullptr;
        job.has_decisions = applied != nullptr;
        if (applied) job.decisions = *applied;
        // The series' second pass: the first's decisions and the gains.
        if (pass_ == Pass::write) {
            const FileOutcome& first = (*series_)[j];
            job.has_decisions = first.series.kept && first.engine;
            job.decisions = first.adjust.decisions;
            job.has_gains = first.in_series;
            std::copy(first.gain.ln_gain, first.gain.ln_gain + 3, job.gains);
        } else if (const double* gains = applied ? apply_gains_for(f.name) : nullptr) {
            job.has_gains = true;
            std::copy(gains, gains + 3, job.gains);
        }
        if (!send_job(w->jobs, job)) {
            worker_died(*w);
            return true; // try again with another worker
        }
        f.started = true;
        --unstarted_;
        w->file = long(j);
        w->stage = Stage::none;
        w->heard = std::chrono::steady_clock::now();
        ++running_;
        in_flight_ += f.memory;
        return true;
    }
    return false;
}

bool Batch::spawn(Worker& w) {
    int jobs[2], results[2];
    if (::pipe2(jobs, O_CLOEXEC) != 0) return false;
    if (::pipe2(results, O_CLOEXEC) != 0) {
        ::close(jobs[0]);
        ::close(jobs[1]);
        return false;
    }
    ThreadGrant grant = make_thread_grant();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Fresh descriptors above the standard ones, then 3, 4 and 5 (closed
        // without a grant).
        const int in = ::fcntl(jobs[0], F_DUPFD_CLOEXEC, 10);
        const int out = ::fcntl(results[1], F_DUPFD_CLOEXEC, 10);
        const int shared = grant.fd >= 0 ? ::fcntl(grant.fd, F_DUPFD_CLOEXEC, 10) : -1;
        if (in < 0 || out < 0 || ::dup2(in, job_fd) < 0 || ::dup2(out, result_fd) < 0) ::_exit(127);
        if (shared < 0 ? ::close(grant_fd) < 0 && errno != EBADF : ::dup2(shared, grant_fd) < 0)
            ::_exit(127);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        std::signal(SIGPIPE, SIG_DFL);
        // Idle threads spin only briefly before they sleep, so that the
        // processors they would burn serve other files (see the README).
        ::unsetenv("OMP_WAIT_POLICY");
        ::setenv("GOMP_SPINCOUNT", "10000", 1);
        char name[sizeof worker_name];
        std::memcpy(name, worker_name, sizeof worker_name);
        char* const argv[] = {name, nullptr};
        ::execv("/proc/self/exe", argv);
        ::_exit(127);
    }
    ::close(jobs[0]);
    ::close(results[1]);
    grant.drop_descriptor();
    if (pid < 0) {
        ::close(jobs[1]);
        ::close(results[0]);
        return false;
    }
    w = Worker{};
    w.pid = pid;
    w.jobs = jobs[1];
    w.results = results[0];
    w.grant = std::move(grant);
    RunOptions options = run_options;
    options.threads = worker_threads_;
    if (!write_all(w.jobs, &options, sizeof options)) {
        worker_died(w);
        return false;
    }
    return true;
}

void Batch::take_record(Worker& w, RecordType type, const std::string& data) {
    if (type == record_ready) w.ready = true;
    if (w.file < 0) return;
    FileJob& f = files_[std::size_t(w.file)];
    switch (type) {
    case record_out:
        f.lines.push_back({message_out, data});
        break;
    case record_error:
        f.lines.push_back({message_error, data});
        break;
    case record_stage:
        if (data.size() == 1 && data[0] > char(Stage::none) && data[0] <= char(Stage::writing))
            w.stage = Stage(data[0]);
        break;
    case record_done:
        finish(w, data.empty() || data[0] != 0);
        break;
    case record_ready:
        break;
    case record_report:
        outcome_read(data, &f.report);
        if (pass_ == Pass::write) {
            // What the first pass measured, and the file's place in the series.
            const FileOutcome& first = (*series_)[std::size_t(w.file)];
            if (first.series.kept && first.engine) f.report.adjust = first.adjust;
            f.report.in_series = first.in_series;
            f.report.gain = first.gain;
        }
        break;
    }
}

void Batch::read_results(Worker& w) {
    char buffer[65536];
    const ssize_t n = ::read(w.results, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
        worker_died(w);
        return;
    }
    w.heard = std::chrono::steady_clock::now();
    w.pending.append(buffer, std::size_t(n));
    take_pending(w);
}

void Batch::take_pending(Worker& w) {
    std::size_t at = 0;
    while (w.pending.size() - at >= 5) {
        std::uint32_t size;
        std::memcpy(&size, w.pending.data() + at + 1, 4);
        if (w.pending.size() - at - 5 < size) break;
        const RecordType type = RecordType(w.pending[at]);
        take_record(w, type, w.pending.substr(at + 5, size));
        at += 5 + std::size_t(size);
    }
    w.pending.erase(0, at);
}

void Batch::finish(Worker& w, bool failed) {
    FileJob& f = files_[std::size_t(w.file)];
    f.finished = true;
    f.failed = failed;
    any_failed_ |= failed;
    --running_;
    in_flight_ -= f.memory;
    w.file = -1;
    share_threads();
}

// Once every file has started, the files still running share the run's
// threads: the cores of a worker left idle go to the others from their next
// stage on.
void Batch::share_threads() {
    if (unstarted_ > 0 || running_ <= 0) return;
    const int each = worker_threads_ / running_, more = worker_threads_ % running_;
    int k = 0;
    for (const Worker& w : workers_)
        if (w.pid > 0 && w.file >= 0) {
            w.grant.set(std::uint32_t(std::max(1, each + (k < more ? 1 : 0))));
            ++k;
        }
}

// The file fails as its stage would fail: the same lines as a reader, the
// transforms or a writer that failed there, after whatever it had written.
void Batch::worker_died(Worker& w) {
    ::close(w.jobs);
    ::close(w.results);
    int status = 0;
    while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!w.ready) {
        // It never ran (the program could not be started again): its file
        // goes back to the queue, and no more workers are tried.
        spawn_broken_ = true;
        if (w.file >= 0) {
            FileJob& f = files_[std::size_t(w.file)];
            f.started = false;
            ++unstarted_;
            --running_;
            in_flight_ -= f.memory;
            if (std::size_t(w.file) < first_waiting_) first_waiting_ = std::size_t(w.file);
        }
    } else if (w.file >= 0) {
        FileJob& f = files_[std::size_t(w.file)];
        if (!f.output_name.empty()) remove_temporary_files_of(f.output_name.c_str(), long(w.pid));
        if (report_wanted())
            remove_temporary_files_of((report_files_folder() + "/").c_str(), long(w.pid));
        if (!run_options.silent) f.lines.push_back({message_out, "\n"});
        std::string error;
        if (w.stage == Stage::correcting)
            error = text::memory_error;
        else if (w.stage == Stage::saving || w.stage == Stage::writing)
            error = std::string(text::error_file) + f.name + text::cannot_be_saved;
        else
            error = std::string(text::error_file) + f.name + text::cannot_be_loaded;
        f.lines.push_back({message_error, error});
        f.report.name = f.name;
        f.report.status = 1;
        f.report.error = error.substr(0, error.find_last_not_of('\n') + 1);
        finish(w, true);
    }
    w.pid = -1;
    w.jobs = w.results = -1;
}

// The page of the files' rows in source order (an interrupted run: of the
// files that finished).
int Batch::write_report(bool finished_only) {
    if (!entries_wanted()) return status_ok;
    // The page shows the files that finished; the record has a line for
    // every source, "not done" for the others.
    std::vector<FileOutcome> rows, lines;
    std::size_t not_done = 0;
    for (std::size_t j = 0; j < files_.size(); ++j) {
        const FileJob& f = files_[j];
        FileOutcome e = f.report;
        if (e.name.empty()) e.name = f.name;
        e.index = long(j);
        if (finished_only && !f.finished) {
            if (report_wanted()) report_remove_thumbnails(j); // what it had written of them
            ++not_done;
            FileOutcome unfinished;
            unfinished.name = f.name;
            unfinished.index = long(j);
            unfinished.status = -1; // not done
            lines.push_back(unfinished);
            continue;
        }
        rows.push_back(e);
        lines.push_back(e);
    }
    int rc = status_ok;
    if (report_wanted() && report_write(rows, not_done) != 0) rc = status_failed;
    if (record_wanted() && record_write(lines) != 0) rc = status_failed;
    return rc;
}

void Batch::print_finished() {
    while (next_print_ < files_.size() && files_[next_print_].finished) {
        // The measure pass prints nothing: its files print in the write pass.
        if (pass_ != Pass::measure)
            for (const Chunk& c : files_[next_print_].lines)
                msg_replay(c.stream, c.text.c_str());
        files_[next_print_].lines.clear();
        ++next_print_;
    }
}

// Milliseconds until the first running worker has been silent for the
// watchdog's time, or -1 (no watchdog, nothing running).
int Batch::watchdog_wait() {
    if (run_options.watchdog <= 0) return -1;
    const auto now = std::chrono::steady_clock::now();
    long long wait = -1;
    for (const Worker& w : workers_)
        if (w.pid > 0 && w.file >= 0) {
            const auto due = w.heard + std::chrono::seconds(run_options.watchdog);
            const long long ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
            const long long left = ms < 0 ? 0 : ms + 1;
            if (wait < 0 || left < wait) wait = left;
        }
    return wait > 1000000 ? 1000000 : int(wait);
}

// A worker that has said nothing for the watchdog's time is stopped (it may
// wait for ever on a thread a library could not start, or be stopped
// itself): its file fails as its stage would.
void Batch::stop_silent_workers() {
    if (run_options.watchdog <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    for (Worker& w : workers_)
        if (w.pid > 0 && w.file >= 0 &&
            now - w.heard >= std::chrono::seconds(run_options.watchdog)) {
            FileJob& f = files_[std::size_t(w.file)];
            ::kill(w.pid, SIGKILL);
            worker_died(w);
            f.lines.push_back({message_error, "error: no progress for " +
                                                  std::to_string(run_options.watchdog) +
                                                  " seconds, the file was stopped\n"});
        }
}

// Every worker is asked to stop (woken first, in case it was stopped
// itself), given a moment to remove what it was writing, then killed.
void Batch::stop_workers() {
    constexpr auto grace = std::chrono::seconds(2);
    for (const Worker& w : workers_)
        if (w.pid > 0) {
            ::kill(w.pid, SIGTERM);
            ::kill(w.pid, SIGCONT);
        }
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (Worker& w : workers_) {
        if (w.pid <= 0) continue;
        while (::waitpid(w.pid, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(w.pid, SIGKILL);
                while (::waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            ::usleep(5000);
        }
    }
}

// Every worker stops and removes what it was writing; what is finished in
// order is printed; then the signal ends this process as it would have
// ended the one-at-a-time run.
void Batch::interrupted(int sig) {
    stop_workers();
    // What the workers said before they ended: a file that finished just
    // now is listed with the others.
    for (Worker& w : workers_) {
        if (w.pid <= 0) continue;
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(w.results, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) w.pending.append(buffer, std::size_t(n));
        take_pending(w);
    }
    for (Worker& w : workers_)
        if (w.pid > 0) {
            ::close(w.jobs);
            ::close(w.results);
            if (w.file >= 0 && !files_[std::size_t(w.file)].output_name.empty())
                remove_temporary_files_of(files_[std::size_t(w.file)].output_name.c_str(),
                                          long(w.pid));
            // What it was writing for the report, too.
            if (report_wanted())
                remove_temporary_files_of((report_files_folder() + "/").c_str(), long(w.pid));
        }
    // Every file that finished, in source order, the unfinished passed over;
    // then the run says it was interrupted.
    // (--deflicker's first pass prints and writes nothing.)
    for (; next_print_ < files_.size() && pass_ != Pass::measure; ++next_print_)
        if (files_[next_print_].finished)
            for (const Chunk& c : files_[next_print_].lines)
                msg_replay(c.stream, c.text.c_str());
    if (pass_ != Pass::measure)
        write_report(true);
    else
        record_release();
    msg_error("interrupted\n");
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    ::_exit(128 + sig);
}

int Batch::run() {
    if (::pipe2(signal_pipe, O_CLOEXEC) != 0) return status_failed;
    struct sigaction action {};
    action.sa_handler = on_batch_signal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(sig, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    while (next_print_ < files_.size()) {
        while (dispatch_one()) {
        }
        std::vector<pollfd> fds{{signal_pipe[0], POLLIN, 0}};
        std::vector<Worker*> polled;
        for (Worker& w : workers_)
            if (w.pid > 0 && w.file >= 0) {
                fds.push_back({w.results, POLLIN, 0});
                polled.push_back(&w);
            }
        if (polled.empty()) {
            // Nothing runs and nothing could start, so no worker could be
            // had: every file before the rest is printed, and the rest is
            // processed here, one at a time.
            print_finished();
            install_write_guard();
            start_thread_team(run_options.threads);
            for (; next_print_ < files_.size(); ++next_print_) {
                FileJob& f = files_[next_print_];
                if (pass_ == Pass::write) {
                    const FileOutcome& first = (*series_)[next_print_];
                    apply_take_job(first.series.kept && first.engine ? &first.adjust.decisions
                                                                     : nullptr,
                                   first.in_series ? first.gain.ln_gain : nullptr);
                }
                report_start_file(next_print_, f.name.c_str());
                if (process_file(f.name.c_str()) != 0) any_failed_ = true;
                if (const FileOutcome* r = report_current()) f.report = *r;
            }
            break;
        }
        const int ready = ::poll(fds.data(), nfds_t(fds.size()), watchdog_wait());
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) {
            stop_silent_workers();
            print_finished();
            continue;
        }
        if (fds[0].revents & POLLIN) {
            unsigned char sig = 0;
            if (::read(signal_pipe[0], &sig, 1) == 1) interrupted(sig);
        }
        for (std::size_t k = 0; k < polled.size(); ++k)
            if (fds[k + 1].revents & (POLLIN | POLLHUP | POLLERR)) read_results(*polled[k]);
        print_finished();
    }
    // The workers end when their job pipes close.
    for (Worker& w : workers_)
        if (w.pid > 0) {
            ::close(w.jobs);
            ::close(w.results);
            while (::waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            w.pid = -1;
        }
    install_write_guard();
    if (pass_ != Pass::measure && write_report(false) != 0) any_failed_ = true;
    std::signal(SIGPIPE, SIG_DFL);
    ::close(signal_pipe[0]);
    ::close(signal_pipe[1]);
    return any_failed_ ? status_failed : status_ok;
}

} // namespace

std::vector<FileOutcome> Batch::outcomes() const {
    std::vector<FileOutcome> out;
    for (const FileJob& f : files_) {
        out.push_back(f.report);
        // A file that failed leaves the series.
        if (!f.finished || f.failed) out.back().series.kept = false;
    }
    return out;
}

int run_batch(const std::vector<std::string>& names) {
    if (names.empty()) return status_ok;
    if (!run_options.deflicker) {
        Batch batch(names);
        return batch.run();
    }
    // --deflicker: measure every file, find the series' gains, then write.
    run_options.deflicker_pass = 1;
    std::vector<FileOutcome> series;
    {
        Batch first(names, Pass::measure);
        first.run();
        series = first.outcomes();
    }
    std::vector<SeriesStats> kept;
    for (const FileOutcome& o : series)
        if (o.series.kept) kept.push_back(o.series);
    const std::vector<SeriesGain> gains = series_gains(kept, run_options.deflicker);
    for (std::size_t j = 0, k = 0; j < series.size(); ++j)
        if (series[j].series.kept) {
            series[j].in_series = true;
            series[j].gain = gains[k++];
        }
    run_options.deflicker_pass = 2;
    Batch second(names, Pass::write, &series);
    const int rc = second.run();
    run_options.deflicker_pass = 0;
    return rc;
}

} // namespace quenfix
