// Makes one deferred check per port, each a closure over its own port number, and runs them all
// afterwards: every closure must still see the port it was made for.

const PORTS = 64;
// Weights repeat every 8 ports: 1 + 2 + ... + 128 = 2^8 - 1, once for each group of 8.
const EXPECTED = PORTS / 8 * (2 ** 8 - 1);

let checks = [];

for port in 0..PORTS {
    checks.push(|| 2 ** (port % 8));
}

print(`Running ${checks.len()} deferred checks...`);

let total = 0;

for check in checks {
    total += check.call();
}

print(`Weighted total = ${total} (expected ${EXPECTED})`);
