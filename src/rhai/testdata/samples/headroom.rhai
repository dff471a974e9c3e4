// An `if` used as a value in the middle of an arithmetic expression, through either branch.

let link_mbps = 1000;
let used_mbps = 380;
let burst_mbps = 1240;

let spare_kbps = if used_mbps <= link_mbps {
    link_mbps - used_mbps
} else {
    0
} * 1000;

let dropped_kbps = if burst_mbps <= link_mbps { 0 } else { burst_mbps - link_mbps } * 1000;

print(`Spare on the uplink: ${spare_kbps} kbit/s`);
print(`Dropped in a burst: ${dropped_kbps} kbit/s`);
