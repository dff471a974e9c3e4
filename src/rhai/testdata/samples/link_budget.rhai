// Precedence and grouping in arithmetic: products before sums, powers before products.

let budget_bytes = (1500 + 18) * 4 - 72 / 8 % 5;

print(budget_bytes);
print(2 + 3 * 4 ** 2);
