/*
 * Hands the process arguments to quenfix_main, leaving its parallel default on.
 */
#include "frontend/command_line.h"

int main(int argc, char** argv) {
    return quenfix::quenfix_main(argc, argv);
}
