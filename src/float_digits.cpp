// The shortest decimal that reads back as a given double, by Ulf Adams's
// Ryu ("Ryu: fast float-to-string conversion", PLDI 2018).
//
// A double m * 2^e lies in an interval of reals that read back as it: from
// halfway to the double below to halfway to the one above, the ends included
// when m is even (reading rounds ties to even). Scaled by a power of ten
// chosen from e, the interval's two ends and the value itself become three
// integers vm < vr < vp, each computed from m with one multiplication by a
// 125-bit entry of a table of powers of five. Decimal digits are then dropped from
// all three while vp and vm still differ above the dropped ones: what is
// left is the shortest decimal inside, rounded from vr. Whether the products
// were exact (their dropped digits all zero) decides the rare ties and the
// ends of the interval.
//
// The tables are computed here at compile time from their definitions, with
// a small multiprecision integer: for q below 342, floor(2^(bits of 5^q +
// 124) / 5^q) + 1, and for i below 326 the first 125 bits of 5^i.
#include "float_digits.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace {

constexpr int mantissa_bits = 52;
constexpr int exponent_bias = 1023;
constexpr int pow5_inverse_bits = 125;
constexpr int pow5_bits = 125;
constexpr int inverse_table_size = 342;
constexpr int table_size = 326;

// ceil(log2(5^e)), and 1 for e = 0; exact for e up to 3528.
constexpr int pow5_bit_length(int e) { return static_cast<int>((static_cast<std::uint32_t>(e) * 1217359) >> 19) + 1; }
// floor(log10(2^e)), exact for e up to 1650.
constexpr int log10_pow2(int e) { return static_cast<int>((static_cast<std::uint32_t>(e) * 78913) >> 18); }
// floor(log10(5^e)), exact for e up to 2620.
constexpr int log10_pow5(int e) { return static_cast<int>((static_cast<std::uint32_t>(e) * 732923) >> 20); }

// Unsigned integers of up to 1024 bits, enough for the tables: 5^341 has
// 792 bits, and the inverses are taken from 2^992.
class Big {
public:
    static constexpr int limbs = 32;

    constexpr explicit Big(std::uint32_t value) { limb_[0] = value; }

    constexpr void multiply(std::uint32_t factor) {
        std::uint64_t carry = 0;
        for (auto& l : limb_) {
            std::uint64_t t = std::uint64_t{l} * factor + carry;
            l = static_cast<std::uint32_t>(t);
            carry = t >> 32;
        }
    }

    // Division rounding down: floor(floor(a / b) / c) is floor(a / (b * c)).
    constexpr void divide(std::uint32_t divisor) {
        std::uint64_t remainder = 0;
        for (int i = limbs - 1; i >= 0; --i) {
            std::uint64_t t = remainder << 32 | limb_[i];
            limb_[i] = static_cast<std::uint32_t>(t / divisor);
            remainder = t % divisor;
        }
    }

    constexpr void set_bit(int at) { limb_[at / 32] |= std::uint32_t{1} << (at % 32); }

    constexpr int bit_length() const {
        for (int i = limbs - 1; i >= 0; --i) {
            if (limb_[i] != 0) {
                return 32 * i + std::bit_width(limb_[i]);
            }
        }
        return 0;
    }

    // Bits `from` to `from` + 127 (zeros below bit 0), low half first: the
    // value shifted right by `from`, or left by -`from`, truncated to 128 bits.
    constexpr std::array<std::uint64_t, 2> bits(int from) const {
        std::array<std::uint64_t, 2> out{};
        for (int b = 0; b < 128; ++b) {
            int at = from + b;
            if (at >= 0 && at < 32 * limbs && (limb_[at / 32] >> (at % 32) & 1) != 0) {
                out[b / 64] |= std::uint64_t{1} << (b % 64);
            }
        }
        return out;
    }

private:
    std::uint32_t limb_[limbs] = {};
};

using Entry = std::array<std::uint64_t, 2>;  // low 64 bits, high 64 bits

