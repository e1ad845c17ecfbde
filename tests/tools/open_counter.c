/* A library the tests preload into the program: every process of a run
   (the batch and its workers) appends to the file QUENFIX_OPEN_LOG one
   line per file it opens by name, "ROLE open PATH", and at its end the
   format libraries it had mapped, "ROLE map NAME"; ROLE is "batch" or
   "worker". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Negative means no logging: opens made before the constructor has run, or without
   QUENFIX_OPEN_LOG, are passed on unrecorded. */
static int log_fd = -1;
static const char* role = "batch";

static void say(const char* what, const char* path) {
    if (log_fd < 0 || !path) return;
    char line[4200];
    const int n = snprintf(line, sizeof line, "%s %s %s\n", role, what, path);
    /* A line that did not fit is dropped rather than cut. One write to a descriptor opened with
       O_APPEND puts the whole line at the end of the log, so processes sharing it do not overwrite
       each other. */
    if (n > 0 && n < (int)sizeof line) {
        ssize_t w = write(log_fd, line, (size_t)n);
        (void)w;
    }
}

__attribute__((constructor)) static void start(void) {
    const char* log = getenv("QUENFIX_OPEN_LOG");
    if (!log) return;
    /* A raw system call goes round the wrappers below, so the library's own opens stay out of the
       log. */
    log_fd =
        (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    char argv0[64] = {0};
    const int fd = (int)syscall(SYS_openat, AT_FDCWD, "/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t r = read(fd, argv0, sizeof argv0 - 1);
        (void)r;
        close(fd);
    }
    /* The arguments in cmdline are separated by zero bytes, so strstr looks at the first one only,
       within its first 63 bytes. */
    if (strstr(argv0, "\x1fworker")) role = "worker";
}

__attribute__((destructor)) static void end(void) {
    static const char* const watched[] = {"libraw", "quenfix-raw", "libexiv2", "libheif",
                                          "quenfix-heif"};
    FILE* maps = NULL;
    int fd = (int)syscall(SYS_openat, AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) maps = fdopen(fd, "r");
    if (!maps) return;
    char line[4200];
    /* A library is mapped in several pieces, one line each; the flag keeps it to one log line. */
    int seen[sizeof watched / sizeof watched[0]] = {0};
    while (fgets(line, sizeof line, maps))
        for (size_t k = 0; k < sizeof watched / sizeof watched[0]; ++k)
            if (!seen[k] && strstr(line, watched[k])) {
                seen[k] = 1;
                say("map", watched[k]);
            }
    fclose(maps);
}

/* Finds the next definition after this library, normally the C library's. Calling the plain name
   would enter the wrapper again without end. */
#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static mode_t mode_of(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    /* Logged before the call, so attempts that fail are recorded too. */
    say("open", path);
    return NEXT(open)(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    say("open", path);
    return NEXT(open64)(path, flags, mode);
}
int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    /* The path is logged as given; one relative to dir is not resolved. */
    say("open", path);
    return NEXT(openat)(dir, path, flags, mode);
}
int openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    say("open", path);
    return NEXT(openat64)(dir, path, flags, mode);
}
/* With _FORTIFY_SOURCE, glibc sends opens without a mode to these entry points. They forward to
   the next plain function, not to the wrapper, so the open is logged once. */
int __open_2(const char* path, int flags) {
    say("open", path);
    return NEXT(open)(path, flags);
}
int __open64_2(const char* path, int flags) {
    say("open", path);
    return NEXT(open64)(path, flags);
}
int __openat_2(int dir, const char* path, int flags) {
    say("open", path);
    return NEXT(openat)(dir, path, flags);
}
/* The C library opens the file internally, past the open wrapper, so fopen needs its own. */
FILE* fopen(const char* path, const char* mode) {
    say("open", path);
    return NEXT(fopen)(path, mode);
}
FILE* fopen64(const char* path, const char* mode) {
    say("open", path);
    return NEXT(fopen64)(path, mode);
}
