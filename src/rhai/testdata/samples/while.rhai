// This script runs a while loop.

let x = 10;

while x > 0 {
    print(x);
    x -= 1;
}
