// Pairs every cell of one walked row with every cell of another. Agents answer with values of
// any kind, so the cells are mixed; comparing kinds that cannot be compared is simply false.

let row = ["sw-core-1", 48, 99.5, false, 'A', 7, "never reached"];
let other = [(), 'k', 250, 17, "down", 0.25, 1500.5];

for (cell, col) in row {
    for (value, pos) in other {
        if value > 100 { continue; }        // true for the two numbers above 100 only

        print(`(${col}, ${pos}) = (${cell}, ${value})`);
    }

    if cell == 7 { break; }
}

for ttl in range(8, 0, -3) {                // counts down, stopping before 0
    print(`ttl ${ttl}`);
}
