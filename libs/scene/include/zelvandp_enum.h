// Scene keyword tables: keyword text to the numbers of the scene records and back.
#pragma once

struct enum_value {
    char str[64];
    int val;
};

struct enum_descriptor {
    char name[64];
    int default_value;
    unsigned int n_vals;
    const enum_value *values;
};

// The value of `str` in the table named `type`. Tokens joined by '|' are matched as
// keyword prefixes and combined by exclusive or. A null `str` gives the table's default,
// an empty one 0, an unknown token the default, an unknown table 0.
int zelvandp_enum_str_to_value(const char *type, const char *str);
// The keyword of the first row of `type` with `value`, or null. Owned by the table.
const char *zelvandp_enum_value_to_str(const char *type, int value);
