// Errors a script raises itself: thrown, caught with and without a name, and thrown again from
// inside a handler.

let failures = 0;

for target in ["10.0.0.1", "", "10.0.0.3"] {
    try {
        if target == "" {
            throw "no address to poll";
        }
        print(`polled ${target}`);
    } catch (reason) {
        failures += 1;
        print(`skipped: ${reason}`);
    }
}

try {
    throw #{ code: 504, text: "gateway timeout" };
} catch {}      // nothing to do: the map is dropped unread

let escalated = 0;

try {
    try {
        throw 7;
    } catch (attempts) {
        throw attempts * 6;
    }
} catch (code) {
    escalated = code;
}

print(`failures: ${failures}, rethrown: ${escalated}`);
