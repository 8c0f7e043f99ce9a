// The user's choice of ports (see port_filter.h). Built on the main thread,
// read by the backends' port-making threads.
#include "port_filter.h"

namespace {

bool matches(const regex_t& pattern, const char* text)
{
    return regexec(&pattern, text, 0, nullptr, 0) == 0;
}

bool any_matches(const std::vector<regex_t>& patterns, const char* name, const char* alias)
{
    for (const regex_t& pattern : patterns)
        if (matches(pattern, name) || matches(pattern, alias))
            return true;
    return false;
}

} // namespace

int port_filter_add(port_filter* filter, bool exclude, const char* pattern, char* message,
                    size_t message_size)
{
    regex_t compiled;
    const int err = regcomp(&compiled, pattern, REG_EXTENDED | REG_ICASE | REG_NOSUB);
    if (err != 0) {
        regerror(err, &compiled, message, message_size);
        return err;
    }
    // A compiled pattern holds no pointer into itself, so the list may move it.
    (exclude ? filter->exclude : filter->only).push_back(compiled);
    return 0;
}

bool port_filter_has_patterns(const port_filter* filter)
{
    return filter && (!filter->only.empty() || !filter->exclude.empty());
}

bool port_filter_admits(const port_filter* filter, const char* name, const char* alias)
{
    if (!filter)
        return true;
    if (!filter->only.empty() && !any_matches(filter->only, name, alias))
        return false;
    return !any_matches(filter->exclude, name, alias);
}

void port_filter_clear(port_filter* filter)
{
    for (regex_t& pattern : filter->only)
        regfree(&pattern);
    for (regex_t& pattern : filter->exclude)
        regfree(&pattern);
    filter->only.clear();
    filter->exclude.clear();
}
