#!/usr/bin/env python3
"""How long velto-targets takes to read a large image store: a temporary store
of N sparse images, then `velto-targets --no-apply` (configuration only, no
tgtd) run several times; prints every run and the median wall time.

    velto_targets_bench.py [--targets scripts/velto-targets] [--store build/.../velto-store]
                           [--images 20000] [--runs 5]

--store sets VELTO_STORE for the run (velto-targets otherwise finds the
velto-store beside it or on PATH). Give --targets another copy of the script
(e.g. an older one from git) to compare.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--targets", default=os.path.join(REPO, "scripts", "velto-targets"))
    ap.add_argument("--store", default="")
    ap.add_argument("--images", type=int, default=20000)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="velto-targets-bench.")
    try:
        os.chmod(work, 0o755)
        store = os.path.join(work, "images")
        os.mkdir(store)
        for i in range(args.images):
            with open(os.path.join(store, "image-%05d.img" % i), "wb") as f:
                f.truncate(1 << 30)
        config = os.path.join(work, "velto.toml")
        with open(config, "w") as f:
            f.write('[storage]\nimages_path = "%s"\n' % store)
        env = dict(os.environ)
        if args.store:
            env["VELTO_STORE"] = os.path.abspath(args.store)
        times = []
        for run in range(args.runs):
            output = os.path.join(work, "conf-%d" % run, "velto.conf")
            started = time.monotonic()
            p = subprocess.run([args.targets, "--config", config, "--output", output, "--no-apply"],
                               env=env, capture_output=True, text=True)
            took = time.monotonic() - started
            if p.returncode != 0:
                raise SystemExit("velto-targets failed (%d): %s" % (p.returncode, p.stderr))
            with open(output) as f:
                targets = sum(1 for line in f if line.startswith("<target "))
            if targets != args.images:
                raise SystemExit("%d targets written for %d images" % (targets, args.images))
            times.append(took)
            print("run %d: %.2f s for %d images" % (run + 1, took, args.images), flush=True)
        print("median of %d runs: %.2f s (min %.2f, max %.2f) for %d images"
              % (len(times), statistics.median(times), min(times), max(times), args.images))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
