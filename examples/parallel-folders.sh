#!/usr/bin/env bash
# Corrects every folder tree directly under SRC into OUT/<folder name> with
# GNU parallel, one subtree at a time on each host (quenfix itself uses all
# of a host's processors, and -R walks the subtree, mirrored under OUT): this host, and the ssh logins in HOSTS (GNU parallel's
# --sshlogin list; ":" is this host). SRC and OUT must be the same paths on
# every host (a shared file system). The job log lets a rerun take up only
# the folders that failed or never ran (--resume-failed), and --skipexisting
# makes a folder that was cut short do only the files it had not finished.
# Usage: examples/parallel-folders.sh SRC OUT [HOSTS]
set -euo pipefail
src=$1 out=$2 hosts=${3:-:}
mkdir -p "$out"
find "$src" -mindepth 1 -maxdepth 1 -type d | sort |
  parallel --jobs 1 --joblog "$out/jobs.log" --resume-failed --sshlogin "$hosts" \
    "mkdir -p '$out'/{/} && ${QUENFIX:-quenfix} -s -a -R --skipexisting -o '$out'/{/} {}"
