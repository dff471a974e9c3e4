//! This script runs a complex expression.

print("The result should be 230:");

let x = (12 + 34) * 5;

print(x);
