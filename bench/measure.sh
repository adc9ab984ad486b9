# Sourced by the benchmarks: runs of a command measured and kept by name, and medians.
#   sample NAME CMD...   one run of CMD: its user+sys seconds, wall seconds and peak RSS
#                        (KiB) are added to cpu[NAME], wall[NAME] and rss[NAME]; NAME is
#                        added to names on its first run. Needs $work for a scratch file.
#   median N...          the median of the numbers
#   paired A B           the CPU of A over that of B, run by run (the runs of a round
#                        are paired): "median [lowest..highest]"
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
paired() {
    # shellcheck disable=SC2086 # the lists are space-separated numbers
    printf '%s\n%s\n' "${cpu[$1]}" "${cpu[$2]}" | awk '
        NR == 1 { n = split($0, a, " ") }
        NR == 2 { split($0, b, " "); for (i = 1; i <= n; i++) r[i] = a[i] / b[i] }
        END {
            for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (r[j] < r[i]) { t = r[i]; r[i] = r[j]; r[j] = t }
            printf "%.3f [%.3f..%.3f]", r[int((n + 1) / 2)], r[1], r[n] }'
}
