# Sourced by the benchmarks: runs of a command measured and kept by name, and medians.
#   sample NAME CMD...   one run of CMD: its user+sys seconds, wall seconds and peak RSS
#                        (KiB) are added to cpu[NAME], wall[NAME] and rss[NAME]; NAME is
#                        added to names on its first run. Needs $work for a scratch file.
#   median N...          the median of the numbers
names=()
declare -A cpu=() wall=() rss=()
sample() {
    local name=$1; shift
    [ -n "${cpu[$name]+x}" ] || names+=("$name")
    # CPU from getrusage in microseconds (/usr/bin/time's hundredths are too coarse for a
    # job of a fraction of a second); peak memory from /usr/bin/time, whose own small
    # size is all the child starts with.
    python3 -c 'import resource, subprocess, sys, time
r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
t = time.monotonic()
subprocess.run(["/usr/bin/time", "-f", "%M", "-o", sys.argv[1] + ".rss"] + sys.argv[2:],
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
e = time.monotonic() - t
r = resource.getrusage(resource.RUSAGE_CHILDREN)
rss = open(sys.argv[1] + ".rss").read().split()[-1]
u, s = r.ru_utime - r0.ru_utime, r.ru_stime - r0.ru_stime
open(sys.argv[1], "w").write(f"{u:.6f} {s:.6f} {e:.6f} {rss}\n")' "$work/time.txt" "$@"
    local u s e m
    read -r u s e m <"$work/time.txt"
    cpu[$name]+="$(echo "$u + $s" | bc) "; wall[$name]+="$e "; rss[$name]+="$m "
}
median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }
