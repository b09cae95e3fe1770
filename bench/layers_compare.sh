#!/bin/sh
# The layer service's figures for one velto-layers program, so that two
# programs (say, before and after a change) are measured the same way:
#   - layers_bench.py --only latency,storm,memory,inline, RUNS times (each with
#     --runs 3): prepare latency of a new and an existing client, the
#     200-client storm, memory with the storm's layers, 1,000 clients over 100
#     images after a restart;
#   - layer_wait_bench.py --cases layers: the 200-client reset storm through
#     the boot director, its script latency;
#   - the Linux client's boots through its layer (tests/pxe-boot, keep and
#     reset), RUNS times: seconds from power-on to its count line.
# Every run's output is kept in OUT; the medians over the runs are printed at
# the end, with nproc and the load average before and after.
#
#   bench/layers_compare.sh PROGRAM [OUT]
#     BUILD=build/rel   a release build of this tree (velto-store, boot-warden,
#                       boot-director, panel, boot_director_storm)
#     RUNS=3            runs of each part
#     SKIP=             parts to leave out: any of bench,storm,boot
# Needs root; everything runs in network namespaces its tools make and remove.
set -eu

[ $# -ge 1 ] || { echo "usage: $0 PROGRAM [OUT]" >&2; exit 2; }
repo=$(cd "$(dirname "$0")/.." && pwd)
program=$(realpath "$1")
out=${2:-$(mktemp -d /tmp/layers-compare.XXXXXX)}
build=$(realpath "${BUILD:-$repo/build/rel}")
runs=${RUNS:-3}
skip=${SKIP:-}
[ -x "$program" ] || { echo "$0: $program is not an executable" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "$0: needs root" >&2; exit 2; }
for tool in common/registry/velto-store services/boot-warden/boot-warden \
  services/boot-director/boot-director management/panel/panel bench/boot_director_storm; do
  [ -x "$build/$tool" ] || { echo "$0: $build/$tool is missing (BUILD=...)" >&2; exit 2; }
done
mkdir -p "$out"
cd "$repo"

skipped() { case ",$skip," in *",$1,"*) return 0 ;; esac; return 1; }

{
  echo "program $program"
  echo "nproc $(nproc)"
  echo "before $(cat /proc/loadavg)"
} > "$out/machine.txt"

run=1
while [ "$run" -le "$runs" ]; do
  if ! skipped bench; then
    echo "== layers_bench run $run" >&2
    python3 bench/layers_bench.py . --store-tool "$build/common/registry/velto-store" \
      --program "$program" --runs 3 --only latency,storm,memory,inline | tee "$out/bench.$run.txt"
  fi
  if ! skipped boot; then
    echo "== Linux client boots, run $run" >&2
    python3 tests/pxe-boot/pxe_boot.py "$build/services/boot-warden/boot-warden" \
      --director="$build/services/boot-director/boot-director" --panel="$build/management/panel/panel" \
      --store="$build/common/registry/velto-store" --layers="$program" \
      bios-diskless-layers-linux-keep bios-diskless-layers-linux-reset | tee "$out/boot.$run.txt"
  fi
  run=$((run + 1))
done
if ! skipped storm; then
  echo "== reset storm through the boot director" >&2
  python3 bench/layer_wait_bench.py --director "$build/services/boot-director/boot-director" \
    --storm "$build/bench/boot_director_storm" --layers "$program" \
    --store-tool "$build/common/registry/velto-store" --cases layers --runs "$runs" | tee "$out/storm.txt"
fi
echo "after $(cat /proc/loadavg)" >> "$out/machine.txt"

python3 - "$out" "$runs" <<'EOF'
import glob, json, os, re, statistics, sys

out, runs = sys.argv[1], int(sys.argv[2])
print("\n## Medians (%s)\n" % out)
print(open(os.path.join(out, "machine.txt")).read())

def med(xs):
    return statistics.median(xs) if xs else float("nan")

# layers_bench: its last line is a JSON object of every figure.
docs = []
for path in sorted(glob.glob(os.path.join(out, "bench.*.txt"))):
    lines = open(path).read().strip().splitlines()
    if lines and lines[-1].startswith("{"):
        docs.append(json.loads(lines[-1]))
if docs:
    print("| layers_bench figure | median of %d runs | runs |\n|---|---|---|" % len(docs))
    for key in sorted(docs[0]):
        values = [d[key] for d in docs if key in d]
        if all(isinstance(v, (int, float)) for v in values):
            ms = not key.endswith((".ready", ".failed"))
            fmt = (lambda v: "%.1f ms" % (v * 1000)) if ms else str
            print("| %s | %s | %s |" % (key, fmt(med(values)), ", ".join(fmt(v) for v in values)))
        elif all(isinstance(v, dict) for v in values):
            for sub in sorted(values[0]):
                xs = [v[sub] for v in values]
                print("| %s.%s | %.1f | %s |" % (key, sub, med(xs), ", ".join("%.1f" % x for x in xs)))
    print()

# The Linux boots: "count line a, b, c s after power-on" per case.
boots = {}
for path in sorted(glob.glob(os.path.join(out, "boot.*.txt"))):
    for line in open(path):
        m = re.match(r"PASS (\S+): (\w+): counts ([^=]+) = .*count line ([\d., ]+) s after power-on", line)
        if m:
            who = [w.strip() for w in m.group(3).split(",")]
            secs = [float(x) for x in m.group(4).split(",")]
            # In the case's order (keep: A and B together, then A again).
            for i, (w, s) in enumerate(zip(who, secs)):
                boots.setdefault((m.group(1), "boot %d, client %s" % (i + 1, w)), []).append(s)
if boots:
    print("| Linux client boot | power-on to count line, median | runs |\n|---|---|---|")
    for (case, which), xs in boots.items():
        print("| %s %s | %.1f s | %s |" % (case, which, med(xs), ", ".join("%.1f" % x for x in xs)))
    print()

storm = os.path.join(out, "storm.txt")
if os.path.exists(storm):
    print("reset storm through the boot director:")
    print("".join(l for l in open(storm) if l.startswith(("run ", "|", "(", "  layers"))))
EOF
