#!/bin/bash
# Submits a norvex-batch run to Slurm: a job array of N shards, one per array
# task, and the merge, which starts only when every shard has finished.
#
#   submit.sh --shards N --rules FILE --parts DIR --out DIR [options] [--] INPUT...
#
#   --shards N          shares of the inputs, one array task each
#   --cpus-per-task C   CPUs of each shard and of the merge; the worker count (4)
#   --job-name NAME     the array's name; the merge is NAME-merge (norvex)
#   --run-id ID         the run's name; merge refuses parts of other names
#                       (default: the job name and the time of submission)
#   --logs DIR          the jobs' output files (default: PARTS/logs)
#   --sbatch OPTION     one more option for both jobs (--partition=..., --time=...,
#                       --mem=...); may be given several times
#
# Paths are taken relative to the folder submit.sh is run in, which is the
# jobs' working folder too; they and the job name reach sbatch and the jobs
# as single arguments (nothing here or in the job scripts passes them through
# a shell). Prints the two job ids. Exit codes: 0 submitted, 2 wrong command
# line, 1 sbatch refused.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
usage() {
  sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}
fail() {
  echo "submit.sh: $1" >&2
  exit 2
}

shards="" cpus=4 name=norvex run_id="" rules="" parts="" out="" logs=""
extra=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --shards) shards=${2-}; shift 2 || usage ;;
    --cpus-per-task) cpus=${2-}; shift 2 || usage ;;
    --job-name) name=${2-}; shift 2 || usage ;;
    --run-id) run_id=${2-}; shift 2 || usage ;;
    --rules) rules=${2-}; shift 2 || usage ;;
    --parts) parts=${2-}; shift 2 || usage ;;
    --out) out=${2-}; shift 2 || usage ;;
    --logs) logs=${2-}; shift 2 || usage ;;
    --sbatch) extra+=("${2-}"); shift 2 || usage ;;
    -h | --help) usage ;;
    --) shift; break ;;
    -*) fail "unknown option $1" ;;
    *) break ;;
  esac
done
[[ $# -gt 0 ]] || fail "no INPUT given: name PDF or ZIP files or folders"
[[ $shards =~ ^[1-9][0-9]{0,4}$ ]] || fail "--shards needs a whole number from 1 to 99999"
[[ $cpus =~ ^[1-9][0-9]{0,3}$ ]] || fail "--cpus-per-task needs a whole number from 1 to 9999"
[[ -n $rules && -n $parts && -n $out ]] || fail "--rules FILE, --parts DIR and --out DIR are needed"
[[ -r $rules ]] || fail "cannot read rules file $rules"
[[ $name != *[[:cntrl:]]* && -n $name ]] || fail "--job-name must be a plain, non-empty text"
if [[ -e $out && -n $(ls -A -- "$out" 2>/dev/null) ]]; then
  fail "output folder $out exists and is not empty: name another folder"
fi
[[ -n $run_id ]] || run_id="$name-$(date -u +%Y%m%dT%H%M%SZ)"
[[ -n $logs ]] || logs="$parts/logs"
mkdir -p -- "$parts" "$logs"

# sbatch expands %-sequences in output file names: a % of the folder's name
# is doubled to stand for itself.
pattern=${logs//%/%%}

parsable() { local id=$1; echo "${id%%;*}"; }
shard_job=$(sbatch --parsable --chdir="$PWD" --array="1-$shards" --ntasks=1 \
  --cpus-per-task="$cpus" --job-name="$name" --output="$pattern/shard-%A_%a.out" \
  "${extra[@]}" "$here/norvex-shard.sbatch" "$parts" "$rules" "$run_id" "$shards" "$@") ||
  { echo "submit.sh: sbatch refused the shards" >&2; exit 1; }
shard_job=$(parsable "$shard_job")
merge_job=$(sbatch --parsable --chdir="$PWD" --dependency="afterok:$shard_job" \
  --kill-on-invalid-dep=yes --ntasks=1 --cpus-per-task="$cpus" --job-name="$name-merge" \
  --output="$pattern/merge-%j.out" "${extra[@]}" "$here/norvex-merge.sbatch" \
  "$out" "$parts" "$shards") ||
  { echo "submit.sh: sbatch refused the merge (cancel job $shard_job)" >&2; exit 1; }
merge_job=$(parsable "$merge_job")
echo "shards: job $shard_job (array 1-$shards); merge: job $merge_job; run id: $run_id"
