// Tokenising of the kernel command line for the stub's own options: words split at blanks
// outside double quotes, "name=value" pairs, and comma-separated item lists.
#pragma once

// First byte at or after text that is not white space (the NUL stops it).
char *skip_space_characters(char *text);

// Cuts the token at `token` out of its writable line in place: *name points at its name,
// *value at its value or is null when the token has no '='. Returns the next token's start.
char *split_next_token(char *token, char **name, char **value);

// 1 when one item of the comma-separated list equals item exactly, else 0.
int option_list_contains(const char *list, const char *item);
