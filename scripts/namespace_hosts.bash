# The hosts of scripts/three_hosts, scripts/slurm_cluster, scripts/many_hosts and
# scripts/slow_network, sourced by each: network namespaces of this machine joined by a bridge in
# a namespace of its own, so that nothing is added to the machine's own network. A namespace is
# entered with nsenter, not `ip netns exec` or `ip -n`, which also remount / and /sys and so fail
# where / is not a mount point (a chroot).
#
# The sourcing script's lines begin with its name, `script`. Its arguments are read by
# read_arguments, with a `usage` of its own, or by read_launch_arguments; the functions below also
# read `tag` (the prefix of the host namespaces' names), `switch` (the bridge's namespace),
# `namespaces` (all of the run's), `work` (the run's folder, with `hostfile` and `launch_agent`),
# `subnet`, `program` and `hosts`.

script="$(basename "$0")"

# Says $* as the script's failure and exits 1.
fail() {
  echo "$script: $*" >&2
  exit 1
}

# The programs of the build folder $1: `program` (bucket_sort_mpi) and `reference` (bucket_sort).
use_build() {
  build="$(realpath "$1")"
  program="$build/bucket_sort_mpi"
  reference="$build/bucket_sort"
}

# Reads the script's arguments, `[OPTION ...] [BUILD_DIR]`: the script's take_option reads the
# option at $1, with the arguments after it, and sets `taken` to how many it read, or calls usage.
# The one argument that is no option is the build folder (default build), whose programs are then used.
read_arguments() {
  local build_dir=build taken
  while (($#)); do
    if [[ $1 == -* ]]; then
      take_option "$@"
      shift "$taken"
    else
      build_dir=$1
      shift
    fi
  done
  use_build "$build_dir"
}

# Reads the arguments of a script that times launches on N hosts,
# `[SIZE_OPTION N] [--count COUNT] [--runs R] [BUILD_DIR]`: $1 is the size's option, $2 the name of
# the variable it sets, and the arguments follow. Each variable keeps the script's default where its
# option is not given. The hosts share one /24, so N is 1 to 249.
read_launch_arguments() {
  local size_option=$1
  local -n size=$2
  shift 2
  usage() {
    echo "usage: scripts/$script [$size_option N] [--count COUNT] [--runs R] [BUILD_DIR]" >&2
    exit 2
  }
  take_option() {
    case $1 in
      "$size_option" | --count | --runs)
        if (($# < 2)) || [[ ! "$2" =~ ^[0-9]+$ ]]; then usage; fi
        case $1 in
          --count) count=$2 ;;
          --runs) runs=$2 ;;
          *)
            size=$2
            ((size >= 1 && size <= 249)) || usage
            ;;
        esac
        taken=2
        ;;
      *) usage ;;
    esac
  }
  read_arguments "$@"
}

# The names of a run of hosts 1 to $2 on subnet $3, unique to it through the prefix $1 so that
# runs side by side do not meet, and its folder; all of it removed when the script ends.
begin_run() {
  tag=$1
  switch="${tag}sw"
  mapfile -t hosts < <(seq 1 "$2")
  subnet=$3
  namespaces=("${hosts[@]/#/${tag}h}" "$switch")
  work="$(mktemp -d)"
  clean_up_on_exit
}

