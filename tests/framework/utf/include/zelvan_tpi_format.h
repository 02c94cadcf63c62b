// The framework's own printf engine. It accepts a fixed subset of the printf
// conversions and refuses the rest (returning -1), so an unknown format fails
// visibly instead of printing something else.
#pragma once

#include <cstdarg>
#include <cstddef>

// Lets the compiler check calls against their arguments. The engine refuses
// some conversions the compiler accepts (e, E, F, G, L, j); those fail at run
// time with -1.
#define ZELVAN_TPI_PRINTF_FORMAT(format_index, first_arg)                                          \
    __attribute__((format(printf, format_index, first_arg)))

// Receives one character of output; a negative return ends the formatting and
// is returned by the engine.
typedef int (*zelvan_tpi_format_output)(char c, void *arg);

// Returns the number of characters handed to `output`, -1 for a refused
// conversion, or the negative value an output call returned. Characters before
// a failure have already gone out.
int zelvan_tpi_format_string(zelvan_tpi_format_output output, void *arg, const char *format,
                             va_list ap);

// At most size - 1 characters are stored and the text is terminated when size
// is not 0 and str is not NULL. Returns the full length of the output (so a NULL
// str with size 0 measures a text), or -1 for a refused format, in which case
// str holds the part before the bad conversion.
int zelvan_tpi_vsnprintf(char *str, size_t size, const char *format, va_list ap)
    ZELVAN_TPI_PRINTF_FORMAT(3, 0);
int zelvan_tpi_snprintf(char *str, size_t size, const char *format, ...)
    ZELVAN_TPI_PRINTF_FORMAT(3, 4);
