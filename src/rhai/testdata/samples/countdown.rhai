// A million rounds of the plainest loop there is: what one counted step costs.

let polls_left = 1_000_000;
let started = timestamp();

while polls_left > 0 {
    polls_left -= 1;
}

print(`Counted down in ${started.elapsed} s`);
print(`Polls left: ${polls_left}`);
