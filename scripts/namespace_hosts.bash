# The hosts of scripts/three_hosts, scripts/slurm_cluster and scripts/many_hosts, sourced by each:
# network namespaces of this machine joined by a bridge in a namespace of its own, so that nothing
# is added to the machine's own network. A namespace is entered with nsenter, not `ip netns exec`
# or `ip -n`, which also remount / and /sys and so fail where / is not a mount point (a chroot).
#
# The sourcing script sets `script`, its name for its messages, before it calls these.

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

# Removes the cgroup at $accounting, empty once the namespaces' processes have ended.
remove_accounting() {
  [[ -z "$accounting" ]] || rmdir "$accounting" ||
    echo "$script: the cgroup $accounting still holds processes" >&2
}