# Has end_run run when the script ends, also on failure or on SIGINT and SIGTERM, which end the
# script with their usual status.
clean_up_on_exit() {
  trap end_run EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# Removes what the run made: its namespaces with whatever runs in them (all of it ours: daemons,
# jobs, filters), its folder and its cgroup; says FAILED where the script fails.
end_run() {
  local status=$?
  trap - EXIT INT TERM
  set +e
  remove_namespaces "${namespaces[@]}"
  rm -rf "$work"
  remove_accounting
  if ((status != 0)); then
    echo "$script: FAILED" >&2
  fi
  exit "$status"
}

# Whether this machine lets us make network namespaces; prints why not.
namespaces_allowed() {
  if ! ip netns add "bucket_sort_probe_$$" 2>/dev/null; then
    echo "$script: skipped: this machine does not let us make network namespaces"
    return 1
  fi
  ip netns delete "bucket_sort_probe_$$"
}

# ip(8) run in the network namespace $1.
ip_in() {
  local namespace=$1
  shift
  nsenter --net="/run/netns/$namespace" ip "$@"
}

# The namespace $1 with a bridge in it, which add_host joins the hosts to.
add_switch() {
  ip netns add "$1"
  ip_in "$1" link add bridge type bridge
  ip_in "$1" link set bridge up
}

# The host namespace $2 on switch $1, at address $3 (a /24) on its eth0, whose other end is port
# $4 of the bridge.
add_host() {
  local switch=$1 namespace=$2 address=$3 port=$4
  ip netns add "$namespace"
  ip_in "$namespace" link set lo up
  ip_in "$switch" link add "$port" type veth peer name eth0 netns "$namespace"
  ip_in "$switch" link set "$port" master bridge up
  ip_in "$namespace" addr add "$address/24" dev eth0
  ip_in "$namespace" link set eth0 up
}

# Ends whatever runs in each namespace named, all of it ours, and deletes the namespace.
remove_namespaces() {
  local name
  for name in "$@"; do
    if ip netns list | grep -qw "$name"; then
      ip netns pids "$name" | xargs -r kill -9 2>/dev/null || true
      timeout 10 sh -c 'while [ -n "$(ip netns pids "$1")" ]; do sleep 0.1; done' wait "$name" ||
        echo "$script: processes of namespace $name outlived kill -9" >&2
      ip netns delete "$name"
    fi
  done
}

# mpirun on host 1, with one process on each host of the hostfile, each started by a daemon that
# the launch agent starts, all of them over TCP on the subnet alone; the arguments are mpirun's.
job_from_host1() {
  nsenter --net="/run/netns/${tag}h1" unshare --uts sh -c 'hostname host1 && exec "$@"' job \
    mpirun -q --hostfile "$work/hostfile" --map-by node -np "${#hosts[@]}" --bind-to none \
    --mca plm rsh --mca plm_rsh_agent "$work/launch_agent" --mca plm_rsh_no_tree_spawn 1 \
    --mca oob_tcp_if_include "$subnet" --mca btl_tcp_if_include "$subnet" --mca btl tcp,self \
    "$@"
}

# Drops, and counts, every frame that the bridge would forward from or to host $1's port.
cut_off() {
  nsenter --net="/run/netns/$switch" nft -f - <<EOF
table bridge lost_host {
  chain forward {
    type filter hook forward priority 0; policy accept;
    iifname "port$1" counter drop
    oifname "port$1" counter drop
  }
}
EOF
}
dropped_packets() {
  nsenter --net="/run/netns/$switch" nft list table bridge lost_host |
    grep -o 'packets [0-9]*' | awk '{ sum += $2 } END { print sum + 0 }'
}

# A host lost in the middle of a --output job, in one of two ways: cut off the network (every
# frame from or to its port dropped at the bridge, both directions, as if its cable were pulled),
# or killed outright (every process in its namespace sent SIGKILL). Open MPI notices a daemon that
# dies, since its connections close, but not a host that falls silent, to which TCP goes on
# retransmitting for many minutes; so the job runs under mpirun --timeout. Either way the job must
# end within the limit and a slack, with a non-zero status, and leave a file without the closing
# lines.
#
# Runs the job of $2 values at $3 threads under a limit of $4 s, loses host 3 the way $1 says (cut
# or kill) once the file exists, and checks that the job ends within the limit and $5 s more.
# Whatever of the job still runs afterwards, on any host, is ended.
lose_host() {
  local how=$1 count=$2 threads=$3 limit=$4 slack=$5
  local file="$work/lost_$1" status=0 start=$SECONDS left dropped h
  local deadline=$((SECONDS + limit + slack))
  echo "== echo $count | mpirun --timeout $limit -np ${#hosts[@]} bucket_sort_mpi $threads" \
    "--output FILE, host 3 lost ($how)"
  echo "$count" | job_from_host1 --timeout "$limit" "$program" "$threads" --output "$file" \
    >"$work/lost.out" 2>"$work/lost.err" &
  local pid=$!
  until [[ -e "$file" ]]; do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" || status=$?
      cat "$work/lost.err" >&2
      echo "$script: the job ended with status $status before it made its file" >&2
      exit 1
    fi
    if ((SECONDS >= deadline)); then
      echo "$script: the job made no file within $((limit + slack)) s" >&2
      exit 1
    fi
    sleep 0.05
  done
  case $how in
    cut) cut_off 3 ;;
    kill)
      ip netns pids "${tag}h3" | xargs -r kill -9 2>/dev/null || true
      while [[ -n "$(ip netns pids "${tag}h3")" ]]; do
        if ((SECONDS >= deadline)); then
          echo "$script: the processes of host 3 outlived SIGKILL" >&2
          exit 1
        fi
        sleep 0.05
      done
      ;;
  esac
  while kill -0 "$pid" 2>/dev/null; do
    if ((SECONDS >= deadline)); then
      echo "$script: the job did not end within its limit of $limit s and $slack s more" >&2
      exit 1
    fi
    sleep 0.1
  done
  wait "$pid" || status=$?
  echo "ended after $((SECONDS - start)) s with status $status; standard error:"
  cat "$work/lost.err"
  left="$(ip netns pids "${tag}h3" | xargs -r ps -o comm= -p | tr '\n' ' ')" || true
  echo "the file holds $(stat -c %s "$file") bytes; still running on host3: ${left:-nothing}"
  if ((status == 0)); then
    echo "$script: the job that lost host 3 ($how) ended with status 0" >&2
    exit 1
  fi
  if grep -q -e '^Time : ' -e '^Numbers : ' -e '^Processes : ' "$file"; then
    echo "$script: the job that lost host 3 ($how) left a file with closing lines" >&2
    exit 1
  fi
  if [[ $how == cut ]]; then
    dropped="$(dropped_packets)"
    echo "the bridge dropped $dropped packets from or to host3"
    if ((dropped == 0)); then
      echo "$script: the bridge dropped no packet of the job after the cut" >&2
      exit 1
    fi
    nsenter --net="/run/netns/$switch" nft delete table bridge lost_host
  fi
  for h in "${hosts[@]}"; do ip netns pids "${tag}h$h" | xargs -r kill -9 2>/dev/null || true; done
}

