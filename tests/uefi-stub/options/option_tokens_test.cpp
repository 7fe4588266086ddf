// Tokenising of the command line: splitting, quotes, '=' and item lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "uefi-stub/options/option_tokens.h"

namespace {

struct token {
    std::string name;
    bool has_value;
    std::string value;
    bool operator==(const token &) const = default;
};

std::ostream &operator<<(std::ostream &out, const token &t)
{
    return out << '[' << t.name << (t.has_value ? "=" + t.value : std::string{" (no value)"})
               << ']';
}

// Splits a whole line the way the option reader walks it.
std::vector<token> split_line(const std::string &line)
{
    std::vector<char> copy(line.begin(), line.end());
    copy.push_back('\0');
    std::vector<token> tokens;
    char *cursor = skip_space_characters(copy.data());
    while (*cursor != '\0') {
        char *name = nullptr;
        char *value = nullptr;
        char *next = split_next_token(cursor, &name, &value);
        EXPECT_GT(next, cursor);
        cursor = next;
        tokens.push_back({name, value != nullptr, value != nullptr ? value : ""});
    }
    return tokens;
}

token plain(const char *name) { return {name, false, ""}; }
token pair(const char *name, const char *value) { return {name, true, value}; }

struct split_case {
    const char *line;
    std::vector<token> tokens;
};

TEST(SplitNextToken, SplitsLikeTheOptionReader)
{
    const split_case cases[] = {
        {"", {}},
        {" \t\r\n\v\f ", {}},
        {"quiet", {plain("quiet")}},
        {"  nokaslr \t noinitrd  ", {plain("nokaslr"), plain("noinitrd")}},
        {"efi=novamap,debug", {pair("efi", "novamap,debug")}},
        {"efi=", {pair("efi", "")}},
        {"x=a=b", {pair("x", "a=b")}},
        {"=a b", {plain("=a"), plain("b")}},
        // Quotes around the value, or around the whole token, are stripped.
        {"efi=\"novamap,debug\" quiet", {pair("efi", "novamap,debug"), plain("quiet")}},
        {"\"efi=novamap\"", {pair("efi", "novamap")}},
        {"\"efi=\"novamap\"\"", {pair("efi", "novamap\"")}},
        {"a=\"b c\" d", {pair("a", "b c"), plain("d")}},
        {"a=\"", {pair("a", "")}},
        {"\"=a\"", {plain("=a")}},
        // Other quotes stay; an unclosed quote runs to the end of the line.
        {"k=v\"x\" y", {pair("k", "v\"x\""), plain("y")}},
        {"k=\"v\"x", {pair("k", "v\"x")}},
        {"a\"b c\"d e", {plain("a\"b c\"d"), plain("e")}},
        {"\"a b c", {plain("a b c")}},
        {"dtb=\"x y", {pair("dtb", "x y")}},
        // 0xa0 is a blank in the line (for instance the tail of U+00E0); 0x85 is not.
        {"a\xa0"
         "b",
         {plain("a"), plain("b")}},
        {"\xc3\xa0x", {plain("\xc3"), plain("x")}},
        {"a\x85"
         "b",
         {plain("a\x85"
                "b")}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(split_line(c.line), c.tokens) << "line: " << c.line;
}

TEST(SkipSpaceCharacters, StopsAtFirstNonBlankOrEnd)
{
    char blanks[] = " \t\n\v\f\r\xa0x";
    EXPECT_EQ(skip_space_characters(blanks), blanks + 7);
    char none[] = "x ";
    EXPECT_EQ(skip_space_characters(none), none);
    char empty[] = "  ";
    EXPECT_EQ(skip_space_characters(empty), empty + 2);
}

TEST(OptionListContains, MatchesWholeItemsOnly)
{
    struct {
        const char *list;
        const char *item;
        int expected;
    } const cases[] = {
        {"novamap,debug", "debug", 1},
        {"novamap,debug", "novamap", 1},
        {"novamapx", "novamap", 0},
        {"xnovamap", "novamap", 0},
        {"debu", "debug", 0},
        {"", "debug", 0},
        {",,debug,", "debug", 1},
        {"disable_early_pci_dma", "no_disable_early_pci_dma", 0},
        {"no_disable_early_pci_dma", "disable_early_pci_dma", 0},
        {"Debug", "debug", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(option_list_contains(c.list, c.item), c.expected) << c.list << " / " << c.item;
}

}  // namespace
