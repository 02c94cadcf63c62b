// The framework's printf engine and its front ends.
#include "zelvan_tpi.h"

int zelvan_tpi_format_string(zelvan_tpi_format_output, void *, const char *, va_list)
{
    return -1; // the engine lands in the next commit
}

int zelvan_tpi_vsnprintf(char *, size_t, const char *, va_list)
{
    return -1;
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
    if (written > 0 && zelvan_tpi_fflush(channel) != 0)
        return -1;
    return written;
}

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

int zelvan_tpi_fprintf(zelvan_tpi_file *stream, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int written = zelvan_tpi_vfprintf(stream, format, ap);
    va_end(ap);
    return written;
}
