/*
 * Reduces a rendered message to one plain line in a single pass over its bytes, treating arrow
 * decorations and whitespace alike as gaps.
 */
#include "tell/messages.h"

#include <string_view>

std::string message_plain(const std::string& rendered)
{
    // The arrow decoration reads as a blank.
    static constexpr std::string_view decoration = GBK_ARROW "_" GBK_ARROW;
    const std::string_view text = rendered;
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool decorated = text.substr(i, decoration.size()) == decoration;
        if (decorated)
            i += decoration.size() - 1;
        if (decorated || c == ' ' || c == '\n' || c == '\r' || c == '\t') {
            // Leading gaps vanish and runs collapse, so "init err→_→\n" ends as "init err" after
            // the trailing trim.
            if (!out.empty() && out.back() != ' ')
                out += ' ';
        } else {
            out += c;
        }
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}
