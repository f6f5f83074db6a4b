// libFuzzer target for the install command's pure parts: the option scan and
// the command-line builder. The input is split at NUL bytes into the words
// after "kestrun install <name>". Whenever the builder accepts a program and
// its arguments, a splitter of the Windows rules, written here, must give
// back exactly those words.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "admin/command_line.h"

namespace {

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "oracle: %s\n", what);
    abort();
}

// The C runtime's splitting: the program runs to a blank, or from a quote
// to the next quote, without escapes; then blanks (space, tab) separate
// arguments, 2n backslashes before a quote stand for n and the quote
// toggles quoting, 2n+1 stand for n and a literal quote, other backslashes
// are literal, and "" inside quotes is a literal quote.
std::vector<std::string> split(const char *line)
{
    std::vector<std::string> words;
    const char *p = line;
    std::string program;
    if (*p == '"') {
        ++p;
        while (*p && *p != '"')
            program += *p++;
        if (*p == '"')
            ++p;
    } else {
        while (*p && *p != ' ' && *p != '\t')
            program += *p++;
    }
    words.push_back(program);
    for (;;) {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (*p == '\0')
            break;
        std::string word;
        bool quoted = false;
        while (*p && (quoted || (*p != ' ' && *p != '\t'))) {
            size_t backslashes = 0;
            while (*p == '\\') {
                ++backslashes;
                ++p;
            }
            if (*p == '"') {
                word.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    word += '"';
                    ++p;
                } else if (quoted && p[1] == '"') {
                    word += '"';
                    p += 2;
                } else {
                    quoted = !quoted;
                    ++p;
                }
            } else {
                word.append(backslashes, '\\');
                if (*p && (quoted || (*p != ' ' && *p != '\t')))
                    word += *p++;
            }
        }
        words.push_back(word);
    }
    return words;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> words;
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(current);
            current.clear();
        } else {
            current += (char)data[i];
        }
    }
    words.push_back(current);

    std::vector<const char *> argv = {"kestrun", "install", "svc"};
    for (const auto &word : words)
        argv.push_back(word.c_str());
    int argc = (int)argv.size();

    install_options options;
    scan_result result = scan_install_options(argc, argv.data(), &options);
    if (result == scan_unknown_option && options.bad_option == nullptr)
        fail("unknown option without the word");
    if (result != scan_ok) {
        // Without the scan's program, build the words directly as well.
        options.program_index = 3;
        if (argc <= 3)
            return 0;
    } else if (options.program_index < 4 || options.program_index >= argc ||
               strcmp(argv[options.program_index - 1], "--") != 0) {
        fail("program not after --");
    }

    static char buffer[8192];
    int count = argc - options.program_index;
    const char *const *program = argv.data() + options.program_index;
    int length = build_command_line(count, program, buffer, sizeof buffer);
    if (length == -2) {
        if (strchr(program[0], '"') == nullptr)
            fail("refused a program without a quote");
        return 0;
    }
    if (length == -1) {
        if (buffer[0] != '\0')
            fail("refusal left text");
        // The words must really need more than 8191 characters: each takes
        // at least its own length plus a separator.
        size_t least = 0;
        for (int i = 0; i < count; ++i)
            least += strlen(program[i]) + (i > 0);
        if (least <= 8191 && least * 2 + 3 * (size_t)count < 8191)
            fail("refused a line that fits");
        return 0;
    }
    if (length < 0 || length > 8191 || strlen(buffer) != (size_t)length)
        fail("length");
    std::vector<std::string> back = split(buffer);
    std::vector<std::string> given(program, program + count);
    if (back != given)
        fail("round trip");
    return 0;
}
