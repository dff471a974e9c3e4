// Maps used as objects: closures reach their own map through `this`, one writes to a variable
// outside every map, and a second object takes from the first only what it lacks.

let last_change = ();

let edge1 = #{
    name: "edge-1",
    _load: 40,
    load: || this._load,
    report: || print(`${this.name} load ${this._load}%`),
    set_load: |pct| {
        this._load = pct;
        last_change = `${this.name} -> ${pct}`;
        this.report();
    }
};

if edge1.load() < 50 {
    edge1.set_load(75);
} else {
    print("edge-1 started overloaded");
}

// This one is told how many of its two cores are busy and keeps the load in percent.
let edge2 = #{
    name: "edge-2",
    _load: 0,
    set_load: |cores_busy| {
        this._load = cores_busy * 50;
        last_change = `${this.name} -> ${this._load}`;
        this.report();
    }
};

edge2.fill_with(edge1);     // gains `load` and `report`; keeps its own name, load and setter

if edge2.load() == 0 {
    edge2.set_load(2);
} else {
    print("edge-2 did not start idle");
}

print(`Last change: ${last_change}`);
