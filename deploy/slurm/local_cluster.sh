#!/bin/bash
# A Slurm cluster on this one machine, for trying and checking the sharded
# norvex-batch run end to end:
#
#   sudo deploy/slurm/local_cluster.sh [--nodes M] [--cpus C] [--documents D]
#                                      [--pages P] [--bench] [--keep DIR] [--batch PATH]
#
# It needs root (network namespaces, a bridge, the daemons) and Debian's
# slurm-wlm, slurm-client and munge (scripts/install-deps.sh cluster). It
#   1. makes a bridge and M+1 network namespaces on it, one for slurmctld and
#      one for each slurmd, each with its own address on the bridge and its
#      loopback (the bridge has no address of this machine's and nothing is
#      routed: traffic stays among the namespaces);
#   2. makes a munge key of its own (in a folder only root can read; it is
#      never printed) and runs one munged for every daemon (its socket is a
#      file, seen from every namespace);
#   3. starts slurmctld and M slurmd, node i on its own C cores (taskset);
#   4. generates D invoices (deploy/slurm/make_documents.py), runs one
#      `norvex-batch run` over them, submits the same batch with submit.sh
#      as M shards and the merge, waits, and compares the merged result
#      files with the single run's, member by member for the ZIP package
#      and the workbook, by text for the PDF summary, all with the time
#      stamps of names and contents set aside; then a batch whose shards
#      fail (its merge must be cancelled, nothing written) and a shard run
#      again alone after its part was lost (the merge must match again);
#   5. with --bench, also runs the batch on 1, 2, ..., M nodes and prints
#      the throughput, the speed-up against one node, the merge's share of
#      the run's time and each shard's peak memory against its input.
# Everything it made (namespaces, bridge, daemons, files) is removed when it
# ends, also when it fails or is interrupted; --keep DIR keeps the work
# folder's results in DIR. Exit codes: 0 the merged files are identical,
# 1 they differ or a step failed, 2 wrong command line, 77 this machine cannot
# run it (not root, no Slurm, no network namespaces).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
nodes=3 cpus=3 documents=2400 pages=3 bench=0 keep="" batch="$root/build/norvex-batch"
while [[ $# -gt 0 ]]; do
  case $1 in
    --nodes) nodes=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --documents) documents=$2; shift 2 ;;
    --pages) pages=$2; shift 2 ;;
    --bench) bench=1; shift ;;
    --keep) keep=$2; shift 2 ;;
    --batch) batch=$2; shift 2 ;;
    *) sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
[[ $nodes =~ ^[1-9]$ && $cpus =~ ^[1-9][0-9]?$ && $documents =~ ^[1-9][0-9]*$ &&
  $pages =~ ^[1-9][0-9]?$ ]] || {
  echo "local_cluster: --nodes 1-9, --cpus 1-99, --documents N and --pages 1-99 are whole numbers" >&2
  exit 2
}

skip() {
  echo "local_cluster: SKIPPED: $1" >&2
  exit 77
}
[[ $(id -u) -eq 0 ]] || skip "needs root (network namespaces, a bridge, the Slurm daemons)"
for tool in slurmctld slurmd sbatch squeue scontrol sinfo munged mungekey ip nsenter taskset python3 pdftotext; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh cluster)"
done
[[ -x $batch ]] || skip "$batch is not built (cmake --build build)"
batch=$(cd "$(dirname "$batch")" && pwd)/$(basename "$batch")

log() { echo "local_cluster: $*" >&2; }

