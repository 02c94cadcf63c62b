// Platform layer: everything the framework needs from the operating system.
// Console output goes to two channel files in the data directory and is echoed
// to the process's standard output and standard error.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <pthread.h>
#include <semaphore.h>

#include "zelvan_tpi_format.h"

typedef uint64_t zelvan_tpi_uint64;
typedef int64_t zelvan_tpi_int64;
typedef uint32_t zelvan_tpi_uint32;
typedef uint16_t zelvan_tpi_uint16;
typedef int16_t zelvan_tpi_int16;
typedef uint8_t zelvan_tpi_uint8;
typedef int8_t zelvan_tpi_int8;

// 32-bit boolean: 1 true, 0 false.
typedef int bool_t;
typedef bool_t zelvan_tpi_bool;

typedef FILE zelvan_tpi_file;
typedef pthread_mutex_t zelvan_tpi_mutex;
typedef pthread_t zelvan_tpi_thread;
typedef void *(*zelvan_tpi_threadproc)(void *start_param);
typedef sem_t zelvan_tpi_sem;

typedef struct zelvan_tpi_barrier {
    int needed_threads;
    int called;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    unsigned int generation; // which round of waits; tells a release from a spurious wake-up
} zelvan_tpi_barrier;

typedef struct zelvan_tpi_atomic {
    volatile zelvan_tpi_uint32 val;
} zelvan_tpi_atomic;

// DATA is "/mnt/dpu/", RESULTS is "/mnt/dpu/results/".
typedef enum zelvan_tpi_dir : int {
    ZELVAN_TPI_DIR_DATA = 0,
    ZELVAN_TPI_DIR_RESULTS = 1,
} zelvan_tpi_dir;

typedef enum zelvan_tpi_sleep_status : int {
    ZELVAN_TPI_SLEEP_STATUS_OK = 0,
    ZELVAN_TPI_SLEEP_STATUS_FAILED = 1,
    ZELVAN_TPI_SLEEP_STATUS_INTERRUPTED = 2,
} zelvan_tpi_sleep_status;

// Programming errors stop the program with the failed expression, also in
// optimised builds (unlike assert()).
[[noreturn]] void zelvan_tpi_assert_fail(const char *expression, const char *file,
                                         unsigned int line, const char *function);
#define ZELVAN_TPI_ASSERT(expression)                                                              \
    ((expression) ? (void)0 : zelvan_tpi_assert_fail(#expression, __FILE__, __LINE__, __func__))

// Start-up and shutdown.
zelvan_tpi_bool zelvan_tpi_init(void);
zelvan_tpi_bool zelvan_tpi_shutdown(void);
zelvan_tpi_file *zelvan_tpi_stdout(void);
zelvan_tpi_file *zelvan_tpi_stderr(void);

// Files in the data directory tree.
zelvan_tpi_file *zelvan_tpi_fopen(zelvan_tpi_dir dir, const char *filename, const char *mode);
size_t zelvan_tpi_fread(void *ptr, size_t size, size_t count, zelvan_tpi_file *stream);
size_t zelvan_tpi_fwrite(const void *ptr, size_t size, size_t count, zelvan_tpi_file *stream);
int zelvan_tpi_fclose(zelvan_tpi_file *stream);
int zelvan_tpi_fflush(zelvan_tpi_file *stream);
size_t zelvan_tpi_fsize(zelvan_tpi_file *stream);

// Console and channel output. Writes to a channel are echoed to the console.
int zelvan_tpi_fputs(const char *text, zelvan_tpi_file *stream);
int zelvan_tpi_vfprintf(zelvan_tpi_file *stream, const char *format, va_list ap)
    ZELVAN_TPI_PRINTF_FORMAT(2, 0);
int zelvan_tpi_puts(const char *text);
int zelvan_tpi_vprintf(const char *format, va_list ap) ZELVAN_TPI_PRINTF_FORMAT(1, 0);
int zelvan_tpi_printf(const char *format, ...) ZELVAN_TPI_PRINTF_FORMAT(1, 2);
int zelvan_tpi_fprintf(zelvan_tpi_file *stream, const char *format, ...)
    ZELVAN_TPI_PRINTF_FORMAT(2, 3);

// Memory and time.
void *zelvan_tpi_alloc(size_t size);
void zelvan_tpi_free(void *pointer);
zelvan_tpi_uint64 zelvan_tpi_get_time_ns(void);
zelvan_tpi_sleep_status zelvan_tpi_sleep_ns(zelvan_tpi_uint64 interval,
                                            zelvan_tpi_bool interruptible);
zelvan_tpi_sleep_status zelvan_tpi_sleep_until_ns(zelvan_tpi_uint64 timestamp,
                                                  zelvan_tpi_bool interruptible);

// Threads and locks.
zelvan_tpi_bool zelvan_tpi_thread_create(zelvan_tpi_thread *thread,
                                         zelvan_tpi_threadproc threadproc, void *start_param);
void zelvan_tpi_thread_wait(zelvan_tpi_thread *thread, void **exitcode);
zelvan_tpi_uint32 zelvan_tpi_thread_id(void);

zelvan_tpi_bool zelvan_tpi_mutex_init(zelvan_tpi_mutex *mutex);
void zelvan_tpi_mutex_term(zelvan_tpi_mutex *mutex);
void zelvan_tpi_mutex_lock(zelvan_tpi_mutex *mutex);
void zelvan_tpi_mutex_unlock(zelvan_tpi_mutex *mutex);

zelvan_tpi_bool zelvan_tpi_barrier_init(zelvan_tpi_barrier *barrier, int number_of_threads);
zelvan_tpi_bool zelvan_tpi_barrier_destroy(zelvan_tpi_barrier *barrier);
zelvan_tpi_bool zelvan_tpi_barrier_wait(zelvan_tpi_barrier *barrier);

zelvan_tpi_bool zelvan_tpi_sem_init(zelvan_tpi_sem *sem, zelvan_tpi_uint32 value);
void zelvan_tpi_sem_term(zelvan_tpi_sem *sem);
void zelvan_tpi_sem_post(zelvan_tpi_sem *sem);
// A timeout of 0 waits without limit. Returns false when the time-out passed.
zelvan_tpi_bool zelvan_tpi_sem_wait(zelvan_tpi_sem *sem, zelvan_tpi_uint64 timeout_nsec);

// 32-bit atomics, sequentially consistent.
zelvan_tpi_uint32 zelvan_tpi_atomic_get(zelvan_tpi_atomic *atom);
void zelvan_tpi_atomic_set(zelvan_tpi_atomic *atom, zelvan_tpi_uint32 val);
zelvan_tpi_uint32 zelvan_tpi_atomic_add(zelvan_tpi_atomic *atom, zelvan_tpi_uint32 val);
zelvan_tpi_uint32 zelvan_tpi_atomic_inc(zelvan_tpi_atomic *atom);
