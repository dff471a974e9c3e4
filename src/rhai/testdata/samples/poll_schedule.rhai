// Lays the polls of nineteen poll groups on a timeline of a million seconds, the group with
// interval k polling every k seconds from second k on, then finds the seconds no group polls
// and the busiest second.

const HORIZON = 1_000_000;

let started = timestamp();

let polls = [];
polls.pad(HORIZON + 1, 0);

for interval in 2..=20 {
    for second in range(interval, HORIZON + 1, interval) {
        polls[second] += 1;
    }
}

let idle = 0;
let peak = 0;
let peak_at = 0;

for second in 1..=HORIZON {
    let busy = polls[second] > 0;

    if !busy {
        idle += 1;
        continue;
    }

    if polls[second] > peak {
        peak = polls[second];
        peak_at = second;
    }
}

print(`Idle seconds: ${idle} of ${HORIZON}`);
print(`Busiest second: ${peak_at} with ${peak} polls`);
print(`Laid out and scanned in ${started.elapsed} s`);
