#!/usr/bin/env python3
"""Build figures of a build folder, read from its .ninja_log: nothing is rebuilt.

For the agent alone (what `make run` builds: the binary, its libraries and the dashboard it
embeds) and for everything (what `make test` builds): the number of build steps, and the sum
of their durations as the log last recorded them. A step served by ccache counts at its hit
time, so a build from a warm cache sums far less than a first one. The log keeps no wall time
of a whole build (ninja rewrites it in no particular order), so none is given.

    build_figures.py <ninja> <build folder>

When CORVANTIS_BENCH_SUMMARY names a file, one line of these figures joins it.
"""
import os
import subprocess
import sys

AGENT = "corvantis-agent"


def ninja_lines(ninja, build, *args):
    out = subprocess.run([ninja, "-C", build, *args], check=True, capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if line]


def read_log(path):
    """Entries (start ms, end ms, output, command hash) in log order."""
    entries = []
    with open(path, encoding="utf-8", errors="replace") as log:
        for line in log:
            if line.startswith("#"):
                continue
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 5:
                continue
            entries.append((int(fields[0]), int(fields[1]), fields[3], fields[4]))
    return entries


def steps(entries):
    """One entry per step: outputs of one command share its hash and times."""
    return {(e[3], e[0], e[1]) for e in entries}


def summed_secs(entries):
    return sum(end - start for (_, start, end) in steps(entries)) / 1000


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    ninja, build = sys.argv[1], os.path.abspath(sys.argv[2])
    log = os.path.join(build, ".ninja_log")
    if not os.path.exists(log):
        print(f"FAILED: no {log}: build first")
        return 1
    agent_steps = len(ninja_lines(ninja, build, "-t", "commands", AGENT))
    all_steps = len(ninja_lines(ninja, build, "-t", "commands"))
    agent_outputs = set(ninja_lines(ninja, build, "-t", "inputs", AGENT)) | {os.path.join("src", "agent", AGENT)}
    # Every output of the current build graph ("path: rule"); the log also holds outputs of
    # steps that no longer exist.
    all_outputs = {line.rsplit(": ", 1)[0] for line in ninja_lines(ninja, build, "-t", "targets", "all")}

    latest = {}
    for entry in read_log(log):
        if entry[2] in all_outputs:
            latest[entry[2]] = entry
    agent_latest = [e for out, e in latest.items() if out in agent_outputs]
    agent_secs, all_secs = summed_secs(agent_latest), summed_secs(latest.values())
    cores = os.cpu_count() or 1
    load = os.getloadavg()

    print(f"build figures of {build} (from its .ninja_log, each step's last recorded time; ccache hits count "
          f"at their hit time; nothing rebuilt; {cores} cores, load {load[0]:.2f}/{load[1]:.2f}/{load[2]:.2f}):")
    print(f"  make run   {agent_steps} steps ({agent_steps / max(1, all_steps):.2f} of everything), "
          f"summed step time {agent_secs:.0f} s = {agent_secs / cores:.0f} s on {cores} cores at best "
          f"({len(agent_latest)} of its outputs in the log)")
    print(f"  make test  {all_steps} steps, summed step time {all_secs:.0f} s = {all_secs / cores:.0f} s on "
          f"{cores} cores at best ({len(latest)} outputs in the log)")

    path = os.environ.get("CORVANTIS_BENCH_SUMMARY")
    if path:
        with open(path, "a", encoding="utf-8") as note:
            note.write(f"build (.ninja_log, nothing rebuilt): make run builds {agent_steps} of the {all_steps} steps "
                       f"({agent_steps / max(1, all_steps):.2f}); summed recorded step time {agent_secs:.0f} s for "
                       f"make run, {all_secs:.0f} s for make test (ccache hits at their hit time); "
                       f"load {load[0]:.2f}/{load[1]:.2f}/{load[2]:.2f}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
