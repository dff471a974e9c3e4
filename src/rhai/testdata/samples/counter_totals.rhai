// Keeps a million readings of an interface's packet counter, one per interval, then adds them
// up: a speed test of growing an array and of iterating over it.

const READINGS = 1_000_000;

print(`Storing ${READINGS} readings...`);

let started = timestamp();
let readings = [];

for interval in 0..READINGS {
    readings.push(interval % 1000);         // packets seen in that interval
}

print(`Stored after ${started.elapsed} s`);

let packets = 0;

for count in readings {
    packets += count;
}

print(`Packets in all intervals = ${packets}`);
print(`Done after ${started.elapsed} s`);
