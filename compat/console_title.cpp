#include "console_title.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>

namespace {

// C0 controls and DEL.
constexpr unsigned char first_printable = 0x20;
constexpr unsigned char delete_character = 0x7f;

// The sequence is built in a fixed buffer, so the stand-in allocates nothing; a longer title is
// cut.
constexpr std::size_t sequence_limit = 256;

// The terminal would act on a control character inside the title: a BEL or ESC ends the sequence
// early and lets the rest through as output or as a new command.
bool is_control(unsigned char byte)
{
    return byte < first_printable || byte == delete_character;
}

} // namespace

int SetConsoleTitleA(const char* title)
{
    // Our own descriptor on the terminal rather than standard output, so a redirected report never
    // holds the sequence. Non-blocking: a terminal held by flow control must not hang the program.
    int terminal = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (terminal < 0) {
        return 0;
    }

    // Only the terminal's foreground job sets its title. A background job changes no window title,
    // and a terminal set to tostop would stop it for writing there.
    bool written = false;
    if (tcgetpgrp(terminal) == getpgrp()) {
        static const char introducer[] = "\033]0;";
        char sequence[sequence_limit];
        std::size_t length = 0;
        for (const char* next = introducer; *next != '\0'; ++next) {
            sequence[length++] = *next;
        }
        for (const char* next = title; *next != '\0' && length < sizeof sequence - 1; ++next) {
            if (!is_control(static_cast<unsigned char>(*next))) {
                sequence[length++] = *next;
            }
        }
        sequence[length++] = '\a';
        written = write(terminal, sequence, length) == static_cast<ssize_t>(length);
    }

    // Closed before the report is written: with standard output closed, this descriptor may be
    // number 1, and the report must not reach the terminal through it.
    close(terminal);
    return written ? 1 : 0;
}
