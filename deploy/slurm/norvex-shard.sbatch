#!/bin/bash
# One shard of a norvex-batch run: array task K of N validates the K-th share
# of the inputs and writes its part to PARTS/K. Submitted by submit.sh:
#
#   sbatch --array=1-N --cpus-per-task=C norvex-shard.sbatch PARTS RULES RUN_ID N INPUT...
#
# The worker count is the job's --cpus-per-task. A rerun of a task (a shard
# that died, or a requeue) replaces its part. norvex-batch is taken from
# $NORVEX_BATCH when set, else from PATH.
#SBATCH --job-name=norvex-shard
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=4
set -euo pipefail

if [[ $# -lt 5 ]]; then
  echo "norvex-shard: usage: norvex-shard.sbatch PARTS RULES RUN_ID N INPUT..." >&2
  exit 2
fi
parts=$1 rules=$2 run_id=$3 shards=$4
shift 4
shard=${SLURM_ARRAY_TASK_ID:?norvex-shard: not an array task: submit with --array=1-N}

exec "${NORVEX_BATCH:-norvex-batch}" run --rules "$rules" --out "$parts/$shard" \
  --shard "$shard/$shards" --run-id "$run_id" --workers "${SLURM_CPUS_PER_TASK:-1}" --force \
  -- "$@"
