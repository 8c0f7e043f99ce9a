// The characters that the JACK port names and aliases of both backends may
// hold. Runs on whichever thread names a port.
#pragma once

// An ASCII letter or digit, whatever the locale.
inline bool port_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Replaces every character of s that is not an ASCII letter or digit with
// '-', every byte of a multi-byte character included.
inline void port_name_sanitise(char* s)
{
    for (; *s; ++s)
        if (!port_name_char(*s))
            *s = '-';
}
