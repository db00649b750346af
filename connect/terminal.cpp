/*
 * Prompts on stderr, which leaves stdout to the program's real output, then reads one line from
 * stdin with echo switched off and restores the saved mode. Each platform has its own branch for
 * this; both meet at the closing newline and the conversion.
 */
#include "terminal.h"

#include <cstdio>
#include <iostream>
#include <string>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

std::optional<QString> Terminal::readSecret(const QString &prompt)
{
#ifdef Q_OS_WIN
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(in, &mode))
        return std::nullopt;
    std::fputs(prompt.toLocal8Bit().constData(), stderr);
    SetConsoleMode(in, mode & ~ENABLE_ECHO_INPUT);
    std::string line;
    std::getline(std::cin, line);
    SetConsoleMode(in, mode);
#else
    if (!isatty(STDIN_FILENO))
        return std::nullopt;
    std::fputs(prompt.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
    termios old {};
    tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    // TCSAFLUSH also drops typed input the program has not read yet.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::string line;
    std::getline(std::cin, line);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
#endif
    // The user's Enter was not echoed, so the cursor still stands behind the prompt.
    std::fputc('\n', stderr);
    // End of input gives an empty string, not an absent value.
    return QString::fromStdString(line);
}
