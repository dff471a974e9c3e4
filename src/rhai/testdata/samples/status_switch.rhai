// Sorts readings of several kinds with one `switch`: exact values of each kind, a range with a
// condition, a plain range, and a default that names the kind it was given.

let readings = [1, 2, 99.9, "dormant", 5, 42, 1000, 'q', false, 64, 33, ()];

for reading in readings {
    switch reading {
        1 => print("up"),
        2 => print("down"),
        99.9 => print(`Percentile: ${reading}`),
        "dormant" => print(`${reading}: waiting for traffic`),
        0..=100 if reading % 2 == 0 => print(`Even queue depth: ${reading}`),
        0..=100 => print(`Odd queue depth: ${reading}`),
        _ => print(`Unclassified <${reading}> of type ${type_of(reading)}`),
    }
}