constexpr auto pow5_inverses = [] {
    std::array<Entry, inverse_table_size> table{};
    constexpr int numerator_bits = 992;
    Big power(1);     // 5^q
    Big quotient(0);  // floor(2^992 / 5^q)
    quotient.set_bit(numerator_bits);
    for (int q = 0; q < inverse_table_size; ++q) {
        int j = power.bit_length() - 1 + pow5_inverse_bits;
        Entry entry = quotient.bits(numerator_bits - j);  // floor(2^j / 5^q)
        entry[0] += 1;
        entry[1] += entry[0] == 0;
        table[q] = entry;
        power.multiply(5);
        quotient.divide(5);
    }
    return table;
}();

constexpr auto pow5_prefixes = [] {
    std::array<Entry, table_size> table{};
    Big power(1);  // 5^i
    for (int i = 0; i < table_size; ++i) {
        table[i] = power.bits(power.bit_length() - pow5_bits);
        power.multiply(5);
    }
    return table;
}();

// shortest_decimal finds each entry's shift with pow5_bit_length, the tables
// were made with the exact bit lengths: the two agree.
constexpr bool pow5_bit_lengths_exact() {
    Big power(1);
    for (int q = 0; q < inverse_table_size; ++q) {
        if (power.bit_length() != pow5_bit_length(q)) {
            return false;
        }
        power.multiply(5);
    }
    return true;
}
static_assert(pow5_bit_lengths_exact());

// (m * entry) >> shift, for shift from 64 to 127 and m below 2^55.
// SDK_FLOAT_DIGITS_PORTABLE picks the portable form where a 128-bit type
// exists too, for the tests.
#if defined(__SIZEOF_INT128__) && !defined(SDK_FLOAT_DIGITS_PORTABLE)
inline std::uint64_t multiply_shift(std::uint64_t m, const Entry& entry, int shift) {
    using Uint128 = unsigned __int128;
    Uint128 low = static_cast<Uint128>(m) * entry[0];
    Uint128 high = static_cast<Uint128>(m) * entry[1];
    return static_cast<std::uint64_t>(((low >> 64) + high) >> (shift - 64));
}
#else
// Without a 128-bit type (32-bit targets): the products from 32-bit halves.
struct Product {
    std::uint64_t high, low;
};

inline Product multiply(std::uint64_t a, std::uint64_t b) {
    std::uint64_t a_low = a & 0xFFFFFFFF, a_high = a >> 32, b_low = b & 0xFFFFFFFF, b_high = b >> 32;
    std::uint64_t low_low = a_low * b_low, high_low = a_high * b_low, low_high = a_low * b_high;
    std::uint64_t middle = (low_low >> 32) + (high_low & 0xFFFFFFFF) + low_high;
    return {a_high * b_high + (high_low >> 32) + (middle >> 32), middle << 32 | (low_low & 0xFFFFFFFF)};
}

inline std::uint64_t multiply_shift(std::uint64_t m, const Entry& entry, int shift) {
    Product low = multiply(m, entry[0]);
    Product high = multiply(m, entry[1]);
    std::uint64_t sum_low = high.low + low.high;
    std::uint64_t sum_high = high.high + (sum_low < high.low);
    int n = shift - 64;
    return n == 0 ? sum_low : sum_low >> n | sum_high << (64 - n);
}
#endif

inline int pow5_factor(std::uint64_t value) {
    int count = 0;
    while (value % 5 == 0) {
        value /= 5;
        ++count;
    }
    return count;
}

inline bool multiple_of_pow5(std::uint64_t value, int p) { return pow5_factor(value) >= p; }
inline bool multiple_of_pow2(std::uint64_t value, int p) { return (value & ((std::uint64_t{1} << p) - 1)) == 0; }

}  // namespace

