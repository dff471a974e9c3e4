// Doubles a retry delay until it reaches a minute, printing each wait.

let delay = 1;

while delay < 60 {
    print(delay);
    delay *= 2;
}
