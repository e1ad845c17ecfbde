#include "frontend/run_options.h"

int main(int argc, char** argv) {
    return quenfix::quenfix_main(argc, argv);
}
