// Tokenising of the command line. Everything happens in the caller's private copy: cut points
// and stripped quotes become NUL bytes in place.
#include "uefi-stub/options/option_tokens.h"

#include "lib/character_class.h"
#include "lib/string_routines.h"

static bool is_space_byte(char c) { return character_has_class(c, kCharacterSpace); }

char *skip_space_characters(char *text)
{
    while (is_space_byte(*text))
        text++;
    return text;
}

char *split_next_token(char *token, char **name, char **value)
{
    bool quoted = false;
    bool opened_by_quote = false;
    if (*token == '"') {
        token++;
        quoted = true;
        opened_by_quote = true;
    }

    char *equals = nullptr;
    char *stop = token;
    for (; *stop != '\0'; stop++) {
        if (!quoted && is_space_byte(*stop))
            break;
        if (*stop == '"')
            quoted = !quoted;
        else if (*stop == '=' && equals == nullptr && stop != token)
            equals = stop;  // also inside quotes: "efi=..." in quotes still splits
    }
    // The token's last byte; an empty token has none to strip.
    char *last = stop > token ? stop - 1 : nullptr;

    *name = token;
    *value = nullptr;
    if (equals != nullptr) {
        *equals = '\0';
        *value = equals + 1;
        if (**value == '"') {
            (*value)++;
            if (last != nullptr && *last == '"')
                *last = '\0';
        }
    }
    if (opened_by_quote && last != nullptr && *last == '"')
        *last = '\0';

    char *next = stop;
    if (*stop != '\0') {
        *stop = '\0';
        next = stop + 1;
    }
    return skip_space_characters(next);
}

int option_list_contains(const char *list, const char *item)
{
    size_t item_length = strlen(item);
    while (*list != '\0') {
        if (strncmp(list, item, item_length) == 0 &&
            (list[item_length] == ',' || list[item_length] == '\0'))
            return 1;
        while (*list != '\0' && *list != ',')
            list++;
        if (*list == ',')
            list++;
    }
    return 0;
}
