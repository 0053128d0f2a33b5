// Compares shortest_decimal with std::to_chars's shortest form on doubles:
// random bit patterns, every biased exponent with its lowest and highest
// mantissas, integers and simple fractions, and each power of ten with its
// neighbours. Prints the first mismatches and their count; exits 1 on any.
//   float_digits_check COUNT SEED
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "float_digits.hpp"

namespace {

long long mismatches = 0;

void check(double value) {
    if (!std::isfinite(value) || value <= 0) {
        return;
    }
    char text[64];
    char* end = std::to_chars(text, text + sizeof text - 1, value, std::chars_format::scientific).ptr;
    *end = '\0';
    std::uint64_t digits = 0;
    int count = 0;
    const char* p = text;
    for (; *p != 'e'; ++p) {
        if (*p != '.') {
            digits = digits * 10 + static_cast<std::uint64_t>(*p - '0');
            ++count;
        }
    }
    int exponent = std::atoi(p + 1) - (count - 1);
    while (digits % 10 == 0) {
        digits /= 10;
        ++exponent;
    }
    Decimal found = shortest_decimal(value);
    if (found.digits != digits || found.exponent != exponent) {
        if (mismatches++ < 10) {
            std::printf("%a: std::to_chars %s, shortest_decimal %llue%d\n", value, text,
                        static_cast<unsigned long long>(found.digits), found.exponent);
        }
    }
}

double from_bits(std::uint64_t bits) {
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    long long count = argc > 1 ? std::atoll(argv[1]) : 1000000;
    std::mt19937_64 random(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
    for (long long i = 0; i < count; ++i) {
        check(from_bits(random() >> 1));
    }
    for (std::uint64_t exponent = 0; exponent < 2047; ++exponent) {
        for (std::uint64_t mantissa = 0; mantissa < 64; ++mantissa) {
            check(from_bits(exponent << 52 | mantissa));
            check(from_bits(exponent << 52 | ((std::uint64_t{1} << 52) - 1 - mantissa)));
        }
    }
    for (long long k = 1; k < 100000; ++k) {
        double n = static_cast<double>(k);
        for (double value : {n, n / 7, n / 1000, n * 1e-7, n * 1e15, n * 1e20}) {
            check(value);
        }
    }
    // Integers at the ends of the range written as themselves, and whole
    // numbers of each power of ten below 2^53.
    for (std::uint64_t k = 0; k < 100000; ++k) {
        for (std::uint64_t n : {(std::uint64_t{1} << 53) - k, (std::uint64_t{1} << 53) + k, (std::uint64_t{1} << 52) - k,
                                (std::uint64_t{1} << 52) + k}) {
            check(static_cast<double>(n));
        }
    }
    for (int power = 0; power <= 15; ++power) {
        for (int leading = 1; leading <= 90; ++leading) {
            check(leading * std::pow(10.0, power));
        }
    }
    for (int power = -325; power <= 308; ++power) {
        double value = std::pow(10.0, power);
        check(std::nextafter(value, 0.0));
        check(value);
        check(std::nextafter(value, INFINITY));
    }
    std::printf("%lld mismatches\n", mismatches);
    return mismatches == 0 ? 0 : 1;
}
