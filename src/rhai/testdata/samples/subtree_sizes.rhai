// Counts the devices of a tree-shaped network by visiting each of them: every switch links to
// the same number of switches one level down. Mostly function calls, so a speed test of them.

const FANOUT = 3;
const LEVELS = 12;
const ROUNDS = 3;
// One root, then FANOUT times as many devices on each level below: a geometric series.
const EXPECTED = (FANOUT ** (LEVELS + 1) - 1) / (FANOUT - 1);

fn devices_below(levels, fanout) {
    if levels == 0 {
        1
    } else {
        let total = 1;
        for link in 0..fanout {
            total += devices_below(levels - 1, fanout);
        }
        total
    }
}

print(`Walking a ${FANOUT}-way tree ${LEVELS} levels deep, ${ROUNDS} times`);

let counted;
let started = timestamp();

for round in 0..ROUNDS {
    counted = devices_below(LEVELS, FANOUT);
}

print(`Walk time: ${started.elapsed} s`);
print(`Devices in the tree: ${counted}`);

if counted != EXPECTED {
    print(`Miscounted: the tree holds ${EXPECTED} devices`);
}
