// Calls the POSIX stand-in for the console title with titles the program itself never sets, each
// in a child process whose controlling terminal is a fresh pseudo-terminal, and compares the
// exact bytes the terminal receives and the result returned.

#include "compat/console_title.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Case {
    const char* name;
    std::string title;
    std::string shown; // what reaches the terminal between the introducer and BEL
};

// The stand-in writes at most this many bytes: introducer, title and BEL.
constexpr std::size_t sequence_limit = 256;
constexpr std::string_view introducer = "\033]0;";
constexpr std::string_view terminator = "\a";

// C0 controls and DEL.
constexpr unsigned char first_printable = 0x20;
constexpr unsigned char delete_character = 0x7f;

// A stand-in that blocked would hang the suite; this ends the child instead.
constexpr unsigned int child_seconds = 10;

std::string all_controls()
{
    std::string controls;
    for (unsigned char control = 1; control < first_printable; ++control) {
        controls += static_cast<char>(control);
    }
    return controls + static_cast<char>(delete_character);
}

std::vector<Case> cases()
{
    const std::size_t room = sequence_limit - introducer.size() - terminator.size();
    return {
        {"plain", "Quendrill", "Quendrill"},
        {"empty", "", ""},
        {"BEL would end the title early", "a\ab", "ab"},
        {"ESC would start a sequence", "a\033b", "ab"},
        {"a whole sequence inside", "x\033]0;evil\a\033[2Jy", "x]0;evil[2Jy"},
        {"every C0 control and DEL", "<" + all_controls() + ">", "<>"},
        {"bytes of 0x80 and above pass", "\x80\x9b\x9d\xc3\xa9\xff", "\x80\x9b\x9d\xc3\xa9\xff"},
        {"longer than the buffer is cut", std::string(4 * sequence_limit, 'x'),
         std::string(room, 'x')},
        {"one byte more than fits", std::string(room + 1, 'x'), std::string(room, 'x')},
        {"exactly what fits", std::string(room, 'x'), std::string(room, 'x')},
        {"controls left out take no room", std::string(2 * sequence_limit, '\x01') + "end", "end"},
    };
}

// How the child tells its result; any other status is a failure of its own (or a sanitizer's).
constexpr int title_set = 0;
constexpr int title_not_set = 3;
constexpr int no_terminal = 4;

// Runs the stand-in in a child that leads a new session on the terminal behind master, and
// returns its wait status.
int set_title_in_child(int master, const std::string& title)
{
    pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        std::exit(2);
    }
    if (child > 0) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0) {
            if (errno != EINTR) {
                std::perror("waitpid");
                std::exit(2);
            }
        }
        return status;
    }

    alarm(child_seconds);
    int terminal = -1;
    if (setsid() >= 0) {
        terminal = open(ptsname(master), O_RDWR | O_CLOEXEC);
    }
    if (terminal < 0 || ioctl(terminal, TIOCSCTTY, 0) < 0) {
        _exit(no_terminal);
    }
    close(master);
    _exit(SetConsoleTitleA(title.c_str()) != 0 ? title_set : title_not_set);
}

// Everything the terminal received, once the child has closed it.
std::string received(int master)
{
    std::string bytes;
    std::array<char, BUFSIZ> buffer{};
    for (;;) {
        ssize_t count = read(master, buffer.data(), buffer.size());
        if (count > 0) {
            bytes.append(buffer.data(), static_cast<std::size_t>(count));
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else {
            return bytes; // Linux says EIO once no process holds the terminal open
        }
    }
}

int open_raw_terminal()
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0) {
        std::perror("posix_openpt");
        std::exit(2);
    }
    // Raw, so that the bytes read are the bytes written, newlines included.
    termios attributes{};
    tcgetattr(master, &attributes);
    cfmakeraw(&attributes);
    tcsetattr(master, TCSANOW, &attributes);
    return master;
}

std::string visible(const std::string& bytes)
{
    std::string text;
    static constexpr std::string_view hex_digits = "0123456789abcdef";
    constexpr unsigned int bits_per_digit = 4;
    for (char character : bytes) {
        auto byte = static_cast<unsigned char>(character);
        if (byte >= first_printable && byte < delete_character && byte != '\\') {
            text += character;
        } else {
            text += "\\x";
            text += hex_digits[byte >> bits_per_digit];
            text += hex_digits[byte & ((1U << bits_per_digit) - 1)];
        }
    }
    return text;
}

} // namespace

int main()
{
    int failures = 0;
    for (const Case& test : cases()) {
        int master = open_raw_terminal();
        int status = set_title_in_child(master, test.title);
        // A child that never opened the terminal leaves nothing to read, and a read would wait.
        bool returned = WIFEXITED(status) &&
                        (WEXITSTATUS(status) == title_set || WEXITSTATUS(status) == title_not_set);
        std::string bytes = returned ? received(master) : std::string();
        close(master);

        std::string expected(introducer);
        expected += test.shown;
        expected += terminator;
        bool passed = returned && WEXITSTATUS(status) == title_set && bytes == expected;
        std::printf("%s: %s\n", passed ? "ok" : "FAIL", test.name);
        if (!passed) {
            ++failures;
            if (WIFSIGNALED(status)) {
                std::printf("  child killed by signal %d\n", WTERMSIG(status));
            } else {
                std::printf(
                    "  child exit status %d (%d: title set, %d: not set, %d: no terminal)\n",
                    WEXITSTATUS(status), title_set, title_not_set, no_terminal);
            }
            std::printf("  expected \"%s\"\n  received \"%s\"\n", visible(expected).c_str(),
                        visible(bytes).c_str());
        }
    }
    std::printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
