// The unit test framework: everything a test program and its tests use.
#pragma once

#include "zelvan_tpi.h"
#include "zelvan_utf_hooks.h"
#include "zelvan_utf_log.h"
#include "zelvan_utf_main.h"
#include "zelvan_utf_mempool.h"
#include "zelvan_utf_result.h"
#include "zelvan_utf_run.h"
#include "zelvan_utf_specifier.h"
#include "zelvan_utf_suite.h"
