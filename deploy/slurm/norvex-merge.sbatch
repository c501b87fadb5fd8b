#!/bin/bash
# The merge of a sharded norvex-batch run: writes the result files of the
# whole run to OUT from the parts PARTS/1 .. PARTS/N. Submitted by submit.sh
# after the shards' array job (--dependency=afterok), so it runs only when
# every shard has finished:
#
#   sbatch --dependency=afterok:JOB norvex-merge.sbatch OUT PARTS N
#SBATCH --job-name=norvex-merge
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=4
set -euo pipefail

if [[ $# -ne 3 ]]; then
  echo "norvex-merge: usage: norvex-merge.sbatch OUT PARTS N" >&2
  exit 2
fi
out=$1 parts=$2 shards=$3
list=()
for ((k = 1; k <= shards; k++)); do list+=("$parts/$k"); done

exec "${NORVEX_BATCH:-norvex-batch}" merge --out "$out" --workers "${SLURM_CPUS_PER_TASK:-1}" \
  -- "${list[@]}"
