# shellcheck shell=bash disable=SC2034 # slurm_node_cpus is read by the caller
# A private one-node Slurm for the scripts that run korvint under it
# (tests/cluster/run.sh, bench/cluster). Source this file, then:
#
#   slurm_node_start            makes the private directory $slurm_dir (set
#                               once mktemp has made it) with the munge key,
#                               slurm.conf, cgroup.conf, the daemons' state,
#                               spools and logs ($slurm_dir/log/); starts
#                               munged, slurmctld and slurmd in the background
#                               and returns once the node is idle, with
#                               SLURM_CONF exported. $slurm_node_cpus holds
#                               the node's CPUs as slurmd counts them.
#   slurm_node_stop [JOB...]    cancels those jobs if any of their tasks are
#                               left, then stops the daemons by pid (newest
#                               first). It keeps $slurm_dir: the caller removes
#                               it or keeps it for its logs. It is meant for
#                               the caller's EXIT trap, which must be in place
#                               before slurm_node_start, and works whatever
#                               point the start reached.
#
# The caller defines die MESSAGE, which reports a start-up failure and does not
# return. Starting the daemons needs root and Debian's slurmctld, slurmd,
# slurm-client and munge; no systemd is needed.

slurm_dir=
slurm_pids=()   # daemons, stopped in reverse order
slurm_node_cpus=

# Ports nobody listens on, so that a system Slurm or another private node on
# the same machine does not answer in our place.
slurm_node_listening_ports() {
    local _ local_address state
    cat /proc/net/tcp /proc/net/tcp6 2>/dev/null |
        while read -r _ local_address _ state _; do
            if [ "$state" = 0A ]; then echo $((16#${local_address##*:})); fi
        done
}
slurm_node_free_port() { # [PORT_TAKEN]
    local used p
    used=$(slurm_node_listening_ports)
    for _ in $(seq 100); do
        p=$((20000 + RANDOM % 20000))
        if ! grep -qx "$p" <<<"$used" && [ "$p" != "${1:-}" ]; then
            echo "$p"
            return
        fi
    done
    return 1
}

slurm_node_start() {
    local dir
    dir=$(mktemp -d /tmp/korvint-cluster.XXXXXX)
    slurm_dir=$dir
    # munged wants every directory above its socket searchable by all.
    chmod 711 "$dir"
    mkdir -m 700 "$dir/munge" "$dir/state" "$dir/spool" "$dir/log"
    mkdir -m 755 "$dir/run" "$dir/etc"

    local ctld_port slurmd_port
    ctld_port=$(slurm_node_free_port) || die "no free port"
    slurmd_port=$(slurm_node_free_port "$ctld_port") || die "no free port"

    head -c 1024 /dev/urandom > "$dir/munge/munge.key"
    chmod 400 "$dir/munge/munge.key"
    local munge_socket=$dir/run/munge.socket
    munged --foreground --key-file="$dir/munge/munge.key" --socket="$munge_socket" \
        --pid-file="$dir/run/munged.pid" --seed-file="$dir/munge/munged.seed" \
        --log-file="$dir/log/munged.log" >"$dir/log/munged.out" 2>&1 &
    slurm_pids+=($!)

    local host node node_name
    host=$(hostname -s)
    # "NodeName=... CPUs=... RealMemory=...": the machine as slurmd sees it.
    node=$(slurmd -C | head -n 1)
    case $node in NodeName=*) ;; *) die "slurmd -C printed no node line: $node" ;; esac
    node_name=${node%% *}
    node_name=${node_name#NodeName=}
    slurm_node_cpus=$(sed -n 's/.* CPUs=\([0-9]*\).*/\1/p' <<<"$node")
    cat >"$dir/etc/slurm.conf" <<EOF
ClusterName=korvint-test
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$munge_socket
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/run/slurmctld.pid
SlurmdPidFile=$dir/run/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
MailProg=/bin/true
MpiDefault=none
# Without systemd and cgroup delegation only these two work.
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SchedulerType=sched/backfill
# Start the next tasks of an array as soon as earlier ones end.
SchedulerParameters=batch_sched_delay=0
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
ReturnToService=2
$node NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=batch Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF
    # Without a cgroup.conf job steps fail while the job itself reports success.
    printf 'CgroupPlugin=autodetect\nIgnoreSystemd=yes\n' >"$dir/etc/cgroup.conf"
    export SLURM_CONF=$dir/etc/slurm.conf

    for _ in $(seq 50); do
        [ -S "$munge_socket" ] && break
        sleep 0.1
    done
    [ -S "$munge_socket" ] || die "munged did not start: $(cat "$dir/log/munged.out")"

    slurmctld -D -f "$SLURM_CONF" >"$dir/log/slurmctld.out" 2>&1 &
    slurm_pids+=($!)
    slurmd -D -f "$SLURM_CONF" >"$dir/log/slurmd.out" 2>&1 &
    slurm_pids+=($!)

    local state=
    for _ in $(seq 300); do
        state=$(sinfo -h -n "$node_name" -o %T 2>/dev/null || true)
        [ "$state" = idle ] && break
        sleep 0.1
    done
    [ "$state" = idle ] || die "the Slurm node did not become idle (state '$state')"
}

slurm_node_stop() { # [JOB...]
    local ids
    ids=$(IFS=,; echo "$*")
    if [ -n "$ids" ] && [ -n "$(squeue -h -j "$ids" 2>/dev/null)" ]; then
        scancel "$@" 2>/dev/null || true
        for _ in $(seq 50); do
            [ -z "$(squeue -h -j "$ids" 2>/dev/null)" ] && break
            sleep 0.1
        done
    fi
    local i pid
    for ((i = ${#slurm_pids[@]} - 1; i >= 0; i--)); do
        pid=${slurm_pids[i]}
        kill "$pid" 2>/dev/null || continue
        for _ in $(seq 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    slurm_pids=()
    # slurmctld leaves its pid file behind.
    if [ -n "$slurm_dir" ]; then rm -f "$slurm_dir"/run/*.pid; fi
}
