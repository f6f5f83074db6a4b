/*
 * Scans the words of an install command into options and a program index, and joins a program with
 * its arguments into one Windows command line. The scan stores pointers into argv, so those
 * strings must outlive the options. The join sends its text through a bounded writer that only
 * records an overflow; a line that did not fit is thrown away whole at the end.
 */
#include "admin/command_line.h"

#include <string.h>

scan_result scan_install_options(int argc, const char *const *argv, install_options *options)
{
    options->work_dir = "";
    options->log_file = "";
    options->description = NULL;
    options->manual_start = false;
    options->program_index = 0;
    options->bad_option = NULL;
    if (argc <= 3)
        return scan_missing_program;

    int i = 3;
    while (i < argc) {
        const char *word = argv[i];
        if (strcmp(word, "--") == 0)
            break;
        // An empty word[1] must be ruled out before strchr, which would find the NUL that ends its
        // set and accept a lone "-". A known option in last place has no value, so it is reported
        // as unknown too.
        bool known = word[0] == '-' && word[1] != '\0' && word[2] == '\0' && strchr("wlDa", word[1]) != NULL;
        if (!known || i + 1 >= argc) {
            options->bad_option = word;
            return scan_unknown_option;
        }
        const char *value = argv[i + 1];
        switch (word[1]) {
        case 'w':
            options->work_dir = value;
            break;
        case 'l':
            options->log_file = value;
            break;
        case 'D':
            options->description = value;
            break;
        case 'a':
            options->manual_start = strcmp(value, "manual") == 0;
            break;
        }
        i += 2;
    }
    // Either no "--" came, and i is argc, or it is the last word: with argc 6 and the words -a,
    // manual and -- from 3 on, i stops at 5 and no program follows.
    if (i >= argc - 1)
        return scan_missing_program;
    options->program_index = i + 1;
    return scan_ok;
}

namespace {

struct line_writer {
    char *buffer;
    size_t capacity;
    size_t length;
    bool overflow;

    void put(char c)
    {
        // One byte stays free for the NUL: a capacity of 4 takes three characters, and the fourth
        // sets overflow.
        if (length + 1 < capacity)
            buffer[length++] = c;
        else
            overflow = true;
    }
    void put_repeated(char c, size_t count)
    {
        while (count-- > 0)
            put(c);
    }
};

bool needs_quotes(const char *word, lead_byte_test is_lead_byte)
{
    return word[0] == '\0' || find_character(word, " \t\n\v\"", is_lead_byte) != NULL;
}

// An argument after the program, by the rules the C runtime and
// CommandLineToArgvW split with: backslashes are literal except before a
// double quote, where 2n of them stand for n, and 2n+1 for n and a quote.
void put_argument(line_writer &out, const char *word, lead_byte_test is_lead_byte)
{
    if (!needs_quotes(word, is_lead_byte)) {
        for (const char *p = word; *p; ++p)
            out.put(*p);
        return;
    }
    out.put('"');
    size_t backslashes = 0;
    for (size_t width; (width = character_width(word, is_lead_byte)) != 0; word += width) {
        char c = *word;
        // A two-byte character is not counted here even when its trail byte has the value of a
        // backslash.
        if (width == 1 && c == '\\') {
            ++backslashes;
            continue;
        }
        if (width == 1 && c == '"') {
            // In a\"b the one backslash becomes three and the quote follows, so the line carries
            // "a\\\"b", which splits back into a\"b.
            out.put_repeated('\\', backslashes * 2 + 1);
        } else {
            out.put_repeated('\\', backslashes);
        }
        backslashes = 0;
        for (size_t i = 0; i < width; ++i)
            out.put(word[i]);
    }
    out.put_repeated('\\', backslashes * 2); // they precede the closing quote
    out.put('"');
}

// The program is split by simpler rules: it runs to the next blank, or
// from a double quote to the next one, with no escapes.
void put_program(line_writer &out, const char *word, lead_byte_test is_lead_byte)
{
    bool quoted = word[0] == '\0' || find_character(word, " \t", is_lead_byte) != NULL;
    if (quoted)
        out.put('"');
    for (const char *p = word; *p; ++p)
        out.put(*p);
    if (quoted)
        out.put('"');
}

} // namespace

int build_command_line(int count, const char *const *words, char *buffer, size_t capacity,
                       lead_byte_test is_lead_byte)
{
    if (capacity == 0)
        return -1;
    buffer[0] = '\0';
    if (count > 0 && find_character(words[0], "\"", is_lead_byte) != NULL)
        return -2;
    line_writer out = {buffer, capacity, 0, false};
    for (int i = 0; i < count && !out.overflow; ++i) {
        if (i == 0) {
            put_program(out, words[0], is_lead_byte);
        } else {
            out.put(' ');
            put_argument(out, words[i], is_lead_byte);
        }
    }
    if (out.overflow) {
        buffer[0] = '\0';
        return -1;
    }
    buffer[out.length] = '\0';
    return (int)out.length;
}
