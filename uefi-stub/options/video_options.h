// The items of "video=efifb:..." read into graphics_request while the command line is parsed.
#pragma once

// Reads the comma-separated items after "efifb:"; later items override earlier ones.
void parse_framebuffer_options(const char *text);

// True when text begins with prefix.
bool matches_prefix(const char *text, const char *prefix);
