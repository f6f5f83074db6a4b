/*
 * Checks the two halves of the install command line: reading the options up to "--", and joining
 * the program's words into one line that Windows splits back into the same words. Tables of cases
 * fix the exact results, and separate tests cover refusals and the length limit. Seeded random
 * words are then built into a line and handed to the system's own splitter, which must return them
 * unchanged. The second half repeats this for code page 932, where the second byte of a character
 * can have the value of a backslash.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <random>
#include <string>
#include <vector>

#include "admin/command_line.h"

namespace {

// Which fields count depends on `result`: `bad_option` is compared only for an unknown option, the
// fields after it only for `ok`, and a missing program checks nothing more.
struct ScanCase {
    std::vector<std::string> options; // the words after "kestrun install svc"
    scan_result result;
    std::string bad_option;
    std::string work_dir, log_file;
    const char *description; // NULL when absent
    bool manual;
    std::vector<std::string> program; // the words from program_index on
};

class CommandLineScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(CommandLineScan, ReadsOptionsInPairsUntilDashDash)
{
    const ScanCase &c = GetParam();
    // The scanner gets the whole argv, as `main` would, so the options start at index 3. The
    // pointers refer to strings of the test parameter, which outlives the call.
    std::vector<const char *> argv = {"kestrun", "install", "svc"};
    for (const auto &word : c.options)
        argv.push_back(word.c_str());
    install_options options;
    ASSERT_EQ(scan_install_options((int)argv.size(), argv.data(), &options), c.result);
    if (c.result == scan_unknown_option) {
        EXPECT_EQ(options.bad_option, c.bad_option);
        return;
    }
    if (c.result != scan_ok)
        return;
    EXPECT_EQ(options.work_dir, c.work_dir);
    EXPECT_EQ(options.log_file, c.log_file);
    // Null and "" are different results: no -D at all leaves the pointer null, while -D with an
    // empty word gives an empty description. The null case is split off so that it is compared as
    // a pointer.
    if (c.description == nullptr)
        EXPECT_EQ(options.description, nullptr);
    else
        EXPECT_STREQ(options.description, c.description);
    EXPECT_EQ(options.manual_start, c.manual);
    // `program_index` counts from the start of argv. For the options "--", "p" the dashes are
    // argv[3] and the program begins at 4. Whatever follows belongs to the program, even another
    // "--" or "-l".
    std::vector<std::string> program(argv.begin() + options.program_index, argv.end());
    EXPECT_EQ(program, c.program);
}

const scan_result ok = scan_ok, missing = scan_missing_program, unknown = scan_unknown_option;

// An option whose value is missing counts as unknown, so a lone "-w" reports "-w". A repeated
// option keeps its last value. For -a only the exact word "manual" selects a manual start:
// "MANUAL", or "manual" followed by a second -a with "x", gives false.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineScan,
    ::testing::Values(
        ScanCase{{}, missing, "", "", "", nullptr, false, {}},
        ScanCase{{"--"}, missing, "", "", "", nullptr, false, {}},
        ScanCase{{"-w", "C:\\d"}, missing, "", "", "", nullptr, false, {}},
        ScanCase{{"-w"}, unknown, "-w", "", "", nullptr, false, {}},
        ScanCase{{"prog.exe", "a"}, unknown, "prog.exe", "", "", nullptr, false, {}},
        ScanCase{{"-", "--", "p"}, unknown, "-", "", "", nullptr, false, {}},
        ScanCase{{"-x", "v", "--", "p"}, unknown, "-x", "", "", nullptr, false, {}},
        ScanCase{{"-W", "v", "--", "p"}, unknown, "-W", "", "", nullptr, false, {}},
        ScanCase{{"-ww", "v", "--", "p"}, unknown, "-ww", "", "", nullptr, false, {}},
        ScanCase{{"-l", "a", "-w"}, unknown, "-w", "", "", nullptr, false, {}},
        ScanCase{{"--", "p"}, ok, "", "", "", nullptr, false, {"p"}},
        // "--" in a value position is a value.
        ScanCase{{"-w", "--", "--", "p"}, ok, "", "--", "", nullptr, false, {"p"}},
        ScanCase{{"-l", "a.log", "-l", "b.log", "--", "p"}, ok, "", "", "b.log", nullptr, false, {"p"}},
        ScanCase{{"-w", "-l", "--", "p"}, ok, "", "-l", "", nullptr, false, {"p"}},
        ScanCase{{"-a", "manual", "--", "p"}, ok, "", "", "", nullptr, true, {"p"}},
        ScanCase{{"-a", "auto", "--", "p"}, ok, "", "", "", nullptr, false, {"p"}},
        ScanCase{{"-a", "MANUAL", "--", "p"}, ok, "", "", "", nullptr, false, {"p"}},
        ScanCase{{"-a", "manual", "-a", "x", "--", "p"}, ok, "", "", "", nullptr, false, {"p"}},
        ScanCase{{"-D", "", "--", "p"}, ok, "", "", "", "", false, {"p"}},
        ScanCase{{"-D", "My service", "-w", "C:\\w", "--", "p", "-w", "x"}, ok, "", "C:\\w", "", "My service",
                 false, {"p", "-w", "x"}},
        ScanCase{{"--", "p", "--", "-l", "z"}, ok, "", "", "", nullptr, false, {"p", "--", "-l", "z"}}));

struct BuildCase {
    std::vector<std::string> words;
    std::string line;
};

class CommandLineBuild : public ::testing::TestWithParam<BuildCase> {};

// The returned length must equal that of the text, so it leaves out the terminator.
TEST_P(CommandLineBuild, QuotesAndEscapesByTheWindowsRules)
{
    std::vector<const char *> words;
    for (const auto &word : GetParam().words)
        words.push_back(word.c_str());
    char buffer[8192];
    int length = build_command_line((int)words.size(), words.data(), buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), GetParam().line);
    EXPECT_EQ(length, (int)GetParam().line.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineBuild,
    ::testing::Values(
        // Ordinary lines are joined with single spaces, unquoted.
        BuildCase{{"C:\\bin\\p.exe", "-v", "x=1"}, "C:\\bin\\p.exe -v x=1"},
        BuildCase{{"C:\\Program Files\\p.exe", "a", "b"}, "\"C:\\Program Files\\p.exe\" a b"},
        BuildCase{{"p", "a b"}, "p \"a b\""},
        BuildCase{{"p", "a\tb"}, "p \"a\tb\""},
        BuildCase{{"p", "a\nb", "c\vd"}, "p \"a\nb\" \"c\vd\""},
        BuildCase{{"p", ""}, "p \"\""},
        BuildCase{{"p", "a", "", "b"}, "p a \"\" b"},
        BuildCase{{"p", "say \"hi\""}, "p \"say \\\"hi\\\"\""},
        BuildCase{{"p", "q\"x"}, "p \"q\\\"x\""},
        // Backslashes are literal unless a quote follows them.
        BuildCase{{"p", "C:\\dir\\"}, "p C:\\dir\\"},
        BuildCase{{"p", "C:\\my dir\\"}, "p \"C:\\my dir\\\\\""},
        BuildCase{{"p", "a\\\"b"}, "p \"a\\\\\\\"b\""},
        BuildCase{{"p", "a\\\\b c"}, "p \"a\\\\b c\""},
        // The program: quoted for a blank, never escaped.
        BuildCase{{"C:\\my dir\\", "x"}, "\"C:\\my dir\\\" x"},
        BuildCase{{"p\tq"}, "\"p\tq\""},
        BuildCase{{""}, "\"\""},
        BuildCase{{"p\xe9", "\xff\x80"}, "p\xe9 \xff\x80"}));

TEST(CommandLine, RefusesAProgramWithADoubleQuote)
{
    // Windows reads the program's part of a line without any escapes, so no spelling could carry a
    // quote there. The answer is -2, apart from the -1 for a line that is too long.
    const char *words[] = {"C:\\a\"b.exe", "x"};
    // The buffer starts with text in it, so the last check shows that a refusal really empties it.
    char buffer[64] = "x";
    EXPECT_EQ(build_command_line(2, words, buffer, sizeof buffer), -2);
    EXPECT_STREQ(buffer, "");
}

TEST(CommandLine, LineOf8191CharactersFitsAndOneMoreIsRefused)
{
    // 8189 letters, a blank and one more letter make 8191, which with the terminator fills the
    // 8192 bytes exactly. The second line is one character longer.
    char buffer[8192];
    std::string program(8189, 'p');
    const char *fits[] = {program.c_str(), "a"};
    EXPECT_EQ(build_command_line(2, fits, buffer, sizeof buffer), 8191);
    const char *too_long[] = {program.c_str(), "ab"};
    EXPECT_EQ(build_command_line(2, too_long, buffer, sizeof buffer), -1);
    EXPECT_STREQ(buffer, "");
    // Quoting and escaping count too.
    std::string half(8185, 'q');
    // The plain characters would fit: 1 + 1 + 8185 + 1 + 1 is 8189. The lone quote is written as
    // four characters, though, two quotes around a backslash and a quote, which makes 8192, one
    // too many.
    const char *escaped[] = {"p", half.c_str(), "\""};
    EXPECT_EQ(build_command_line(3, escaped, buffer, sizeof buffer), -1);
}

// The system's own splitter must give back exactly the words that went in.
std::vector<std::string> split_with_system(const std::string &line)
{
    std::wstring wide;
    // Going through `unsigned char` keeps a byte such as 0xE9 at that value; a signed char would
    // be extended to 0xFFE9 and not come back the same.
    for (unsigned char c : line)
        wide += (wchar_t)c; // byte for byte; the rules look only at blanks, quotes and backslashes
    int count = 0;
    // The array and its strings are one block, so one LocalFree releases them all. On failure the
    // empty result cannot equal the expected words, which include at least the program.
    LPWSTR *argv = CommandLineToArgvW(wide.c_str(), &count);
    std::vector<std::string> words;
    if (argv == nullptr)
        return words;
    for (int i = 0; i < count; ++i) {
        std::string word;
        for (const wchar_t *p = argv[i]; *p; ++p)
            word += (char)(unsigned char)*p;
        words.push_back(word);
    }
    LocalFree(argv);
    return words;
}

TEST(CommandLine, SeededRandomWordsSplitBackUnchanged)
{
    // A fixed seed makes every run try the same words, so the round printed on a failure can be
    // reached again.
    std::mt19937 random(20261220);
    // Backslashes, quotes and blanks appear more than once so that they are drawn more often and
    // form runs. The program's alphabet has no quote, because such a program is refused.
    const std::string alphabet = "ab\\\\\\\"\"  \t\n\v-=.\xe9\xff\x80";
    const std::string program_alphabet = "ab\\\\  \t-.:\xe9";
    char buffer[8192];
    for (int round = 0; round < 5000; ++round) {
        std::vector<std::string> words;
        auto word_from = [&](const std::string &letters) {
            std::string word;
            // Lengths run from 0 to 8, so empty words occur, for the program as well.
            int length = (int)(random() % 9);
            for (int i = 0; i < length; ++i)
                word += letters[random() % letters.size()];
            return word;
        };
        words.push_back(word_from(program_alphabet));
        int count = (int)(random() % 6);
        for (int i = 0; i < count; ++i)
            words.push_back(word_from(alphabet));
        // The pointers are taken only once `words` is complete; adding to it later could move the
        // strings and leave them dangling.
        std::vector<const char *> pointers;
        for (const auto &word : words)
            pointers.push_back(word.c_str());
        ASSERT_GE(build_command_line((int)pointers.size(), pointers.data(), buffer, sizeof buffer), 0);
        ASSERT_EQ(split_with_system(buffer), words) << "line: [" << buffer << "] round " << round;
    }
}

} // namespace

namespace {

// Code page 932 (Shift JIS): its lead bytes, and the text of some words.
bool lead_byte_932(unsigned char c)
{
    // The bytes between the two ranges, 0xA0 to 0xDF, are not lead bytes, so a byte such as 0xB1
    // stands alone.
    return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}
const std::string hyo = "\x95\x5c";                            // 表, whose trail byte is "\"
const std::string sofuto = "\x83\x5c\x83\x74\x83\x67";          // ソフト

// Passes the lead-byte test explicitly, so the result does not depend on the code page of the
// machine. `length` receives the builder's raw result, which is negative for a refused line.
std::string build_932(const std::vector<std::string> &words, int *length = nullptr)
{
    std::vector<const char *> pointers;
    for (const auto &word : words)
        pointers.push_back(word.c_str());
    char buffer[8192];
    int got = build_command_line((int)pointers.size(), pointers.data(), buffer, sizeof buffer, lead_byte_932);
    if (length != nullptr)
        *length = got;
    return buffer;
}

TEST(CommandLine, TrailBytesOfADoubleByteCodePageAreNoBackslashes)
{
    struct Case {
        std::vector<std::string> words;
        std::string line;
    };
    // The bytes of the first case's word are 61 20 95 5C. Read byte by byte, the last would look
    // like a backslash before the closing quote and be doubled. As the trail byte of 95 it must
    // stay single.
    std::vector<Case> cases = {
        {{"p", "a " + hyo}, "p \"a " + hyo + "\""},                   // not "a 表\"" with a doubled trail
        {{"p", "q" + hyo + "\"z"}, "p \"q" + hyo + "\\\"z\""},       // one backslash for the quote
        {{"p", "C:\\" + sofuto + "\\"}, "p C:\\" + sofuto + "\\"},   // no blank: as it is
        {{"p", "C:\\" + sofuto + " 1\\"}, "p \"C:\\" + sofuto + " 1\\\\\""},
        {{"C:\\" + sofuto + " x\\p.exe", hyo}, "\"C:\\" + sofuto + " x\\p.exe\" " + hyo},
        {{"p", hyo + "\\"}, "p " + hyo + "\\"},
        {{"p", "a\\" + hyo + " b"}, "p \"a\\" + hyo + " b\""},
    };
    for (const auto &c : cases) {
        int length = 0;
        EXPECT_EQ(build_932(c.words, &length), c.line);
        EXPECT_EQ(length, (int)c.line.size());
    }
    // A lone lead byte at the end of a word is taken as one byte.
    EXPECT_EQ(build_932({"p", "a \x95"}), "p \"a \x95\"");
}

// The system's splitter, reading the line as code page 932 text.
std::vector<std::string> split_932(const std::string &line)
{
    wchar_t wide[8192];
    // The limit of 8191 leaves room for the terminator. Bytes that are not valid in the code page
    // make the call return 0 instead of being replaced, and the line then counts as empty.
    int n = MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, line.data(), (int)line.size(), wide, 8191);
    wide[n > 0 ? n : 0] = 0;
    int count = 0;
    LPWSTR *argv = CommandLineToArgvW(wide, &count);
    std::vector<std::string> words;
    for (int i = 0; argv != nullptr && i < count; ++i) {
        char word[8192];
        // The length -1 includes the terminator, so `word` is a complete string when the call
        // succeeds. A failure puts in a marker that matches no expected word.
        int m = WideCharToMultiByte(932, 0, argv[i], -1, word, sizeof word, nullptr, nullptr);
        words.push_back(m > 0 ? word : "<unconvertible>");
    }
    LocalFree(argv);
    return words;
}

TEST(CommandLine, SeededRandomWordsSplitBackUnchangedInCodePage932)
{
    // Tries the splitter on a known line first, so that a system without the code page fails with
    // a clear message and not in some random round.
    ASSERT_EQ(split_932("a " + hyo), (std::vector<std::string>{"a", hyo})) << "code page 932 is missing";
    std::mt19937 random(932);
    // Words are put together from whole characters, not bytes, so a lead byte never ends up
    // without its trail byte. Two of the units end in 0x5C and the real backslash is listed twice,
    // which makes mixtures of the two likely.
    const std::vector<std::string> units = {"a", "\\", "\\", "\"", " ", "\t", hyo, "\x83\x5c", "\xb1", "-"};
    const std::vector<std::string> program_units = {"a", "\\", " ", hyo, "\x83\x5c", ":"};
    for (int round = 0; round < 3000; ++round) {
        auto word_from = [&](const std::vector<std::string> &from) {
            std::string word;
            int length = (int)(random() % 7);
            for (int i = 0; i < length; ++i)
                word += from[random() % from.size()];
            return word;
        };
        std::vector<std::string> words = {word_from(program_units)};
        int count = (int)(random() % 5);
        for (int i = 0; i < count; ++i)
            words.push_back(word_from(units));
        int length = 0;
        std::string line = build_932(words, &length);
        // Checked before the comparison, so that a refused line is reported as a refusal and not
        // as a wrong split.
        ASSERT_GE(length, 0);
        ASSERT_EQ(split_932(line), words) << "line: [" << line << "] round " << round;
    }
}

} // namespace