# Writes, at $1, what ssh HOST COMMAND would do for Open MPI's launcher, for a host named by its
# address 10.x.y.H: run the shell command line in the namespace $2hH, under the host name hostH.
write_launch_agent() {
  cat >"$1" <<EOF
#!/bin/sh
while [ "\${1#-}" != "\$1" ]; do shift; done
host=\$1
shift
exec nsenter --net="/run/netns/$2h\${host##*.}" unshare --uts sh -c "hostname host\${host##*.} && \$*"
EOF
  chmod +x "$1"
}

# A cgroup of the run's, named $1, whose processor time cpu_used reads: cpuacct, or cgroup v2's
# cpu.stat. Sets accounting to its folder, or to nothing where none can be made.
make_accounting() {
  accounting=""
  if [[ "$(stat -f -c %T /sys/fs/cgroup 2>/dev/null)" == cgroup2fs ]]; then
    mkdir "/sys/fs/cgroup/$1" 2>/dev/null && accounting="/sys/fs/cgroup/$1"
  elif [[ -d /sys/fs/cgroup/cpuacct ]]; then
    mkdir "/sys/fs/cgroup/cpuacct/$1" 2>/dev/null && accounting="/sys/fs/cgroup/cpuacct/$1"
  fi
  return 0
}

# Processor time of the cgroup at $accounting so far, in microseconds.
cpu_used() {
  if [[ -f "$accounting/cpuacct.usage" ]]; then
    echo $(($(cat "$accounting/cpuacct.usage") / 1000))
  else
    awk '$1 == "usage_usec" { print $2 }' "$accounting/cpu.stat"
  fi
}

# Removes the cgroup at $accounting, where the run made one: empty once the namespaces' processes
# have ended.
remove_accounting() {
  [[ -z "${accounting:-}" ]] || rmdir "$accounting" ||
    echo "$script: the cgroup $accounting still holds processes" >&2
}
