#!/bin/bash
# A Slurm job array: task i of N corrects shard i of the list files.txt (one
# source path a line) into $OUT on the cores Slurm gave it. Submit from the
# folder that holds files.txt and examples/:
#   OUT=/shared/out sbatch --array=0-15 examples/slurm-array.sbatch
# A failed task (exit status 1) can be resubmitted alone (--array=7); it
# does only what it had not finished.
#SBATCH --job-name=quenfix
#SBATCH --cpus-per-task=16
#SBATCH --output=quenfix-%A_%a.log
set -euo pipefail
examples/shard.sh files.txt "${SLURM_ARRAY_TASK_COUNT:?}" "${SLURM_ARRAY_TASK_ID:?}" \
  "${OUT:?}" "-t${SLURM_CPUS_PER_TASK:-1}"
