#include "uactool/station/port_glob.h"

bool watch_port_matches(const std::string& glob, const std::string& path)
{
    std::size_t g = 0;
    std::size_t p = 0;
    std::size_t star = std::string::npos;
    std::size_t resume = 0;
    while (p < path.size()) {
        bool matched = false;
        std::size_t next = g;
        if (g < glob.size() && glob[g] == '*') {
            star = g++;
            resume = p;
            continue;
        }
        if (g < glob.size() && glob[g] == '?') {
            matched = true;
            next = g + 1;
        } else if (g < glob.size() && glob[g] == '[') {
            std::size_t i = g + 1;
            const bool negate = i < glob.size() && (glob[i] == '!' || glob[i] == '^');
            i += negate ? 1 : 0;
            bool in = false;
            bool first = true;
            for (; i < glob.size() && (first || glob[i] != ']'); ++i, first = false) {
                if (i + 2 < glob.size() && glob[i + 1] == '-' && glob[i + 2] != ']') {
                    in = in || (path[p] >= glob[i] && path[p] <= glob[i + 2]);
                    i += 2;
                } else {
                    in = in || path[p] == glob[i];
                }
            }
            if (i < glob.size()) {
                matched = in != negate;
                next = i + 1;
            } else {
                matched = path[p] == '[';
                next = g + 1;
            }
        } else if (g < glob.size()) {
            const bool quoted = glob[g] == '\\' && g + 1 < glob.size();
            matched = path[p] == glob[quoted ? g + 1 : g];
            next = g + (quoted ? 2 : 1);
        }
        if (matched) {
            g = next;
            ++p;
        } else if (star != std::string::npos) {
            g = star + 1;
            p = ++resume;
        } else {
            return false;
        }
    }
    while (g < glob.size() && glob[g] == '*')
        ++g;
    return g == glob.size();
}
