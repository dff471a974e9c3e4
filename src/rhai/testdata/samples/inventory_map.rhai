// Names every device of an inventory after its site, rack, role and unit, files each under its
// name in one map, adds up what the names lead back to, and empties the map again.

print("Building the inventory...");

let started = timestamp();

let sites = ["ams", "fra", "lon", "par", "waw", "hel", "sto", "mad"];
let roles = ["core", "dist", "access", "fw", "lb", "oob"];

let names = [];

for site in sites {
    for rack in 1..=25 {
        for role in roles {
            for unit in 1..=120 {
                names.push(`${site}-r${rack}-${role}${unit}`);
            }
        }
    }
}

let inventory = #{};
let serial = 0;

for name in names {
    inventory[name] = serial;
    serial += 1;
}

let filed = inventory.len();
let total = 0;

for name in names {
    total += inventory[name];
}

for name in names {
    inventory.remove(name);
}

print(`Devices: ${filed}, sum of serials = ${total}, left after removal: ${inventory.len()}`);
print(`Done after ${started.elapsed} s`);
