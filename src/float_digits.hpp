// The shortest decimal that reads back as a given double.
#pragma once

#include <cstdint>

// A positive finite double as `digits` times ten to `exponent`: the fewest
// digits that read back as that double, and of those the nearest to it (ties
// to an even last digit). What float.__repr__ and std::to_chars find too.
struct Decimal {
    std::uint64_t digits;  // no trailing zero
    int exponent;
};

// `value` is finite and greater than zero.
Decimal shortest_decimal(double value);