# ---- what the script makes, removed at the end whatever happens ----
tag="nvx$$"
bridge="${tag}br"
subnet="10.213.$(($$ % 200 + 20))"
namespaces=()
pids=()
work=""
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  # Jobs still queued or running on this cluster go first, then the daemons,
  # then anything left inside the namespaces.
  if ((${#pids[@]} > 1)); then in_ns c timeout 5 scancel --full --quiet --user=root 2>/dev/null || true; fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  for ns in "${namespaces[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  ip link del "$bridge" 2>/dev/null || true
  if [[ -n $work ]]; then
    if [[ -n $keep ]]; then
      mkdir -p "$keep"
      cp -r "$work/results" "$work/logs" "$keep/" 2>/dev/null || true
    fi
    rm -rf "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

work=$(mktemp -d /tmp/norvex-slurm.XXXXXX)
chmod 0755 "$work"
mkdir -p "$work"/{etc,state,logs,results}
mkdir -m 0700 "$work/key"
mkdir -m 0755 "$work/munge"

# ---- network: a bridge and one namespace per daemon ----
ip link add "$bridge" type bridge 2>/dev/null || skip "cannot make a bridge here"
ip link set "$bridge" up
add_namespace() { # name address
  local ns="${tag}$1" host="${tag}h$1"
  ip netns add "$ns" || skip "cannot make network namespaces here"
  namespaces+=("$ns")
  ip link add "$host" type veth peer name eth0 netns "$ns"
  ip link set "$host" master "$bridge" up
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$2/24" dev eth0
  ip -n "$ns" link set eth0 up
}
add_namespace c "$subnet.1"
for ((i = 1; i <= nodes; i++)); do add_namespace "n$i" "$subnet.$((10 + i))"; done
in_ns() { # namespace command...
  local ns="${tag}$1"
  shift
  # nsenter, not "ip netns exec": that mounts a sysfs of its own, without
  # the cgroup folders slurmd needs.
  nsenter --net="/run/netns/$ns" env SLURM_CONF="$work/etc/slurm.conf" "$@"
}
# A daemon in the background, its process id in pids: the function's
# subshell becomes the daemon (nsenter, env and taskset exec in turn).
daemon_in_ns() { # namespace log command...
  local ns="${tag}$1" out=$2
  shift 2
  (exec nsenter --net="/run/netns/$ns" env SLURM_CONF="$work/etc/slurm.conf" "$@" \
    >>"$out" 2>&1) &
  pids+=($!)
}

# ---- munge: a key of our own, in a folder only root can enter ----
(umask 077 && mungekey --create --keyfile="$work/key/munge.key" >/dev/null 2>&1)
socket="$work/munge/munge.socket"
munged --foreground --key-file="$work/key/munge.key" --socket="$socket" \
  --pid-file="$work/munge/munged.pid" --seed-file="$work/munge/munged.seed" \
  --log-file="$work/logs/munged.log" --num-threads=4 2>>"$work/logs/munged.log" &
pids+=($!)
for _ in $(seq 50); do [[ -S $socket ]] && break; sleep 0.1; done
[[ -S $socket ]] || { log "munged did not start (see its log)"; exit 1; }

# ---- Slurm ----
total_cpus=$(nproc)
node_lines=""
for ((i = 1; i <= nodes; i++)); do
  node_lines+="NodeName=n$i NodeAddr=$subnet.$((10 + i)) NodeHostname=n$i CPUs=$cpus State=UNKNOWN"$'\n'
done
# Partition p<i> holds the nodes n1 .. n<i>: the bench runs the batch on
# one, two, ... of them.
partitions=""
for ((i = 1; i <= nodes; i++)); do
  partitions+="PartitionName=p$i Nodes=n[1-$i] MaxTime=INFINITE State=UP"
  if ((i == nodes)); then partitions+=" Default=YES"; fi
  partitions+=$'\n'
done
cat >"$work/etc/slurm.conf" <<CONF
ClusterName=norvextest
SlurmctldHost=$(hostname -s)($subnet.1)
MailProg=/bin/true
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
SlurmUser=root
SlurmdUser=root
SlurmctldPort=6817
SlurmdPort=6818
StateSaveLocation=$work/state/ctld
SlurmdSpoolDir=$work/state/%n
SlurmctldPidFile=$work/state/slurmctld.pid
SlurmdPidFile=$work/state/slurmd-%n.pid
SlurmctldLogFile=$work/logs/slurmctld.log
SlurmdLogFile=$work/logs/slurmd-%n.log
SlurmctldDebug=info
SlurmdDebug=info
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/builtin
SchedulerParameters=batch_sched_delay=0
SlurmdParameters=config_overrides
ReturnToService=2
MpiDefault=none
SwitchType=switch/none
PlugStackConfig=$work/etc/plugstack.conf
MinJobAge=600
KillWait=5
InactiveLimit=0
$node_lines
$partitions
CONF
: >"$work/etc/plugstack.conf"
mkdir -p "$work/state/ctld"
for ((i = 1; i <= nodes; i++)); do mkdir -p "$work/state/n$i"; done

daemon_in_ns c "$work/logs/slurmctld.out" slurmctld -D -i -f "$work/etc/slurm.conf"
for ((i = 1; i <= nodes; i++)); do
  first=$(((i - 1) * cpus))
  last=$((first + cpus - 1))
  if ((last >= total_cpus)); then
    log "node n$i would need cores $first-$last, this machine has $total_cpus: it shares cores"
    first=$((first % total_cpus))
    last=$(((first + cpus - 1) % total_cpus))
    ((last >= first)) || last=$((total_cpus - 1))
  fi
  daemon_in_ns "n$i" "$work/logs/slurmd-n$i.out" \
    taskset -c "$first-$last" slurmd -D -N "n$i" -f "$work/etc/slurm.conf"
done
# Up to a minute for every node to be idle; a daemon that ends stops the wait.
ready=0
for _ in $(seq 60); do
  for pid in "${pids[@]}"; do
    kill -0 "$pid" 2>/dev/null || { log "a daemon ended at start (see below)"; break 2; }
  done
  idle=$(in_ns c timeout 5 sinfo -h -N -p "p$nodes" -t idle -o %N 2>/dev/null | wc -l || true)
  if [[ $idle -eq $nodes ]]; then ready=1; break; fi
  sleep 1
done
if ((!ready)); then
  log "the nodes did not come up:"
  tail -n 5 "$work"/logs/*.log >&2
  exit 1
fi
log "cluster up: slurmctld at $subnet.1, nodes n1-n$nodes with $cpus cores each"

# ---- the batch ----
data="$work/data"
python3 "$root/deploy/slurm/make_documents.py" --count "$documents" --pages "$pages" --out "$data"
cd "$data"
secs() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }

# Runs the batch on `shards` nodes (partition p<shards>) and waits for its
# merge; prints the seconds from submission to the merge's end.
# The job name and the parts folder hold characters a shell would act on:
# they must reach Slurm and the jobs as they are.
cluster_run() { # shards results-name
  local shards=$1 out="$work/results/$2" parts="$work/results/$2 parts; 100% \$(id)" start end
  local merge_id
  start=$(secs)
  local line
  line=$(in_ns c env NORVEX_BATCH="$batch" "$root/deploy/slurm/submit.sh" --shards "$shards" \
    --cpus-per-task "$cpus" --job-name "norvex \$(id) \`id\` $2" --rules rules.json --parts "$parts" \
    --out "$out" --sbatch "--partition=p$shards" -- inputs)
  merge_id=${line#*merge: job }
  merge_id=${merge_id%%;*}
  # squeue lists the merge while it is pending or running.
  while in_ns c timeout 10 squeue -h -j "$merge_id" -o %i 2>/dev/null | grep -q .; do
    sleep 0.2
  done
  end=$(secs)
  local state
  state=$(in_ns c scontrol show job "$merge_id" -o 2>/dev/null | grep -o 'JobState=[A-Z_]*' || true)
  if [[ $state != "JobState=COMPLETED" || ! -f $out/report.json ]]; then
    log "the cluster run on $shards nodes did not complete ($state); its job output:"
    cat "$parts"/logs/*.out >&2 || true
    return 1
  fi
  echo "$start $end"
}

log "one run over $(find inputs -type f | wc -l) input files"
t0=$(secs)
taskset -c "0-$((cpus - 1))" "$batch" run --rules rules.json --out "$work/results/single" \
  --workers "$cpus" inputs >"$work/logs/single.out"
t1=$(secs)
cat "$work/logs/single.out" >&2

log "the same batch as $nodes shards on the cluster"
read -r c0 c1 < <(cluster_run "$nodes" merged) || exit 1
cat "$work/results/merged parts; 100% \$(id)"/logs/*.out >&2
log "$nodes shards and the merge took $(calc "$c1 - $c0") s from submission"

python3 "$root/deploy/slurm/compare_results.py" "$work/results/single" "$work/results/merged"
log "merged files identical to the single run's"

# Waits for job `1` to leave the queue and prints its state.
job_state() {
  while in_ns c timeout 10 squeue -h -j "$1" -o %i 2>/dev/null | grep -q .; do sleep 0.2; done
  in_ns c scontrol show job "$1" -o 2>/dev/null | grep -o 'JobState=[A-Z_]*' | cut -d= -f2 || true
}

log "a batch whose rules do not parse: the shards fail, the merge is cancelled"
printf '{"validations": ' >broken_rules.json
line=$(in_ns c env NORVEX_BATCH="$batch" "$root/deploy/slurm/submit.sh" --shards "$nodes" \
  --cpus-per-task "$cpus" --job-name failing --rules broken_rules.json \
  --parts "$work/results/failing.parts" --out "$work/results/failing" -- inputs)
merge_id=${line#*merge: job }
merge_id=${merge_id%%;*}
state=$(job_state "$merge_id")
if [[ $state != CANCELLED || -e $work/results/failing ]] ||
  ! grep -q 'does not parse' "$work/results/failing.parts"/logs/shard-*.out; then
  log "the failing batch's merge ended $state; expected CANCELLED and no result folder"
  exit 1
fi

log "a shard that died is run again alone, then merged"
parts="$work/results/merged parts; 100% \$(id)"
run_id=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["run_id"])' \
  "$parts/1/norvex_part.json")
rm -rf -- "$parts/$nodes"
in_ns c env NORVEX_BATCH="$batch" sbatch --wait --quiet --array="$nodes" --cpus-per-task="$cpus" \
  --partition="p$nodes" --output="$work/logs/rerun-%A_%a.out" \
  "$root/deploy/slurm/norvex-shard.sbatch" "$parts" rules.json "$run_id" "$nodes" inputs
in_ns c env NORVEX_BATCH="$batch" sbatch --wait --quiet --cpus-per-task="$cpus" \
  --partition="p$nodes" --output="$work/logs/rerun-merge-%j.out" \
  "$root/deploy/slurm/norvex-merge.sbatch" "$work/results/rerun" "$parts" "$nodes"
python3 "$root/deploy/slurm/compare_results.py" "$work/results/single" "$work/results/rerun"
log "the rerun's merged files are identical to the single run's too"

if ((bench)); then
  echo "== norvex-batch on Slurm: $documents documents of 1 to $pages pages, $cpus cores per node =="
  printf 'one run without Slurm, %d cores (reference): %.2f s\n' "$cpus" "$(calc "$t1 - $t0")"
  # Other work on the machine takes cores from the nodes: the figures below
  # hold only when this is well under the cores left free.
  printf 'load average before the runs: %s on %d cores\n' "$(cut -d' ' -f1 /proc/loadavg)" "$total_cpus"
  base=""
  for ((m = 1; m <= nodes; m++)); do
    read -r b0 b1 < <(cluster_run "$m" "bench$m") || exit 1
    whole=$(calc "$b1 - $b0")
    rate=$(calc "$documents / $whole")
    [[ -n $base ]] || base=$rate
    speedup=$(calc "$rate / $base")
    parts="$work/results/bench$m parts; 100% \$(id)"
    # The merge alone, on the cores of one node, over the same parts.
    list=()
    for ((k = 1; k <= m; k++)); do list+=("$parts/$k"); done
    g0=$(secs)
    taskset -c "0-$((cpus - 1))" "$batch" merge --out "$work/results/bench$m.merge" \
      --workers "$cpus" -- "${list[@]}" >/dev/null
    g1=$(secs)
    merge=$(calc "$g1 - $g0")
    # The shards alone: from submission to the last part's manifest.
    last=$(stat -c '%.9Y' "$parts"/*/norvex_part.json | sort -n | tail -n1)
    shards_secs=$(calc "$last - $b0")
    [[ -n ${base_shards:-} ]] || base_shards=$shards_secs
    printf '%d node(s): %.2f s, %.0f documents/s, speed-up %.2f (%.2f of linear per node); ' \
      "$m" "$whole" "$rate" "$speedup" "$(calc "$speedup / $m")"
    printf 'shards alone %.2f s (speed-up %.2f); ' "$shards_secs" "$(calc "$base_shards / $shards_secs")"
    printf 'merge %.2f s (%.1f%% of the run)\n' "$merge" "$(calc "100 * $merge / $whole")"
    grep -h 'norvex-batch: shard' "$parts"/logs/*.out | sed 's/^/    /'
  done
  printf 'load average after the runs: %s\n' "$(cut -d' ' -f1 /proc/loadavg)"
fi