Decimal shortest_decimal(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    std::uint64_t ieee_mantissa = bits & ((std::uint64_t{1} << mantissa_bits) - 1);
    auto ieee_exponent = static_cast<int>(bits >> mantissa_bits & 0x7FF);

    // value = m2 * 2^e2, less two more bits for the interval's ends.
    int e2;
    std::uint64_t m2;
    if (ieee_exponent == 0) {
        e2 = 1 - exponent_bias - mantissa_bits - 2;
        m2 = ieee_mantissa;
    } else {
        e2 = ieee_exponent - exponent_bias - mantissa_bits - 2;
        m2 = std::uint64_t{1} << mantissa_bits | ieee_mantissa;
    }
    const bool accept_bounds = (m2 & 1) == 0;

    // An integer from 1 to below 2^53 (a count, a whole amount) is its own
    // digits: its spacing is at most 1, so the interval reaches less than 1
    // either side, and the nearest number of fewer digits is at least 1 away.
    const int fraction_bits = exponent_bias + mantissa_bits - ieee_exponent;
    if (ieee_exponent != 0 && fraction_bits >= 0 && fraction_bits <= mantissa_bits &&
        (m2 & ((std::uint64_t{1} << fraction_bits) - 1)) == 0) {
        std::uint64_t digits = m2 >> fraction_bits;
        int exponent = 0;
        while (digits % 10 == 0) {
            digits /= 10;
            ++exponent;
        }
        return {digits, exponent};
    }

    // The interval, times four: mv - 1 - mm_shift to mv + 2. Its lower half
    // is half as wide at a power of two, where the exponent steps down.
    const std::uint64_t mv = 4 * m2;
    const int mm_shift = ieee_mantissa != 0 || ieee_exponent <= 1;

    std::uint64_t vr, vp, vm;
    int e10;
    bool vm_trailing_zeros = false;
    bool vr_trailing_zeros = false;
    if (e2 >= 0) {
        const int q = log10_pow2(e2) - (e2 > 3);
        e10 = q;
        const int k = pow5_inverse_bits + pow5_bit_length(q) - 1;
        const int i = -e2 + q + k;
        const Entry& entry = pow5_inverses[q];
        vr = multiply_shift(mv, entry, i);
        vp = multiply_shift(mv + 2, entry, i);
        vm = multiply_shift(mv - 1 - mm_shift, entry, i);
        if (q <= 21) {
            // At most one of mv, mp and mm is a multiple of 5.
            if (mv % 5 == 0) {
                vr_trailing_zeros = multiple_of_pow5(mv, q);
            } else if (accept_bounds) {
                vm_trailing_zeros = multiple_of_pow5(mv - 1 - mm_shift, q);
            } else {
                vp -= multiple_of_pow5(mv + 2, q);
            }
        }
    } else {
        const int q = log10_pow5(-e2) - (-e2 > 1);
        e10 = q + e2;
        const int i = -e2 - q;
        const int k = pow5_bit_length(i) - pow5_bits;
        const int j = q - k;
        const Entry& entry = pow5_prefixes[i];
        vr = multiply_shift(mv, entry, j);
        vp = multiply_shift(mv + 2, entry, j);
        vm = multiply_shift(mv - 1 - mm_shift, entry, j);
        if (q <= 1) {
            // mv = 4 * m2 has at least two trailing zero bits; mp = mv + 2 one.
            vr_trailing_zeros = true;
            if (accept_bounds) {
                vm_trailing_zeros = mm_shift == 1;
            } else {
                --vp;
            }
        } else if (q < 63) {
            vr_trailing_zeros = multiple_of_pow2(mv, q);
        }
    }

    // Digits dropped while the interval's ends differ above them.
    int removed = 0;
    std::uint64_t output;
    if (vm_trailing_zeros || vr_trailing_zeros) {
        // Exact products (rare): ties and the ends need the dropped digits.
        unsigned last_removed = 0;
        auto drop_digit = [&] {
            vr_trailing_zeros &= last_removed == 0;
            last_removed = static_cast<unsigned>(vr % 10);
            vr /= 10;
            vp /= 10;
            vm /= 10;
            ++removed;
        };
        while (vp / 10 > vm / 10) {
            vm_trailing_zeros &= vm % 10 == 0;
            drop_digit();
        }
        if (vm_trailing_zeros) {
            while (vm % 10 == 0) {
                drop_digit();
            }
        }
        if (vr_trailing_zeros && last_removed == 5 && vr % 2 == 0) {
            last_removed = 4;  // exactly halfway: to the even digit
        }
        output = vr + ((vr == vm && (!accept_bounds || !vm_trailing_zeros)) || last_removed >= 5);
    } else {
        bool round_up = false;
        if (vp / 100 > vm / 100) {  // two digits at once, the common case
            round_up = vr % 100 >= 50;
            vr /= 100;
            vp /= 100;
            vm /= 100;
            removed += 2;
        }
        while (vp / 10 > vm / 10) {
            round_up = vr % 10 >= 5;
            vr /= 10;
            vp /= 10;
            vm /= 10;
            ++removed;
        }
        output = vr + (vr == vm || round_up);
    }
    return {output, e10 + removed};
}
