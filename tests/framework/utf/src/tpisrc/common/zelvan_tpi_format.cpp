// The framework's printf engine and its front ends.
//
// Numbers are built backwards in stack buffers and handed to the output one
// character at a time; nothing is allocated. Floating-point values are turned
// into decimal with a fixed 64-bit method so that the digits printed do not
// depend on the runtime library.
#include "zelvan_tpi.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <sys/types.h>

namespace
{

// Single-bit values, so that a conversion's flags combine in one unsigned word. format_engine sets
// them as it reads the format and then clears the ones another flag overrides.
enum format_flag : unsigned {
    flag_alternate = 1,
    flag_zero_pad = 2,
    flag_left = 4,
    flag_space = 8,
    flag_sign = 16,
};

enum format_string_modifier {
    modifier_none = 0,
    modifier_hh = 1,
    modifier_h = 2,
    modifier_l = 3,
    modifier_ll = 4,
    modifier_z = 5,
    modifier_t = 6,
};

// Float kinds returned by the value step.
constexpr unsigned float_type_neg = 1;
// Infinity and NaN exclude each other, but either may be combined with float_type_neg, so callers
// test these as bits and not by equality.
constexpr unsigned float_type_inf = 2;
constexpr unsigned float_type_nan = 4;

// The result for a format or argument that cannot be handled. It is negative like an output's own
// error, so one result < 0 test stops the engine for both.
constexpr int refused = -1;

// The number value * 10^exponent.
struct decimal {
    uint64_t value;
    int exponent;
};

// One parsed conversion. The formatters cast width to size_t, so it must not be negative by then;
// format_engine turns a negative width into flag_left first.
struct format_spec {
    unsigned flags = 0;
    int width = 0;
    int precision = -1; // -1: not given
    format_string_modifier modifier = modifier_none;
};

// Couples an output with the count of characters it has accepted. That count becomes the engine's
// return value and is what %n stores, so output has to go through these methods and not straight
// to the output object.
template <typename Output> struct format_string_state {
    size_t written = 0;
    Output output;

    // A negative result from the output is passed on unchanged and the character is not counted;
    // zero and positive results both count as success.
    int put(char c)
    {
        const int result = output(c);
        if (result < 0)
            return result;
        ++written;
        return 0;
    }

    int repeat(char c, size_t count)
    {
        for (; count > 0; --count)
            if (const int result = put(c); result < 0)
                return result;
        return 0;
    }

    // Outputs that can take a run of characters at once get it whole.
    int text(std::string_view s)
    {
        // The choice is made at compile time by whether Output has a write member. string_append
        // has one and cannot fail; callback_output has none, so its text goes out singly and can
        // stop in the middle of a run.
        if constexpr (requires { output.write(s); }) {
            output.write(s);
            written += s.size();
            return 0;
        } else {
            for (char c : s)
                if (const int result = put(c); result < 0)
                    return result;
            return 0;
        }
    }
};

// Writes prefix, leading zeros (from the precision and the zero flag), digits,
// trailing zeros and suffix, padded with spaces to the width.
template <typename State>
int format_string_emit_number(State &state, std::string_view prefix, std::string_view digits,
                              unsigned flags, int width, int precision, size_t trailing_zeros,
                              std::string_view suffix = {})
{
    size_t total = prefix.size() + digits.size() + trailing_zeros + suffix.size();
    size_t leading_zeros = 0;
    // An integer precision is a minimum digit count: %.5d of 42 has two digits and gets three
    // leading zeros, 00042. The float conversions pass 0 here and handle precision themselves.
    if (precision > 0 && static_cast<size_t>(precision) > digits.size()) {
        leading_zeros = static_cast<size_t>(precision) - digits.size();
        total += leading_zeros;
    }
    size_t fill = 0;
    // Zero padding goes between prefix and digits, space padding outside both. %+06d of 42 has a
    // total of 3, so three zeros follow the sign: +00042. Without the 0 flag the same three places
    // become spaces before the sign.
    if (total < static_cast<size_t>(width)) {
        if (flags & flag_zero_pad)
            leading_zeros += static_cast<size_t>(width) - total;
        else
            fill = static_cast<size_t>(width) - total;
    }
    int result = 0;
    if (!(flags & flag_left) && (result = state.repeat(' ', fill)) < 0)
        return result;
    if ((result = state.text(prefix)) < 0 || (result = state.repeat('0', leading_zeros)) < 0 ||
        (result = state.text(digits)) < 0 || (result = state.repeat('0', trailing_zeros)) < 0 ||
        (result = state.text(suffix)) < 0)
        return result;
    if (flags & flag_left)
        return state.repeat(' ', fill);
    return 0;
}

// Minus wins over the + flag, and + over the space flag. The views refer to string literals, so
// they stay valid after the return.
std::string_view sign_prefix(bool negative, unsigned flags)
{
    if (negative)
        return "-";
    if (flags & flag_sign)
        return "+";
    if (flags & flag_space)
        return " ";
    return {};
}

// The correction both scalings end with, in 32-bit two's-complement arithmetic.
uint64_t scaling_correction(uint64_t value, uint32_t err)
{
    // The product is formed unsigned so that wrapping is well defined, then reinterpreted as
    // signed so that the right shift keeps its sign. An err of 0 gives 0, which leaves exact
    // scalings untouched.
    const uint32_t product = static_cast<uint32_t>(value >> 48) * err * 3u;
    const int32_t correction = static_cast<int32_t>(product) >> 17;
    // Widening through int64_t sign-extends a negative correction, so that the callers' unsigned
    // addition wraps round and subtracts.
    return static_cast<uint64_t>(static_cast<int64_t>(correction));
}

// d / 2^-n, n <= 0.
void decimal_lower(decimal &d, int n)
{
    uint32_t err = 0;
    for (; n < 0; ++n) {
        // An odd value is made even by moving a factor of ten into the exponent, which keeps the
        // halving exact. The limit is the largest value that can be multiplied by 10 within 64
        // bits. For 0.5 the value reaches 1 with one halving left: it becomes 10 with exponent -1,
        // then 5, giving 5 * 10^-1.
        if ((d.value & 1) && d.value <= 0x1999999999999999ULL) {
            d.value *= 10;
            d.exponent -= 1;
        }
        // Still odd means the value was too large to multiply, so the shift below drops half a
        // unit. The loss is added to err with a weight that doubles for each leading zero bit,
        // from 1 up to 8 for values above the limit.
        if (d.value & 1)
            err += 1u << (std::countl_zero(d.value) % 32);
        d.value >>= 1;
    }
    d.value += scaling_correction(d.value, err);
}

// d * 2^n, n >= 0.
void decimal_raise(decimal &d, int n)
{
    int32_t err = 0;
    for (; n > 0; --n) {
        // Doubling a value with its top bit set would overflow, so one decimal digit is given up
        // first and the exponent makes up for it.
        if (d.value > 0x7FFFFFFFFFFFFFFFULL) {
            int32_t r = static_cast<int32_t>(d.value % 10);
            d.value /= 10;
            d.exponent += 1;
            // Rounds the division to nearest and keeps the remainder signed: a last digit of 7
            // raises the quotient and records -3, a last digit of 3 records +3. Errors in opposite
            // directions can so cancel in err.
            if (r > 4) {
                d.value += 1;
                r -= 10;
            }
            err += r;
        }
        d.value <<= 1;
    }
    d.value += scaling_correction(d.value, static_cast<uint32_t>(err));
}

// Drops k > 0 low digits, rounding halves to even.
void decimal_reduce(decimal &d, int k)
{
    // 10^20 does not fit in 64 bits, and no 64-bit value reaches half of it, so the rounded result
    // is zero without a division.
    if (k >= 20) {
        d.value = 0;
    } else {
        uint64_t power = 1;
        for (int i = 0; i < k; ++i)
            power *= 10;
        const uint64_t q = d.value / power;
        const uint64_t m = d.value % power;
        // Adding the quotient's low bit makes an exact half round up for odd quotients and down
        // for even ones. With k = 1, 25 gives q = 2, m = 5 and stays 2, while 35 gives q = 3 and 3
        // + 5 % 10 exceeds 5 by one, so it becomes 4.
        d.value = q + (((q & 1) + m > power / 2) ? 1 : 0);
    }
    d.exponent += k;
}

// Splits the double into its bit fields, scales the significand by its power of two into a
// decimal, and rounds that to the requested places. For infinity and NaN it returns before
// touching d, so callers must check the type before they use d.
unsigned format_string_format_f_get_value(double number, int precision, decimal &d)
{
    const uint64_t bits = std::bit_cast<uint64_t>(number);
    unsigned type = (bits >> 63) ? float_type_neg : 0;
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    const uint64_t fraction = bits & ((1ULL << 52) - 1);
    if (biased == 2047)
        return type | (fraction == 0 ? float_type_inf : float_type_nan);
    uint64_t significand = fraction;
    // Subnormals and zero have no implicit leading bit and share the exponent of the smallest
    // normal numbers; normal values replace both settings below.
    int exponent = -1022;
    if (biased != 0) {
        significand |= 1ULL << 52;
        exponent = biased - 1023;
    }
    d = {significand, 0};
    // The significand is used as an integer although 52 of its bits are fraction bits, hence the
    // 52 taken off. 1.0 is 2^52 with a shift of -52, which halves exactly down to 1.
    const int shift = exponent - 52;
    if (shift >= 0)
        decimal_raise(d, shift);
    else
        decimal_lower(d, shift);
    // Rounds when there are more decimal places than asked for. 0.125 becomes 125 * 10^-3, and at
    // precision 2 one digit is dropped to give 12 * 10^-2, as the half goes to the even digit.
    if (d.exponent < -precision)
        decimal_reduce(d, -precision - d.exponent);
    return type;
}

// Prints infinity or NaN, with a sign where one applies. The zero flag is removed so that the
// padding is spaces: %08f of infinity gives five spaces and inf.
template <typename State>
int format_special(State &state, unsigned type, const format_spec &spec, bool upper)
{
    std::string_view text =
        (type & float_type_inf) ? (upper ? "INF" : "inf") : (upper ? "NAN" : "nan");
    return format_string_emit_number(state, sign_prefix(type & float_type_neg, spec.flags), text,
                                     spec.flags & ~flag_zero_pad, spec.width, 0, 0);
}

// Gets the rounded decimal, writes its digits from the last place up to the first, and leaves
// sign, padding and counted zeros to format_string_emit_number. A missing precision means six
// places.
template <typename State> int format_f(State &state, double number, format_spec spec)
{
    const int precision = spec.precision < 0 ? 6 : spec.precision;
    decimal d{};
    const unsigned type = format_string_format_f_get_value(number, precision, d);
    if (type & (float_type_inf | float_type_nan))
        return format_special(state, type, spec, false);

    // Positions run from the last decimal place (-precision) upwards. The zeros
    // below both the value's exponent and the units are counted, not stored,
    // so that no precision can overrun the buffer. What is stored is bounded
    // by the double's range: about 345 characters for the smallest subnormal,
    // 311 for the largest value.
    char buffer[512];
    char *const end = buffer + sizeof(buffer);
    char *pos = end;
    int position = -precision;
    size_t trailing_zeros = 0;
    // 3.5 at precision 2 is 35 * 10^-1: position starts at -2, the limit is -1, so one zero is
    // counted and the loop starts at the 5. The result is 3.5 plus one trailing zero, 3.50.
    if (const int limit = d.exponent < 0 ? d.exponent : 0; position < limit) {
        trailing_zeros = static_cast<size_t>(limit - position);
        position = limit;
    }
    // With precision 0 the point is left out unless the # flag asks for it.
    const bool point = precision > 0 || (spec.flags & flag_alternate);
    // Going on through position 0 even when the value has run out gives numbers below one their
    // zeros after the point and the 0 before it.
    while (position <= 0 || d.value != 0) {
        // A turn writes at most two characters, the point and one digit.
        ZELVAN_TPI_ASSERT(pos - buffer >= 2);
        if (position == 0 && point)
            *--pos = '.';
        // Places below the value's exponent hold zeros that are not part of value, as in large
        // numbers whose low digits decimal_raise gave up. From the exponent upwards the digits
        // come from value, and the exponent rises in step with position.
        if (position < d.exponent) {
            *--pos = '0';
        } else {
            *--pos = static_cast<char>('0' + d.value % 10);
            d.value /= 10;
            d.exponent += 1;
        }
        ++position;
    }
    return format_string_emit_number(state, sign_prefix(type & float_type_neg, spec.flags),
                                     std::string_view(pos, static_cast<size_t>(end - pos)),
                                     spec.flags, spec.width, 0, trailing_zeros);
}

// Prints the bits of the double directly as hexadecimal digits and a binary exponent, with no
// decimal scaling. Without a precision it prints the shortest exact form, so 1.5 gives 0x1.8p+0.
template <typename State> int format_a(State &state, double number, format_spec spec, bool upper)
{
    const char *const hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    const uint64_t bits = std::bit_cast<uint64_t>(number);
    const bool negative = bits >> 63;
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    uint64_t fraction = bits & ((1ULL << 52) - 1);
    if (biased == 2047)
        return format_special(state,
                              (negative ? float_type_neg : 0u) |
                                  (fraction == 0 ? float_type_inf : float_type_nan),
                              spec, upper);

    // Normal numbers have a leading 1; subnormals have a leading 0 and the fixed exponent -1022.
    // Zero is given exponent 0 so that it prints as 0x0p+0.
    unsigned lead = biased == 0 ? 0 : 1;
    int exponent = biased == 0 ? (fraction == 0 ? 0 : -1022) : biased - 1023;
    int digits = 13;
    size_t extra_zeros = 0;
    // Trailing zero digits are stripped when no precision is given, down to no fraction at all:
    // 0.5 prints as 0x1p-1.
    if (spec.precision < 0) {
        while (digits > 0 && (fraction & 0xF) == 0) {
            fraction >>= 4;
            --digits;
        }
    } else if (spec.precision < 13) {
        const int shift = 4 * (13 - spec.precision);
        // Adds half of the last kept digit before cutting, so exact halves round up in magnitude,
        // unlike the half-to-even rounding of decimal_reduce.
        fraction = (fraction + (1ULL << (shift - 1))) >> shift;
        digits = spec.precision;
        // Rounding may carry out of the fraction. The carry goes into the leading digit and the
        // exponent stays as it is: 1.5 at precision 0 prints as 0x2p+0.
        if (fraction >> (4 * digits)) {
            lead += 1;
            fraction &= (1ULL << (4 * digits)) - 1;
        }
    } else {
        // A double has 13 fraction digits; places beyond them are counted and emitted as zeros
        // between the digits and the exponent.
        extra_zeros = static_cast<size_t>(spec.precision - 13);
    }

    // Holds the leading digit, the point and up to 13 fraction digits, 15 characters at most.
    char body[16];
    size_t length = 0;
    body[length++] = hex[lead];
    if (digits > 0 || (spec.flags & flag_alternate))
        body[length++] = '.';
    for (int i = digits - 1; i >= 0; --i)
        body[length++] = hex[(fraction >> (4 * i)) & 0xF];

    char suffix[8];
    char *const suffix_end = suffix + sizeof(suffix);
    char *pos = suffix_end;
    unsigned magnitude = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
    // The exponent is written backwards, and the do loop makes sure that exponent 0 still gets its
    // digit. Four digits, the sign and the letter are the most that suffix has to hold.
    do {
        *--pos = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    *--pos = exponent < 0 ? '-' : '+';
    *--pos = upper ? 'P' : 'p';

    char prefix[3] = {};
    size_t prefix_length = 0;
    if (std::string_view sign = sign_prefix(negative, spec.flags); !sign.empty())
        prefix[prefix_length++] = sign[0];
    prefix[prefix_length++] = '0';
    prefix[prefix_length++] = upper ? 'X' : 'x';
    return format_string_emit_number(
        state, std::string_view(prefix, prefix_length), std::string_view(body, length), spec.flags,
        spec.width, 0, extra_zeros, std::string_view(pos, static_cast<size_t>(suffix_end - pos)));
}

// Digits of a magnitude written backwards ending at end; none for zero. Decimal
// digits go two at a time from a pair table, the others by shifts, as the
// integer conversions are the framework's most frequent ones.
char *decimal_digits(uint64_t magnitude, char *end)
{
    static constexpr char pairs[] = "00010203040506070809101112131415161718192021222324"
                                    "25262728293031323334353637383940414243444546474849"
                                    "50515253545556575859606162636465666768697071727374"
                                    "75767778798081828384858687888990919293949596979899";
    char *pos = end;
    // For 1234 the remainder 34 selects the characters at 68 and 69, written as 4 then 3; the
    // remaining 12 is handled by the last pair step below.
    while (magnitude >= 100) {
        const auto pair = static_cast<unsigned>(magnitude % 100) * 2;
        magnitude /= 100;
        *--pos = pairs[pair + 1];
        *--pos = pairs[pair];
    }
    if (magnitude >= 10) {
        const auto pair = static_cast<unsigned>(magnitude) * 2;
        *--pos = pairs[pair + 1];
        *--pos = pairs[pair];
    } else if (magnitude != 0) {
        *--pos = static_cast<char>('0' + magnitude);
    }
    return pos;
}

// Writes backwards like decimal_digits, taking bits binary digits at a time. Zero gives no digits
// here either; the caller's precision supplies the 0.
char *power_of_two_digits(uint64_t magnitude, unsigned bits, const char *symbols, char *end)
{
    const uint64_t mask = (1u << bits) - 1;
    char *pos = end;
    for (; magnitude != 0; magnitude >>= bits)
        *--pos = symbols[magnitude & mask];
    return pos;
}

// Reads the argument at the width the modifier names, reduces it to a magnitude and a sign, then
// picks base, prefix and precision. The argument comes through a pointer to the list so that the
// next conversion continues after it.
template <typename State>
int format_integer(State &state, char conversion, format_spec spec, va_list *ap)
{
    uint64_t magnitude = 0;
    bool negative = false;
    if (conversion == 'd' || conversion == 'i') {
        int64_t value = 0;
        switch (spec.modifier) {
        case modifier_none:
            value = va_arg(*ap, int);
            break;
        // Arguments narrower than int arrive promoted to int, so they are read as int and then cut
        // to size: %hhd of 300 prints 44.
        case modifier_hh:
            value = static_cast<signed char>(va_arg(*ap, int));
            break;
        case modifier_h:
            value = static_cast<short>(va_arg(*ap, int));
            break;
        case modifier_l:
            value = va_arg(*ap, long);
            break;
        case modifier_ll:
            value = va_arg(*ap, long long);
            break;
        case modifier_z:
            value = va_arg(*ap, ssize_t);
            break;
        case modifier_t:
            value = va_arg(*ap, ptrdiff_t);
            break;
        }
        negative = value < 0;
        // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude has
        // no signed representation.
        magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    } else if (conversion == 'p') {
        if (spec.modifier != modifier_none)
            return refused;
        magnitude = reinterpret_cast<uintptr_t>(va_arg(*ap, void *));
    } else {
        switch (spec.modifier) {
        case modifier_none:
            magnitude = va_arg(*ap, unsigned int);
            break;
        case modifier_hh:
            magnitude = static_cast<unsigned char>(va_arg(*ap, unsigned int));
            break;
        case modifier_h:
            magnitude = static_cast<unsigned short>(va_arg(*ap, unsigned int));
            break;
        case modifier_l:
            magnitude = va_arg(*ap, unsigned long);
            break;
        case modifier_ll:
            magnitude = va_arg(*ap, unsigned long long);
            break;
        case modifier_z:
            magnitude = va_arg(*ap, size_t);
            break;
        case modifier_t:
            return refused;
        }
    }

    std::string_view prefix;
    unsigned base = 10;
    const char *symbols = "0123456789abcdef";
    int precision = spec.precision;
    // Pointers default to 16 digits after 0x, so a null pointer prints as 0x and sixteen zeros.
    if (conversion == 'p') {
        spec.flags |= flag_alternate;
        if (precision < 0)
            precision = 16;
        else
            spec.flags &= ~flag_zero_pad;
    } else if (precision < 0) {
        // The default minimum of one digit is what prints a 0 for zero, as the digit writers
        // return nothing for it. An explicit precision of 0 therefore prints zero as no digits. An
        // explicit precision also switches off zero padding: %08.3d of 5 gives five spaces and
        // 005.
        precision = 1;
    } else {
        spec.flags &= ~flag_zero_pad;
    }
    switch (conversion) {
    case 'd':
    case 'i':
        prefix = sign_prefix(negative, spec.flags);
        break;
    case 'o':
        base = 8;
        // The prefix 0 counts as one of the digits the precision asks for, so the minimum drops by
        // one. %#o of 8 gives 010, and of 0 a single 0, since no minimum digit is left to add.
        if (spec.flags & flag_alternate) {
            prefix = "0";
            if (precision > 0)
                precision -= 1;
        }
        break;
    case 'X':
        symbols = "0123456789ABCDEF";
        base = 16;
        if ((spec.flags & flag_alternate) && magnitude != 0)
            prefix = "0X";
        break;
    case 'x':
        base = 16;
        if ((spec.flags & flag_alternate) && magnitude != 0)
            prefix = "0x";
        break;
    case 'p':
        base = 16;
        prefix = "0x";
        break;
    default: // 'u'
        break;
    }

    char buffer[24]; // 22 octal digits hold 64 bits
    char *const end = buffer + sizeof(buffer);
    char *const pos = base == 10 ? decimal_digits(magnitude, end)
                                 : power_of_two_digits(magnitude, base == 16 ? 4 : 3, symbols, end);
    return format_string_emit_number(state, prefix,
                                     std::string_view(pos, static_cast<size_t>(end - pos)),
                                     spec.flags, spec.width, precision, 0);
}

// Called once before and once after the text; the left flag decides which of the two calls writes
// the spaces, the other returns 0.
template <typename State> int pad(State &state, const format_spec &spec, size_t length, bool before)
{
    if (static_cast<size_t>(spec.width) <= length || before == bool(spec.flags & flag_left))
        return 0;
    return state.repeat(' ', static_cast<size_t>(spec.width) - length);
}

template <typename State> int format_s(State &state, const format_spec &spec, va_list *ap)
{
    const char *text = va_arg(*ap, const char *);
    // The replacement text obeys width and precision like any other: %.3s of a null pointer prints
    // (nu.
    if (text == nullptr)
        text = "(null)";
    // A precision bounds the read as well as the output: the text need not be
    // terminated within it.
    const size_t length =
        spec.precision < 0 ? strlen(text) : strnlen(text, static_cast<size_t>(spec.precision));
    int result = 0;
    if ((result = pad(state, spec, length, true)) < 0 ||
        (result = state.text(std::string_view(text, length))) < 0)
        return result;
    return pad(state, spec, length, false);
}

// A zero character is output and counted like any other, so a buffer result may hold a terminator
// before its real end.
template <typename State> int format_c(State &state, const format_spec &spec, va_list *ap)
{
    const char c = static_cast<char>(va_arg(*ap, int));
    int result = 0;
    if ((result = pad(state, spec, 1, true)) < 0 || (result = state.put(c)) < 0)
        return result;
    return pad(state, spec, 1, false);
}

// written is the number of characters produced so far, including those a full buffer had no room
// for. A null target is skipped, and the h and hh modifiers are refused.
int store_count(const format_spec &spec, size_t written, va_list *ap)
{
    switch (spec.modifier) {
    case modifier_none:
        if (int *target = va_arg(*ap, int *))
            *target = static_cast<int>(written);
        return 0;
    case modifier_l:
    case modifier_ll:
    case modifier_z:
    case modifier_t:
        if (int64_t *target = va_arg(*ap, int64_t *))
            *target = static_cast<int64_t>(written);
        return 0;
    default:
        return refused;
    }
}

// Decimal digits of a width or precision; the value must stay an int.
int parse_decimal(const char *&cursor)
{
    // With no digit under the cursor the result is 0, which is how a missing width, or a point
    // with nothing after it, comes to mean 0. The limit is checked before multiplying: with a
    // 32-bit int, 214748363 may take one more digit and 214748364 may not.
    int w = 0;
    while (*cursor >= '0' && *cursor <= '9') {
        // clang-format off
        ZELVAN_TPI_ASSERT(w < ( INT_MAX / 10 ));
        // clang-format on
        w = w * 10 + (*cursor - '0');
        ++cursor;
    }
    return w;
}

// Walks the format once, sending literal runs whole and parsing each conversion in the order
// flags, width, precision, modifier, letter. It returns the characters produced or the first
// negative result; output sent before a failure is not taken back.
template <typename State> int format_engine(State &state, const char *format, va_list *ap)
{
    const char *cursor = format;
    while (*cursor != '\0') {
        if (*cursor != '%') {
            const char *const run = cursor;
            while (*cursor != '\0' && *cursor != '%')
                ++cursor;
            if (const int result = state.text(std::string_view(run, static_cast<size_t>(cursor - run)));
                result < 0)
                return result;
            continue;
        }
        ++cursor;
        // Recognised directly after the first percent sign, before any flags or width; %5% falls
        // through to the refused case.
        if (*cursor == '%') {
            if (const int result = state.put(*cursor++); result < 0)
                return result;
            continue;
        }

        format_spec spec;
        // Flags may come in any order and repeat. A leading 0 is taken here as a flag, so the
        // width starts at the first other digit: %08d has the zero flag and width 8.
        for (;; ++cursor) {
            if (*cursor == '0')
                spec.flags |= flag_zero_pad;
            else if (*cursor == '-')
                spec.flags |= flag_left;
            else if (*cursor == '+')
                spec.flags |= flag_sign;
            else if (*cursor == ' ')
                spec.flags |= flag_space;
            else if (*cursor == '#')
                spec.flags |= flag_alternate;
            else
                break;
        }
        int width = 0;
        if (*cursor == '*') {
            width = va_arg(*ap, int);
            ++cursor;
        } else {
            width = parse_decimal(cursor);
        }
        if (*cursor == '.') {
            ++cursor;
            if (*cursor == '*') {
                spec.precision = va_arg(*ap, int);
                ++cursor;
            } else {
                const bool negative = *cursor == '-';
                if (negative)
                    ++cursor;
                const int digits = parse_decimal(cursor);
                spec.precision = negative ? -digits : digits;
            }
            // A negative precision, from an argument or written out, counts as not given, so each
            // conversion falls back to its own default.
            if (spec.precision < 0)
                spec.precision = -1;
        }
        if (*cursor == 'h') {
            ++cursor;
            spec.modifier = modifier_h;
            if (*cursor == 'h') {
                ++cursor;
                spec.modifier = modifier_hh;
            }
        } else if (*cursor == 'l') {
            ++cursor;
            spec.modifier = modifier_l;
            if (*cursor == 'l') {
                ++cursor;
                spec.modifier = modifier_ll;
            }
        } else if (*cursor == 'z') {
            ++cursor;
            spec.modifier = modifier_z;
        } else if (*cursor == 't') {
            ++cursor;
            spec.modifier = modifier_t;
        }
        // A negative width argument means left alignment with the positive width. The smallest int
        // has no positive counterpart, hence the assertion before the negation.
        if (width < 0) {
            ZELVAN_TPI_ASSERT(width > INT_MIN);
            spec.flags |= flag_left;
            width = -width;
        }
        spec.width = width;
        // Settles conflicting flags once for all formatters: + beats space, and left alignment
        // beats zero padding. This comes after the width, because a negative width may just have
        // set flag_left.
        if (spec.flags & flag_sign)
            spec.flags &= ~flag_space;
        if (spec.flags & flag_left)
            spec.flags &= ~flag_zero_pad;

        // The terminator is not consumed: a format ending in a conversion
        // prefix is refused like any other unknown conversion.
        const char conversion = *cursor;
        int result = 0;
        switch (conversion) {
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
        case 'p':
            result = format_integer(state, conversion, spec, ap);
            break;
        case 'c':
            result = spec.modifier == modifier_none ? format_c(state, spec, ap) : refused;
            break;
        case 's':
            result = spec.modifier == modifier_none ? format_s(state, spec, ap) : refused;
            break;
        case 'n':
            result = store_count(spec, state.written, ap);
            break;
        // g takes the same path as f, with fixed notation and six places by default. The modifier
        // is not looked at, so %lf behaves like %f.
        case 'f':
        case 'g':
            result = format_f(state, va_arg(*ap, double), spec);
            break;
        case 'a':
        case 'A':
            result = format_a(state, va_arg(*ap, double), spec, conversion == 'A');
            break;
        default:
            result = refused;
            break;
        }
        // Leaving before the cursor advances keeps a refused conversion at the end of the format
        // from stepping past its terminator.
        if (result < 0)
            return result;
        ++cursor;
    }
    // The count is kept as size_t and checked here because the return type is int; a longer output
    // is reported as refused although it has already been sent.
    if (state.written > static_cast<size_t>(INT_MAX))
        return refused;
    return static_cast<int>(state.written);
}

// Common entry of the front ends: rejects a null format, builds the state around the output and
// runs the engine on its own copy of the arguments.
template <typename Output> int run_engine(Output output, const char *format, va_list ap)
{
    if (format == nullptr)
        return refused;
    format_string_state<Output> state{0, output};
    va_list args;
    // The engine needs the address of a va_list. On platforms where va_list is an array type, the
    // parameter has become a pointer and its address would have the wrong type; a local copy has
    // the right one.
    va_copy(args, ap);
    const int result = format_engine(state, format, &args);
    va_end(args);
    return result;
}

struct callback_output {
    zelvan_tpi_format_output output;
    void *arg;
    int operator()(char c) const { return output(c, arg); }
};

// Stores a character only while more than the terminator's byte is left.
struct string_formatter {
    char *str;
    size_t space;
};

// Holds a pointer because run_engine copies its output object: the position and space it updates
// must be visible to zelvan_tpi_vsnprintf, which places the terminator afterwards.
struct string_append {
    string_formatter *formatter;
    int operator()(char c) const
    {
        if (formatter->space > 1) {
            *formatter->str++ = c;
            formatter->space -= 1;
        }
        // Dropped characters still report success, so they are counted and the final result is the
        // full length.
        return 0;
    }
    void write(std::string_view s) const
    {
        // Keeps one byte back for the terminator. With 4 bytes of space and a text of 5
        // characters, 3 are stored and the space left is 1, so later output is dropped.
        const size_t stored = formatter->space > 1 ? std::min(s.size(), formatter->space - 1) : 0;
        if (stored == 0)
            return;
        std::memcpy(formatter->str, s.data(), stored);
        formatter->str += stored;
        formatter->space -= stored;
    }
};

} // namespace

// Sends the output character by character to the callback, with no terminator. A negative return
// from the callback ends the formatting and becomes the result.
int zelvan_tpi_format_string(zelvan_tpi_format_output output, void *arg, const char *format,
                             va_list ap)
{
    if (output == nullptr)
        return refused;
    return run_engine(callback_output{output, arg}, format, ap);
}

// Returns the length the whole text needs without its terminator, so a result of size or more
// means that the text was cut. A negative result means the format was refused.
int zelvan_tpi_vsnprintf(char *str, size_t size, const char *format, va_list ap)
{
    // Without a buffer the call only measures, whatever the size says.
    string_formatter formatter{str, str == nullptr ? 0 : size};
    const int written = run_engine(string_append{&formatter}, format, ap);
    // Runs after a refused format too, so a buffer with room for at least one byte ends up
    // terminated, holding whatever was formatted before the failure.
    if (str != nullptr && size != 0)
        *formatter.str = '\0';
    return written;
}

int zelvan_tpi_snprintf(char *str, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int written = zelvan_tpi_vsnprintf(str, size, format, ap);
    va_end(ap);
    return written;
}

int zelvan_tpi_puts(const char *text)
{
    return zelvan_tpi_fputs(text, zelvan_tpi_stdout());
}

int zelvan_tpi_vprintf(const char *format, va_list ap)
{
    zelvan_tpi_file *channel = zelvan_tpi_stdout();
    const int written = zelvan_tpi_vfprintf(channel, format, ap);
    // Flushes after a call that printed something, and turns a failed flush into -1. Empty output
    // and errors skip the flush and are returned as they are.
    if (written > 0 && zelvan_tpi_fflush(channel) != 0)
        return -1;
    return written;
}

// Goes through zelvan_tpi_vprintf and so shares its flush; the channel fetched here serves the
// assertion, as the callee fetches its own.
int zelvan_tpi_printf(const char *format, ...)
{
    zelvan_tpi_file *zelvan_stdout = zelvan_tpi_stdout();
    ZELVAN_TPI_ASSERT(NULL != zelvan_stdout);
    va_list ap;
    va_start(ap, format);
    const int written = zelvan_tpi_vprintf(format, ap);
    va_end(ap);
    return written;
}

// Unlike zelvan_tpi_printf, it adds no flush of its own after writing.
int zelvan_tpi_fprintf(zelvan_tpi_file *stream, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int written = zelvan_tpi_vfprintf(stream, format, ap);
    va_end(ap);
    return written;
}
