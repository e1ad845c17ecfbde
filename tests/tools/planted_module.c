/* A module a test plants where the program might look for its HEIF module:
   its constructor writes the file QUENFIX_PLANTED_MARK names, so that a
   test sees whether it ever ran. PLANTED_VERSION is the version it
   claims, in its table and in its mark. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void ran(void) {
    const char* mark = getenv("QUENFIX_PLANTED_MARK");
    if (mark) {
        const int fd = open(mark, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) close(fd);
    }
}

static int refuse(const char* name) {
    (void)name;
    return 1;
}

struct HeifModule {
    const char* version;
    int (*load)(const char*);
    int (*save_heic)(const char*);
    int (*save_avif)(const char*);
    const char* (*libraries)(void);
};

static const char* none(void) {
    return "planted\n";
}

__attribute__((used)) const char quenfix_heif_mark[] = "quenfix-module:" PLANTED_VERSION;
const struct HeifModule quenfix_heif_module = {PLANTED_VERSION, refuse, refuse, refuse, none};
